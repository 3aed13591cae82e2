// Connecting a channel this side made: one thread at a time, the socket to its address, the
// check that whoever answers there is the process the address was made for, and the receive
// timeout a caller's first blocking read waits up to. The transport's part (finding it by id,
// watching it) is asked of the ConnectHost once the channel says Connected.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/unix/Channel.h"
#include "platform/unix/EndpointAddress.h"
#include "platform/unix/TransportParts.h"

namespace platform {

// An endpoint's address names the process it was made for. Once that process is gone any other
// may bind the name, and in time one has the same pid: whoever answers there now is not the
// object's server unless it has the uid and the start time the address says too, and it is never
// handed a call meant for another. The start time is read after the connect, from the pid the
// kernel gives for the listener: a process that took the pid since has a later one. The cost is
// one open and read of /proc for each new channel, none for a call.
std::string InitiatedChannel::impostorIn(const PeerCredentials& peer) const {
    // A socket by path (the registry's) names no process.
    const std::optional<ProcessIdentity> expected = endpointIdentity(mAddress);
    if (!expected) return {};
    if (static_cast<uint32_t>(peer.pid) != expected->pid || static_cast<uint32_t>(peer.uid) != expected->uid) {
        return "it is served by " + describe(peer) + ", not by the process it was made for";
    }
    uint64_t startTime = 0;
    if (!processStartTime(peer.pid, &startTime)) {
        return "it is served by " + describe(peer) + ", whose start time cannot be read (" + std::strerror(errno) +
               "): it cannot be told from another process of that pid";
    }
    if (startTime != expected->startTime) {
        return "it is served by " + describe(peer) + " started at " + std::to_string(startTime) +
               ", not by the process it was made for, started at " + std::to_string(expected->startTime);
    }
    return {};
}

status_t Channel::connect(ConnectHost& host, std::optional<Clock::time_point> deadline, std::string* refusal,
                          status_t* closeWith) {
    if (isConnected()) return OK;
    {
        std::unique_lock<std::mutex> guard(mLock);
        // One thread connects at a time; the others wait for what it found, holding nothing.
        mConnectDone.wait(guard, [&] { return !mConnecting; });
        if (host.stopping()) return DEAD_OBJECT;
        if (isConnected()) return OK;
        if (isDead()) return mDeadStatus;
        mConnecting = true;
    }
    const status_t status = connectNow(host, deadline, refusal, closeWith);
    {
        std::lock_guard<std::mutex> guard(mLock);
        mConnecting = false;
    }
    mConnectDone.notify_all();
    return status;
}

// Only a channel this side made is ever connected here: one a peer opened is connected when it
// is made.
status_t Channel::connectNow(ConnectHost&, std::optional<Clock::time_point>, std::string*, status_t*) {
    return DEAD_OBJECT;
}

status_t InitiatedChannel::connectNow(ConnectHost& host, std::optional<Clock::time_point> deadline,
                                      std::string* refusal, status_t* closeWith) {
    int64_t timeoutMs = 0;
    if (deadline) {
        timeoutMs = millisecondsUntil(*deadline, Clock::now());
        if (timeoutMs == 0) return TIMED_OUT;
    }
    UniqueFd fd = connectUnix(mAddress, timeoutMs);
    if (!fd.valid()) {
        // A full backlog nobody takes from (a stopped peer) is a timeout; anything else means
        // nobody serves there.
        return errno == EAGAIN || errno == ETIMEDOUT ? TIMED_OUT : DEAD_OBJECT;
    }
    PeerCredentials peer;
    if (!peerCredentials(fd.get(), &peer)) return DEAD_OBJECT;
    if (const std::string impostor = impostorIn(peer); !impostor.empty()) {
        // Said where the process keeps a log of its own; a plain client's standard error is its
        // user's, and its call fails as any call to a gone object does. Nothing was sent.
        if (host.reportsImpostors()) *refusal = "refused to call " + mAddress + ": " + impostor;
        return DEAD_OBJECT;
    }
    if (timeoutMs > 0) {
        // Bounds the plain blocking read that a caller waits in by what is left of this call's
        // deadline up to halfway, where it pings its peer (Caller.cpp); set again for a later
        // call that has more or less left, or none.
        const int64_t readMs = std::max<int64_t>(1, timeoutMs - timeoutMs / 2);
        timeval limit{static_cast<time_t>(readMs / 1000), static_cast<suseconds_t>((readMs % 1000) * 1000)};
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0) {
            mReceiveTimeoutMs = readMs;
        }
    }
    mPeer = peer;
    mFd = std::move(fd);
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (host.stopping() || isDead()) return DEAD_OBJECT;
        mState.store(State::Connected, std::memory_order_release);
    }
    const status_t status = host.connected(*this);
    if (status != OK) *closeWith = status;
    return status;
}

}  // namespace platform
