#include "platform/ipc/ServiceManager.h"

#include <cstdlib>
#include <mutex>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceRegistry.h"

namespace platform {

sp<IBinder> ServiceManager::lookupService(const String16& name) {
    sp<IBinder> service;
    return lookupService(name, &service) == OK ? service : nullptr;
}

Vector<String16> ServiceManager::listServiceNames() {
    Vector<String16> names;
    listServiceNames(&names);
    return names;
}

namespace {

// The position that ends a listing. All bits are set, so both of its 32-bit halves travel as -1.
constexpr uint64_t kListDone = ~uint64_t{0};

// Parcels carry the position as two 32-bit halves, low first. Position 2^32 + 5 goes out as 5,
// then 1.
void writePosition(Parcel& parcel, uint64_t position) {
    parcel.writeInt32(static_cast<int32_t>(static_cast<uint32_t>(position)));
    parcel.writeInt32(static_cast<int32_t>(static_cast<uint32_t>(position >> 32)));
}

// Each half passes through uint32_t before it is widened. A low half of -1 would otherwise extend
// its sign and overwrite the high half with ones.
status_t readPosition(Parcel& parcel, uint64_t* position) {
    int32_t low = 0, high = 0;
    if (parcel.readInt32(&low) != OK || parcel.readInt32(&high) != OK) return BAD_PARCEL;
    *position = static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | static_cast<uint32_t>(low);
    return OK;
}

// Speaks the registry's transactions to a registry object, wherever it lives.
class RegistryClient final : public ServiceManager {
public:
    explicit RegistryClient(sp<IBinder> registry) : mRegistry(std::move(registry)) {}

    using ServiceManager::listServiceNames;
    using ServiceManager::lookupService;

    status_t lookupService(const String16& name, sp<IBinder>* service) override {
        *service = nullptr;
        Parcel request, reply;
        request.writeString16(name);
        if (status_t status = mRegistry->sendTransaction(REGISTRY_LOOKUP, request, &reply); status != OK) return status;
        if (reply.readStrongBinder(service) != OK) return BAD_PARCEL;
        // The registry answers an absent name with a null reference and status OK, so absence is
        // told apart from failure here.
        return *service ? OK : NAME_NOT_FOUND;
    }

    status_t listServiceNames(Vector<String16>* out) override {
        // Gathered apart from the result, so a listing that fails on a later page never hands out
        // the earlier ones.
        Vector<String16> names;
        // The registry answers in pages so that any number of names fits its transactions.
        for (uint64_t position = 0; position != kListDone;) {
            Parcel request, reply;
            writePosition(request, position);
            if (status_t status = mRegistry->sendTransaction(REGISTRY_LIST, request, &reply); status != OK) {
                return status;
            }
            int32_t count = 0;
            if (reply.readInt32(&count) != OK || count < 0) return BAD_PARCEL;
            for (int32_t i = 0; i < count; ++i) {
                String16 name;
                if (reply.readString16(&name) != OK) return BAD_PARCEL;
                names.add(std::move(name));
            }
            // Each page names the position to ask for next. It must grow from page to page, which
            // also guarantees that the loop ends.
            uint64_t next = kListDone;
            if (readPosition(reply, &next) != OK) return BAD_PARCEL;
            // A page that does not move on would be asked for again and again.
            if (next != kListDone && next <= position) return BAD_PARCEL;
            position = next;
        }
        *out = std::move(names);
        return OK;
    }

    status_t addService(const String16& name, const sp<IBinder>& service) override {
        Parcel request;
        request.writeString16(name);
        request.writeStrongBinder(service);
        return mRegistry->sendTransaction(REGISTRY_ADD, request, nullptr);
    }

    status_t unregisterService(const String16& name) override {
        Parcel request;
        request.writeString16(name);
        return mRegistry->sendTransaction(REGISTRY_REMOVE, request, nullptr);
    }

private:
    sp<IBinder> mRegistry;
};

// The flag is separate from the pointer because a host may install null on purpose, which is not
// the same as having installed nothing.
struct Installed {
    std::mutex lock;
    bool active = false;
    sp<ServiceManager> registry;
};

// Built on first use, so it is ready even when called during the start-up of other static objects.
Installed& installed() {
    static Installed state;
    return state;
}

}  // namespace

sp<ServiceManager> serviceManagerFor(const sp<IBinder>& registryObject) {
    if (!registryObject) return nullptr;
    return make<RegistryClient>(registryObject);
}

sp<ServiceManager> makeInProcessServiceManager() { return make<ServiceRegistry>(); }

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

// When nothing is installed, `registry` is left as it was.
bool installedServiceManager(sp<ServiceManager>* registry) {
    Installed& state = installed();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.active) *registry = state.registry;
    return state.active;
}

}  // namespace platform
