// This process's calls to objects of other processes, each from the request's bytes to the
// reply: it finds the handle's channel, fails at once over a peer taken for silent, stands a
// handler thread that calls in for it in the pool, connects, sends, has the ReplyWait wait for
// the reply, and after a deadline passed with a ping unanswered takes the peer for silent. The
// deadline is the call's own when it gives one, else the process's; it holds for the whole chain.
//
// Depends on: Engine (its call table and the references a parcel carries), ObjectReferences (the
// channel a handle's calls go over), Channel, ReplyWait, HandlerPool (standing in for a thread
// that waits), and a CallerHost for the transport's part. No lock of its own, and nothing kept
// between calls but each thread's count of the calls it is in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/ipc/Engine.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/Status.h"
#include "platform/unix/Channel.h"
#include "platform/unix/HandlerPool.h"
#include "platform/unix/ObjectReferences.h"
#include "platform/unix/ReplyWait.h"

namespace platform {

class Parcel;
class RemoteObject;

// What a call asks of the transport.
class CallerHost {
public:
    virtual bool stopping() const noexcept = 0;
    // Whether the pool serves: only then does a thread of it stand in for one that waits.
    virtual bool serving() const noexcept = 0;
    // Connects the channel, giving up at `deadline` when there is one; said and ended as the
    // transport does (UnixTransport::connect).
    virtual status_t connect(Channel& channel, std::optional<std::chrono::steady_clock::time_point> deadline) = 0;

protected:
    ~CallerHost() = default;
};

class Caller {
public:
    // `processTimeout`: the deadline of a call that gives none (IpcSettings::timeout).
    Caller(Engine& engine, ObjectReferences& references, ChannelHost& channels, ReplyWait& replies,
           HandlerPool& pool, CallerHost& host, std::chrono::milliseconds processTimeout)
        : mEngine(engine),
          mReferences(references),
          mChannels(channels),
          mReplies(replies),
          mPool(pool),
          mHost(host),
          mProcessTimeout(processTimeout) {}

    status_t call(RemoteObject& target, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                  const CallOptions& options);

    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

private:
    Engine& mEngine;
    ObjectReferences& mReferences;
    ChannelHost& mChannels;
    ReplyWait& mReplies;
    HandlerPool& mPool;
    CallerHost& mHost;
    const std::chrono::milliseconds mProcessTimeout;
};

}  // namespace platform
