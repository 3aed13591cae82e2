#include "platform/unix/IpcProcess.h"
#include "platform/unix/IpcProcessParts.h"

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


}  // namespace platform
