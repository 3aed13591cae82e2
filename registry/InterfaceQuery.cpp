#include "registry/InterfaceQuery.h"

#include "platform/ipc/Parcel.h"
#include "platform/ipc/Status.h"

namespace dravik {

using platform::Parcel;
using platform::String16;

String16 queryInterfaceName(platform::sp<platform::IBinder> service) {
    if (!service) return String16();
    // The request stays empty: objects answer the query from their descriptor alone, and a
    // token here would name an interface the caller does not know yet.
    Parcel request;
    Parcel reply;
    if (service->sendTransaction(platform::INTERFACE_QUERY_CODE, request, &reply, 0) != platform::OK) {
        return String16();
    }
    return reply.readString16();
}

}  // namespace dravik
