// The registry itself: the names, the references behind them and who registered them. It serves
// in-process hosts directly and remote peers through RegistryObject, which the daemon hosts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/ServiceManager.h"

namespace platform {

inline constexpr size_t MAX_SERVICE_NAME_BYTES = 1024;

class ServiceRegistry : public ServiceManager {
public:
    using ServiceManager::listServiceNames;
    using ServiceManager::lookupService;
    status_t lookupService(const String16& name, sp<IBinder>* service) override;
    status_t listServiceNames(Vector<String16>* names) override;
    status_t addService(const String16& name, const sp<IBinder>& service) override;

    // Registers on behalf of a caller. A name is any text of 1 to MAX_SERVICE_NAME_BYTES bytes
    // (as UTF-8); a name held by another process stays with it.
    status_t addService(const String16& name, const sp<IBinder>& service, const CallerIdentity& caller,
                        std::string* refusal = nullptr);

    // Names from `position` on in registration order, at most `maxBytes` of them as UTF-16,
    // and the position to continue from (all ones when there are no more).
    Vector<String16> listPage(uint64_t position, size_t maxBytes, uint64_t* next);

    // Drops every name registered over that connection, because its process went away.
    size_t dropConnection(uint64_t connection);

private:
    struct Entry {
        String16 name;
        sp<IBinder> service;
        CallerIdentity owner;
    };

    std::mutex mLock;
    // Keyed by registration sequence, so iteration gives registration order; a replaced name
    // keeps its place.
    std::map<uint64_t, Entry> mEntries;
    std::unordered_map<std::u16string, uint64_t> mByName;
    uint64_t mNextSequence = 0;
};

// The registry as an object that answers the registry's transactions.
class RegistryObject : public LocalObject {
public:
    using Log = std::function<void(const std::string&)>;
    RegistryObject(sp<ServiceRegistry> registry, Log log);

    const sp<ServiceRegistry>& registry() const noexcept { return mRegistry; }

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                        const CallerIdentity& caller) override;

private:
    sp<ServiceRegistry> mRegistry;
    Log mLog;
};

inline constexpr const char* REGISTRY_DESCRIPTOR = "platform.IServiceRegistry";

// Quotes a value for a log line: printable ASCII as is, everything else escaped, so that a
// hostile name cannot forge log lines.
std::string quoteForLog(const String16& text);

}  // namespace platform
