#include "platform/ipc/ServiceManager.h"

#include <cstdlib>
#include <mutex>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/ProcessState.h"
#include "platform/ipc/RemoteObject.h"

namespace platform {

namespace {

// Speaks the registry's transactions to a registry object, wherever it lives.
class RegistryClient final : public ServiceManager {
public:
    explicit RegistryClient(sp<IBinder> registry) : mRegistry(std::move(registry)) {}

    sp<IBinder> lookupService(const String16& name) override {
        Parcel request, reply;
        request.writeString16(name);
        sp<IBinder> service;
        if (mRegistry->sendTransaction(REGISTRY_LOOKUP, request, &reply) != OK ||
            reply.readStrongBinder(&service) != OK) {
            return nullptr;
        }
        return service;
    }

    Vector<String16> listServiceNames() override {
        Vector<String16> names;
        // The registry answers in pages so that any number of names fits its transactions.
        for (int32_t position = 0; position >= 0;) {
            Parcel request, reply;
            request.writeInt32(position);
            int32_t count = 0;
            if (mRegistry->sendTransaction(REGISTRY_LIST, request, &reply) != OK ||
                reply.readInt32(&count) != OK || count < 0) {
                return names;
            }
            for (int32_t i = 0; i < count; ++i) {
                String16 name;
                if (reply.readString16(&name) != OK) return names;
                names.add(std::move(name));
            }
            int32_t next = -1;
            if (reply.readInt32(&next) != OK || (next >= 0 && next <= position)) return names;
            position = next;
        }
        return names;
    }

    status_t addService(const String16& name, const sp<IBinder>& service) override {
        Parcel request;
        request.writeString16(name);
        request.writeStrongBinder(service);
        return mRegistry->sendTransaction(REGISTRY_ADD, request, nullptr);
    }

private:
    sp<IBinder> mRegistry;
};

struct Installed {
    std::mutex lock;
    bool active = false;
    sp<ServiceManager> registry;
};

Installed& installed() {
    static Installed state;
    return state;
}

}  // namespace

sp<ServiceManager> serviceManagerFor(const sp<IBinder>& registryObject) {
    if (!registryObject) return nullptr;
    return make<RegistryClient>(registryObject);
}

void installDefaultServiceManager(sp<ServiceManager> registry) {
    Installed& state = installed();
    std::lock_guard<std::mutex> guard(state.lock);
    state.active = true;
    state.registry = std::move(registry);
}

void clearDefaultServiceManager() {
    Installed& state = installed();
    std::lock_guard<std::mutex> guard(state.lock);
    state.active = false;
    state.registry = nullptr;
}

sp<ServiceManager> defaultServiceManager() {
    {
        Installed& state = installed();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.active) return state.registry;
    }
    return serviceManagerAt(defaultRegistryAddress());
}

std::string defaultRegistryAddress() {
    const char* configured = std::getenv(REGISTRY_SOCKET_VARIABLE);
    return configured && *configured ? configured : DEFAULT_REGISTRY_SOCKET;
}

sp<ServiceManager> serviceManagerAt(const std::string& socketPath) {
    sp<Connection> connection = ProcessState::self().connectionFor(socketPath);
    if (!connection->connect()) return nullptr;
    // The registry serves its one object under id 0.
    return serviceManagerFor(make<RemoteObject>(std::move(connection), uint64_t{0}));
}

}  // namespace platform
