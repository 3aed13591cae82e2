#include "platform/unix/IpcProcess.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "platform/base/TextOutput.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A peer may have this many of its requests read and unanswered before we stop reading it, so
// a flood of requests costs bounded memory.
constexpr size_t kMaxInflight = 64;
constexpr size_t kResumeInflight = kMaxInflight / 2;
// What one read takes at most; a frame larger than this arrives over several.
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kMaxEvents = 64;
// Threads of a pool that wait in epoll at once: enough to take the next events while others
// serve (4 served 16 clients best here, against 2, 8 and 16), and no more, since they would
// only contend for the epoll instance's own lock.
constexpr size_t kMaxEpollers = 4;
// Descriptors spent: accepting waits this long before it tries again.
constexpr std::chrono::milliseconds kAcceptPause{100};

constexpr uint64_t kWakeTag = UINT64_MAX;
constexpr uint64_t kWorkTag = UINT64_MAX - 1;
constexpr uint64_t kListenerTag = uint64_t{1} << 63;

// The chain that the calls of this thread belong to while it serves a request; 0 when it does
// not, and its calls start chains of their own.
thread_local uint64_t tCurrentChain = 0;

std::string describe(const PeerCredentials& peer) {
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
}

int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

struct DefaultProcess {
    std::mutex lock;
    sp<IpcProcess> process;
};

DefaultProcess& defaultProcessSlot() {
    static DefaultProcess slot;
    return slot;
}

}  // namespace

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

IpcSettings IpcSettings::fromEnvironment() {
    IpcSettings settings;
    if (const char* text = std::getenv(IPC_TIMEOUT_VARIABLE); text && *text) {
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(text, &end, 10);
        // Anything but a plain number of milliseconds keeps the default, rather than some
        // accident of parsing turning deadlines off.
        if (errno == 0 && end && *end == '\0' && value >= 0) settings.timeout = std::chrono::milliseconds(value);
    }
    return settings;
}

sp<IpcProcess> IpcProcess::create(IpcSettings settings) { return sp<IpcProcess>(new IpcProcess(std::move(settings))); }

namespace {

// Two random words in one call: the endpoint's name and the base of this process's chains.
std::array<uint64_t, 2> randomWords() {
    std::array<uint64_t, 2> words{};
    if (::getrandom(words.data(), sizeof words, 0) != static_cast<ssize_t>(sizeof words)) {
        // No entropy to be had: the address stays unique by pid and time, which is all it needs.
        const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
        words = {now ^ (static_cast<uint64_t>(::getpid()) << 32), now * 0x9E3779B97F4A7C15ull};
    }
    return words;
}

}  // namespace

IpcProcess::IpcProcess(IpcSettings settings) : IpcProcess(std::move(settings), randomWords()) {}

IpcProcess::IpcProcess(IpcSettings settings, std::array<uint64_t, 2> seeds)
    : mSettings(std::move(settings)),
      mEndpointAddress(makeEndpointAddress(static_cast<uint32_t>(::getpid()), seeds[0])),
      mChainBase(seeds[1]),
      mEpoll(::epoll_create1(EPOLL_CLOEXEC)) {}

void IpcProcess::addSignalLocked(UniqueFd& fd, int flags, uint64_t tag) {
    // Level-triggered: the wake ends every wait at shutdown, and queued work keeps calling
    // threads until it is taken. Made only once something needs them: a client that serves
    // nothing never does.
    if (fd.valid()) return;
    fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | flags));
    if (!fd.valid()) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, fd.get(), &event);
}

IpcProcess::~IpcProcess() {
    bool stopped;
    {
        std::lock_guard<std::mutex> guard(mLock);
        stopped = mStopping;
    }
    // The last reference went: no thread of ours can be inside a call or a read, so the
    // descriptors simply close with their channels.
    if (!stopped) {
        mQuietClose = true;
        shutdown();
    }
}

void IpcProcess::log(std::string_view kind, const std::string& line) const {
    try {
        if (mSettings.log) {
            mSettings.log(kind, line);
        } else {
            logLine(program_invocation_short_name, line);
        }
    } catch (...) {
        // Out of memory for the line itself: it is dropped, the process goes on.
    }
}

void IpcProcess::log(const Listener* listener, std::string_view kind, const std::string& line) const {
    if (listener && listener->options.log) {
        try {
            listener->options.log(kind, line);
        } catch (...) {
        }
        return;
    }
    log(kind, line);
}

// ---- channels ------------------------------------------------------------------------------

sp<Channel> IpcProcess::channelFor(const std::string& address) {
    std::lock_guard<std::mutex> guard(mLock);
    auto found = mByAddress.find(address);
    if (found != mByAddress.end() && found->second->mState != Channel::State::Dead) return found->second;
    // Channels that nothing here needs any more are let go, so a long-lived process does not
    // gather one for every peer it ever heard of. A channel that carried our objects out stays:
    // the peer may hold them (the registry holds our names).
    if (mByAddress.size() >= mPruneAt) {
        for (auto it = mByAddress.begin(); it != mByAddress.end();) {
            const sp<Channel>& channel = it->second;
            const int32_t held = 1 + (mChannels.count(channel->mId) ? 1 : 0);
            if (channel->mInitiated && !channel->mPinned && channel->mWatchers.empty() &&
                channel->strongCount() == held) {
                sp<Channel> unused = channel;
                it = mByAddress.erase(it);
                closeChannelLocked(unused, DEAD_OBJECT, {}, {});
            } else {
                ++it;
            }
        }
        mPruneAt = std::max<size_t>(64, 2 * mByAddress.size());
    }
    sp<Channel> channel = make<Channel>(mNextChannel++, address, true);
    mByAddress[address] = channel;
    return channel;
}

sp<IBinder> IpcProcess::remoteObject(const std::string& address, uint64_t id) {
    return make<RemoteObject>(sp<IpcProcess>(this), channelFor(address), id);
}

status_t IpcProcess::connect(Channel& channel, Clock::time_point deadline) {
    std::lock_guard<std::mutex> connecting(channel.mConnectLock);
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mStopping) return DEAD_OBJECT;
        if (channel.mState == Channel::State::Connected) return OK;
        if (channel.mState == Channel::State::Dead) return channel.mDeadStatus;
    }
    int64_t timeoutMs = 0;
    if (mSettings.timeout.count() > 0) {
        timeoutMs = millisecondsUntil(deadline, Clock::now());
        if (timeoutMs == 0) return TIMED_OUT;
    }
    UniqueFd fd = connectUnix(channel.mAddress, timeoutMs);
    if (!fd.valid()) {
        // A full backlog nobody takes from (a stopped peer) is a timeout; anything else means
        // nobody serves there.
        return errno == EAGAIN || errno == ETIMEDOUT ? TIMED_OUT : DEAD_OBJECT;
    }
    if (timeoutMs > 0) {
        // Bounds the plain blocking read that a process serving nothing waits in.
        const auto whole = mSettings.timeout.count();
        timeval limit{static_cast<time_t>(whole / 1000), static_cast<suseconds_t>((whole % 1000) * 1000)};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    std::lock_guard<std::mutex> guard(mLock);
    if (mStopping) return DEAD_OBJECT;
    channel.mFd = std::move(fd);
    if (!watchLocked(channel)) return NO_MEMORY;
    channel.mState = Channel::State::Connected;
    mChannels[channel.mId] = sp<Channel>(&channel);
    return OK;
}

status_t IpcProcess::send(Channel& channel, std::string& bytes) {
    std::lock_guard<std::mutex> writing(channel.mWriteLock);
    if (channel.mInitiated && !channel.mHelloSent) {
        // The hello goes out in the same write as the first request.
        Frame hello;
        hello.kind = FrameKind::Hello;
        hello.address = mEndpointAddress;
        std::string framed;
        appendFrame(hello, &framed);
        framed += bytes;
        bytes.swap(framed);
        channel.mHelloSent = true;
    }
    const char* at = bytes.data();
    size_t left = bytes.size();
    if (channel.mOut.empty()) {
        while (left > 0) {
            const ssize_t sent = ::send(channel.mFd.get(), at, left, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // The reader finds out how the peer went (a goodbye, then the end), and fails
                // whoever waits on the channel then.
                return DEAD_OBJECT;
            }
            at += sent;
            left -= static_cast<size_t>(sent);
        }
    }
    if (left > 0) {
        // The rest waits for the socket to drain; the leader sends it, nobody blocks on it.
        if (channel.mOut.empty()) channel.mOutSince = Clock::now();
        channel.mOut.append(at, left);
        if (!channel.mWantOut.exchange(true)) watchWrites(channel, true);
    }
    return OK;
}

// Edge-triggered: an event says something changed, and whoever takes it reads until the socket
// is dry; so any number of threads may wait in epoll at once without a second reader.
bool IpcProcess::watchLocked(Channel& channel) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = channel.mId;
    return ::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, channel.mFd.get(), &event) == 0;
}

void IpcProcess::watchWrites(Channel& channel, bool on) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    event.data.u64 = channel.mId;
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, channel.mFd.get(), &event);
}

void IpcProcess::flushChannel(Channel& channel) {
    std::lock_guard<std::mutex> writing(channel.mWriteLock);
    size_t done = 0;
    while (done < channel.mOut.size()) {
        const ssize_t sent =
            ::send(channel.mFd.get(), channel.mOut.data() + done, channel.mOut.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Nothing more will go out; the read side reports the end.
                channel.mOut.clear();
                done = 0;
            }
            break;
        }
        done += static_cast<size_t>(sent);
        channel.mOutSince = Clock::now();
    }
    channel.mOut.erase(0, done);
    if (channel.mOut.empty() && channel.mWantOut) {
        std::string().swap(channel.mOut);
        channel.mWantOut = false;
        watchWrites(channel, false);
    }
}

void IpcProcess::closeChannelLocked(const sp<Channel>& channel, status_t status, std::string_view kind,
                                    const std::string& why) {
    if (channel->mState == Channel::State::Dead) return;
    const bool wasConnected = channel->mState == Channel::State::Connected;
    channel->mState = Channel::State::Dead;
    channel->mDeadStatus = status;
    const auto* listener = static_cast<const Listener*>(channel->mListener);
    if (wasConnected && !mQuietClose) {
        ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, channel->mFd.get(), nullptr);
        // Wakes anyone inside a call on it; the descriptor itself closes with the last reference,
        // so its number is never reused under someone's feet.
        ::shutdown(channel->mFd.get(), SHUT_RDWR);
    }
    mChannels.erase(channel->mId);
    if (auto it = mByAddress.find(channel->mAddress); it != mByAddress.end() && it->second == channel) {
        mByAddress.erase(it);
    }
    for (auto& [id, waiter] : mCalls) {
        if (waiter->channel == channel.get() && !waiter->done) {
            waiter->done = true;
            waiter->status = status;
            waiter->cv.notify_one();
        }
    }
    if (listener) {
        const uid_t uid = channel->mPeer.uid;
        if (!channel->mTrusted) {
            if (auto it = mConnectionsByUid.find(uid); it != mConnectionsByUid.end() && --it->second == 0) {
                mConnectionsByUid.erase(it);
            }
        }
        if (channel->mAccountedPartial) {
            if (auto it = mPartialBytesByUid.find(uid); it != mPartialBytesByUid.end()) {
                it->second -= std::min(it->second, channel->mAccountedPartial);
                if (it->second == 0) mPartialBytesByUid.erase(it);
            }
            channel->mAccountedPartial = 0;
        }
        if (channel->mIncomplete) {
            if (auto it = mIncompleteByUid.find(uid); it != mIncompleteByUid.end() && --it->second == 0) {
                mIncompleteByUid.erase(it);
            }
            channel->mIncomplete = false;
        }
        if (!kind.empty()) {
            log(listener, kind, "closed the connection of " + describe(channel->mPeer) + ": " + why);
        }
        if (listener->options.onDisconnect) {
            mCallbacks.push_back([callback = listener->options.onDisconnect, id = channel->mId] { callback(id); });
        }
    }
    for (auto& watcher : channel->mWatchers) mCallbacks.push_back(std::move(watcher));
    channel->mWatchers.clear();
}

void IpcProcess::runPendingCallbacks(std::unique_lock<std::mutex>& lock) {
    while (!mCallbacks.empty()) {
        std::vector<std::function<void()>> callbacks;
        callbacks.swap(mCallbacks);
        lock.unlock();
        for (auto& callback : callbacks) {
            try {
                callback();
            } catch (...) {
                log("callback", "a disconnect callback failed");
            }
        }
        callbacks.clear();
        lock.lock();
    }
}

// ---- serving ---------------------------------------------------------------------------------

status_t IpcProcess::serve(const std::string& address, ServerOptions options, std::string* error) {
    UniqueFd fd = listenUnix(address, options.mode, error);
    if (!fd.valid()) return DEAD_OBJECT;
    return serve(std::move(fd), std::move(options), error);
}

status_t IpcProcess::serve(UniqueFd listener, ServerOptions options, std::string* error) {
    if (!setNonBlocking(listener.get())) {
        *error = std::string("fcntl: ") + std::strerror(errno);
        return BAD_VALUE;
    }
    std::unique_lock<std::mutex> lock(mLock);
    if (mStopping) {
        *error = "the process is stopping";
        return DEAD_OBJECT;
    }
    auto entry = std::make_unique<Listener>();
    entry->tag = kListenerTag | mListeners.size();
    entry->fd = std::move(listener);
    entry->options = std::move(options);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = entry->tag;
    if (::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, entry->fd.get(), &event) < 0) {
        *error = std::string("epoll_ctl: ") + std::strerror(errno);
        return NO_MEMORY;
    }
    mListeners.push_back(std::move(entry));
    startPoolLocked();
    return OK;
}

void IpcProcess::publishAt(uint64_t id, const sp<LocalObject>& object) { mObjects.publishAt(id, object); }

status_t IpcProcess::startEndpointLocked() {
    if (mEndpointBound) return OK;
    if (mStopping) return DEAD_OBJECT;
    std::string error;
    UniqueFd fd = listenUnix(mEndpointAddress, 0600, &error);
    if (!fd.valid() || !setNonBlocking(fd.get())) {
        log("endpoint", "cannot serve objects at " + mEndpointAddress + ": " + error);
        return DEAD_OBJECT;
    }
    auto entry = std::make_unique<Listener>();
    entry->tag = kListenerTag | mListeners.size();
    entry->fd = std::move(fd);
    entry->options.anyUser = mSettings.anyUser;
    // Peers of other users, when let in at all, are bounded as the registry bounds them.
    entry->options.maxConnectionsPerUid = ENDPOINT_CONNECTIONS_PER_UID;
    entry->options.maxPartialBytesPerUid = ENDPOINT_PARTIAL_BYTES_PER_UID;
    entry->options.maxIncompleteConnections = ENDPOINT_INCOMPLETE_CONNECTIONS;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = entry->tag;
    if (::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, entry->fd.get(), &event) < 0) return NO_MEMORY;
    mListeners.push_back(std::move(entry));
    mEndpointBound = true;
    startPoolLocked();
    return OK;
}

void IpcProcess::startPoolLocked() {
    if (mPool) return;
    mPool = true;
    addSignalLocked(mWake, 0, kWakeTag);
    addSignalLocked(mWorkSignal, EFD_SEMAPHORE, kWorkTag);
    // Handler threads refer to this object; it lives until shutdown() has joined them.
    mSelf = sp<IpcProcess>(this);
    ensureEpollerLocked();
}

void IpcProcess::spawnWorkerLocked() {
    auto worker = std::make_unique<Worker>();
    try {
        worker->thread = std::thread(&IpcProcess::runWorker, this);
    } catch (const std::system_error& failure) {
        // No thread to be had: the threads there are serve on.
        log("thread", std::string("cannot start a handler thread: ") + failure.what());
        return;
    }
    mWorkers.push_back(std::move(worker));
    ++mStarting;
}

void IpcProcess::ensureEpollerLocked() {
    // Someone must be waiting for events whenever a thread goes off to serve, or the next peer
    // would wait for it: an idle thread is called in, or one is started as far as the bound
    // allows, and kept.
    if (mStopping || !mPool || mEpollers + mStarting > 0) return;
    if (mIdleWorkers > 0) {
        mIdle.notify_one();
    } else if (mWorkers.size() < mSettings.maxThreads) {
        spawnWorkerLocked();
    }
}

void IpcProcess::queueWorkLocked(Incoming&& item) {
    mWork.push_back(std::move(item));
    if (mIdleWorkers > 0) {
        mIdle.notify_one();
    } else {
        // Every thread is busy or waiting in epoll: a count on this eventfd ends one wait.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(mWorkSignal.get(), &one, sizeof one);
    }
    ensureEpollerLocked();
}

void IpcProcess::runWorker() {
    std::unique_lock<std::mutex> lock(mLock);
    --mStarting;
    while (!mStopping) {
        if (!mWork.empty()) {
            Incoming item = std::move(mWork.front());
            mWork.pop_front();
            ensureEpollerLocked();
            lock.unlock();
            serve(item);
            item = Incoming();
            lock.lock();
            runPendingCallbacks(lock);
            continue;
        }
        if (mEpollers >= kMaxEpollers) {
            // Enough threads wait in epoll already: more would only queue on the kernel's lock
            // of the one epoll instance. This one waits to be called in.
            ++mIdleWorkers;
            mIdle.wait(lock);
            --mIdleWorkers;
            continue;
        }
        Incoming mine;
        pollOnce(lock, -1, &mine);
        if (mine.channel) {
            // Served by the thread that read it: no hand-over, and the others go on waiting.
            ensureEpollerLocked();
            lock.unlock();
            serve(mine);
            mine = Incoming();
            lock.lock();
        }
        runPendingCallbacks(lock);
    }
}

void IpcProcess::finishRequest(const sp<Channel>& channel) {
    const size_t left = channel->mInflight.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (!channel->mPaused.load(std::memory_order_acquire) || left > kResumeInflight) return;
    std::unique_lock<std::mutex> lock(mLock);
    if (!channel->mPaused || channel->mInflight > kResumeInflight) return;
    channel->mPaused = false;
    // What the peer sent meanwhile brings no new event: read it now.
    if (channel->mMore) readAndDispatchLocked(channel, lock, nullptr);
}

PeerCredentials IpcProcess::peerOf(Channel& channel) {
    if (channel.mPeerKnown.load(std::memory_order_acquire)) return channel.mPeer;
    // A peer we connected to: the socket says who listens on it, asked once.
    std::lock_guard<std::mutex> guard(mLock);
    if (!channel.mPeerKnown.load(std::memory_order_relaxed)) {
        PeerCredentials peer;
        // Unknown credentials are nobody's: never taken for root's.
        if (!peerCredentials(channel.mFd.get(), &peer)) peer = PeerCredentials{static_cast<uid_t>(-1), -1};
        channel.mPeer = peer;
        channel.mPeerKnown.store(true, std::memory_order_release);
    }
    return channel.mPeer;
}

void IpcProcess::serve(Incoming& item) {
    Channel& channel = *item.channel;
    Frame& request = item.frame;
    const uint64_t savedChain = tCurrentChain;
    tCurrentChain = request.chain;
    const auto* listener = static_cast<const Listener*>(channel.mListener);
    status_t status = OK;
    Parcel reply;
    bool malformed = false;
    try {
        std::vector<sp<IBinder>> objects;
        Parcel data;
        if (unflatten(request.objects, &objects) != OK || data.setData(std::move(request.data), std::move(objects)) != OK) {
            malformed = true;
        } else if (sp<LocalObject> target = mObjects.find(request.object)) {
            const PeerCredentials peer = peerOf(channel);
            const CallerIdentity caller{peer.uid, peer.pid, channel.mId};
            status = target->dispatch(request.code, data, &reply, request.flags, caller);
        } else {
            if (!channel.mInitiated) {
                log(listener, "refused", "refused a transaction from " + describe(peerOf(channel)) + ": no object " +
                                             std::to_string(request.object) + " here");
            }
            status = DEAD_OBJECT;
        }
    } catch (const std::bad_alloc&) {
        reply.freeData();
        status = NO_MEMORY;
        log(listener, "handler", "out of memory in transaction " + std::to_string(request.code) + " from " +
                                     describe(peerOf(channel)));
    } catch (const std::exception& failure) {
        reply.freeData();
        status = UNKNOWN_ERROR;
        log(listener, "handler", "transaction " + std::to_string(request.code) + " from " + describe(peerOf(channel)) +
                                     " failed: " + failure.what());
    } catch (...) {
        reply.freeData();
        status = UNKNOWN_ERROR;
        log(listener, "handler", "transaction " + std::to_string(request.code) + " from " + describe(peerOf(channel)) +
                                     " failed");
    }
    tCurrentChain = savedChain;
    if (malformed) {
        finishRequest(item.channel);
        std::unique_lock<std::mutex> lock(mLock);
        closeChannelLocked(item.channel, BAD_PARCEL, channel.mInitiated ? std::string_view{} : "malformed",
                           "malformed parcel");
        runPendingCallbacks(lock);
        return;
    }
    std::string bytes;
    try {
        Frame answer;
        answer.kind = FrameKind::Reply;
        answer.callId = request.callId;
        answer.status = status;
        status_t sent = flatten(reply, &channel, &answer.objects);
        if (sent == OK) {
            answer.data = reply.data();
            sent = appendFrame(answer, &bytes);
        }
        if (sent != OK) {
            // The handler's answer cannot travel: say why instead of cutting it.
            answer.status = sent;
            answer.data.clear();
            answer.objects.clear();
            bytes.clear();
            appendFrame(answer, &bytes);
        }
    } catch (const std::bad_alloc&) {
        Frame answer;
        answer.kind = FrameKind::Reply;
        answer.callId = request.callId;
        answer.status = NO_MEMORY;
        bytes.clear();
        appendFrame(answer, &bytes);
    }
    // A channel that ended meanwhile has its socket shut down: the send fails, and that is all.
    send(channel, bytes);
    finishRequest(item.channel);
}

// ---- the leader ------------------------------------------------------------------------------

int IpcProcess::housekeepingTimeoutLocked(Clock::time_point now) const {
    int timeout = -1;
    // Stalled peers are looked for now and then while any peer is connected.
    if (!mChannels.empty()) timeout = millisecondsUntil(mLastStallCheck + stallCheckInterval(), now);
    for (const auto& listener : mListeners) {
        if (listener->paused) {
            const int untilResume = millisecondsUntil(listener->pausedUntil, now);
            timeout = timeout < 0 ? untilResume : std::min(timeout, untilResume);
        }
    }
    return timeout;
}

std::chrono::milliseconds IpcProcess::stallCheckInterval() const {
    return std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(1000),
        std::max<std::chrono::milliseconds>(mSettings.stallLimit / 4, std::chrono::milliseconds(1)));
}

void IpcProcess::pollOnce(std::unique_lock<std::mutex>& lock, int timeout, Incoming* mine) {
    const Clock::time_point now = Clock::now();
    const int housekeeping = housekeepingTimeoutLocked(now);
    if (housekeeping >= 0) timeout = timeout < 0 ? housekeeping : std::min(timeout, housekeeping);
    epoll_event events[kMaxEvents];
    ++mEpollers;
    lock.unlock();
    // A handler thread takes one event at a time: the next is left to the next thread, so that
    // one reader does not serialise a burst that several could serve at once.
    const int count = ::epoll_wait(mEpoll.get(), events, mine ? 1 : kMaxEvents, timeout);
    lock.lock();
    --mEpollers;
    try {
        for (int i = 0; i < count && !mStopping; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) continue;
            if (tag == kWorkTag) {
                // One count taken: queued work is this thread's to take next.
                uint64_t taken;
                [[maybe_unused]] ssize_t got = ::read(mWorkSignal.get(), &taken, sizeof taken);
                continue;
            }
            if (tag & kListenerTag) {
                const size_t index = static_cast<size_t>(tag & ~kListenerTag);
                if (index < mListeners.size() && !mListeners[index]->paused) acceptPeers(*mListeners[index], lock);
                continue;
            }
            auto found = mChannels.find(tag);
            if (found == mChannels.end()) continue;
            sp<Channel> channel = found->second;
            if (events[i].events & EPOLLOUT) {
                lock.unlock();
                flushChannel(*channel);
                lock.lock();
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
                readAndDispatchLocked(channel, lock, mine);
            }
        }
        const Clock::time_point after = Clock::now();
        for (const auto& listener : mListeners) {
            if (listener->paused && after >= listener->pausedUntil) {
                listener->paused = false;
                acceptPeers(*listener, lock);
            }
        }
        checkStallsLocked(after);
    } catch (const std::exception& failure) {
        log("leader", std::string("serving failed: ") + failure.what());
    }
}

void IpcProcess::readAndDispatchLocked(const sp<Channel>& channel, std::unique_lock<std::mutex>& lock, Incoming* mine) {
    // Another thread reads it now, or it waits for its peer's requests to be answered: either
    // way it is read again later, and nothing is lost.
    channel->mMore = true;
    if (channel->mHeld || channel->mPaused) return;
    channel->mHeld = true;
    std::vector<Frame> frames;
    while (channel->mMore && !channel->mPaused && channel->mState == Channel::State::Connected) {
        channel->mMore = false;
        status_t failure = OK;
        bool drained = false;
        lock.unlock();
        readChannel(channel, &frames, &failure, &drained);
        lock.lock();
        for (Frame& frame : frames) {
            if (channel->mState != Channel::State::Connected) break;
            dispatchLocked(channel, std::move(frame), mine);
        }
        frames.clear();
        if (channel->mState != Channel::State::Connected) break;
        if (failure != OK) {
            if (failure == TOO_LARGE) {
                closeChannelLocked(channel, BAD_PARCEL, channel->mInitiated ? std::string_view{} : "malformed",
                                   "it announced a frame larger than " + std::to_string(MAX_FRAME_PAYLOAD) + " bytes");
            } else if (failure == BAD_PARCEL) {
                closeChannelLocked(channel, BAD_PARCEL, channel->mInitiated ? std::string_view{} : "malformed",
                                   "malformed frame");
            } else if (failure == NO_MEMORY) {
                closeChannelLocked(channel, NO_MEMORY, "memory", "out of memory for its frame");
            } else {
                closeChannelLocked(channel, DEAD_OBJECT, {}, {});  // the peer went away
            }
            break;
        }
        accountPartialLocked(channel);
        if (!drained) channel->mMore = true;
    }
    channel->mHeld = false;
}

// Takes the whole frames out of what a channel has received; memory follows the bytes that
// arrive, not the length a peer announces.
void IpcProcess::takeFrames(Channel& channel, const char* bytes, size_t length, std::vector<Frame>* frames,
                            status_t* failure) {
    std::string& in = channel.mIn;
    in.append(bytes, length);
    size_t at = 0;
    while (in.size() - at >= 4) {
        const uint32_t frame = frameLength(in.data() + at);
        if (frame > MAX_FRAME_PAYLOAD) {
            *failure = TOO_LARGE;
            break;
        }
        if (in.size() - at - 4 < frame) break;
        Frame decoded;
        if (decodeFramePayload(in.data() + at + 4, frame, &decoded) != OK) {
            *failure = BAD_PARCEL;
            break;
        }
        frames->push_back(std::move(decoded));
        at += 4 + frame;
    }
    in.erase(0, at);
    if (in.empty()) {
        if (in.capacity() > kReadChunk) std::string().swap(in);
        channel.mPartialSince = 0;
    } else if (channel.mPartialSince == 0) {
        channel.mPartialSince = Clock::now().time_since_epoch().count();
    }
}

namespace {
thread_local char tReadBuffer[kReadChunk];
}  // namespace

void IpcProcess::readChannel(const sp<Channel>& channel, std::vector<Frame>* frames, status_t* failure, bool* drained) {
    try {
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t got = ::recv(channel->mFd.get(), tReadBuffer, sizeof tReadBuffer, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) *failure = DEAD_OBJECT;
                *drained = true;
                break;
            }
            if (got == 0) {
                *failure = DEAD_OBJECT;
                break;
            }
            takeFrames(*channel, tReadBuffer, static_cast<size_t>(got), frames, failure);
            if (*failure != OK) break;
            if (static_cast<size_t>(got) < sizeof tReadBuffer) {
                // A stream socket gives all it holds: a short read found it empty, and bytes
                // that come later bring an event of their own.
                *drained = true;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        *failure = NO_MEMORY;
    }
}

void IpcProcess::readDirectLocked(std::unique_lock<std::mutex>& lock, Waiter& waiter) {
    // A process that serves nothing waits for its reply on the one socket it can come from,
    // in a plain blocking read: no epoll round for each call. Other threads may lead epoll
    // meanwhile for their own channels; this one is held, so nobody else reads it.
    sp<Channel> channel(waiter.channel);
    channel->mHeld = true;
    std::vector<Frame> frames;
    bool first = true;
    while (!waiter.done && waiter.nested.empty() && channel->mState == Channel::State::Connected && !mStopping) {
        const Clock::time_point now = Clock::now();
        if (waiter.hasDeadline && now >= waiter.deadline) break;
        const int fd = channel->mFd.get();
        lock.unlock();
        if (!first && waiter.hasDeadline) {
            // The socket's own timeout is the whole deadline; what is left of it is less now.
            const int64_t left = millisecondsUntil(waiter.deadline, Clock::now());
            timeval limit{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000 + 1)};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        first = false;
        const ssize_t got = ::recv(fd, tReadBuffer, sizeof tReadBuffer, 0);
        const int error = errno;
        status_t failure = OK;
        if (got > 0) {
            try {
                takeFrames(*channel, tReadBuffer, static_cast<size_t>(got), &frames, &failure);
            } catch (const std::bad_alloc&) {
                failure = NO_MEMORY;
            }
        } else if (got == 0 || (error != EINTR && error != EAGAIN && error != EWOULDBLOCK)) {
            failure = DEAD_OBJECT;
        }
        lock.lock();
        for (Frame& frame : frames) {
            if (channel->mState != Channel::State::Connected) break;
            dispatchLocked(channel, std::move(frame), nullptr);
        }
        frames.clear();
        if (failure != OK) {
            closeChannelLocked(channel, failure == DEAD_OBJECT ? DEAD_OBJECT : failure, {}, {});
            break;
        }
        accountPartialLocked(channel);
    }
    channel->mHeld = false;
    // An event that came for it meanwhile found it held; what it announced is read now.
    if (channel->mMore && channel->mState == Channel::State::Connected) readAndDispatchLocked(channel, lock, nullptr);
    // Callers that waited for the channel to be free may read it, or lead, now.
    for (Waiter* blocked : mBlocked) blocked->cv.notify_one();
}

void IpcProcess::accountPartialLocked(const sp<Channel>& channel) {
    const auto* listener = static_cast<const Listener*>(channel->mListener);
    if (!listener) return;
    const uid_t uid = channel->mPeer.uid;
    const size_t now = channel->mIn.size();
    if (now != channel->mAccountedPartial) {
        size_t& total = mPartialBytesByUid[uid];
        total = total - channel->mAccountedPartial + now;
        channel->mAccountedPartial = now;
        if (total == 0) mPartialBytesByUid.erase(uid);
    }
    const bool incomplete = now > 0;
    if (incomplete != channel->mIncomplete) {
        channel->mIncomplete = incomplete;
        size_t& count = mIncompleteByUid[uid];
        count = incomplete ? count + 1 : count - 1;
        if (count == 0) mIncompleteByUid.erase(uid);
    }
    if (channel->mTrusted) return;
    if (now > 0 && mPartialBytesByUid[uid] > listener->options.maxPartialBytesPerUid) {
        closeChannelLocked(channel, TOO_MANY_PEERS, "quota",
                           "its user has more than " + std::to_string(listener->options.maxPartialBytesPerUid) +
                               " bytes of partial frames buffered");
    } else if (incomplete && mIncompleteByUid[uid] > listener->options.maxIncompleteConnections) {
        closeChannelLocked(channel, TOO_MANY_PEERS, "quota",
                           "its user has more than " + std::to_string(listener->options.maxIncompleteConnections) +
                               " connections part-way through a frame");
    }
}

void IpcProcess::checkStallsLocked(Clock::time_point now) {
    if (now < mLastStallCheck + stallCheckInterval()) return;
    mLastStallCheck = now;
    std::vector<sp<Channel>> stalled;
    std::vector<std::string> reasons;
    for (const auto& [id, channel] : mChannels) {
        const Clock::rep partialSince = channel->mPartialSince;
        if (partialSince != 0 && now - Clock::time_point(Clock::duration(partialSince)) > mSettings.stallLimit) {
            stalled.push_back(channel);
            reasons.push_back("it held a partial frame for more than " +
                              std::to_string(mSettings.stallLimit.count() / 1000) + " s");
            continue;
        }
        if (channel->mWantOut) {
            std::lock_guard<std::mutex> writing(channel->mWriteLock);
            if (!channel->mOut.empty() && now - channel->mOutSince > mSettings.stallLimit) {
                stalled.push_back(channel);
                reasons.push_back("it read nothing of our frames for more than " +
                                  std::to_string(mSettings.stallLimit.count() / 1000) + " s");
            }
        }
    }
    for (size_t i = 0; i < stalled.size(); ++i) {
        closeChannelLocked(stalled[i], TIMED_OUT, stalled[i]->mInitiated ? std::string_view{} : "stalled", reasons[i]);
    }
}

void IpcProcess::acceptPeers(Listener& listener, std::unique_lock<std::mutex>& lock) {
    // Edge-triggered: the backlog is taken until it is empty.
    while (!mStopping) {
        lock.unlock();
        const int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        const int error = errno;
        lock.lock();
        if (fd < 0) {
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            log(&listener, "accept", std::string("cannot accept a peer: ") + std::strerror(error));
            // Out of descriptors or memory: new peers wait in the backlog meanwhile.
            // The peers stay in the backlog; accepting resumes after a pause, not on an event.
            listener.paused = true;
            listener.pausedUntil = Clock::now() + kAcceptPause;
            return;
        }
        UniqueFd owned(fd);
        // Accepted while the process was stopping: the peer learns at once that nobody serves.
        if (mStopping) return;
        PeerCredentials peer;
        if (!peerCredentials(fd, &peer)) {
            log(&listener, "refused", std::string("refused a peer without credentials: ") + std::strerror(errno));
            continue;
        }
        auto turnAway = [&](status_t status, std::string_view kind, const std::string& why) {
            log(&listener, kind, "refused " + describe(peer) + ": " + why);
            // Said before closing, so the peer reports the reason rather than a lost peer.
            Frame goodbye;
            goodbye.kind = FrameKind::Goodbye;
            goodbye.status = status;
            std::string bytes;
            appendFrame(goodbye, &bytes);
            [[maybe_unused]] ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        };
        const bool trusted = peer.uid == 0 || peer.uid == ::geteuid();
        if (!listener.options.anyUser && !trusted) {
            turnAway(PERMISSION_DENIED, "refused", "another user");
            continue;
        }
        if (!trusted && mConnectionsByUid[peer.uid] >= listener.options.maxConnectionsPerUid) {
            turnAway(TOO_MANY_PEERS, "quota",
                     "its user has " + std::to_string(mConnectionsByUid[peer.uid]) + " connections already");
            continue;
        }
        sp<Channel> channel = make<Channel>(mNextChannel++, std::string(), false);
        channel->mListener = &listener;
        channel->mPeer = peer;
        channel->mPeerKnown.store(true, std::memory_order_release);
        channel->mTrusted = trusted;
        channel->mFd = std::move(owned);
        if (!watchLocked(*channel)) {
            log(&listener, "accept", std::string("cannot watch a peer: ") + std::strerror(errno));
            continue;
        }
        channel->mState = Channel::State::Connected;
        mChannels[channel->mId] = channel;
        if (!trusted) ++mConnectionsByUid[peer.uid];
    }
}

void IpcProcess::dispatchLocked(const sp<Channel>& channel, Frame&& frame, Incoming* mine) {
    const auto* listener = static_cast<const Listener*>(channel->mListener);
    switch (frame.kind) {
        case FrameKind::Reply: {
            auto found = mCalls.find(frame.callId);
            // A reply to nobody (its caller gave up at its deadline) is dropped.
            if (found == mCalls.end() || found->second->channel != channel.get() || found->second->done) return;
            Waiter* waiter = found->second;
            waiter->reply = std::move(frame);
            waiter->done = true;
            waiter->cv.notify_one();
            return;
        }
        case FrameKind::Request: {
            // The rest of what the peer sent stays in its socket until some of this is answered.
            if (++channel->mInflight >= kMaxInflight) channel->mPaused = true;
            if (frame.chain != 0) {
                if (auto found = mChains.find(frame.chain); found != mChains.end()) {
                    found->second->nested.push_back(Incoming{channel, std::move(frame)});
                    found->second->cv.notify_one();
                    return;
                }
            }
            if (mine && !mine->channel) {
                *mine = Incoming{channel, std::move(frame)};
                return;
            }
            if (mPool) {
                queueWorkLocked(Incoming{channel, std::move(frame)});
                return;
            }
            // Nothing of ours has ever left this process, so nothing here can be called.
            Frame answer;
            answer.kind = FrameKind::Reply;
            answer.callId = frame.callId;
            answer.status = DEAD_OBJECT;
            std::string bytes;
            appendFrame(answer, &bytes);
            send(*channel, bytes);
            channel->mInflight.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        case FrameKind::Hello: {
            // An accepted peer says where it serves. It is believed only when the address was
            // made for the peer's own pid, and then our calls to that address use this channel.
            if (channel->mInitiated || !channel->mAddress.empty()) return;
            if (!isEndpointAddress(frame.address) || frame.address == mEndpointAddress ||
                endpointPid(frame.address) != static_cast<uint32_t>(channel->mPeer.pid)) {
                return;
            }
            channel->mAddress = frame.address;
            auto found = mByAddress.find(frame.address);
            if (found == mByAddress.end() || found->second->mState == Channel::State::Dead) {
                mByAddress[frame.address] = channel;
            }
            return;
        }
        case FrameKind::Goodbye:
            // The peer turned us away and says why; everyone waiting on it gets that status.
            closeChannelLocked(channel, frame.status == OK ? DEAD_OBJECT : frame.status, {}, {});
            return;
    }
    (void)listener;
}

sp<Channel> IpcProcess::channelOf(const RemoteObject& remote) {
    std::lock_guard<std::mutex> guard(mLock);
    return remote.mChannel;
}

// ---- calls -----------------------------------------------------------------------------------

status_t IpcProcess::flatten(const Parcel& parcel, Channel* over, std::vector<WireObject>* out) {
    out->clear();
    if (parcel.objects().empty()) return OK;
    // Only a local object needs the lock, for the endpoint and the table; handles on remote
    // objects (a lookup's answer) travel without it.
    std::unique_lock<std::mutex> guard(mLock, std::defer_lock);
    for (const sp<IBinder>& object : parcel.objects()) {
        if (LocalObject* local = object->localObject()) {
            if (!guard.owns_lock()) guard.lock();
            if (status_t status = startEndpointLocked(); status != OK) return status;
            out->push_back(WireObject{mEndpointAddress, mObjects.publish(sp<LocalObject>(local))});
            // The peer may keep the reference (the registry keeps our names): the channel stays.
            if (over) over->mPinned = true;
        } else if (RemoteObject* remote = object->remoteObject()) {
            // A handle reached by path (the registry's) cannot be handed on: a receiver would
            // refuse the whole parcel and drop the channel, so it is refused here instead.
            if (!isEndpointAddress(remote->address())) return BAD_VALUE;
            out->push_back(WireObject{remote->address(), remote->id()});
        } else {
            return BAD_VALUE;
        }
    }
    return OK;
}

status_t IpcProcess::unflatten(std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out) {
    out->clear();
    out->reserve(objects.size());
    for (WireObject& object : objects) {
        if (object.address == mEndpointAddress) {
            sp<LocalObject> local = mObjects.find(object.id);
            if (!local) return BAD_PARCEL;
            out->push_back(local);
            continue;
        }
        if (!isEndpointAddress(object.address)) return BAD_PARCEL;
        // Not connected yet: the first transaction connects, so a listing of many handles opens
        // nothing it does not use.
        sp<Channel> channel = channelFor(object.address);
        out->push_back(make<RemoteObject>(sp<IpcProcess>(this), std::move(channel), object.id));
    }
    return OK;
}

void IpcProcess::wait(std::unique_lock<std::mutex>& lock, Waiter& waiter) {
    for (;;) {
        if (!waiter.nested.empty()) {
            // A request of our own chain: this thread is the one that can serve it.
            Incoming item = std::move(waiter.nested.front());
            waiter.nested.pop_front();
            lock.unlock();
            serve(item);
            item = Incoming();
            lock.lock();
            continue;
        }
        if (waiter.done) return;
        if (mStopping) {
            waiter.status = DEAD_OBJECT;
            return;
        }
        const Clock::time_point now = Clock::now();
        if (waiter.hasDeadline && now >= waiter.deadline) {
            waiter.status = TIMED_OUT;
            return;
        }
        const int untilDeadline = waiter.hasDeadline ? millisecondsUntil(waiter.deadline, now) : -1;
        if (!mPool) {
            Channel& channel = *waiter.channel;
            if (channel.mInitiated && !channel.mHeld && !channel.mWantOut &&
                channel.mState == Channel::State::Connected) {
                readDirectLocked(lock, waiter);
                continue;
            }
            // No handler threads: the callers that wait read for each other, one at a time,
            // unless our channel is held by another caller, who hands us what it reads there.
            if (!mLeading && !channel.mHeld) {
                mLeading = true;
                pollOnce(lock, untilDeadline, nullptr);
                mLeading = false;
                // Whoever waits next reads next.
                for (Waiter* blocked : mBlocked) blocked->cv.notify_one();
                runPendingCallbacks(lock);
                continue;
            }
        } else if (mEpollers == 0 && mStarting == 0) {
            // Every handler thread is busy: read for ourselves, briefly, so that our reply is
            // never left unread behind them.
            const int brief = untilDeadline < 0 ? 10 : std::min(untilDeadline, 10);
            pollOnce(lock, brief, nullptr);
            runPendingCallbacks(lock);
            continue;
        }
        mBlocked.push_back(&waiter);
        if (mPool) {
            // A reader is waiting in epoll and hands us our reply; a short bound lets us notice
            // when they have all gone off to serve.
            const Clock::time_point shortly = now + std::chrono::milliseconds(10);
            waiter.cv.wait_until(lock, waiter.hasDeadline ? std::min(waiter.deadline, shortly) : shortly);
        } else if (waiter.hasDeadline) {
            waiter.cv.wait_until(lock, waiter.deadline);
        } else {
            waiter.cv.wait(lock);
        }
        mBlocked.erase(std::remove(mBlocked.begin(), mBlocked.end(), &waiter), mBlocked.end());
    }
}

status_t IpcProcess::transact(RemoteObject& target, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    Parcel scratch;
    if (!reply) reply = &scratch;
    // Whatever happens below, a failed call leaves no stale reply for the caller to read.
    reply->freeData();
    if (data.errorCheck() != OK) return data.errorCheck();

    sp<Channel> channel = channelOf(target);
    if (channel->mState.load() == Channel::State::Dead) {
        sp<Channel> fresh = channelFor(target.address());
        std::lock_guard<std::mutex> guard(mLock);
        if (target.mChannel == channel) target.mChannel = fresh;
        channel = target.mChannel;
    }
    Waiter waiter;
    waiter.channel = channel.get();
    const Clock::time_point start = Clock::now();
    if (mSettings.timeout.count() > 0) {
        waiter.hasDeadline = true;
        waiter.deadline = start + mSettings.timeout;
    }

    Frame request;
    request.kind = FrameKind::Request;
    request.object = target.id();
    request.code = code;
    request.flags = flags;
    if (status_t status = flatten(data, channel.get(), &request.objects); status != OK) return status;
    request.data = data.data();

    if (status_t status = connect(*channel, waiter.deadline); status != OK) return status;

    std::unique_lock<std::mutex> lock(mLock);
    request.callId = waiter.callId = mNextCall++;
    request.chain = waiter.chain = tCurrentChain != 0 ? tCurrentChain : mChainBase + mNextChain++;
    std::string bytes;
    // Refused here, before a byte is sent, so the channel stays usable.
    if (status_t status = appendFrame(request, &bytes); status != OK) return status;
    request = Frame();
    mCalls[waiter.callId] = &waiter;
    if (auto found = mChains.find(waiter.chain); found != mChains.end()) waiter.outer = found->second;
    mChains[waiter.chain] = &waiter;

    status_t status = channel->mState == Channel::State::Connected ? OK : channel->mDeadStatus;
    if (status == OK) {
        lock.unlock();
        status = send(*channel, bytes);
        lock.lock();
        // A failed send is reported by the reader, which also sees a goodbye sent before the
        // end; a channel already gone says so here.
        if (status != OK && channel->mState != Channel::State::Connected) status = channel->mDeadStatus;
        if (channel->mState != Channel::State::Connected && !waiter.done) {
            waiter.done = true;
            waiter.status = channel->mDeadStatus;
        }
        wait(lock, waiter);
        status = waiter.status;
    }
    mCalls.erase(waiter.callId);
    if (waiter.outer) {
        mChains[waiter.chain] = waiter.outer;
    } else {
        mChains.erase(waiter.chain);
    }
    lock.unlock();
    if (status != OK) return status;

    std::vector<sp<IBinder>> objects;
    if (unflatten(waiter.reply.objects, &objects) != OK) return BAD_PARCEL;
    if (reply->setData(std::move(waiter.reply.data), std::move(objects)) != OK) return BAD_PARCEL;
    return waiter.reply.status;
}

sp<IBinder> IpcProcess::registryAt(const std::string& address, status_t* why) {
    sp<IBinder> registry = remoteObject(address, 0);
    Parcel request, reply;
    // Only a registry that answers counts as one: a refused, stopped or full one is as good as
    // none, and the caller learns so now rather than from an empty listing later.
    const status_t status = registry->sendTransaction(INTERFACE_QUERY_CODE, request, &reply);
    if (why) *why = status;
    return status == OK ? registry : nullptr;
}

sp<ServiceManager> IpcProcess::serviceManagerAt(const std::string& address, status_t* why) {
    return serviceManagerFor(registryAt(address, why));
}

std::optional<uid_t> IpcProcess::serverUid(const sp<IBinder>& object) {
    if (!object) return std::nullopt;
    if (object->localObject()) return ::geteuid();
    RemoteObject* remote = object->remoteObject();
    if (!remote || remote->process().get() != this) return std::nullopt;
    sp<Channel> channel = remote->channel();
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (channel->mState == Channel::State::Dead) return std::nullopt;
    }
    // The socket knows who listens on it; a peer that does not answer soon is nobody's.
    const auto limit = std::chrono::milliseconds(1000);
    const auto wait = mSettings.timeout.count() > 0 ? std::min(mSettings.timeout, limit) : limit;
    if (connect(*channel, Clock::now() + wait) != OK) return std::nullopt;
    const PeerCredentials peer = peerOf(*channel);
    if (peer.pid == -1) return std::nullopt;
    return peer.uid;
}

void IpcProcess::watchChannel(const sp<IBinder>& object, std::function<void()> watcher) {
    RemoteObject* remote = object ? object->remoteObject() : nullptr;
    if (!remote) return;
    sp<Channel> channel = remote->channel();
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (channel->mState != Channel::State::Dead && !mStopping) {
            channel->mWatchers.push_back(std::move(watcher));
            return;
        }
    }
    watcher();
}

void IpcProcess::shutdown() {
    std::unique_lock<std::mutex> lock(mLock);
    if (mStopping) return;
    mStopping = true;
    // Wakes every thread that waits in epoll; a client alone in its process has none.
    if (mPool || mLeading) {
        addSignalLocked(mWake, 0, kWakeTag);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(mWake.get(), &one, sizeof one);
    }
    // Peers and callers learn at once, even while a handler is still busy: every channel ends
    // now, and the listeners stop taking peers. Descriptors close once nobody uses them.
    std::vector<sp<Channel>> channels;
    for (const auto& [id, channel] : mChannels) channels.push_back(channel);
    for (const auto& [address, channel] : mByAddress) channels.push_back(channel);
    for (const sp<Channel>& channel : channels) closeChannelLocked(channel, DEAD_OBJECT, {}, {});
    for (const auto& listener : mListeners) {
        ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, listener->fd.get(), nullptr);
        ::shutdown(listener->fd.get(), SHUT_RDWR);
    }
    for (Waiter* waiter : mBlocked) waiter->cv.notify_one();
    for (auto& [id, waiter] : mCalls) waiter->cv.notify_one();
    mIdle.notify_all();
    std::vector<std::unique_ptr<Worker>> workers;
    workers.swap(mWorkers);
    runPendingCallbacks(lock);
    lock.unlock();
    for (auto& worker : workers) {
        if (worker->thread.get_id() == std::this_thread::get_id()) {
            worker->thread.detach();
        } else if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
    lock.lock();
    mWork.clear();
    runPendingCallbacks(lock);
    std::vector<std::unique_ptr<Listener>> listeners;
    listeners.swap(mListeners);
    sp<IpcProcess> self = std::move(mSelf);
    lock.unlock();
    listeners.clear();
    channels.clear();
    // May be the last reference: nothing of this object is touched after it.
    self.clear();
}

// ---- defaults ----------------------------------------------------------------------------------

void installDefaultIpcProcess(sp<IpcProcess> process) {
    DefaultProcess& slot = defaultProcessSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.process = std::move(process);
}

sp<IpcProcess> defaultIpcProcess() {
    DefaultProcess& slot = defaultProcessSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    return slot.process;
}

sp<ServiceManager> serviceManagerAt(const std::string& address, status_t* why) {
    sp<IpcProcess> process = defaultIpcProcess();
    if (!process) process = IpcProcess::create();
    return process->serviceManagerAt(address, why);
}

sp<ServiceManager> defaultServiceManager() {
    sp<ServiceManager> installed;
    if (installedServiceManager(&installed)) return installed;
    return serviceManagerAt(defaultRegistryAddress());
}

}  // namespace platform
