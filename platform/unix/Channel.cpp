// A channel's own work: its output queue, the reader's hold, and frame assembly from what
// arrives, handed to its host frame by frame.
#include "platform/unix/Channel.h"

#include <cassert>
#include <cerrno>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ipc/CallTable.h"
#include "platform/ipc/Engine.h"
#include "platform/ipc/SpareBuffers.h"
#include "platform/unix/Trace.h"
#include "platform/unix/TransportParts.h"

namespace platform {

namespace {

size_t outputLimit(const Channel& channel) {
    const Listener* listener = channel.listener();
    return listener ? listener->options.maxQueuedOutput : DEFAULT_MAX_QUEUED_OUTPUT;
}

// Room a queue that grows keeps beyond what it holds, so that frames queued one by one behind
// it are not each copied with all that waits: half of it, and at most this.
constexpr size_t kQueueSlack = 64 * 1024;

// Room a frame part-way may keep beyond its bytes once its peer stops sending, besides a 64th of
// them: what it is not worth copying the frame for.
constexpr size_t kRestSlack = 4096;

// What `queue` holding what waits makes us hold, the change from what it was last charged as
// (`charged`, which then says it): output is charged the room it is queued in, given back as a
// whole once the peer has taken all of it.
int64_t rechargeOutput(const std::string& queue, size_t& charged) {
    const size_t holds = queue.empty() ? 0 : queue.capacity();
    const int64_t change = static_cast<int64_t>(holds) - static_cast<int64_t>(charged);
    charged = holds;
    return change;
}

}  // namespace

Channel::Ending Channel::close(status_t status) {
    Ending ending;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (isDead()) return ending;
        ending.closed = true;
        ending.wasConnected = isConnected();
        mState.store(State::Dead, std::memory_order_release);
        mDeadStatus = status;
        ending.watchers.swap(mWatchers);
        mReaders.clear();
    }
    if (ending.wasConnected && status == TOO_MANY_PEERS && asAccepted()) sayGoodbye(status);
    return ending;
}

void Channel::dropOutput() {
    std::lock_guard<std::mutex> writing(mWriteLock);
    if (!spare::keep(mOut)) std::string().swap(mOut);
    mOutAt = 0;
    mOutCharged = 0;  // its account was given back whole
    mOutWaiting = false;
}

bool Channel::paused() const noexcept {
    return mPausedInflight.load(std::memory_order_acquire) ||
           mPausedOutput.load(std::memory_order_acquire);
}

void Channel::abandonAfterFork() noexcept {
    mState.store(State::Dead, std::memory_order_release);
    mDeadStatus = DEAD_OBJECT;
    const int fd = mFd.release();
    if (fd >= 0) ::close(fd);
}

status_t Channel::send(ChannelHost& host, std::string& bytes) {
    bool startedWaiting = false;
    bool outOfMemory = false;
    bool sentWhole = false;
    bool keepFrame = false;
    int64_t queued = 0;
    {
        std::lock_guard<std::mutex> writing(mWriteLock);
        if (isDead()) return DEAD_OBJECT;
        try {
            if (helloDue() && !host.ownAddress().empty()) {
                // The hello goes out in the same write as the first frame once this process
                // serves: one that serves nothing has nowhere to be called back.
                Frame hello;
                hello.kind = FrameKind::Hello;
                hello.address = host.ownAddress();
                std::string framed;
                appendFrame(hello, &framed);
                framed += bytes;
                bytes.swap(framed);
                helloSent();
            }
            const char* at = bytes.data();
            size_t left = bytes.size();
            if (mOut.empty()) {
                while (left > 0) {
                    const ssize_t sent = ::send(mFd.get(), at, left, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (sent < 0) {
                        if (errno == EINTR) continue;
                        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                        // The reader finds out how the peer went (a goodbye, then the end), and
                        // fails whoever waits on the channel then.
                        return DEAD_OBJECT;
                    }
                    at += sent;
                    left -= static_cast<size_t>(sent);
                }
            }
            // Recorded under the write lock, so the trace has the order of the wire; the trace's
            // own lock is the last of all.
            if (Trace* trace = host.frameTrace()) {
                trace->record(Trace::Direction::Sent, peer(), id(), bytes.data(), bytes.size(), false);
            }
            if (left == 0) {
                sentWhole = true;
            } else {
                // The rest waits for the peer to read; nobody blocks on it. With nothing queued
                // before it, the frame's own buffer is the queue: a large frame is not copied
                // again, unless most of it went and its room is more than twice what is left.
                if (mOut.empty() && bytes.capacity() <= 2 * left) {
                    mOutAt = static_cast<size_t>(at - bytes.data());
                    mOut.swap(bytes);
                } else if (mOut.empty()) {
                    mOut.assign(at, left);
                    mOutAt = 0;
                    keepFrame = true;
                } else if (mOut.capacity() - mOut.size() >= left) {
                    // What went before it is let go once it is the larger part, so that a queue
                    // the peer takes slowly is moved up now and then, not on every write.
                    if (mOutAt >= mOut.size() - mOutAt) {
                        mOut.erase(0, mOutAt);
                        mOutAt = 0;
                    }
                    mOut.append(at, left);
                } else {
                    // A larger block for what waits and the frame, with a little room to spare:
                    // never the twice as much a string grows to.
                    const size_t waits = mOut.size() - mOutAt + left;
                    std::string grown;
                    grown.reserve(waits + std::min(waits / 2, kQueueSlack));
                    grown.append(mOut, mOutAt, std::string::npos);
                    grown.append(at, left);
                    mOut.swap(grown);
                    mOutAt = 0;
                    if (!spare::keep(grown)) std::string().swap(grown);
                }
                queued = rechargeOutput(mOut, mOutCharged);
            }
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
        if (!outOfMemory && !sentWhole) {
            if (!mOutWaiting.exchange(true)) {
                mOutProgressAt = Clock::now();
                mOutDrained = 0;
                startedWaiting = true;
            }
            if (!mWantOut) {
                mWantOut = true;
                host.watchWrites(*this, true);
            }
            // A peer that does not read is not read either, until it has taken most of it.
            if (mOut.size() - mOutAt > outputLimit(*this)) {
                mPausedOutput.store(true, std::memory_order_release);
            }
        }
    }
    if (sentWhole || keepFrame) {
        // The frame's room serves the next large one.
        spare::keep(bytes);
        if (sentWhole) return OK;
    }
    if (outOfMemory) {
        logWithoutMemory("out of memory for the output of a peer; its connection is closed");
        host.closeChannel(*this, NO_MEMORY, {}, {});
        return NO_MEMORY;
    }
    if (!host.chargeOutput(*this, queued)) return DEAD_OBJECT;
    if (startedWaiting) host.armHousekeeping(Clock::now() + host.stallLimit());
    return OK;
}

void Channel::flush(ChannelHost& host) {
    bool resumeReading = false;
    int64_t drained = 0;
    {
        std::lock_guard<std::mutex> writing(mWriteLock);
        size_t done = 0;
        while (mOutAt + done < mOut.size()) {
            const ssize_t sent = ::send(mFd.get(), mOut.data() + mOutAt + done, mOut.size() - mOutAt - done,
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Nothing more will go out; the read side reports the end.
                    mOut.clear();
                    mOutAt = 0;
                    done = 0;
                }
                break;
            }
            done += static_cast<size_t>(sent);
        }
        // What went is skipped, not moved off the front: the rest of a large frame would be
        // copied over again on every write the peer took a part of.
        mOutAt += done;
        // Progress is counted in bytes taken, so a peer that reads a byte now and then is not
        // taken for one that reads.
        mOutDrained += done;
        if (mOutDrained >= kStallProgressBytes) {
            mOutProgressAt = Clock::now();
            mOutDrained = 0;
        }
        if (mOutAt == mOut.size()) {
            if (!spare::keep(mOut)) std::string().swap(mOut);
            mOutAt = 0;
            mOutWaiting = false;
            if (mWantOut) {
                mWantOut = false;
                host.watchWrites(*this, false);
            }
        }
        if (mPausedOutput.load(std::memory_order_relaxed) && mOut.size() - mOutAt <= outputLimit(*this) / 2) {
            mPausedOutput.store(false, std::memory_order_release);
            resumeReading = true;
        }
        drained = rechargeOutput(mOut, mOutCharged);
    }
    host.chargeOutput(*this, drained);
    if (resumeReading) readReady(host, nullptr);
}

void Channel::readReady(ChannelHost& host, Incoming* mine) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (isDead()) return;
        // Another thread reads it now, or it waits for its peer: either way it is read again
        // later, and nothing is lost.
        mMore = true;
        if (mHeld || paused()) return;
        mHeld = true;
    }
    letGo(host, mine);
}

void Channel::letGo(ChannelHost& host, Incoming* mine) {
    // A caller had the loop told nothing of the input: it is told again first, so that what
    // came after the last read is told of too, by the loop or by the pass below.
    if (mCallerReads.load(std::memory_order_relaxed)) setCallerReads(host, false);
    for (;;) {
        std::unique_lock<std::mutex> guard(mLock);
        assert(mHeld && "only the holder lets a channel go");
        if (isDead()) {
            mHeld = false;
            return;
        }
        const bool isPaused = paused();
        if (mMore && !isPaused) {
            mMore = false;
            guard.unlock();
            if (!readPass(host, mine)) {
                std::lock_guard<std::mutex> again(mLock);
                mHeld = false;
                return;
            }
            continue;
        }
        if (!isPaused && !mReaders.empty()) {
            // A caller waits for its reply on this channel: it reads next, so that its reply is
            // never left unread behind busy handler threads.
            Waiter* next = mReaders.front();
            mReaders.erase(mReaders.begin());
            host.giveHold(*next);
            return;
        }
        mHeld = false;
        return;
    }
}

bool Channel::readPass(ChannelHost& host, Incoming* mine) {
    // Whole frames left behind by a pause come first.
    if (!takeFrames(host, mine)) return false;
    for (int reads = 0; reads < kReadsPerPass; ++reads) {
        if (paused()) return true;
        size_t asked = 0;
        ssize_t got = 0;
        try {
            got = receive(MSG_DONTWAIT, &asked);
        } catch (const std::bad_alloc&) {
            logWithoutMemory("out of memory for the frame of a peer; its connection is closed");
            host.closeChannel(*this, NO_MEMORY, {}, {});
            return false;
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                rest(host);
                return true;
            }
            host.closeChannel(*this, DEAD_OBJECT, {}, {});
            return false;
        }
        if (got == 0) {
            host.closeChannel(*this, DEAD_OBJECT, {}, {});  // the peer went away
            return false;
        }
        if (!takeFrames(host, mine)) return false;
        // A stream socket gives all it holds: a short read found it empty, and bytes that come
        // later bring an event of their own. The end of the stream brings none when it came
        // with the last bytes, so once the peer's hang-up was seen it is read to the end.
        if (static_cast<size_t>(got) < asked && !mPeerClosed.load(std::memory_order_acquire)) {
            rest(host);
            return true;
        }
    }
    std::lock_guard<std::mutex> guard(mLock);
    mMore = true;
    return true;
}

void Channel::rest(ChannelHost& host) {
    // Room beyond the bytes a frame part-way holds, when it grew in steps toward it: a peer that
    // stops sending holds just what it sent, which is what its user is charged. Room for the
    // whole frame is kept (it is kept room, or its last step), so that a frame sent in bursts
    // is not copied at each; it is charged all the same.
    if (!asAccepted() || mIn.empty()) return;
    const size_t slack = mIn.held() - mIn.size();
    if (slack <= kRestSlack + mIn.size() / 64) return;
    if (mIn.size() >= 4 && 4 + static_cast<size_t>(frameLength(mIn.data())) <= mIn.capacity()) return;
    try {
        mIn.fitExactly(false);
    } catch (const std::bad_alloc&) {
        return;  // it holds what it held, as charged
    }
    host.chargePartial(*this);
}

ssize_t Channel::receive(int flags, size_t* asked) {
    if (mIn.size() >= 4 && !mIn.exact()) {
        const size_t whole = 4 + static_cast<size_t>(frameLength(mIn.data()));
        if (whole - 4 <= MAX_FRAME_PAYLOAD && whole > kReadChunk && whole > mIn.size()) {
            char* at = mIn.roomToward(whole - mIn.size(), kReadChunk);
            *asked = mIn.roomLeft();
            const ssize_t got = ::recv(mFd.get(), at, *asked, flags);
            if (got > 0) mIn.added(static_cast<size_t>(got));
            return got;
        }
    }
    *asked = sizeof tReadBuffer;
    const ssize_t got = ::recv(mFd.get(), tReadBuffer, sizeof tReadBuffer, flags);
    if (got > 0) {
        const auto count = static_cast<size_t>(got);
        if (mIn.empty() && count >= 4) {
            // The head of a frame larger than what came: its rest is read straight in behind.
            const size_t whole = 4 + static_cast<size_t>(frameLength(tReadBuffer));
            if (whole - 4 <= MAX_FRAME_PAYLOAD && whole > count) mIn.roomToward(whole, kReadChunk);
        }
        mIn.append(tReadBuffer, count);
    }
    return got;
}

bool Channel::takeFrames(ChannelHost& host, Incoming* mine) {
    InputBuffer& in = mIn;
    size_t at = 0;
    bool wantsBytes = true;
    while (in.size() - at >= 4) {
        if (paused()) {
            wantsBytes = false;
            break;
        }
        const uint32_t length = frameLength(in.data() + at);
        if (length > MAX_FRAME_PAYLOAD) {
            host.closeChannel(*this, BAD_PARCEL, "malformed",
                         "it announced a frame larger than " + std::to_string(MAX_FRAME_PAYLOAD) + " bytes");
            return false;
        }
        if (in.size() - at - 4 < length) break;
        // Before it is decoded, so that a malformed frame is seen as it came.
        if (Trace* trace = host.frameTrace()) {
            trace->record(Trace::Direction::Received, peer(), id(), in.data() + at, 4 + length, true);
        }
        try {
            Frame frame;
            if (decodeFramePayload(in.data() + at + 4, length, &frame) != OK) {
                host.closeChannel(*this, BAD_PARCEL, "malformed", "malformed frame");
                return false;
            }
            at += 4 + length;
            mSpoke.store(true, std::memory_order_relaxed);
            // Counted before the silence ends, so that a caller marking the channel silent
            // meanwhile sees the count move and takes its mark back (Caller.cpp).
            mFramesIn.fetch_add(1);
            if (mSilent.load()) mSilent.store(false);
            if (mPingOutstanding.load(std::memory_order_relaxed)) mPingOutstanding.store(false);
            if (frame.kind == FrameKind::Ping) {
                // Answered here, by whoever reads, however busy the handlers are: that is what
                // a pong tells.
                frame.kind = FrameKind::Pong;
                std::string bytes;
                appendFrame(frame, &bytes);
                send(host, bytes);
            } else if (frame.kind != FrameKind::Pong) {
                host.routeFrame(*this, std::move(frame), mine);
            }
        } catch (const std::bad_alloc&) {
            // Whatever the frame needed: the peer is cut off, and the reader lets go as ever.
            logWithoutMemory("out of memory for the frame of a peer; its connection is closed");
            host.closeChannel(*this, NO_MEMORY, {}, {});
            return false;
        }
        if (isDead()) return false;
    }
    in.consume(at);
    if (in.empty()) {
        if (in.capacity() > kReadChunk) in.release();
        mPartialSince.store(0, std::memory_order_relaxed);
    } else if (wantsBytes && mPartialSince.load(std::memory_order_relaxed) == 0) {
        const Clock::time_point now = Clock::now();
        mPartialSince.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        host.armHousekeeping(now + host.stallLimit());
    }
    return host.chargePartial(*this);
}

bool Channel::ping(ChannelHost& host) {
    if (mPingOutstanding.exchange(true)) return false;
    Frame frame;
    frame.kind = FrameKind::Ping;
    frame.callId = mPingsSent.fetch_add(1, std::memory_order_relaxed);
    std::string bytes;
    appendFrame(frame, &bytes);
    send(host, bytes);
    return true;
}

void Channel::sayGoodbye(status_t status) {
    std::lock_guard<std::mutex> writing(mWriteLock);
    // Behind a frame half sent it would be read as that frame's rest: then the peer learns of
    // its end only from the end itself.
    if (!mOut.empty()) return;
    sendGoodbye(mFd.get(), status);
}

bool Channel::holdIfQuiet() {
    std::lock_guard<std::mutex> guard(mLock);
    if (!isConnected() || mHeld || paused() || !mReaders.empty() || !mWatchers.empty()) return false;
    // Nobody holds it, so what the last holder left of a frame is seen here as it left it.
    if (!mIn.empty() || mPartialSince.load(std::memory_order_relaxed) != 0) return false;
    if (mInflight.load(std::memory_order_acquire) != 0 || mOutWaiting.load(std::memory_order_acquire)) return false;
    // Bytes that came and are not read yet are the peer speaking now: its event is on the way.
    int unread = 0;
    if (::ioctl(mFd.get(), FIONREAD, &unread) != 0 || unread > 0) return false;
    mHeld = true;
    return true;
}

std::optional<Channel::Clock::time_point> Channel::partialDue(Clock::duration limit) const noexcept {
    const Clock::rep partial = mPartialSince.load(std::memory_order_relaxed);
    if (partial == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(partial)) + limit;
}

std::optional<Channel::Clock::time_point> Channel::outputDue(Clock::duration limit) {
    if (!mOutWaiting.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard<std::mutex> writing(mWriteLock);
    if (mOut.empty()) return std::nullopt;
    return mOutProgressAt + limit;
}

bool Channel::addWatcher(std::function<void()>& watcher, const std::atomic<bool>& stopping) {
    std::lock_guard<std::mutex> guard(mLock);
    if (isDead() || stopping) return false;
    mWatchers.push_back(std::move(watcher));
    return true;
}

void Channel::shutdownSocket() noexcept { ::shutdown(mFd.get(), SHUT_RDWR); }

}  // namespace platform
