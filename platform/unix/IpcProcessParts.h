// What the files of IpcProcess share: its limits, its private records and small helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "platform/unix/IpcProcess.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// A peer may have this many of its requests read and unanswered before we stop reading it, so
// a flood of requests costs bounded memory.
inline constexpr size_t kMaxInflight = 64;
inline constexpr size_t kResumeInflight = kMaxInflight / 2;
// What one read takes at most; a frame larger than this arrives over several.
inline constexpr size_t kReadChunk = 64 * 1024;
inline constexpr int kMaxEvents = 64;
// Threads of a pool that wait in epoll at once: enough to take the next events while others
// serve (4 served 16 clients best here, against 2, 8 and 16), and no more, since they would
// only contend for the epoll instance's own lock.
inline constexpr size_t kMaxEpollers = 4;
// Descriptors spent: accepting waits this long before it tries again.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

inline constexpr uint64_t kWakeTag = UINT64_MAX;
inline constexpr uint64_t kWorkTag = UINT64_MAX - 1;
inline constexpr uint64_t kListenerTag = uint64_t{1} << 63;

// The chain that the calls of this thread belong to while it serves a request; 0 when it does
// not, and its calls start chains of their own.
inline thread_local uint64_t tCurrentChain = 0;

inline std::string describe(const PeerCredentials& peer) {
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
}

inline int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

struct IpcProcess::Listener {
    uint64_t tag = 0;
    UniqueFd fd;
    ServerOptions options;
    bool paused = false;
    Clock::time_point pausedUntil{};
};

struct IpcProcess::Incoming {
    sp<Channel> channel;
    Frame frame;
};

struct IpcProcess::Waiter {
    uint64_t callId = 0;
    uint64_t chain = 0;
    Channel* channel = nullptr;
    bool hasDeadline = false;
    Clock::time_point deadline{};
    bool done = false;
    status_t status = OK;
    Frame reply;
    std::deque<Incoming> nested;
    std::condition_variable cv;
    Waiter* outer = nullptr;  // the waiter of the same chain that this one's call came out of
};

struct IpcProcess::Worker {
    std::thread thread;
};


}  // namespace platform
