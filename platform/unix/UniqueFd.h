// A descriptor that closes itself: what a listener handed over to IpcProcess::serve is held in.
#pragma once

#include <utility>

namespace platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : mFd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(std::exchange(other.mFd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return mFd; }
    bool valid() const noexcept { return mFd >= 0; }
    void reset(int fd = -1) noexcept;
    int release() noexcept { return std::exchange(mFd, -1); }

private:
    int mFd = -1;
};

}  // namespace platform
