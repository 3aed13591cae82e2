// The name of a status, for the messages of daemons and service hosts that print one.
#pragma once

#include "platform/ipc/Status.h"

namespace platform {

// "OK", "NAME_NOT_FOUND", "TIMED_OUT", ...; "UNKNOWN_STATUS" for a number that is none of them
// (a service may answer with any number it likes).
const char* statusToString(status_t status) noexcept;

}  // namespace platform
