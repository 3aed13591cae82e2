#include "platform/base/StandardDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

bool guardStandardDescriptors(unsigned* closed) noexcept {
    if (closed) *closed = 0;
    // One call asks after all three: a closed one comes back as POLLNVAL.
    pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    while (::poll(fds, 3, 0) < 0) {
        if (errno != EINTR && errno != EAGAIN) return false;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (!(fds[fd].revents & POLLNVAL)) continue;
        if (closed) *closed |= 1u << fd;
        // The lowest free number is this one, since those below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return false;
        if (opened != fd) {
            ::close(opened);
            return false;
        }
    }
    return true;
}

}  // namespace platform
