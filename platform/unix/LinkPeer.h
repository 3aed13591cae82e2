// One end of a link, the workstation's or the bridge's: both ends call and serve over the one
// byte stream, and this is what they share. Calls of either end go out side by side, each one
// waiting for the reply that names its call id, so one slow call holds up no other; the far end's
// calls are each served on a thread of a small pool while the stream goes on being read, so a
// call made while serving one (a chain that crosses the link again) has its reply brought in.
//
// One thread at a time reads the stream, and whoever waits takes that turn: a caller waiting for
// its reply reads, hands on the replies of others, and passes the turn on once it has its own,
// so a lone call costs no handing over between threads. An end that serves objects keeps a
// thread of its pool reading while no caller does; a pool thread that reads a call serves it
// itself and passes the turn on, so no call waits for a thread to wake. An end that serves
// nothing reads only while it calls: a call of the far end's then waits for its next call. No
// reader waits to write: the far end's reader never waits for ours, so no write waits for long.
//
// What an object is on each end (a handle, a stand-in, an object of this process) is the end's
// own: it says how objects in a parcel become ids and back, and how a call of the far end's is
// served.
//
// Depends on: LinkFrame, LinkTrace, Parcel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/LinkFrame.h"
#include "platform/unix/LinkTrace.h"

namespace platform {

// Threads one end serves the far end's calls on at most; calls past them wait for one.
inline constexpr size_t MAX_LINK_SERVING_THREADS = 64;
// Calls of the far end's served or waiting at once at most; one more breaks the link's rules.
inline constexpr size_t MAX_LINK_CALLS_IN_SERVICE = 1024;

class LinkPeer : public std::enable_shared_from_this<LinkPeer> {
public:
    using Clock = std::chrono::steady_clock;

    // `in` and `out` may be one descriptor. `timeout` is the deadline of a call that gives none
    // of its own; zero for none.
    LinkPeer(int in, int out, std::chrono::milliseconds timeout = {});
    virtual ~LinkPeer();

    // Before the link is read: where the link's frames are recorded from now on. The frames read
    // before it are recorded in it first.
    void setTrace(LinkTrace trace);

    // Before the link is read: one frame out, and one in, by `deadline` at the latest.
    status_t writeFrame(const LinkFrame& frame, const std::optional<Clock::time_point>& deadline);
    status_t readFrame(LinkFrame* frame, const std::optional<Clock::time_point>& deadline);

    // Serves the far end on this thread and the pool's until the link ends: OK when the stream
    // ended, else why (BAD_PARCEL for a frame that broke the link's rules, DEAD_OBJECT for a
    // write that failed) with the reason in `error`. Calls waiting then fail with DEAD_OBJECT.
    status_t serveUntilEnd(std::string* error);
    // From now on the far end's calls are read and served by the pool even while nobody of
    // this end calls.
    void serveInBackground();

    // A call on object `object` of the far end's. The caller waits up to twice its deadline:
    // the far end answers at the deadline at the latest, and the link has as long again to
    // bring the answer.
    status_t call(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                  const CallOptions& options);
    // This end holds object `object` of the far end's no more; the far end is told with the
    // next frame this end sends.
    void release(uint64_t object);

    // Ends the link from this end: the stream is shut, waiting calls fail, idle pool threads go.
    // Pool threads that are busy end when their call does.
    void close();
    // Waits until no pool thread is left (never from one).
    void waitForServingThreads();
    // Calls `watcher` once the link ends (at once if it has).
    void watchEnd(std::function<void()> watcher);

protected:
    // Objects of a parcel to ids, each either the far end's own (LINK_RECEIVERS_OBJECT) or one
    // of this end's; and ids from the far end to objects. A status other than OK fails the call
    // or the reply it was for. Called with no lock of this class's held.
    virtual status_t flatten(const Parcel& parcel, std::vector<uint64_t>* ids) = 0;
    virtual status_t unflatten(const std::vector<uint64_t>& ids, std::vector<sp<IBinder>>* objects) = 0;
    // Serves a call of the far end's on object `object` of this end's; `timeoutMs` is the call's
    // own deadline, -1 for none.
    virtual status_t serve(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                           int64_t timeoutMs) = 0;
    // The far end holds object `object` no more.
    virtual void released(uint64_t object) = 0;
    // Once, as the link ends, with no lock of this class's held: what the end's calls in flight
    // wait for can be cut short here.
    virtual void ended() {}

    std::chrono::milliseconds timeout() const noexcept { return mTimeout; }
    // Before the link is read: the deadline the far end's hello brought.
    void setTimeout(std::chrono::milliseconds timeout) noexcept { mTimeout = timeout; }
    // Bytes read and not yet a whole frame.
    size_t buffered() const noexcept { return mReader.buffered(); }

private:
    struct Waiter {
        std::condition_variable woken;  // answered, or the turn to read is free
        bool done = false;
        status_t status = OK;
        LinkFrame answer;
    };

    status_t writeBytes(const std::string& bytes, const std::optional<Clock::time_point>& deadline);
    // With the turn to read, `guard` held: reads one frame with the lock let go.
    status_t readLocked(std::unique_lock<std::mutex>& guard, const std::optional<Clock::time_point>& deadline,
                        LinkFrame* frame);
    // What a frame read means; false once the link ended. A call goes to the pool's queue,
    // unless `mine` takes it (a pool thread that serves it itself).
    bool handleLocked(std::unique_lock<std::mutex>& guard, status_t status, LinkFrame& frame, LinkFrame* mine,
                      bool* took);
    // The turn to read is free: a waiting caller, else a pool thread (one started if need be)
    // takes it.
    void passTurnLocked();
    bool canPassTurnLocked() const;
    void startThreadLocked();
    void poolLoop(bool lasting);
    void serveOne(LinkFrame& call);
    // The link ends (once): what happens at the end is due, done by afterEnd() with no lock.
    void endLocked(status_t status, const std::string& why);
    void afterEnd();
    void end(status_t status, const std::string& why);

    const int mIn;
    const int mOut;
    const bool mOutIsSocket;
    std::chrono::milliseconds mTimeout;
    LinkReader mReader;  // the reader's, whoever has the turn
    LinkTrace mTrace;    // set before the link is read
    bool mTraceSet = false;
    std::string mBeforeTrace;  // frames read before the trace was set

    std::mutex mWriteLock;  // one frame at a time on the stream

    mutable std::mutex mLock;  // everything below
    bool mEnded = false;
    status_t mEndStatus = OK;
    std::string mEndWhy;
    bool mReading = false;  // a thread has the turn to read
    bool mServes = false;   // the pool reads while no caller does
    uint64_t mLastCall = 0;
    std::unordered_map<uint64_t, Waiter*> mWaiting;
    std::string mReleases;
    std::deque<LinkFrame> mCalls;  // the far end's, waiting for a pool thread
    size_t mInService = 0;         // waiting or being served
    size_t mThreads = 0;           // the pool's, but the one serveUntilEnd runs on
    size_t mIdle = 0;
    std::condition_variable mWork;  // a call to serve, the turn to read, or the end
    std::condition_variable mThreadGone;
    std::vector<std::function<void()>> mWatchers;
    std::vector<std::function<void()>> mDue;  // watchers of an end not yet told
    bool mShutDue = false;
};

}  // namespace platform
