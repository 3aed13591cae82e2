// The mask a thread of the platform starts with. A process-directed signal goes to any thread
// that does not block it, and a program that waits for SIGTERM in its own thread (in select, in
// sigwait, or on a wake-up descriptor) never hears of one that the kernel gave to a thread that
// is asleep in epoll_wait. So the platform's threads block every signal a program may want for
// itself, and only the signals a fault raises on the faulting thread stay open.
#pragma once

#include <csignal>
#include <pthread.h>

namespace platform {

// Blocks those signals in the calling thread while it lives, so that a thread it starts
// inherits the mask; the caller's own mask comes back when it ends.
class StartingPlatformThread {
public:
    StartingPlatformThread() noexcept {
        sigset_t blocked;
        sigfillset(&blocked);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, fault);
        pthread_sigmask(SIG_BLOCK, &blocked, &mSaved);
    }
    ~StartingPlatformThread() { pthread_sigmask(SIG_SETMASK, &mSaved, nullptr); }
    StartingPlatformThread(const StartingPlatformThread&) = delete;
    StartingPlatformThread& operator=(const StartingPlatformThread&) = delete;

private:
    sigset_t mSaved;
};

}  // namespace platform
