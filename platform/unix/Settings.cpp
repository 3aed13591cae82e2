// The platform's settings for one process, read from its environment.
#include "platform/unix/IpcProcess.h"
#include "platform/unix/IpcProcessParts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "platform/base/TextOutput.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"


namespace platform {

IpcSettings IpcSettings::fromEnvironment() {
    IpcSettings settings;
    if (const char* text = std::getenv(IPC_TIMEOUT_VARIABLE); text && *text) {
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(text, &end, 10);
        // Anything but a plain number of milliseconds keeps the default, rather than some
        // accident of parsing turning deadlines off.
        if (errno == 0 && end && *end == '\0' && value >= 0) settings.timeout = std::chrono::milliseconds(value);
    }
    return settings;
}


}  // namespace platform
