// The registry's requests as a peer may send them: any parcel, to any of its transactions, from
// one of two connections. Whatever comes, every name it then holds is one a listing can print,
// a listing pages through all of them once, and a dropped connection leaves no name of its own
// and no byte charged to anyone.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/ServiceRegistry.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const sp<IBinder> placeholder = make<LocalObject>(String16("fuzz.IPlaceholder"));
    const sp<ServiceRegistry> registry = make<ServiceRegistry>(size > 0 && data[0] & 0x80 ? ~uint64_t{0} - 64 : 0);
    registry->setMaxNamesPerConnection(8);
    const sp<RegistryObject> object = make<RegistryObject>(registry, nullptr);

    // Requests one after another: a header byte (code, connection, how many references; with
    // its top bit, an unregistration), a length byte, then that many bytes of parcel.
    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t header = data[at];
        const size_t length = data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        const uint32_t code = header & 0x80                       ? REGISTRY_REMOVE
                              : (header & 3) == 0                 ? REGISTRY_LOOKUP
                              : (header & 3) == 1                 ? REGISTRY_LIST
                              : (header & 3) == 2                 ? REGISTRY_ADD
                                                                  : INTERFACE_QUERY_CODE;
        const CallerIdentity caller{header & 4 ? 1000u : 0u, 0, header & 8 ? 2u : 1u};
        std::vector<sp<IBinder>> objects((header >> 4) & 3, placeholder);
        Parcel request, reply;
        if (request.setData(std::string(reinterpret_cast<const char*>(data) + at, take), objects) == OK) {
            object->dispatch(code, request, &reply, 0, caller);
        }
        at += take;
    }

    Vector<String16> all = registry->listServiceNames();
    for (const String16& name : all) {
        if (checkServiceName(name)) __builtin_trap();
    }
    Vector<String16> paged;
    uint64_t position = 0;
    for (int pages = 0; position != LIST_END; ++pages) {
        if (pages > 64) __builtin_trap();
        uint64_t next = 0;
        for (const String16& name : registry->listPage(position, 16, &next)) paged.add(name);
        if (next != LIST_END && next <= position) __builtin_trap();
        position = next;
    }
    if (paged.size() != all.size()) __builtin_trap();
    registry->dropConnection(1);
    registry->dropConnection(2);
    if (!registry->listServiceNames().isEmpty()) __builtin_trap();
    if (registry->bytesHeld() != 0 || registry->bytesHeldBy(0) != 0 || registry->bytesHeldBy(1000) != 0) __builtin_trap();
    return 0;
}
