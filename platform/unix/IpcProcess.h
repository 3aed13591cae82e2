// What a process holds of the platform: its channels to other processes, one per peer and used
// both ways, the objects it serves, its endpoint, the sockets it listens on and the threads that
// serve them. Made once by a program and handed to whatever needs it; nothing below it reaches
// back to a global.
//
// Threads. Nobody owns a socket. Whichever thread leads runs epoll over every channel and
// listener, reads what arrived and hands it on: a reply to the thread that waits for it, a
// request of a call chain to the thread of this process that waits inside that chain, any other
// request to the handler pool. A thread that waits for a reply leads when nobody else does, so a
// client with no pool (the tool) needs no thread of its own, and a thread that waits inside a
// chain serves the chain's requests itself, so chains that come back complete at any depth. An
// idle or half-sent connection costs its buffer, never a thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/LocalObject.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/Channel.h"
#include "platform/unix/ObjectTable.h"
#include "platform/unix/Socket.h"
#include "platform/unix/Wire.h"

namespace platform {

class Parcel;
class RemoteObject;

// The platform's settings for one process.
struct IpcSettings {
    // Every transaction's deadline; zero for none.
    std::chrono::milliseconds timeout{25000};
    // A peer that holds a partial frame, or leaves our frames unread, this long is cut off.
    std::chrono::milliseconds stallLimit{30000};
    // Handler threads at most; they start as they are needed and are kept.
    size_t maxThreads = 16;
    // Lets the endpoint serve peers of any user; by default only this user and root.
    bool anyUser = false;
    // One log line, without its end of line; `kind` is a short word for rate limits.
    std::function<void(std::string_view kind, const std::string& line)> log;

    // IPC_TIMEOUT_MS, when set to a decimal number of milliseconds, gives the timeout.
    static IpcSettings fromEnvironment();
};

inline constexpr const char* IPC_TIMEOUT_VARIABLE = "IPC_TIMEOUT_MS";

// How a listening socket admits and bounds its peers.
struct ServerOptions {
    // Unix permissions of a filesystem socket.
    mode_t mode = 0600;
    // Peers of other users are refused unless this is set (root is always let in).
    bool anyUser = false;
    // Quotas for peers other than root and this process's own user, who are trusted.
    size_t maxConnectionsPerUid = SIZE_MAX;
    size_t maxPartialBytesPerUid = SIZE_MAX;
    // Connections of one user that are part-way through a frame.
    size_t maxIncompleteConnections = SIZE_MAX;
    // Overrides the process's log for this socket's peers.
    std::function<void(std::string_view kind, const std::string& line)> log;
    // Called when a connection ends, with the id that its callers carried.
    std::function<void(uint64_t connection)> onDisconnect;
};

// What a process's endpoint allows the peers of each other user it admits (with anyUser).
inline constexpr size_t ENDPOINT_CONNECTIONS_PER_UID = 256;
inline constexpr size_t ENDPOINT_PARTIAL_BYTES_PER_UID = size_t{16} << 20;
inline constexpr size_t ENDPOINT_INCOMPLETE_CONNECTIONS = 64;

class IpcProcess final : public RefBase {
public:
    static sp<IpcProcess> create(IpcSettings settings = IpcSettings::fromEnvironment());
    ~IpcProcess() override;

    const IpcSettings& settings() const noexcept { return mSettings; }
    // Where this process serves its objects; bound the first time one leaves the process.
    const std::string& endpointAddress() const noexcept { return mEndpointAddress; }

    // The registry at `address` once it has answered a first request; null otherwise, with the
    // reason in `why`.
    sp<ServiceManager> serviceManagerAt(const std::string& address, status_t* why = nullptr);
    // The handle behind it: the registry object, once it has answered.
    sp<IBinder> registryAt(const std::string& address, status_t* why = nullptr);
    // A handle on object `id` of the process at `address` (the registry's is id 0).
    sp<IBinder> remoteObject(const std::string& address, uint64_t id);

    // Serves this process's objects to peers that connect at `address` too (the registry's
    // socket), or on a socket already listening (handed over by a service manager).
    status_t serve(const std::string& address, ServerOptions options, std::string* error);
    status_t serve(UniqueFd listener, ServerOptions options, std::string* error);
    // Publishes an object under a fixed id, before peers know it (the registry's 0).
    void publishAt(uint64_t id, const sp<LocalObject>& object);

    // The user of the process that serves `object`: this one's for a local object, the peer's
    // for a remote one (asked of the socket when not yet connected). Nothing when no process
    // answers for it.
    std::optional<uid_t> serverUid(const sp<IBinder>& object);

    // Calls `watcher` once when the channel behind `remote` ends (at once if it already has).
    void watchChannel(const sp<IBinder>& remote, std::function<void()> watcher);

    // Stops serving: listeners closed, pending calls failed, handler threads joined, channels
    // closed. Not from a handler thread.
    void shutdown();

    // For the transport's own objects.
    status_t transact(RemoteObject& target, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);
    status_t flatten(const Parcel& parcel, Channel* over, std::vector<WireObject>* out);
    status_t unflatten(std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out);
    sp<Channel> channelFor(const std::string& address);
    sp<Channel> channelOf(const RemoteObject& remote);

    IpcProcess(const IpcProcess&) = delete;
    IpcProcess& operator=(const IpcProcess&) = delete;

private:
    struct Listener;
    struct Incoming;
    struct Waiter;
    struct Worker;
    friend struct Worker;

    explicit IpcProcess(IpcSettings settings);
    IpcProcess(IpcSettings settings, std::array<uint64_t, 2> seeds);
    void addSignalLocked(UniqueFd& fd, int flags, uint64_t tag);

    void log(std::string_view kind, const std::string& line) const;
    void log(const Listener* listener, std::string_view kind, const std::string& line) const;

    status_t connect(Channel& channel, std::chrono::steady_clock::time_point deadline);
    status_t send(Channel& channel, std::string& bytes);
    status_t startEndpointLocked();
    void startPoolLocked();

    // One wait for events and what they bring; `lock` is held on entry and exit. A request
    // for the handler pool goes to `mine` when it is given and empty.
    void pollOnce(std::unique_lock<std::mutex>& lock, int timeoutMs, Incoming* mine);
    int housekeepingTimeoutLocked(std::chrono::steady_clock::time_point now) const;
    std::chrono::milliseconds stallCheckInterval() const;
    void readAndDispatchLocked(const sp<Channel>& channel, std::unique_lock<std::mutex>& lock, Incoming* mine);
    void readChannel(const sp<Channel>& channel, std::vector<Frame>* frames, status_t* failure, bool* drained);
    void takeFrames(Channel& channel, const char* bytes, size_t length, std::vector<Frame>* frames, status_t* failure);
    void readDirectLocked(std::unique_lock<std::mutex>& lock, Waiter& waiter);
    void acceptPeers(Listener& listener, std::unique_lock<std::mutex>& lock);
    void dispatchLocked(const sp<Channel>& channel, Frame&& frame, Incoming* mine);
    bool watchLocked(Channel& channel);
    void watchWrites(Channel& channel, bool on);
    void queueWorkLocked(Incoming&& item);
    void flushChannel(Channel& channel);
    void checkStallsLocked(std::chrono::steady_clock::time_point now);
    void accountPartialLocked(const sp<Channel>& channel);
    void closeChannelLocked(const sp<Channel>& channel, status_t status, std::string_view kind,
                            const std::string& why);
    void ensureEpollerLocked();
    void spawnWorkerLocked();
    void runWorker();
    void wait(std::unique_lock<std::mutex>& lock, Waiter& waiter);
    void serve(Incoming& item);
    void finishRequest(const sp<Channel>& channel);
    PeerCredentials peerOf(Channel& channel);
    void runPendingCallbacks(std::unique_lock<std::mutex>& lock);

    const IpcSettings mSettings;
    const std::string mEndpointAddress;
    const uint64_t mChainBase;
    UniqueFd mEpoll;
    UniqueFd mWake;        // an eventfd that ends every wait at shutdown
    UniqueFd mWorkSignal;  // counts queued requests, so that a waiting thread takes each

    mutable std::mutex mLock;
    ObjectTable mObjects;
    bool mEndpointBound = false;
    bool mStopping = false;
    bool mQuietClose = false;
    sp<IpcProcess> mSelf;  // held while handler threads run, so they never outlive the process
    uint64_t mNextChannel = 1;
    uint64_t mNextCall = 1;
    uint64_t mNextChain = 1;
    size_t mPruneAt = 64;
    std::unordered_map<uint64_t, sp<Channel>> mChannels;  // by id: every connected channel
    std::unordered_map<std::string, sp<Channel>> mByAddress;
    std::vector<std::unique_ptr<Listener>> mListeners;
    std::unordered_map<uint64_t, Waiter*> mCalls;
    std::unordered_map<uint64_t, Waiter*> mChains;
    std::vector<Waiter*> mBlocked;
    std::deque<Incoming> mWork;
    bool mLeading = false;  // without a pool: a waiting caller is reading
    bool mPool = false;
    std::vector<std::unique_ptr<Worker>> mWorkers;
    size_t mEpollers = 0;   // threads waiting in epoll right now
    size_t mIdleWorkers = 0;  // handler threads waiting on mIdle to be called in
    std::condition_variable mIdle;
    size_t mStarting = 0;   // handler threads started that have not run yet
    std::chrono::steady_clock::time_point mLastStallCheck{};
    std::vector<std::function<void()>> mCallbacks;  // run with the lock released
    std::unordered_map<uid_t, size_t> mConnectionsByUid;
    std::unordered_map<uid_t, size_t> mPartialBytesByUid;
    std::unordered_map<uid_t, size_t> mIncompleteByUid;
};

// The process object that defaultServiceManager() and serviceManagerAt() use: the one a host
// installed, or else a new one for each manager they make.
void installDefaultIpcProcess(sp<IpcProcess> process);
sp<IpcProcess> defaultIpcProcess();

// The registry at `address` through the default process object; null when it did not answer.
sp<ServiceManager> serviceManagerAt(const std::string& address, status_t* why = nullptr);

}  // namespace platform
