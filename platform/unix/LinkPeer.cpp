#include "platform/unix/LinkPeer.h"

#include <algorithm>
#include <cerrno>
#include <cxxabi.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>
#include <unistd.h>

#include "platform/base/SignalMask.h"
#include "platform/unix/Settings.h"

namespace platform {

namespace {

// How long a serving thread with nothing to serve stays for the next call.
constexpr std::chrono::seconds kIdleThread{2};

// Milliseconds left until `deadline` for poll(), -1 for none; 0 once it passed.
int pollWait(const std::optional<LinkPeer::Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - LinkPeer::Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

bool isSocket(int fd) {
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

LinkPeer::LinkPeer(int in, int out, std::chrono::milliseconds timeout)
    : mIn(in), mOut(out), mOutIsSocket(isSocket(out)), mTimeout(timeout) {
    mReader.watch([this](const char* bytes, size_t length) {
        if (mTrace.tracing()) {
            mTrace.received(bytes, length);
        } else if (!mTraceSet) {
            mBeforeTrace.append(bytes, length);
        }
    });
}

void LinkPeer::setTrace(LinkTrace trace) {
    mTrace = std::move(trace);
    mTraceSet = true;
    mTrace.received(mBeforeTrace.data(), mBeforeTrace.size());
    mBeforeTrace.clear();
    mBeforeTrace.shrink_to_fit();
}

LinkPeer::~LinkPeer() = default;

status_t LinkPeer::writeBytes(const std::string& frame, const std::optional<Clock::time_point>& deadline) {
    std::lock_guard<std::mutex> writing(mWriteLock);
    std::string bytes;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mEnded) return DEAD_OBJECT;
        bytes.swap(mReleases);
    }
    const size_t releases = bytes.size();
    bytes += frame;
    // Recorded before a byte goes, under the write lock: a frame the far end sends in answer
    // is read, and recorded, on another thread as soon as this one is out, and the trace keeps
    // the order of the wire. (A frame that does not go whole ends the link; one whose deadline
    // passes before the stream takes a byte of it is in the trace all the same.)
    mTrace.sent(bytes.data(), bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        // A socket is written without SIGPIPE; a pipe (the bridge's standard output under ssh)
        // with write(), the bridge ignoring SIGPIPE.
        const ssize_t put = mOutIsSocket ? ::send(mOut, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT)
                                         : ::write(mOut, bytes.data() + at, bytes.size() - at);
        if (put > 0) {
            at += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Once a frame is begun it is finished, whatever the deadline: the far end's reader
            // takes everything, and half a frame would end the link.
            const int wait = at == 0 ? pollWait(deadline) : -1;
            if (wait == 0) {
                std::lock_guard<std::mutex> guard(mLock);
                mReleases.insert(0, bytes, 0, releases);
                return TIMED_OUT;
            }
            pollfd ready{mOut, POLLOUT, 0};
            if (::poll(&ready, 1, wait) < 0 && errno != EINTR) break;
            continue;
        }
        break;
    }
    return at < bytes.size() ? DEAD_OBJECT : OK;
}

status_t LinkPeer::writeFrame(const LinkFrame& frame, const std::optional<Clock::time_point>& deadline) {
    std::string bytes;
    if (status_t status = appendLinkFrame(frame, &bytes); status != OK) return status;
    return writeBytes(bytes, deadline);
}

status_t LinkPeer::readFrame(LinkFrame* frame, const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        const status_t status = mReader.next(frame);
        if (status != NOT_ENOUGH_DATA) return status;
        // Read first, wait only when nothing is there: a blocking stream (the bridge's standard
        // input, read without a deadline) is read straight away.
        char buffer[65536];
        const ssize_t read = ::read(mIn, buffer, sizeof buffer);
        if (read > 0) {
            mReader.append(buffer, static_cast<size_t>(read));
            continue;
        }
        if (read == 0) return DEAD_OBJECT;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return DEAD_OBJECT;
        pollfd ready{mIn, POLLIN, 0};
        const int wait = pollWait(deadline);
        if (wait == 0) return TIMED_OUT;
        if (::poll(&ready, 1, wait) < 0 && errno != EINTR) return DEAD_OBJECT;
    }
}

status_t LinkPeer::readLocked(std::unique_lock<std::mutex>& guard, const std::optional<Clock::time_point>& deadline,
                              LinkFrame* frame) {
    guard.unlock();
    const status_t status = readFrame(frame, deadline);
    guard.lock();
    return status;
}

bool LinkPeer::handleLocked(std::unique_lock<std::mutex>& guard, status_t status, LinkFrame& frame, LinkFrame* mine,
                            bool* took) {
    if (mEnded) return false;
    if (status == TIMED_OUT) return true;
    if (status == DEAD_OBJECT) {
        if (mReader.buffered() > 0) {
            endLocked(BAD_PARCEL, "the link ended in the middle of a frame");
        } else {
            endLocked(OK, {});
        }
        return false;
    }
    if (status != OK) {
        endLocked(BAD_PARCEL, "the link sent bytes that are no frame");
        return false;
    }
    switch (frame.kind) {
        case LinkKind::Reply: {
            auto waiter = mWaiting.find(frame.callId);
            if (waiter != mWaiting.end()) {
                waiter->second->answer = std::move(frame);
                waiter->second->done = true;
                waiter->second->woken.notify_one();
                mWaiting.erase(waiter);
            } else if (frame.callId == 0 || frame.callId > mLastCall) {
                // A reply to a call never made; one to a call given up on is dropped.
                endLocked(BAD_PARCEL, "the link sent a frame out of turn");
                return false;
            }
            return true;
        }
        case LinkKind::Call:
            if (mInService >= MAX_LINK_CALLS_IN_SERVICE) {
                endLocked(BAD_PARCEL, "the link sent more calls than may wait at once");
                return false;
            }
            ++mInService;
            if (mine) {
                *mine = std::move(frame);
                *took = true;
                return true;
            }
            mCalls.push_back(std::move(frame));
            if (mIdle > 0) {
                mWork.notify_one();
            } else {
                startThreadLocked();
            }
            return true;
        case LinkKind::Release:
            guard.unlock();
            released(frame.object);
            guard.lock();
            return !mEnded;
        case LinkKind::Hello:
            break;
    }
    endLocked(BAD_PARCEL, "the link sent a frame out of turn");
    return false;
}

void LinkPeer::passTurnLocked() {
    // A caller first: it reads for its own reply, with no thread to wake for it.
    for (auto& [id, waiter] : mWaiting) {
        if (!waiter->done) {
            waiter->woken.notify_one();
            return;
        }
    }
    if (!mServes) return;
    if (mIdle > 0) {
        mWork.notify_one();
    } else {
        startThreadLocked();
    }
}

bool LinkPeer::canPassTurnLocked() const {
    for (const auto& [id, waiter] : mWaiting) {
        if (!waiter->done) return true;
    }
    return mIdle > 0 || mThreads < MAX_LINK_SERVING_THREADS;
}

void LinkPeer::startThreadLocked() {
    if (mThreads >= MAX_LINK_SERVING_THREADS) return;
    try {
        StartingPlatformThread masked;
        std::thread([self = shared_from_this()] { self->poolLoop(false); }).detach();
        ++mThreads;
    } catch (const std::system_error&) {
        // No thread now: the work waits for a thread of the pool that is there, or for a caller.
    }
}

void LinkPeer::poolLoop(bool lasting) {
    std::unique_lock<std::mutex> guard(mLock);
    const auto workOrTurn = [this] { return mEnded || !mCalls.empty() || (mServes && !mReading); };
    while (!mEnded) {
        if (!mCalls.empty()) {
            LinkFrame call = std::move(mCalls.front());
            mCalls.pop_front();
            guard.unlock();
            serveOne(call);
            guard.lock();
            --mInService;
            continue;
        }
        if (mServes && !mReading) {
            mReading = true;
            LinkFrame mine;
            bool took = false;
            for (;;) {
                LinkFrame frame;
                const status_t status = readLocked(guard, std::nullopt, &frame);
                if (!handleLocked(guard, status, frame, &mine, &took)) break;
                if (!took) continue;
                if (canPassTurnLocked()) break;
                // Nobody could read on while this thread served it: it waits for a thread of the
                // pool, and the stream is read on.
                mCalls.push_back(std::move(mine));
                took = false;
            }
            mReading = false;
            if (mEnded) break;
            // The call read is served by this thread at once; the next frame by whoever takes the
            // turn meanwhile.
            passTurnLocked();
            if (took) {
                guard.unlock();
                serveOne(mine);
                guard.lock();
                --mInService;
            }
            continue;
        }
        ++mIdle;
        bool woken = true;
        if (lasting) {
            mWork.wait(guard, workOrTurn);
        } else {
            woken = mWork.wait_for(guard, kIdleThread, workOrTurn);
        }
        --mIdle;
        if (!woken) break;
    }
    guard.unlock();
    afterEnd();
    if (!lasting) {
        guard.lock();
        --mThreads;
        mThreadGone.notify_all();
    }
}

status_t LinkPeer::serveUntilEnd(std::string* error) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mServes = true;
        // One waits from the start to read on while this thread serves the first call: a
        // thread started then would hold that call up.
        startThreadLocked();
    }
    poolLoop(true);
    std::lock_guard<std::mutex> guard(mLock);
    *error = mEndWhy;
    return mEndStatus;
}

void LinkPeer::serveInBackground() {
    std::lock_guard<std::mutex> guard(mLock);
    if (mServes || mEnded) return;
    mServes = true;
    if (mReading) return;
    if (mIdle > 0) {
        mWork.notify_one();
    } else {
        startThreadLocked();
    }
}

void LinkPeer::endLocked(status_t status, const std::string& why) {
    if (mEnded) return;
    mEnded = true;
    mEndStatus = status;
    mEndWhy = why;
    for (auto& [id, waiter] : mWaiting) {
        waiter->status = DEAD_OBJECT;
        waiter->done = true;
        waiter->woken.notify_one();
    }
    mWaiting.clear();
    mInService -= mCalls.size();
    mCalls.clear();
    mReleases.clear();
    mWork.notify_all();
    mDue.swap(mWatchers);
    mShutDue = true;
}

void LinkPeer::afterEnd() {
    std::vector<std::function<void()>> watchers;
    bool shut = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        watchers.swap(mDue);
        shut = std::exchange(mShutDue, false);
    }
    // The far end sees the link end, and whoever waits in a read of it wakes.
    if (!shut) return;
    ::shutdown(mIn, SHUT_RDWR);
    ended();
    for (std::function<void()>& watcher : watchers) watcher();
}

void LinkPeer::end(status_t status, const std::string& why) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        endLocked(status, why);
    }
    afterEnd();
}

void LinkPeer::close() { end(OK, {}); }

void LinkPeer::waitForServingThreads() {
    std::unique_lock<std::mutex> guard(mLock);
    mThreadGone.wait(guard, [this] { return mThreads == 0; });
}

void LinkPeer::watchEnd(std::function<void()> watcher) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mEnded) {
            mWatchers.push_back(std::move(watcher));
            return;
        }
    }
    watcher();
}

void LinkPeer::release(uint64_t object) {
    LinkFrame frame;
    frame.kind = LinkKind::Release;
    frame.object = object;
    std::lock_guard<std::mutex> guard(mLock);
    if (!mEnded) appendLinkFrame(frame, &mReleases);
}

status_t LinkPeer::call(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        const CallOptions& options) {
    Parcel scratch;
    if (!reply) reply = &scratch;
    reply->freeData();
    if (data.errorCheck() != OK) return data.errorCheck();

    LinkFrame request;
    request.kind = LinkKind::Call;
    request.object = object;
    request.code = code;
    request.flags = flags;
    request.data = data.data();
    if (status_t status = flatten(data, &request.objects); status != OK) return status;
    const std::chrono::milliseconds timeout = std::min(options.timeout.value_or(mTimeout), MAX_IPC_TIMEOUT);
    if (options.timeout) request.timeoutMs = std::max<int64_t>(0, timeout.count());
    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Clock::now() + 2 * timeout;

    Waiter waiter;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mEnded) return DEAD_OBJECT;
        request.callId = ++mLastCall;
    }
    std::string bytes;
    if (status_t status = appendLinkFrame(request, &bytes); status != OK) return status;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mEnded) return DEAD_OBJECT;
        mWaiting.emplace(request.callId, &waiter);
    }
    if (status_t status = writeBytes(bytes, deadline); status != OK) {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mWaiting.erase(request.callId);
        }
        // Nothing of the frame went: the link is as it was. Anything else broke it.
        if (status == TIMED_OUT) return TIMED_OUT;
        end(DEAD_OBJECT, "the link could not be written");
        return DEAD_OBJECT;
    }
    bool timedOut = false;
    {
        std::unique_lock<std::mutex> guard(mLock);
        const auto answeredOrTurn = [&] { return waiter.done || (!mReading && !mEnded); };
        while (!waiter.done && !timedOut) {
            if (!mReading && !mEnded) {
                mReading = true;
                while (!waiter.done) {
                    LinkFrame frame;
                    const status_t status = readLocked(guard, deadline, &frame);
                    if (status == TIMED_OUT) {
                        timedOut = true;
                        break;
                    }
                    if (!handleLocked(guard, status, frame, nullptr, nullptr)) break;
                }
                mReading = false;
                if (!mEnded) passTurnLocked();
                continue;
            }
            if (!deadline) {
                waiter.woken.wait(guard, answeredOrTurn);
            } else if (!waiter.woken.wait_until(guard, *deadline, answeredOrTurn)) {
                timedOut = true;
            }
        }
        // A late answer is dropped by its call id; the link goes on as if nothing happened.
        if (!waiter.done) mWaiting.erase(request.callId);
    }
    afterEnd();
    if (!waiter.done) return TIMED_OUT;
    if (waiter.status != OK) return waiter.status;
    std::vector<sp<IBinder>> objects;
    if (status_t status = unflatten(waiter.answer.objects, &objects); status != OK) return status;
    if (reply->setData(std::move(waiter.answer.data), std::move(objects)) != OK) return BAD_PARCEL;
    return waiter.answer.status;
}

void LinkPeer::serveOne(LinkFrame& call) {
    LinkFrame answer;
    answer.kind = LinkKind::Reply;
    answer.callId = call.callId;
    Parcel data, reply;
    std::vector<sp<IBinder>> objects;
    status_t status = unflatten(call.objects, &objects);
    if (status == OK && data.setData(std::move(call.data), std::move(objects)) != OK) status = BAD_PARCEL;
    if (status == OK) {
        // Nobody is below this thread to catch what a handler throws.
        try {
            status = serve(call.object, call.code, data, &reply, call.flags, call.timeoutMs);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::bad_alloc&) {
            status = NO_MEMORY;
            reply.freeData();
        } catch (...) {
            status = UNKNOWN_ERROR;
            reply.freeData();
        }
    }
    if (status_t flattened = flatten(reply, &answer.objects); flattened != OK) {
        status = flattened;
        answer.objects.clear();
    } else {
        answer.data = reply.data();
    }
    answer.status = status;
    std::string bytes;
    if (appendLinkFrame(answer, &bytes) != OK) {
        // An answer past what a link frame carries: the far end is told so.
        LinkFrame refused;
        refused.kind = LinkKind::Reply;
        refused.callId = call.callId;
        refused.status = TOO_LARGE;
        bytes.clear();
        appendLinkFrame(refused, &bytes);
    }
    if (writeBytes(bytes, std::nullopt) == DEAD_OBJECT) end(DEAD_OBJECT, "the link could not be written");
}

}  // namespace platform
