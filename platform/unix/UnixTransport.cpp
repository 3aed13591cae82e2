// The transport as a whole: made and stopped, its listeners, and the handles it makes.
#include "platform/unix/UnixTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/TextOutput.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/Trust.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"

namespace platform {

namespace {

// Random words in one call: the endpoint's name and the key of the call and chain ids.
std::array<uint64_t, 4> randomWords() {
    std::array<uint64_t, 4> words{};
    if (::getrandom(words.data(), sizeof words, 0) != static_cast<ssize_t>(sizeof words)) {
        // No entropy to be had: the address stays unique by pid and time, which is all it needs;
        // ids are then only as hard to guess as the clock.
        const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
        words = {now ^ (static_cast<uint64_t>(::getpid()) << 32), now * 0x9E3779B97F4A7C15ull, ~now, now >> 7};
    }
    return words;
}

// What the trace says (it cannot be made, it is full) goes to the process's own log; a plain
// client such as the tool has none, so the line goes to its standard error, where the user who
// set IPC_TRACE sees it, as the settings it could not take are said.
Trace::Log traceLog(const IpcSettings& settings) {
    if (settings.log) {
        return [log = settings.log](const std::string& line) { log("trace", line); };
    }
    return [](const std::string& line) { logLine(program_invocation_short_name, line); };
}

std::shared_ptr<Trace> openTrace(const IpcSettings& settings) {
    if (settings.tracePath.empty()) return nullptr;
    return Trace::open(settings.tracePath, settings.traceMaxBytes, traceLog(settings));
}

// Every transport of the process, for the fork handlers. Never destroyed: a transport may go
// after the statics of the process do.
struct LiveTransports {
    std::mutex lock;
    std::vector<UnixTransport*> all;
};
LiveTransports& liveTransports() {
    static LiveTransports* live = new LiveTransports;
    return *live;
}

}  // namespace

void UnixTransport::beforeFork() noexcept {
    LiveTransports& live = liveTransports();
    live.lock.lock();
    for (UnixTransport* transport : live.all) transport->mChannels.lockForFork();
}

void UnixTransport::afterFork(bool child) noexcept {
    LiveTransports& live = liveTransports();
    for (UnixTransport* transport : live.all) {
        if (!child) {
            transport->mChannels.unlockAfterFork();
            continue;
        }
        // The child has none of the threads that served or read: it serves nothing, and its
        // calls go over channels of its own. The parent's channels carry the parent's calls on,
        // untouched: a child that read or wrote them would take the parent's replies, or mix
        // its frames into the parent's.
        transport->mForkedAway.store(true, std::memory_order_release);
        transport->mPool.store(false, std::memory_order_release);
        std::vector<sp<Channel>> inherited;
        try {
            inherited = transport->mChannels.takeAllAfterFork();
        } catch (const std::bad_alloc&) {
        }
        transport->mChannels.unlockAfterFork();
        for (const sp<Channel>& channel : inherited) channel->abandonAfterFork();
    }
    live.lock.unlock();
}

UnixTransport::UnixTransport(IpcProcess& owner, IpcSettings settings)
    : UnixTransport(owner, std::move(settings), randomWords()) {}

UnixTransport::UnixTransport(IpcProcess& owner, IpcSettings settings, std::array<uint64_t, 4> seeds)
    : mOwner(owner),
      mEngine(*this, {seeds[1], seeds[2]}),
      mSettings(std::move(settings)),
      mTrace(openTrace(mSettings)),
      mAcceptor(*this, mStopping, seeds[0], mSettings.anyUser, defaultThreadsPerPeer()),
      mHandlers(HandlerPool::create(mSettings.handlersNeverWait, *this, mEvents.shards(), mSettings.maxThreads,
                                    mStopping)) {
    static const bool forksFollowed =
        ::pthread_atfork([] { beforeFork(); }, [] { afterFork(false); }, [] { afterFork(true); }) == 0;
    if (!forksFollowed) log("fork", "cannot follow forks: a forked child would share this process's channels");
    LiveTransports& live = liveTransports();
    std::lock_guard<std::mutex> guard(live.lock);
    live.all.push_back(this);
}

UnixTransport::~UnixTransport() {
    {
        LiveTransports& live = liveTransports();
        std::lock_guard<std::mutex> guard(live.lock);
        live.all.erase(std::remove(live.all.begin(), live.all.end(), this), live.all.end());
    }
    destroy();
}

void UnixTransport::destroy() {
    // The owner's last reference went: no thread of ours runs (handler threads hold a reference
    // while they do) and nobody reads a channel, so what is left simply closes.
    mDestroying = true;
    shutdown();
}

void UnixTransport::log(std::string_view kind, const std::string& line) const noexcept {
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

void UnixTransport::log(const Listener* listener, std::string_view kind, const std::string& line) const noexcept {
    if (listener && listener->options.log) {
        try {
            listener->options.log(kind, line);
        } catch (...) {
        }
        return;
    }
    log(kind, line);
}

status_t UnixTransport::openOwnAddress() {
    // A forked child has the parent's event loop and none of its threads: it serves nothing.
    if (mForkedAway.load(std::memory_order_acquire)) return DEAD_OBJECT;
    bool openedNow = false;
    const status_t status = mAcceptor.openEndpoint(&openedNow);
    // Told only where the process keeps a log: a plain client's standard error is its user's.
    uint64_t startTime = 0;
    if (openedNow && mSettings.log && endpointIdentity(endpointAddress())->startTime == 0 &&
        !processStartTime(::getpid(), &startTime)) {
        log("endpoint", std::string("cannot read this process's start time from /proc (") + std::strerror(errno) +
                            "): whoever connects to " + endpointAddress() + " refuses it");
    }
    return status;
}

sp<IBinder> UnixTransport::registryAt(const std::string& address, status_t* why) {
    sp<IBinder> registry = remoteObject(address, 0);
    Parcel request, reply;
    // Only a registry that answers counts as one: a refused, stopped or full one is as good as
    // none, and the caller learns so now rather than from an empty listing later.
    const status_t status = registry->sendTransaction(INTERFACE_QUERY_CODE, request, &reply);
    if (why) *why = status;
    return status == OK ? registry : nullptr;
}

sp<ServiceManager> UnixTransport::serviceManagerAt(const std::string& address, status_t* why) {
    return serviceManagerFor(registryAt(address, why));
}

status_t UnixTransport::serve(const std::string& address, ServerOptions options, std::string* error) {
    if (mForkedAway.load(std::memory_order_acquire)) return serve(UniqueFd(), std::move(options), error);
    UniqueFd fd = listenUnix(address, options.mode, error);
    if (!fd.valid()) return DEAD_OBJECT;
    return serve(std::move(fd), std::move(options), error);
}

status_t UnixTransport::serve(UniqueFd listener, ServerOptions options, std::string* error) {
    if (mForkedAway.load(std::memory_order_acquire)) {
        if (error) *error = "this process was forked from the one that made its platform; it serves through a new one";
        return DEAD_OBJECT;
    }
    return mAcceptor.serve(std::move(listener), std::move(options), error);
}

bool UnixTransport::watchListener(int fd, uint64_t tag, AfterListening* after) {
    startEventsLocked(after);
    return mEvents.watchShared(fd, tag, EPOLLIN | EPOLLET);
}

void UnixTransport::afterListening(AfterListening& after) {
    for (const std::string& line : after.lines) log("events", line);
    for (const sp<Channel>& channel : after.ends) closeChannel(channel, NO_MEMORY, {}, {});
}


void UnixTransport::publishAt(uint64_t id, const sp<LocalObject>& object) { mEngine.objects().publishAt(id, object); }

bool UnixTransport::isServedOver(uint64_t connection, const sp<IBinder>& object) {
    RemoteObject* remote = asRemoteObject(object);
    if (!remote || remote->process().get() != &mOwner) return false;
    sp<Channel> channel = mChannels.byId(connection);
    // Only a peer that came to us says where it serves.
    const AcceptedChannel* accepted = channel ? channel->asAccepted() : nullptr;
    if (!accepted || accepted->isDead()) return false;
    return !accepted->address().empty() && accepted->address() == remote->address();
}

void UnixTransport::watchChannel(const sp<IBinder>& object, std::function<void()> watcher) {
    RemoteObject* remote = asRemoteObject(object);
    if (!remote) return;
    sp<Channel> channel = channelOf(*remote);
    if (!channel->addWatcher(watcher, mStopping)) watcher();
}

void UnixTransport::shutdown() {
    if (mStopping.exchange(true)) return;
    if (mForkedAway.load(std::memory_order_acquire)) {
        // A forked child ends only what it made itself. Its listeners, event descriptors and
        // handler threads are the parent's: a listener taken out of the shared epoll would no
        // longer be watched in the parent either, and threads the child does not have cannot
        // be joined.
        mEngine.calls().failAll(DEAD_OBJECT);
        for (const sp<Channel>& channel : mChannels.all()) closeChannel(channel, DEAD_OBJECT, {}, {});
        mEngine.objects().clear();
        mChannels.clear();
        return;
    }
    mAcceptor.stopListening();
    // Peers and callers learn at once, even while a handler is still busy: every channel ends
    // now, and every call in flight fails.
    mEngine.calls().failAll(DEAD_OBJECT);
    for (const sp<Channel>& channel : mChannels.all()) closeChannel(channel, DEAD_OBJECT, {}, {});
    mHandlers->stopThreads();
    HandlerPool::Queued queued = mHandlers->takeQueued();
    mAcceptor.closeListeners();
    // What this process served may hold handles on other processes, and they hold it: let go,
    // so that nothing is left of it but what its owners still hold.
    mEngine.objects().clear();
    mChannels.clear();
    mReplies.closeWakeFds();
    // Every frame of this transport's is in the file once it has stopped, whoever holds the trace.
    if (mTrace) mTrace->flush();
}

void UnixTransport::listening(AfterListening* after) {
    if (mPool.exchange(true)) return;
    startEventsLocked(after);
    // The channels a client connected before it served were read by its callers alone.
    for (const sp<Channel>& channel : mChannels.all()) {
        if (!channel->isConnected() || watch(*channel)) continue;
        after->lines.push_back(std::string("cannot watch a channel: ") + std::strerror(errno));
        after->ends.push_back(channel);
    }
    mHandlers->start();
}

PoolHost::Share UnixTransport::shareOf(const Connection& connection) const {
    // Read once: the rule is asked twice a request.
    static const uid_t self = ::geteuid();
    Share share;
    const Listener* listener = asChannel(connection).listener();
    share.threads = listener ? listener->threadsPerPeer : defaultThreadsPerPeer();
    // A user not trusted has one share however many processes it runs; root and our own user,
    // whose processes are the system's own and many, have one for each process.
    if (!isTrustedUid(connection.peer().uid, self)) share.user = connection.peer().uid;
    return share;
}

sp<RefBase> UnixTransport::holdForThread() { return sp<IpcProcess>(&mOwner); }

}  // namespace platform
