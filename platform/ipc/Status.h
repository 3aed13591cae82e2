// Statuses of platform calls: 0 is success, every failure a negative errno-style value.
#pragma once

#include <cerrno>
#include <cstdint>

namespace platform {

using status_t = int32_t;

enum : status_t {
    OK = 0,
    PERMISSION_DENIED = -EPERM,
    NAME_NOT_FOUND = -ENOENT,
    NO_MEMORY = -ENOMEM,
    ALREADY_EXISTS = -EEXIST,
    BAD_VALUE = -EINVAL,
    DEAD_OBJECT = -EPIPE,
    UNKNOWN_TRANSACTION = -EBADRQC,
    NOT_ENOUGH_DATA = -ENODATA,
    BAD_TYPE = -ENOMSG,
    BAD_PARCEL = -EBADMSG,
    TOO_LARGE = -EMSGSIZE,
    TOO_MANY_PEERS = -EUSERS,
    TIMED_OUT = -ETIMEDOUT,
    // The object's handler failed without an answer of its own (it threw).
    UNKNOWN_ERROR = -EREMOTEIO,
    QUOTA_EXCEEDED = -EDQUOT,
    // A handler's call that would wait with every thread its process may have waiting already
    // (the pool's size, four times over): refused before it is sent, since nobody might be left
    // to read what would answer it.
    WOULD_BLOCK = -EWOULDBLOCK,
};

// The most one transaction may carry, each way: a parcel's values and its object table.
inline constexpr uint32_t MAX_TRANSACTION_SIZE = 1u << 20;

// Answered for every object by the framework with the object's interface descriptor.
inline constexpr uint32_t INTERFACE_QUERY_CODE = 0x5F4E5446;  // '_' 'N' 'T' 'F'

// The name of a status, for messages that print one: "OK", "NAME_NOT_FOUND", "TIMED_OUT", ...;
// "UNKNOWN_STATUS" for a number that is none of them (a service may answer with any number it
// likes).
const char* statusToString(status_t status) noexcept;

}  // namespace platform
