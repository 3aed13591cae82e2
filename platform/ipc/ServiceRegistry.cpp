#include "platform/ipc/ServiceRegistry.h"

#include <cstdio>
#include <limits>

#include "platform/ipc/Parcel.h"

namespace platform {

namespace {

// A page of a listing stays well inside one transaction, whatever the names.
constexpr size_t kListPageBytes = MAX_TRANSACTION_SIZE / 2;

std::string describe(const CallerIdentity& caller) {
    return "pid " + std::to_string(caller.pid) + " uid " + std::to_string(caller.uid);
}

}  // namespace

std::string quoteForLog(const String16& text) {
    std::string out = "\"";
    char escape[8];
    for (char16_t unit : text.units()) {
        if (unit >= 0x20 && unit < 0x7F && unit != u'"' && unit != u'\\') {
            out.push_back(static_cast<char>(unit));
        } else {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
            out += escape;
        }
    }
    out += "\"";
    return out;
}

status_t ServiceRegistry::lookupService(const String16& name, sp<IBinder>* service) {
    std::lock_guard<std::mutex> guard(mLock);
    auto found = mByName.find(name.units());
    if (found == mByName.end()) {
        *service = nullptr;
        return NAME_NOT_FOUND;
    }
    *service = mEntries.at(found->second).service;
    return OK;
}

status_t ServiceRegistry::listServiceNames(Vector<String16>* out) {
    std::lock_guard<std::mutex> guard(mLock);
    Vector<String16> names;
    names.reserve(mEntries.size());
    for (const auto& [sequence, entry] : mEntries) names.add(entry.name);
    *out = std::move(names);
    return OK;
}

Vector<String16> ServiceRegistry::listPage(uint64_t position, size_t maxBytes, uint64_t* next) {
    std::lock_guard<std::mutex> guard(mLock);
    Vector<String16> names;
    size_t bytes = 0;
    *next = ~uint64_t{0};
    for (auto it = mEntries.lower_bound(position); it != mEntries.end(); ++it) {
        const size_t cost = it->second.name.size() * 2 + 8;
        if (!names.isEmpty() && bytes + cost > maxBytes) {
            *next = it->first;
            break;
        }
        bytes += cost;
        names.add(it->second.name);
    }
    return names;
}

status_t ServiceRegistry::addService(const String16& name, const sp<IBinder>& service) {
    return addService(name, service, thisProcessAsCaller());
}

status_t ServiceRegistry::addService(const String16& name, const sp<IBinder>& service,
                                     const CallerIdentity& caller, std::string* refusal) {
    auto refuse = [&](status_t status, const std::string& why) {
        if (refusal) *refusal = why;
        return status;
    };
    const size_t bytes = name.toUtf8().size();
    if (bytes == 0 || bytes > MAX_SERVICE_NAME_BYTES) {
        return refuse(BAD_VALUE, "refused a name of " + std::to_string(bytes) + " bytes from " +
                                     describe(caller) + " (1 to 1024 allowed)");
    }
    if (!service) {
        return refuse(BAD_VALUE, "refused " + quoteForLog(name) + " from " + describe(caller) +
                                     ": no object given");
    }
    std::lock_guard<std::mutex> guard(mLock);
    auto found = mByName.find(name.units());
    if (found != mByName.end()) {
        Entry& held = mEntries.at(found->second);
        if (held.owner.connection != caller.connection) {
            return refuse(ALREADY_EXISTS, "refused " + quoteForLog(name) + " from " +
                                              describe(caller) + ": held by " + describe(held.owner));
        }
        held.service = service;
        held.owner = caller;
        return OK;
    }
    const uint64_t sequence = mNextSequence++;
    mEntries.emplace(sequence, Entry{name, service, caller});
    mByName.emplace(name.units(), sequence);
    return OK;
}

size_t ServiceRegistry::dropConnection(uint64_t connection) {
    if (connection == 0) return 0;
    std::lock_guard<std::mutex> guard(mLock);
    size_t dropped = 0;
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        if (it->second.owner.connection == connection) {
            mByName.erase(it->second.name.units());
            it = mEntries.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

RegistryObject::RegistryObject(sp<ServiceRegistry> registry, Log log)
    : LocalObject(String16(REGISTRY_DESCRIPTOR)), mRegistry(std::move(registry)), mLog(std::move(log)) {}

status_t RegistryObject::onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t,
                                    const CallerIdentity& caller) {
    auto bad = [&](const char* what) {
        if (mLog) mLog(std::string("refused a malformed ") + what + " request from " + describe(caller));
        return BAD_PARCEL;
    };
    switch (code) {
        case REGISTRY_LOOKUP: {
            String16 name;
            if (data.readString16(&name) != OK) return bad("lookup");
            return reply->writeStrongBinder(mRegistry->lookupService(name));
        }
        case REGISTRY_LIST: {
            int32_t low, high;
            if (data.readInt32(&low) != OK || data.readInt32(&high) != OK) return bad("list");
            const uint64_t position = static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | static_cast<uint32_t>(low);
            uint64_t next;
            Vector<String16> names = mRegistry->listPage(position, kListPageBytes, &next);
            reply->writeInt32(static_cast<int32_t>(names.size()));
            for (const String16& name : names) reply->writeString16(name);
            reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(next)));
            return reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(next >> 32)));
        }
        case REGISTRY_ADD: {
            String16 name;
            sp<IBinder> service;
            if (data.readString16(&name) != OK || data.readStrongBinder(&service) != OK) {
                return bad("registration");
            }
            std::string refusal;
            status_t status = mRegistry->addService(name, service, caller, &refusal);
            if (status != OK && mLog) mLog(refusal);
            return status;
        }
        default:
            if (mLog) {
                mLog("refused unknown transaction " + std::to_string(code) + " from " + describe(caller));
            }
            return UNKNOWN_TRANSACTION;
    }
}

}  // namespace platform
