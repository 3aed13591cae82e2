// The name of each status (Status.h).
#include "platform/ipc/Status.h"

namespace platform {

// Maps by numeric value and returns string literals, so the caller frees nothing and may keep the
// pointer.
const char* statusToString(status_t status) noexcept {
    // The switch is over a plain int32_t, so the compiler does not report a missing enumerator: a
    // status added to Status.h without a case here prints as UNKNOWN_STATUS. Two statuses sharing
    // one errno value would be duplicate cases and fail to compile.
    switch (status) {
        case OK: return "OK";
        case PERMISSION_DENIED: return "PERMISSION_DENIED";
        case NAME_NOT_FOUND: return "NAME_NOT_FOUND";
        case NO_MEMORY: return "NO_MEMORY";
        case ALREADY_EXISTS: return "ALREADY_EXISTS";
        case BAD_VALUE: return "BAD_VALUE";
        case DEAD_OBJECT: return "DEAD_OBJECT";
        case UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
        case NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
        case BAD_TYPE: return "BAD_TYPE";
        case BAD_PARCEL: return "BAD_PARCEL";
        case TOO_LARGE: return "TOO_LARGE";
        case TOO_MANY_PEERS: return "TOO_MANY_PEERS";
        case TIMED_OUT: return "TIMED_OUT";
        case UNKNOWN_ERROR: return "UNKNOWN_ERROR";
        case QUOTA_EXCEEDED: return "QUOTA_EXCEEDED";
        case WOULD_BLOCK: return "WOULD_BLOCK";
        default: return "UNKNOWN_STATUS";
    }
}

}  // namespace platform
