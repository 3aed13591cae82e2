// The sockets this process listens on: those it serves at (a registry's), handed over or its own
// endpoint, where its objects are reached. It takes each peer from a listener's backlog, in the
// order they came, and pauses a listener while descriptors are spent; what becomes of a peer
// once taken (admission, its channel) is the transport's. As the process starts to listen its
// descriptor limit is raised and a reserve kept from its peers' connections (DescriptorLimit).
//
// Depends on: Channel (Listener), DescriptorLimit, Settings (ServerOptions), TransportParts,
// UniqueFd.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/Status.h"
#include "platform/unix/Channel.h"
#include "platform/unix/Settings.h"
#include "platform/unix/TransportParts.h"
#include "platform/unix/UniqueFd.h"

namespace platform {

// What the acceptor asks of the transport. The first two are called under the acceptor's lock,
// which is what makes the event loop and starts the pool once; neither says or ends anything
// then, but leaves it in `after`, done by afterListening() once the lock is let go.
class AcceptorHost {
public:
    // Makes the event loop if need be and watches the listener `fd` under `tag` in it; false,
    // with errno, when it cannot.
    virtual bool watchListener(int fd, uint64_t tag, AfterListening* after) = 0;
    // A listener is watched: the pool starts if it has not.
    virtual void listening(AfterListening* after) = 0;
    virtual void afterListening(AfterListening& after) = 0;
    virtual void unwatchListener(int fd) = 0;
    // Ends every wait in the event loop, at shutdown.
    virtual void wakeAll() = 0;
    // A peer taken from the backlog of `listener`, by a thread that serves the first request it
    // reads into `mine` once it is done accepting (when given and empty).
    virtual void accepted(Listener& listener, UniqueFd fd, Incoming* mine) = 0;
    virtual void armHousekeeping(Clock::time_point when) = 0;
    virtual void log(const Listener* listener, std::string_view kind, const std::string& line) const noexcept = 0;

protected:
    ~AcceptorHost() = default;
};

class Acceptor {
public:
    // `defaultShare`: the threads one peer may hold where a listener's options do not say.
    // `addressNonce`: what makes the endpoint's address this process's alone among its own.
    Acceptor(AcceptorHost& host, const std::atomic<bool>& stopping, uint64_t addressNonce, bool anyUser,
             size_t defaultShare);

    // Serves on a socket already listening.
    status_t serve(UniqueFd listener, ServerOptions options, std::string* error);
    // Opens the endpoint the first time it is asked, `*openedNow` set then; OK once it is open.
    status_t openEndpoint(bool* openedNow);
    // Where the endpoint serves; empty until it is open. A process that serves nothing never
    // makes an address: that takes a read of /proc, on its own and on its peers' side.
    const std::string& endpointAddress() const noexcept;
    // An event of the listener of `tag`; a request read from a peer taken goes to `mine` (see
    // AcceptorHost::accepted).
    void listenerEvent(uint64_t tag, Incoming* mine);
    // Listeners whose pause has passed accept again; `next` is lowered to the next pause's end.
    void resumePaused(Clock::time_point now, Clock::time_point* next);
    // The descriptor limit and what the first listener keeps of it, as a start line says them;
    // empty until one listens. Each listener's connection total is lowered to what it keeps.
    std::string descriptors();

    // At shutdown: no listener is watched or takes peers any more; then their descriptors close
    // (their records stay: a channel still refers to the one that accepted it).
    void stopListening();
    void closeListeners();

    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

private:
    // Listens on `fd` with `options`, the one way a listener is made (the endpoint's too), and
    // starts the pool; null when it cannot be watched. Under mLock.
    Listener* listenLocked(UniqueFd fd, ServerOptions options, AfterListening* after);
    status_t openEndpointLocked(std::string* error, AfterListening* after);
    void acceptPeers(Listener& listener, Incoming* mine);
    void acceptBacklog(Listener& listener, Incoming* mine);

    AcceptorHost& mHost;
    const std::atomic<bool>& mStopping;
    const uint64_t mAddressNonce;
    const bool mAnyUser;
    const size_t mDefaultShare;

    // Listeners and the endpoint; the event loop and the pool are started under it too.
    std::mutex mLock;
    bool mEndpointBound = false;
    // Written under mLock, once, before mEndpointOpen is set; read by anyone after it is.
    std::string mEndpointAddress;
    std::atomic<bool> mEndpointOpen{false};
    std::string mDescriptors;
    std::vector<std::unique_ptr<Listener>> mListeners;
    std::vector<std::pair<Listener*, Clock::time_point>> mPaused;
};

}  // namespace platform
