#include "platform/unix/LinkPeer.h"

#include <algorithm>
#include <cerrno>
#include <cxxabi.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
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

LinkPeer::~LinkPeer() {
    // The reader holds this end while it runs, so it is here only when it let go last.
    std::lock_guard<std::mutex> joining(mJoinLock);
    if (mReaderThread.joinable()) {
        if (mReaderThread.get_id() == std::this_thread::get_id()) {
            mReaderThread.detach();
        } else {
            mReaderThread.join();
        }
    }
}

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
    if (at == bytes.size()) {
        // Under the write lock, so the trace has the order of the wire.
        mTrace.sent(bytes.data(), bytes.size());
        return OK;
    }
    std::lock_guard<std::mutex> guard(mLock);
    mWriteFailed = true;
    return DEAD_OBJECT;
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

status_t LinkPeer::readFrames(std::string* error) {
    status_t result = OK;
    for (bool reading = true; reading;) {
        {
            // Ended from this end: a write that failed, or close().
            std::lock_guard<std::mutex> guard(mLock);
            if (mEnded) {
                if (mWriteFailed) {
                    *error = "the link could not be written";
                    result = DEAD_OBJECT;
                }
                break;
            }
        }
        LinkFrame frame;
        const status_t status = readFrame(&frame, std::nullopt);
        if (status == DEAD_OBJECT) {
            if (mReader.buffered() > 0) {
                *error = "the link ended in the middle of a frame";
                result = BAD_PARCEL;
            }
            break;
        }
        if (status != OK) {
            *error = "the link sent bytes that are no frame";
            result = BAD_PARCEL;
            break;
        }
        switch (frame.kind) {
            case LinkKind::Reply: {
                std::lock_guard<std::mutex> guard(mLock);
                auto waiter = mWaiting.find(frame.callId);
                if (waiter != mWaiting.end()) {
                    waiter->second->answer = std::move(frame);
                    waiter->second->done = true;
                    waiter->second->answered.notify_one();
                    mWaiting.erase(waiter);
                } else if (frame.callId == 0 || frame.callId > mLastCall) {
                    // A reply to a call never made; one to a call given up on is dropped.
                    *error = "the link sent a frame out of turn";
                    result = BAD_PARCEL;
                    reading = false;
                }
                break;
            }
            case LinkKind::Call: {
                std::lock_guard<std::mutex> guard(mLock);
                if (mEnded) break;
                if (mInService >= MAX_LINK_CALLS_IN_SERVICE) {
                    *error = "the link sent more calls than may wait at once";
                    result = BAD_PARCEL;
                    reading = false;
                    break;
                }
                mCalls.push_back(std::move(frame));
                ++mInService;
                if (mIdle > 0) {
                    mWork.notify_one();
                } else if (mThreads < MAX_LINK_SERVING_THREADS) {
                    try {
                        StartingPlatformThread masked;
                        std::thread([self = shared_from_this()] { self->servingThread(); }).detach();
                        ++mThreads;
                    } catch (const std::system_error&) {
                        // No thread now: the call waits for one that is there, if any.
                        if (mThreads == 0) {
                            *error = "no thread could be had to serve the link's calls";
                            result = NO_MEMORY;
                            reading = false;
                        }
                    }
                }
                break;
            }
            case LinkKind::Release:
                released(frame.object);
                break;
            case LinkKind::Hello:
                *error = "the link sent a frame out of turn";
                result = BAD_PARCEL;
                reading = false;
                break;
        }
    }
    std::vector<std::function<void()>> watchers;
    {
        std::lock_guard<std::mutex> guard(mLock);
        endLocked(&watchers);
    }
    for (std::function<void()>& watcher : watchers) watcher();
    return result;
}

void LinkPeer::startReader() {
    std::lock_guard<std::mutex> joining(mJoinLock);
    StartingPlatformThread masked;
    mReaderThread = std::thread([self = shared_from_this()] {
        std::string ignored;
        self->readFrames(&ignored);
        // A link that broke its rules is shut, so that the far end sees it end.
        ::shutdown(self->mIn, SHUT_RDWR);
    });
}

void LinkPeer::endLocked(std::vector<std::function<void()>>* watchers) {
    if (mEnded) return;
    mEnded = true;
    for (auto& [id, waiter] : mWaiting) {
        waiter->status = DEAD_OBJECT;
        waiter->done = true;
        waiter->answered.notify_one();
    }
    mWaiting.clear();
    mInService -= mCalls.size();
    mCalls.clear();
    mReleases.clear();
    mWork.notify_all();
    watchers->swap(mWatchers);
}

void LinkPeer::close() {
    std::vector<std::function<void()>> watchers;
    {
        std::lock_guard<std::mutex> guard(mLock);
        endLocked(&watchers);
    }
    ::shutdown(mIn, SHUT_RDWR);
    for (std::function<void()>& watcher : watchers) watcher();
    std::thread reader;
    {
        std::lock_guard<std::mutex> joining(mJoinLock);
        if (mReaderThread.joinable() && mReaderThread.get_id() != std::this_thread::get_id()) {
            reader = std::move(mReaderThread);
        }
    }
    if (reader.joinable()) reader.join();
}

void LinkPeer::waitForServingThreads() {
    std::unique_lock<std::mutex> guard(mLock);
    mThreadGone.wait(guard, [this] { return mThreads == 0; });
}

bool LinkPeer::isEnded() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mEnded;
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
        close();
        return DEAD_OBJECT;
    }
    {
        std::unique_lock<std::mutex> guard(mLock);
        const auto answered = [&] { return waiter.done; };
        if (deadline) {
            if (!waiter.answered.wait_until(guard, *deadline, answered)) {
                // A late answer is dropped by its call id; the link goes on as if nothing happened.
                mWaiting.erase(request.callId);
                return TIMED_OUT;
            }
        } else {
            waiter.answered.wait(guard, answered);
        }
    }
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
    if (writeBytes(bytes, std::nullopt) == DEAD_OBJECT) close();
}

void LinkPeer::servingThread() {
    std::unique_lock<std::mutex> guard(mLock);
    for (;;) {
        if (mCalls.empty() && !mEnded) {
            ++mIdle;
            mWork.wait_for(guard, kIdleThread, [this] { return !mCalls.empty() || mEnded; });
            --mIdle;
        }
        if (mCalls.empty()) break;
        LinkFrame call = std::move(mCalls.front());
        mCalls.pop_front();
        guard.unlock();
        serveOne(call);
        guard.lock();
        --mInService;
    }
    --mThreads;
    mThreadGone.notify_all();
}

}  // namespace platform
