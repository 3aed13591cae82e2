// Asks a service which interface it implements: what `list` shows beside each name and what
// `call` puts at the head of its request.
#pragma once

#include "platform/base/String16.h"
#include "platform/ipc/IBinder.h"

namespace dravik {

// The service's interface descriptor; empty for a null reference (nothing is sent), for a
// non-zero status (whatever the reply holds) and for a reply without a string.
platform::String16 queryInterfaceName(platform::sp<platform::IBinder> service);

}  // namespace dravik
