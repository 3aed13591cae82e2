/*
 * Closes the descriptor held before taking over the next.
 */
#include "platform/unix/UniqueFd.h"

#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) noexcept {
    // Negative means none is held.
    if (mFd >= 0) ::close(mFd);
    mFd = fd;
}

}  // namespace platform
