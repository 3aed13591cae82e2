/*
 * Turns listening sockets into a stream of accepted peers. serve() and openEndpoint() both end in
 * listenLocked(), which records a listener and has the host watch it; events then come back
 * through listenerEvent() by tag, and ended pauses through resumePaused(), both leading to
 * acceptPeers(). mLock guards the listener and pause lists but is let go before accepting, since
 * acceptBacklog() takes it again to record a pause. At shutdown stopListening() comes before
 * closeListeners().
 */
#include "platform/unix/Acceptor.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "platform/unix/DescriptorLimit.h"
#include "platform/unix/EndpointAddress.h"
#include "platform/unix/Socket.h"

namespace platform {

Acceptor::Acceptor(AcceptorHost& host, const std::atomic<bool>& stopping, uint64_t addressNonce, bool anyUser,
                   size_t defaultShare)
    : mHost(host),
      mStopping(stopping),
      mAddressNonce(addressNonce),
      mAnyUser(anyUser),
      mDefaultShare(defaultShare) {}

status_t Acceptor::serve(UniqueFd listener, ServerOptions options, std::string* error) {
    // acceptBacklog() accepts until the call would block, so a blocking listener would hold its
    // thread there once the backlog is empty.
    if (!setNonBlocking(listener.get())) {
        *error = std::string("fcntl: ") + std::strerror(errno);
        return BAD_VALUE;
    }
    status_t status = OK;
    AfterListening after;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mStopping) {
            *error = "the process is stopping";
            return DEAD_OBJECT;
        }
        if (!listenLocked(std::move(listener), std::move(options), &after)) {
            *error = std::string("epoll_ctl: ") + std::strerror(errno);
            status = NO_MEMORY;
        }
    }
    // Runs after a failed listen too, since watchListener() may have left work in `after` before
    // it failed.
    mHost.afterListening(after);
    return status;
}

Listener* Acceptor::listenLocked(UniqueFd fd, ServerOptions options, AfterListening* after) {
    auto entry = std::make_unique<Listener>();
    // The tag carries the index the entry is about to get: the third listener gets kListenerTag |
    // 2, which listenerEvent() masks back to 2. Records are not removed from mListeners, so an
    // index stays valid.
    entry->tag = kListenerTag | mListeners.size();
    entry->fd = std::move(fd);
    entry->options = std::move(options);
    // Peers take descriptors from now on; the event loop, made next, is sized on the raised limit.
    const DescriptorLimit limit = raiseDescriptorLimit();
    const DescriptorBudget budget =
        budgetDescriptors(limit.limit, entry->options.descriptorReserve, entry->options.maxConnectionsTotal);
    entry->options.maxConnectionsTotal = static_cast<size_t>(budget.connections);
    entry->threadsPerPeer = entry->options.maxThreadsPerPeer ? entry->options.maxThreadsPerPeer : mDefaultShare;
    // An event may arrive as soon as this returns, but listenerEvent() waits for mLock and so
    // finds the entry already pushed.
    if (!mHost.watchListener(entry->fd.get(), entry->tag, after)) return nullptr;
    if (mDescriptors.empty()) mDescriptors = describeDescriptors(limit, budget);
    // The record is on the heap, so this pointer, like those in mPaused, survives growth of the
    // vector.
    Listener* added = entry.get();
    mListeners.push_back(std::move(entry));
    mHost.listening(after);
    return added;
}

const std::string& Acceptor::endpointAddress() const noexcept {
    static const std::string none;
    return mEndpointOpen.load(std::memory_order_acquire) ? mEndpointAddress : none;
}

status_t Acceptor::openEndpoint(bool* openedNow) {
    *openedNow = false;
    if (mEndpointOpen.load(std::memory_order_acquire)) return OK;
    std::string error;
    std::string address;
    status_t status = OK;
    AfterListening after;
    {
        std::unique_lock<std::mutex> guard(mLock);
        // Another thread may have opened the endpoint while this one waited for the lock; that
        // caller alone sees `*openedNow` true.
        if (mEndpointBound) return OK;
        if (mStopping) return DEAD_OBJECT;
        try {
            mEndpointAddress = makeEndpointAddress(thisProcess(), mAddressNonce);
            status = openEndpointLocked(&error, &after);
            // Copied under the lock, because another thread's attempt may rewrite mEndpointAddress
            // before the log line below is built.
            if (status == DEAD_OBJECT) address = mEndpointAddress;
        } catch (const std::bad_alloc&) {
            status = NO_MEMORY;
        }
        if (status == OK) {
            // Pairs with the acquire load in endpointAddress(): whoever sees true also sees the
            // finished address.
            mEndpointOpen.store(true, std::memory_order_release);
            *openedNow = true;
        }
    }
    mHost.afterListening(after);
    if (status != DEAD_OBJECT) return status;
    // Said with the lock let go: readers look listeners up under it.
    mHost.log(nullptr, "endpoint", "cannot serve objects at " + address + ": " + error);
    return DEAD_OBJECT;
}

status_t Acceptor::openEndpointLocked(std::string* error, AfterListening* after) {
    UniqueFd fd = listenUnix(mEndpointAddress, 0600, error);
    if (!fd.valid() || !setNonBlocking(fd.get())) return DEAD_OBJECT;
    ServerOptions options;
    options.anyUser = mAnyUser;
    // Peers of other users, when let in at all, are bounded as the registry bounds them.
    options.maxConnectionsPerUid = ENDPOINT_CONNECTIONS_PER_UID;
    options.maxPartialBytesPerUid = ENDPOINT_PARTIAL_BYTES_PER_UID;
    options.maxIncompleteConnections = ENDPOINT_INCOMPLETE_CONNECTIONS;
    if (!listenLocked(std::move(fd), std::move(options), after)) return NO_MEMORY;
    // Set last, so that after a failure a later openEndpoint() tries again with a newly made
    // address.
    mEndpointBound = true;
    return OK;
}

std::string Acceptor::descriptors() {
    std::lock_guard<std::mutex> guard(mLock);
    return mDescriptors;
}

void Acceptor::listenerEvent(uint64_t tag, Incoming* mine) {
    Listener* listener = nullptr;
    {
        std::lock_guard<std::mutex> guard(mLock);
        const size_t index = static_cast<size_t>(tag & ~kListenerTag);
        if (index < mListeners.size()) listener = mListeners[index].get();
    }
    if (listener) acceptPeers(*listener, mine);
}

void Acceptor::resumePaused(Clock::time_point now, Clock::time_point* next) {
    std::vector<Listener*> resumed;
    {
        std::lock_guard<std::mutex> guard(mLock);
        for (auto it = mPaused.begin(); it != mPaused.end();) {
            if (now >= it->second) {
                resumed.push_back(it->first);
                it = mPaused.erase(it);
            } else {
                *next = std::min(*next, it->second);
                ++it;
            }
        }
    }
    // A listener that fails again is put back in mPaused with a new end, which needs mLock free
    // here.
    for (Listener* listener : resumed) acceptPeers(*listener, nullptr);
}

void Acceptor::acceptPeers(Listener& listener, Incoming* mine) {
    // Every shard watches the listener, so two threads may have an event of it at once.
    listener.pending.store(true);
    for (;;) {
        bool idle = false;
        // Suppose a second thread sets `pending` just after the loop below found it clear, but
        // before `accepting` is cleared. It fails this exchange and leaves; the first then sees
        // `pending` set and goes round again, so the event is not lost.
        if (!listener.accepting.compare_exchange_strong(idle, true)) return;  // the one accepting looks again
        while (listener.pending.exchange(false)) acceptBacklog(listener, mine);
        listener.accepting.store(false);
        if (!listener.pending.load()) return;
    }
}

void Acceptor::acceptBacklog(Listener& listener, Incoming* mine) {
    // Edge-triggered: the backlog is taken until it is empty.
    while (!mStopping) {
        const int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // A signal, or one peer that gave up while queued, says nothing about those behind it.
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            mHost.log(&listener, "accept", std::string("cannot accept a peer: ") + std::strerror(error));
            // Out of descriptors or memory: the peers stay in the backlog, and accepting
            // resumes after a pause, not on an event.
            const Clock::time_point until = Clock::now() + kAcceptPause;
            {
                std::lock_guard<std::mutex> guard(mLock);
                mPaused.emplace_back(&listener, until);
            }
            // Peers already queued raise no new edge, so without this timer nothing might call
            // resumePaused() for them.
            mHost.armHousekeeping(until);
            return;
        }
        mHost.accepted(listener, UniqueFd(fd), mine);
    }
}

void Acceptor::stopListening() {
    std::lock_guard<std::mutex> guard(mLock);
    mHost.wakeAll();
    for (const auto& listener : mListeners) {
        mHost.unwatchListener(listener->fd.get());
        ::shutdown(listener->fd.get(), SHUT_RDWR);
    }
}

// Accepting threads read the descriptor without mLock, so they must be done before this runs.
void Acceptor::closeListeners() {
    std::lock_guard<std::mutex> guard(mLock);
    for (const auto& listener : mListeners) listener->fd.reset();
    mPaused.clear();
}

}  // namespace platform
