// The process facade: what a program makes once and hands to whatever needs the platform.
#include "platform/unix/IpcProcess.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/TextOutput.h"
#include "platform/ipc/Parcel.h"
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

}  // namespace


sp<IpcProcess> IpcProcess::create(IpcSettings settings) {
    return sp<IpcProcess>(new IpcProcess(std::move(settings), randomWords()));
}

IpcProcess::IpcProcess(IpcSettings settings, std::array<uint64_t, 4> seeds)
    : Engine({seeds[1], seeds[2]}),
      mSettings(std::move(settings)),
      mEndpointAddress(makeEndpointAddress(static_cast<uint32_t>(::getpid()), seeds[0])),
      mTrace(openTrace(mSettings)) {}

IpcProcess::~IpcProcess() {
    // The last reference went: no thread of ours runs (handler threads hold a reference while
    // they do) and nobody reads a channel, so what is left simply closes.
    mDestroying = true;
    shutdown();
}

void IpcProcess::log(std::string_view kind, const std::string& line) const noexcept {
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

void IpcProcess::log(const Listener* listener, std::string_view kind, const std::string& line) const noexcept {
    if (listener && listener->options.log) {
        try {
            listener->options.log(kind, line);
        } catch (...) {
        }
        return;
    }
    log(kind, line);
}

sp<Channel> IpcProcess::channelFor(const std::string& address) {
    std::vector<sp<Channel>> pruned;
    sp<Channel> channel = mChannels.forAddress(address, &pruned);
    for (const sp<Channel>& unused : pruned) closeChannel(unused, DEAD_OBJECT, {}, {});
    return channel;
}

sp<IBinder> IpcProcess::remoteObject(const std::string& address, uint64_t id) {
    return make<RemoteObject>(sp<IpcProcess>(this), channelFor(address), id);
}

sp<Channel> IpcProcess::channelOf(const RemoteObject& remote) {
    const sp<Channel>& origin = remote.origin();
    if (!origin->isDead()) return origin;
    return channelFor(origin->address());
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
    std::lock_guard<std::mutex> guard(mStateLock);
    if (mStopping) {
        *error = "the process is stopping";
        return DEAD_OBJECT;
    }
    startEventsLocked();
    auto entry = std::make_unique<Listener>();
    entry->tag = kListenerTag | mListeners.size();
    entry->fd = std::move(listener);
    entry->options = std::move(options);
    const size_t half = std::max<size_t>(1, mSettings.maxThreads / 2);
    entry->threadsPerPeer = entry->options.maxThreadsPerPeer ? entry->options.maxThreadsPerPeer : half;
    if (!watchShared(entry->fd.get(), entry->tag, EPOLLIN | EPOLLET)) {
        *error = std::string("epoll_ctl: ") + std::strerror(errno);
        return NO_MEMORY;
    }
    mListeners.push_back(std::move(entry));
    startPoolLocked();
    return OK;
}

void IpcProcess::publishAt(uint64_t id, const sp<LocalObject>& object) { mObjects.publishAt(id, object); }

bool IpcProcess::isServedOver(uint64_t connection, const sp<IBinder>& object) {
    RemoteObject* remote = asRemoteObject(object);
    if (!remote || remote->process().get() != this) return false;
    sp<Channel> channel = mChannels.byId(connection);
    // Only a peer that came to us says where it serves.
    const AcceptedChannel* accepted = channel ? channel->asAccepted() : nullptr;
    if (!accepted || accepted->isDead()) return false;
    return !accepted->address().empty() && accepted->address() == remote->address();
}

void IpcProcess::watchChannel(const sp<IBinder>& object, std::function<void()> watcher) {
    RemoteObject* remote = asRemoteObject(object);
    if (!remote) return;
    sp<Channel> channel = channelOf(*remote);
    {
        std::lock_guard<std::mutex> guard(channel->mLock);
        if (!channel->isDead() && !mStopping) {
            channel->mWatchers.push_back(std::move(watcher));
            return;
        }
    }
    watcher();
}

void IpcProcess::shutdown() {
    if (mStopping.exchange(true)) return;
    {
        std::lock_guard<std::mutex> guard(mStateLock);
        // Wakes every thread that waits in epoll, and keeps waking them: the count stays.
        if (mWake.valid()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(mWake.get(), &one, sizeof one);
        }
        for (const auto& listener : mListeners) {
            unwatchShared(listener->fd.get());
            ::shutdown(listener->fd.get(), SHUT_RDWR);
        }
    }
    // Peers and callers learn at once, even while a handler is still busy: every channel ends
    // now, and every call in flight fails.
    mCalls.failAll(DEAD_OBJECT);
    for (const sp<Channel>& channel : mChannels.all()) closeChannel(channel, DEAD_OBJECT, {}, {});
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(mPoolLock);
        workers.swap(mWorkers);
        mUnparked.notify_all();
    }
    for (std::thread& worker : workers) {
        if (worker.get_id() == std::this_thread::get_id()) {
            // A handler or a watcher stops its own process: its thread holds the process until
            // it returns, and ends then.
            worker.detach();
        } else if (worker.joinable()) {
            worker.join();
        }
    }
    std::deque<Incoming> work;
    std::unordered_map<size_t, std::deque<Incoming>> deferred;
    {
        std::lock_guard<std::mutex> guard(mPoolLock);
        work.swap(mWork);
        deferred.swap(mDeferred);
    }
    {
        // Their records stay with the process: a channel still refers to the one that accepted
        // it while a handler (the one that stopped us, say) finishes.
        std::lock_guard<std::mutex> guard(mStateLock);
        for (const auto& listener : mListeners) listener->fd.reset();
        mPausedListeners.clear();
    }
    // What this process served may hold handles on other processes, and they hold it: let go,
    // so that nothing is left of it but what its owners still hold.
    mObjects.clear();
    mChannels.clear();
    std::unordered_map<std::thread::id, UniqueFd> wakeFds;
    {
        std::lock_guard<std::mutex> guard(mWakeLock);
        wakeFds.swap(mWakeFds);
    }
}

}  // namespace platform
