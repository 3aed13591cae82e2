// A child process that runs as another user and talks with its test over two pipes: the test
// tells it to go on, it says what it found. For tests of what one user may do to another.
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dravik_test {

inline constexpr uid_t NOBODY = 65534;

class NobodyChild {
public:
    // `work` runs in the child as `uid`, reads the test's bytes from `go`, may say marks of its
    // own on `told` as it goes, and returns the last; the child then waits to be killed.
    NobodyChild(const std::function<char(int go, int told)>& work, uid_t uid) {
        int told[2], go[2];
        if (::pipe2(told, O_CLOEXEC) != 0) return;
        if (::pipe2(go, O_CLOEXEC) != 0) {
            ::close(told[0]);
            ::close(told[1]);
            return;
        }
        mPid = ::fork();
        if (mPid == 0) {
            ::close(told[0]);
            ::close(go[1]);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(99);
            const char answer = work(go[0], told[1]);
            if (::write(told[1], &answer, 1) != 1) ::_exit(98);
            ::pause();
            ::_exit(0);
        }
        ::close(told[1]);
        ::close(go[0]);
        mTold = told[0];
        mGo = go[1];
    }
    // One that says only its answer.
    explicit NobodyChild(const std::function<char(int go)>& work, uid_t uid = NOBODY)
        : NobodyChild([work](int go, int) { return work(go); }, uid) {}
    ~NobodyChild() {
        kill();
        if (mTold >= 0) ::close(mTold);
        if (mGo >= 0) ::close(mGo);
    }
    NobodyChild(const NobodyChild&) = delete;
    NobodyChild& operator=(const NobodyChild&) = delete;

    void tell(char what) {
        if (mGo < 0 || ::write(mGo, &what, 1) != 1) ADD_FAILURE() << "could not tell the child";
    }
    void tell(const std::string& what) {
        if (mGo < 0 || ::write(mGo, what.data(), what.size()) != static_cast<ssize_t>(what.size())) {
            ADD_FAILURE() << "could not tell the child";
        }
    }
    void goOn() { tell('g'); }
    pid_t pid() const noexcept { return mPid; }
    // What the child said next, or '\0' when it said nothing within the bound.
    char answer(std::chrono::milliseconds bound) {
        pollfd p{mTold, POLLIN, 0};
        char mark = 0;
        return mTold >= 0 && ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && ::read(mTold, &mark, 1) == 1 ? mark
                                                                                                               : '\0';
    }
    void kill() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }

private:
    pid_t mPid = -1;
    int mTold = -1;
    int mGo = -1;
};

}  // namespace dravik_test
