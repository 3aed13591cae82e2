// One connection between two processes, used both ways: this process's calls and their replies,
// the peer's calls and ours to them. It owns its own state under its own locks (the order of
// every lock of the transport is written in TransportParts.h); the transport that made it
// drives it.
//
// A channel is one of two kinds, chosen when it is made and never changed: one this side made
// to an address it knows (InitiatedChannel), and one a peer opened to a listener of ours
// (AcceptedChannel). What differs between them is asked of the channel and answered by its
// kind, below, so that each kind's rules are in one place.
//
// Depends on: Connection (the engine's view of it), Socket (descriptors, credentials), Settings
// (a listener's options), PeerPolicy (its account). Nothing here knows the call table or the
// pool: what it needs of them it asks of its ChannelHost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/RefBase.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Status.h"
#include "platform/unix/InputBuffer.h"
#include "platform/unix/PeerPolicy.h"
#include "platform/unix/Settings.h"
#include "platform/unix/Socket.h"

namespace platform {

struct Frame;
struct Incoming;
struct Waiter;
class AcceptedChannel;
class Channel;
class InitiatedChannel;
class Trace;

// What a channel asks of whoever drives it: where its frames go, how it ends, what its bytes are
// charged, and the event loop's part in its output.
class ChannelHost {
public:
    using Clock = std::chrono::steady_clock;

    // A whole frame that arrived, in the order it came; a request for the pool goes to `mine`.
    virtual void routeFrame(Channel& channel, Frame&& frame, Incoming* mine) = 0;
    // Ends the channel; `kind` and `why` are said to the log of the listener that accepted it.
    virtual void closeChannel(Channel& channel, status_t status, std::string_view kind, const std::string& why) = 0;
    // Output queued (positive) or taken (negative), and the bytes of a frame not yet whole that
    // it holds now, charged to the peer's user; false when that cut the channel off.
    virtual bool chargeOutput(Channel& channel, int64_t change) = 0;
    virtual bool chargePartial(Channel& channel) = 0;
    // Whether the event loop tells of room to write, and of input; under the channel's write
    // lock, each keeping what the channel says of the other (loopWrites(), loopReads()).
    virtual void watchWrites(Channel& channel, bool on) = 0;
    virtual void watchReads(Channel& channel, bool on) = 0;
    // Housekeeping looks at the channel no later than `when` (a stall).
    virtual void armHousekeeping(Clock::time_point when) = 0;
    // Hands the reading of the channel to a caller that waits for it.
    virtual void giveHold(Waiter& waiter) = 0;
    // Where every frame is traced; null for nowhere.
    virtual Trace* frameTrace() noexcept = 0;
    // Where this process serves, said in the hello; empty while it serves nothing (no hello).
    virtual const std::string& ownAddress() const noexcept = 0;
    virtual Clock::duration stallLimit() const noexcept = 0;

protected:
    ~ChannelHost() = default;
};

// What connecting a channel this side made asks of the transport: whether it stops, whether an
// impostor is worth a line in the log, and the transport's part once the socket is connected.
class ConnectHost {
public:
    virtual bool stopping() const noexcept = 0;
    // A plain client's standard error is its user's: only a process with a log of its own (or
    // one that serves) says whom it refused to call.
    virtual bool reportsImpostors() const noexcept = 0;
    // The channel is connected: found by id and watched. OK, or the status to end it with.
    virtual status_t connected(Channel& channel) = 0;

protected:
    ~ConnectHost() = default;
};

// What a caller's blocking read of its own channel asks of whoever waits for the reply: whether
// the process stops, and whether the call is answered or a request of its chain waits for it.
class CallerReadHost {
public:
    virtual bool stopping() const noexcept = 0;
    virtual bool answeredOrNested(Waiter& waiter) = 0;

protected:
    ~CallerReadHost() = default;
};

// A socket this process listens on, and what holds for the peers it accepts.
struct Listener {
    uint64_t tag = 0;
    UniqueFd fd;
    ServerOptions options;
    size_t threadsPerPeer = 1;
    // One thread accepts at a time, so that peers are admitted in the order they came; an
    // event meanwhile has it look again.
    std::atomic<bool> accepting{false};
    std::atomic<bool> pending{false};
};

class Channel : public Connection {
public:
    using Clock = std::chrono::steady_clock;

    // What differs by kind, asked here and answered by each kind below.
    //
    // The listener whose admission, quotas and log the peer answers to; none for a channel
    // this side made.
    virtual const Listener* listener() const noexcept { return nullptr; }
    // The channel as one of its kind, with what only that kind has; null for the other kind.
    virtual AcceptedChannel* asAccepted() noexcept { return nullptr; }
    virtual InitiatedChannel* asInitiated() noexcept { return nullptr; }
    // Under mWriteLock: whether our hello is still to go out ahead of the next bytes, and that
    // it went.
    virtual bool helloDue() const noexcept { return false; }
    virtual void helloSent() noexcept {}
    // Whether it may be let go once nothing here refers to it.
    virtual bool endsWhenUnused() const noexcept = 0;
    // When it is let go unless a whole frame has come by then; none when nothing of the kind
    // holds for it.
    virtual std::optional<Clock::time_point> firstFrameDue(Clock::duration) const noexcept { return std::nullopt; }

    // Connects it, once: one thread connects at a time and the others wait for what it found,
    // holding nothing. Gives up at `deadline`, when there is one. What the connecting thread
    // has to say (`refusal`) and the status to end the channel with (`closeWith`) are left to
    // the caller, to do once nothing is held: a log may be anyone's, and an end runs callbacks.
    status_t connect(ConnectHost& host, std::optional<Clock::time_point> deadline, std::string* refusal,
                     status_t* closeWith);
    // Wakes whoever blocks in a read of it; the descriptor itself closes with the last
    // reference, so its number is never reused under someone's feet.
    void shutdownSocket() noexcept;
    // Carried our objects out: the peer may hold them, so the channel stays.
    void pin() noexcept { mPinned.store(true, std::memory_order_release); }
    // True the first time only: its end is told once to whoever accepted it.
    bool endToldNow() noexcept { return !mToldEnd.exchange(true); }

    // Ends it with `status`, the first time only (`closed`): nobody reads it or waits to, an
    // accepted peer cut off for its quotas is told so, and its watchers are handed back to be
    // run by the caller, who ends the rest of what refers to it.
    struct Ending {
        bool closed = false;
        bool wasConnected = false;
        std::vector<std::function<void()>> watchers;
    };
    Ending close(status_t status);
    // What it queued for the peer will never go: its memory goes now.
    void dropOutput();
    // In a forked child, whose only thread runs: the channel was the parent's. Its descriptor
    // closes here without a shutdown (which would end the parent's connection too), nothing is
    // read or written on it again, and whatever refers to it finds it dead. No lock is taken:
    // one held at the fork by a thread the child does not have would never be let go.
    void abandonAfterFork() noexcept;

    // Its bytes. A frame goes out at once as far as the socket takes it; the rest waits for
    // the peer, and a peer that leaves too much unread is not read either.
    status_t send(ChannelHost& host, std::string& bytes);
    void flush(ChannelHost& host);
    // Asks the peer's reader for a sign of life, unless a ping is out unanswered already: false
    // then. Anything the peer sends afterwards answers it.
    bool ping(ChannelHost& host);
    // Tells an accepted peer why it is cut off, when nothing half sent stands in the way.
    void sayGoodbye(status_t status);
    // Not read while too much of our output waits for it, or too many of its requests do.
    bool paused() const noexcept;
    // Reads what an event announced, unless another thread holds the channel.
    void readReady(ChannelHost& host, Incoming* mine);
    // One pass of non-blocking reads by the holder; false when the channel ended.
    bool readPass(ChannelHost& host, Incoming* mine);
    // Takes the whole frames out of what the holder has received and hands them to the host,
    // as far as the channel is not paused. False when the channel was cut off.
    bool takeFrames(ChannelHost& host, Incoming* mine);
    // A caller who waits for its reply: takes the hold when nobody has it and the channel is
    // not paused (true); else it is queued for the hold, once.
    bool holdForCaller(Waiter& waiter);
    // Takes the hold when the channel is connected, nobody has it and it is not paused.
    bool holdIfIdle();
    // The same, for a caller about to send a request over a channel that the event loop
    // watches (false where none does): the loop is told nothing of the input from before the
    // request goes until the holder lets go, so that the reply wakes the caller alone and not
    // also a thread of the loop that would find the channel held.
    bool holdToCall(ChannelHost& host);
    // Takes the hold only when the channel has nothing going on at all: nobody reads it or waits
    // to, nothing of a frame or a request of the peer's is here or in its socket, none of our
    // output waits, and nobody watches for its end. Whoever takes it so reads nothing, and lets
    // go (letGo) once it has ended it, or found it should not: what came meanwhile is read then.
    bool holdIfQuiet();
    // The caller no longer wants the hold: it leaves the queue of readers.
    void leaveReaders(Waiter& waiter);
    // The holder, a caller, reads blocking until its call is answered, a request of its chain
    // comes, its wake-up time passes or the channel ends; also woken by `wakeFd` (-1 for none)
    // and flushing our output meanwhile. The caller lets go after.
    void readForReply(ChannelHost& host, CallerReadHost& caller, Waiter& waiter, int wakeFd);
    // What the event loop watches: its socket, and whether it is counted in its shard (the
    // state before `on`).
    int socket() const noexcept { return mFd.get(); }
    bool setWatched(bool on) noexcept { return mWatched.exchange(on); }
    // Under mWriteLock: what the event loop is to tell of it once watched. Its input, except
    // while a caller reads it blocking (readForReply); room to write, while output waits.
    bool loopReads() const noexcept { return !mCallerReads.load(std::memory_order_relaxed); }
    bool loopWrites() const noexcept { return mWantOut; }
    // The shard chosen to watch it, once, before it is first watched; kNoShard when none was
    // (its id chooses).
    static constexpr size_t kNoShard = SIZE_MAX;
    size_t shard() const noexcept { return mShard.load(std::memory_order_acquire); }
    void placeIn(size_t shard) noexcept { mShard.store(shard, std::memory_order_release); }
    // An event told of the peer's end: the holder reads to the end of stream.
    void peerClosed() noexcept { mPeerClosed.store(true, std::memory_order_release); }
    // The holder's: bytes received and not yet taken as frames, and what they make us hold (the
    // room of their block, none when there are none). fitInput() holds them in room of just
    // their size from now on (it throws std::bad_alloc as InputBuffer does).
    size_t partialBytes() const noexcept { return mIn.size(); }
    size_t partialRoom() const noexcept { return mIn.empty() ? 0 : mIn.held(); }
    void fitInput() { mIn.fitExactly(); }
    // When a stalled peer is let go: one that holds a partial frame, and one that leaves our
    // output unread (no progress of kStallProgressBytes); none when nothing waits.
    std::optional<Clock::time_point> partialDue(Clock::duration limit) const noexcept;
    std::optional<Clock::time_point> outputDue(Clock::duration limit);
    // Runs `watcher` when it ends: false when it ended already (or `stopping`), and nothing
    // was kept.
    bool addWatcher(std::function<void()>& watcher, const std::atomic<bool>& stopping);
    // Frames received so far, and whether the peer is taken for silent (Caller.cpp).
    uint64_t framesIn() const noexcept { return mFramesIn.load(); }
    bool pingOutstanding() const noexcept { return mPingOutstanding.load(); }
    bool silent() const noexcept { return mSilent.load(); }
    void setSilent(bool silent) noexcept { mSilent.store(silent); }

    // The holder lets go: what came meanwhile is read first, then the hold passes to a caller
    // that waits to read, if any.
    void letGo(ChannelHost& host, Incoming* mine);

private:
    // The holder's one read of the socket, with recv's `flags`: straight into mIn when a frame
    // larger than one read is under way there, else into the thread's read buffer and from there
    // into mIn. What recv returned; `asked` is what it was asked for, so that a short read says the
    // socket is empty. Throws std::bad_alloc when there is no room for the frame.
    ssize_t receive(int flags, size_t* asked);
    // The holder's, once the socket is empty: what an accepted peer left of a frame holds little
    // more room than its bytes, unless that room is for all of the frame.
    void rest(ChannelHost& host);
    // Whether a caller's blocking read has its input, which the event loop is then not told of.
    void setCallerReads(ChannelHost& host, bool on);

protected:
    explicit Channel(uint64_t id) : Connection(id) {}

    // Under no lock, by the one thread that connects (mConnecting): the socket, its peer and
    // its receive timeout; OK once it is Connected.
    virtual status_t connectNow(ConnectHost& host, std::optional<Clock::time_point> deadline, std::string* refusal,
                                status_t* closeWith);

    friend class ChannelMap;

    // Set by the one thread that connects, before the state says Connected (while it connects,
    // mConnecting), and never changed after.
    UniqueFd mFd;

    // Under mLock: the state's changes, the reader's hold, and who waits to read.
    std::mutex mLock;
    status_t mDeadStatus = DEAD_OBJECT;
    // One thread at a time reads the channel: the holder. An event that comes meanwhile marks
    // it for another pass (mMore); a caller that wants its reply read waits in mReaders and is
    // handed the hold when the holder lets go.
    bool mHeld = false;
    bool mMore = false;
    std::vector<Waiter*> mReaders;
    std::vector<std::function<void()>> mWatchers;
    // A thread connects it now; the others who want it wait for the end of that.
    bool mConnecting = false;
    std::condition_variable mConnectDone;

    // Not read while too much of our output waits for it (or too many of its requests are
    // unanswered: Connection::mPausedInflight): a peer that does not read is not read either.
    std::atomic<bool> mPausedOutput{false};
    // The peer's end was seen in an event; the holder reads to the end of stream then, since a
    // hang-up that came with the last bytes brings no event of its own.
    std::atomic<bool> mPeerClosed{false};
    // In its shard's epoll: counted there once, and given back once.
    std::atomic<bool> mWatched{false};
    std::atomic<size_t> mShard{kNoShard};


    // The holder's only: bytes received and not yet taken as frames, and the receive timeout
    // last set on the socket for a blocking read.
    InputBuffer mIn;
    int64_t mReceiveTimeoutMs = 0;
    // Since when a partial frame waits, 0 for none: written by the holder, read by the
    // housekeeping that looks for stalled peers.
    std::atomic<Clock::rep> mPartialSince{0};
    // Set by the holder once a whole frame came: a connection that sends none is let go.
    std::atomic<bool> mSpoke{false};
    // Frames received; whether a ping went out with nothing received since; and whether a call
    // here passed its deadline with nothing arriving since it was sent, not even the answer to
    // a ping sent while it waited: later calls then fail at once until the peer sends anything.
    std::atomic<uint64_t> mFramesIn{0};
    std::atomic<bool> mPingOutstanding{false};
    std::atomic<uint64_t> mPingsSent{0};  // each ping's token
    std::atomic<bool> mSilent{false};
    // Carried our objects out: the peer may hold them, so the channel stays.
    std::atomic<bool> mPinned{false};
    // Its end has been told to whoever accepted it.
    std::atomic<bool> mToldEnd{false};

    // Under mWriteLock, which nothing but the trace's lock and the kept room's (SpareBuffers.h) is
    // taken inside.
    std::mutex mWriteLock;
    // What waits for the peer is mOut from mOutAt on; mOut is empty when nothing waits.
    std::string mOut;
    size_t mOutAt = 0;
    // What mOut was last charged to the peer's user as (its room while it holds anything).
    size_t mOutCharged = 0;
    bool mWantOut = false;  // writability watched: only while output waits
    // The loop is not told of the input: a caller holds it to read its reply. Read without
    // the lock by the holder, which alone changes it.
    std::atomic<bool> mCallerReads{false};
    // Progress of a peer that has output waiting: when it last took kStallProgressBytes.
    Clock::time_point mOutProgressAt{};
    size_t mOutDrained = 0;
    std::atomic<bool> mOutWaiting{false};
};

// A channel this side made, to an address it knows. Its first bytes once this process serves
// carry our hello (where we serve, so that the peer may call us back over it); whoever answers at its address must be
// the process that address was made for; and it goes once nothing here refers to it.
class InitiatedChannel final : public Channel {
public:
    InitiatedChannel(uint64_t id, std::string address) : Channel(id), mAddress(std::move(address)) {}

    const std::string& address() const noexcept override { return mAddress; }
    InitiatedChannel* asInitiated() noexcept override { return this; }
    bool helloDue() const noexcept override { return !mHelloSent; }
    void helloSent() noexcept override { mHelloSent = true; }
    bool endsWhenUnused() const noexcept override { return true; }

    // Why `peer`, who answered at its address, is not the process that address was made for;
    // empty when it is.
    std::string impostorIn(const PeerCredentials& peer) const;

private:
    status_t connectNow(ConnectHost& host, std::optional<Clock::time_point> deadline, std::string* refusal,
                        status_t* closeWith) override;

    const std::string mAddress;
    bool mHelloSent = false;  // under mWriteLock
};

// A channel a peer opened to one of our listeners. The peer answers to that listener: it is
// admitted and held to quotas by its options and told of in its log; it must send a whole
// frame soon after it connects; and it may say once where it serves. It is the peer's to end.
class AcceptedChannel final : public Channel {
public:
    AcceptedChannel(uint64_t id, const Listener& listener) : Channel(id), mListener(listener), mAccount(id) {}

    const std::string& address() const noexcept override {
        static const std::string none;
        return mAnnounced.load(std::memory_order_acquire) ? mAddress : none;
    }
    const Listener* listener() const noexcept override { return &mListener; }
    const ServerOptions& options() const noexcept { return mListener.options; }
    AcceptedChannel* asAccepted() noexcept override { return this; }
    bool endsWhenUnused() const noexcept override { return false; }
    std::optional<Clock::time_point> firstFrameDue(Clock::duration limit) const noexcept override {
        if (mSpoke.load(std::memory_order_relaxed)) return std::nullopt;
        return firstFrameDeadline(limit);
    }
    Clock::time_point firstFrameDeadline(Clock::duration limit) const noexcept { return mBorn + limit; }

    // The peer says where it serves, believed the first time only; false after. Under mLock,
    // which it takes.
    bool announce(std::string address) {
        std::lock_guard<std::mutex> guard(mLock);
        if (mAnnounced.load(std::memory_order_relaxed)) return false;
        mAddress = std::move(address);
        mAnnounced.store(true, std::memory_order_release);
        return true;
    }

    // Who the peer is, known before it is admitted; once admitted, its descriptor is the
    // channel's and it is connected.
    void cameFrom(const PeerCredentials& peer) noexcept { mPeer = peer; }
    void admittedOn(UniqueFd fd) noexcept {
        mFd = std::move(fd);
        mState.store(State::Connected, std::memory_order_release);
    }

    // Its admission and quotas, in the books of the peer's user.
    PeerAccount& account() noexcept { return mAccount; }

private:
    const Listener& mListener;
    const Clock::time_point mBorn = Clock::now();
    std::string mAddress;  // written once, before mAnnounced is set
    std::atomic<bool> mAnnounced{false};

    PeerAccount mAccount;
};

}  // namespace platform
