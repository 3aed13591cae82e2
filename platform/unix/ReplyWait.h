// A caller's wait for the reply to its call, once the request went out: it takes turns in the
// call table with whoever else waits over the same channel, reads the channel itself when it is
// handed the hold, serves the requests of its own chain that come back meanwhile (nobody else
// can), and passes the hold on when it leaves, answered or not.
//
// Depends on: Engine (its call table, and serving a request), Channel (the hold and the read),
// the ChannelHost the channel's bytes go through, and a ReplyHost for the little it asks of the
// transport. What it waits on is the call table's and the channel's; its own lock keeps only
// the wake descriptors of the threads that wait, and is taken alone.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/RefBase.h"
#include "platform/ipc/Engine.h"
#include "platform/ipc/Status.h"
#include "platform/unix/Channel.h"
#include "platform/unix/UniqueFd.h"

namespace platform {

// What waiting for a reply asks of the transport.
class ReplyHost {
public:
    virtual bool stopping() const noexcept = 0;
    // Whether the process serves: only then may a request of a call's chain come over another
    // channel to the same peer, which the caller's read must be woken for.
    virtual bool serving() const noexcept = 0;

protected:
    ~ReplyHost() = default;
};

class ReplyWait final : private CallerReadHost {
public:
    ReplyWait(Engine& engine, ChannelHost& channels, ReplyHost& host) : mEngine(engine), mChannels(channels), mHost(host) {}

    // Waits until the call is answered, its chain's deadline passes or the channel ends; pings
    // the peer on the way when nothing came from it since `heardBefore` (`pinged`).
    status_t await(const sp<Channel>& channel, Waiter& waiter, uint64_t heardBefore, bool* pinged);
    // At shutdown, once stopping: the wake descriptors close, and none is made after.
    void closeWakeFds();

    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;

private:
    // Holds the channel and reads it, blocking, until the call is answered, a request of its
    // chain comes, the deadline passes or the channel ends.
    void read(const sp<Channel>& channel, Waiter& waiter);
    // Leaves the queue of the channel's readers; true when it was handed the hold meanwhile.
    bool leaveReaders(Channel& channel, Waiter& waiter);
    // A descriptor that wakes this thread's read when a request of its chain comes over
    // another channel, made once for each thread that waits; -1 when none can (the process
    // serves nothing, or it stops).
    int wakeFdOfThisThread();

    bool stopping() const noexcept override { return mHost.stopping(); }
    bool answeredOrNested(Waiter& waiter) override { return mEngine.calls().answeredOrNested(waiter); }

    Engine& mEngine;
    ChannelHost& mChannels;
    ReplyHost& mHost;

    std::mutex mWakeLock;
    std::unordered_map<std::thread::id, UniqueFd> mWakeFds;
};

}  // namespace platform
