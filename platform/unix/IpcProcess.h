// What a process holds of the platform: its channels to other processes, one per peer and used
// both ways, the objects it serves, its endpoint, the sockets it listens on and the threads that
// serve them. Made once by a program and handed to whatever needs it; nothing below it reaches
// back to a global.
//
// Threads. One thread at a time reads a channel, whichever holds it; nobody owns a socket.
// A caller reads its own channel itself, in a blocking read, when no other thread holds it, and
// is handed the hold by the thread that does when that one lets go: so whoever reads a reply
// wakes its waiter, and a client with no pool (the tool) needs no thread of its own. A process
// that serves runs a bounded pool of handler threads that wait in a few epoll instances, each
// channel in one and every listener in all; the thread that reads a request serves it. A request of one of our call chains that
// comes back over the channel that chain's call went out on is served by the thread that waits
// in that chain, so chains that come back complete at any depth. An idle or half-sent
// connection costs its buffer, never a thread, and no one peer holds more than its share of the
// threads. Nothing waits on a timer standing in for a wake-up: the one timer fires at the next
// real deadline of a stalled peer or a paused listener.
//
// Depends on: Settings, ChannelMap, CallTable, PeerPolicy, ObjectTable, Channel, Wire, Socket.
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
#include "platform/unix/Settings.h"
#include "platform/ipc/CallTable.h"
#include "platform/unix/ChannelMap.h"
#include "platform/unix/IpcProcessParts.h"
#include "platform/ipc/ObjectTable.h"
#include "platform/unix/PeerPolicy.h"
#include "platform/unix/RegistryAddress.h"
#include "platform/unix/Socket.h"
#include "platform/unix/Trace.h"
#include "platform/unix/Wire.h"

namespace platform {

class Parcel;
class RemoteObject;

class IpcProcess final : public Engine {
public:
    static sp<IpcProcess> create(IpcSettings settings = IpcSettings::fromEnvironment());
    ~IpcProcess() override;

    const IpcSettings& settings() const noexcept { return mSettings; }
    // Where this process serves its objects; bound the first time one leaves the process.
    const std::string& endpointAddress() const noexcept { return mEndpointAddress; }
    // The trace of every frame (settings().tracePath); null when there is none.
    const Trace* trace() const noexcept { return mTrace.get(); }

    // The registry at `address` once it has answered a first request; null otherwise, with the
    // reason in `why`.
    sp<ServiceManager> serviceManagerAt(const std::string& address, status_t* why = nullptr);
    // The handle behind it: the registry object, once it has answered.
    sp<IBinder> registryAt(const std::string& address, status_t* why = nullptr);
    // A handle on object `id` of the process at `address` (the registry's is id 0).
    sp<IBinder> remoteObject(const std::string& address, uint64_t id);
    // The object this process serves to peers as `id` at its endpoint; null for none. For a
    // program with several process objects, whose handles on each other's objects it may want
    // to take back for the objects themselves.
    sp<LocalObject> servedObject(uint64_t id) { return mObjects.find(id); }

    // Serves this process's objects to peers that connect at `address` too (the registry's
    // socket), or on a socket already listening (handed over by a service manager).
    status_t serve(const std::string& address, ServerOptions options, std::string* error);
    status_t serve(UniqueFd listener, ServerOptions options, std::string* error);
    // Publishes an object under a fixed id, before peers know it (the registry's 0).
    void publishAt(uint64_t id, const sp<LocalObject>& object);

    // Whether `object` is served by the process at the other end of connection `connection`
    // (a caller's CallerIdentity::connection): a handle on an object at the address that peer
    // said it serves at, which was believed only because it was made for the peer's own pid.
    // Asks nobody: the registry uses it to let a peer register only what it serves itself.
    bool isServedOver(uint64_t connection, const sp<IBinder>& object);

    // Calls `watcher` once when the channel behind `remote` ends (at once if it already has).
    void watchChannel(const sp<IBinder>& remote, std::function<void()> watcher);

    // Stops serving: listeners closed, pending calls failed, handler threads joined (all but
    // the caller's own, when a handler or a watcher calls it), channels and descriptors closed,
    // and the objects this process served let go. Any thread may call it, once or more.
    void shutdown();

    // For the transport's own objects.
    // The call's deadline is its own when `options` give one, else the process's (settings().timeout).
    status_t transact(RemoteObject& target, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      const CallOptions& options = {});
    status_t flatten(const Parcel& parcel, Channel* over, std::vector<WireObject>* out);
    status_t unflatten(std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out);
    sp<Channel> channelFor(const std::string& address);
    // The channel a handle's calls go over now: the one it was made with while that lives,
    // else a new one to the same address, so a peer restarted there (the registry) is reached.
    sp<Channel> channelOf(const RemoteObject& remote);

    IpcProcess(const IpcProcess&) = delete;
    IpcProcess& operator=(const IpcProcess&) = delete;

private:
    IpcProcess(IpcSettings settings, std::array<uint64_t, 4> seeds);

    void log(std::string_view kind, const std::string& line) const noexcept;
    void log(const Listener* listener, std::string_view kind, const std::string& line) const noexcept;

    // Channels (ChannelMap.cpp).
    // Gives up at `deadline`, when there is one.
    status_t connect(Channel& channel, std::optional<std::chrono::steady_clock::time_point> deadline);
    // Ends a channel; `kind` and `why` are said to the log of the listener that accepted it, and
    // to nobody for one this side made.
    void closeChannel(const sp<Channel>& channel, status_t status, std::string_view kind, const std::string& why);

    // A channel's bytes (ChannelBytes.cpp).
    status_t send(const sp<Channel>& channel, std::string& bytes);
    void flush(const sp<Channel>& channel);
    // Charges output queued (or, negative, taken) to the peer's user; false when that took the
    // user past a budget and the channel was cut off.
    bool chargeOutput(const sp<Channel>& channel, int64_t change);
    // Tells an accepted peer why it is cut off, when nothing half sent stands in the way.
    void sayGoodbye(AcceptedChannel& channel, status_t status);
    void watchWrites(Channel& channel, bool on);
    // Reads what an event announced, unless another thread holds the channel. A request for
    // the pool goes to `mine` when it is given and empty.
    void readReady(const sp<Channel>& channel, Incoming* mine);
    // One pass of non-blocking reads by the holder; false when the channel ended.
    bool readPass(const sp<Channel>& channel, Incoming* mine);
    // A caller holds its channel and reads it, blocking, until its call is answered, a request
    // of its chain comes, the deadline passes or the channel ends.
    void readForReply(const sp<Channel>& channel, Waiter& waiter);
    // Takes the whole frames out of what the holder has received and routes them, as far as the
    // channel is not paused. False when the channel was cut off.
    bool takeFrames(const sp<Channel>& channel, Incoming* mine);
    // The holder lets go: what came meanwhile is read first, then the hold passes to a caller
    // that waits to read, if any.
    void letGo(const sp<Channel>& channel, Incoming* mine);
    bool paused(const Channel& channel) const noexcept;
    void resume(const sp<Connection>& connection) override;

    // The event loop (EventLoop.cpp).
    void startEventsLocked();
    Shard& shardOf(const Channel& channel) noexcept { return mShards[channel.id() % mShardCount]; }
    // Watches a channel in its shard, and sees that somebody waits there.
    bool watch(Channel& channel);
    void unwatch(Channel& channel);
    // Watches a listener in every shard; whichever thread of any shard is free takes it.
    bool watchShared(int fd, uint64_t tag, uint32_t events);
    void unwatchShared(int fd);
    void handleEvent(uint64_t tag, uint32_t events, Incoming* mine);
    void armHousekeeping(Clock::time_point when);
    void housekeep();
    void acceptPeers(Listener& listener);
    void acceptBacklog(Listener& listener);

    // What the engine asks of this transport.
    status_t sendBytes(const sp<Connection>& connection, std::string& bytes) override;
    void closeConnection(const sp<Connection>& connection, status_t status, std::string_view kind,
                         const std::string& why) override;
    bool serving() const noexcept override { return mPool; }
    void announced(const sp<Connection>& connection, std::string address) override;
    const std::string& ownAddress() const noexcept override { return mEndpointAddress; }
    status_t openOwnAddress() override;
    status_t openEndpointLocked(std::string* error);
    bool isObjectAddress(const std::string& address) const override;
    sp<IBinder> handleFor(const std::string& address, uint64_t id) override;
    bool referenceOf(IBinder& object, std::string* address, uint64_t* id) override;
    void logAbout(const Connection& connection, std::string_view kind, const std::string& line) override;
    void refused(const Connection& connection, const std::string& line) override;

    // The handler pool (HandlerPool.cpp).
    void startPoolLocked();
    void submit(Incoming&& item, Incoming* mine) override;
    bool spawnWorkerLocked(size_t shard);
    // Where handlers never wait: starts the shard's own thread unless it has one. Under mPoolLock.
    bool bindThreadLocked(size_t shard);
    void runWorker(size_t shard);
    // Takes a place among the threads that wait in a shard: its own (`shard`) unless a shard
    // with channels has nobody waiting and its own keeps somebody, or its own is full; parks
    // until a place is free. False when the process stops meanwhile.
    bool enterEpoll(size_t* shard, bool moving);
    bool takeShard(size_t* shard, bool moving);
    // Asks a thread of a shard where two wait to move to one where nobody does; false when no
    // shard has two.
    bool steal();
    void armStarveCheck(Clock::rep when);
    void checkStarved();
    // A shard left with nobody while no thread is spare: the housekeeping moves one over if it
    // stays so.
    void leftEmpty(Shard& shard);
    // Whether a shard has been left with nobody for kStarvedAfter.
    bool starved(const Shard& shard, Clock::rep now) const noexcept;
    // Sees that somebody waits in `shard`: a parked thread, a new one, or else one of a shard
    // where two wait. Under mPoolLock.
    void needWaiterLocked(size_t shard);
    // A pooled request of the channel's peer ended; true with the peer's next deferred one, for
    // this thread to serve.
    bool finished(const sp<Channel>& channel, Incoming* next);
    size_t threadsPerPeer(const Channel& channel) const;
    bool unshared(size_t threadsPerPeer) const noexcept { return threadsPerPeer >= mSettings.maxThreads; }

    // Tells the listener's owner that the connection ended, once nothing of it runs any more.
    void disconnected(const sp<Connection>& connection) override;

    // Calls (Transact.cpp).
    status_t awaitReply(const sp<Channel>& channel, Waiter& waiter);
    // Takes the hold of the caller's channel when nobody has it; else queues the caller for it.
    bool wantsReading(const Channel& channel, Waiter& waiter);
    // Leaves the queue of the channel's readers; true when it was handed the hold meanwhile.
    bool leaveReaders(Channel& channel, Waiter& waiter);

    const IpcSettings mSettings;
    const std::string mEndpointAddress;
    // Shared with any other IpcProcess of this process that traces to the same file.
    const std::shared_ptr<Trace> mTrace;
    std::atomic<bool> mStopping{false};
    bool mDestroying = false;  // set by the destructor alone, before it shuts down
    ChannelMap mChannels;
    PeerPolicy mPolicy;

    // The event loop's descriptors: made once, under mStateLock, before any thread uses them.
    std::array<Shard, kMaxShards> mShards;
    size_t mShardCount = 1;
    size_t mEpollersPerShard = kEpollersPerShard;
    UniqueFd mWake;        // an eventfd that ends every wait at shutdown
    UniqueFd mWorkSignal;  // counts queued requests, so that a waiting thread takes each
    UniqueFd mTimer;       // the housekeeping deadline: stalled and silent peers, paused accepting
    std::mutex mTimerLock;
    Clock::time_point mTimerAt = Clock::time_point::max();    // When a shard left with nobody is looked at again; armed only while one is.
    UniqueFd mStarveTimer;
    std::atomic<Clock::rep> mStarveAt{kNever};

    // Listeners and the endpoint.
    std::mutex mStateLock;
    bool mEndpointBound = false;
    std::vector<std::unique_ptr<Listener>> mListeners;
    Listener* mEndpointListener = nullptr;
    std::vector<std::pair<Listener*, Clock::time_point>> mPausedListeners;

    // A descriptor for each thread that waits for a reply in this process while it serves, made
    // once and closed at shutdown.
    int wakeFdOfThisThread();
    std::mutex mWakeLock;
    std::unordered_map<std::thread::id, UniqueFd> mWakeFds;

    // The handler pool.
    mutable std::mutex mPoolLock;
    std::atomic<bool> mPool{false};
    std::deque<Incoming> mWork;
    std::vector<std::thread> mWorkers;
    // Shards marked left empty (Shard::emptySince): a thread that returns looks at them only
    // when there is one.
    std::atomic<size_t> mEmptyShards{0};
    // Whether a thread waits in any shard; a look at each, for the rare paths that ask.
    bool anyWaiter() const noexcept {
        for (size_t index = 0; index < mShardCount; ++index) {
            if (mShards[index].epollers.load() > 0) return true;
        }
        return false;
    }
    size_t mParked = 0;                // under mPoolLock: handler threads waiting for a place
    // Whether a thread could be had, parked or new: read without the lock, so that a thread
    // that leaves a shard empty takes it only when there is something to take.
    std::atomic<bool> mSpareThreads{true};
    std::condition_variable mUnparked;
    // Each peer's share, by a stripe of its pid: requests being served, and those waiting for
    // one of them to end. Two peers that share a stripe share a share, which costs them only
    // when both are busy at once.
    std::array<std::atomic<size_t>, 256> mRunning{};
    std::unordered_map<size_t, std::deque<Incoming>> mDeferred;  // under mPoolLock
    std::atomic<size_t> mDeferredCount{0};
};

// The process object that defaultServiceManager() and serviceManagerAt() use: the one a host
// installed, or else a new one for each manager they make.
void installDefaultIpcProcess(sp<IpcProcess> process);
sp<IpcProcess> defaultIpcProcess();

// The registry at `address` through the default process object; null when it did not answer.
sp<ServiceManager> serviceManagerAt(const std::string& address, status_t* why = nullptr);

}  // namespace platform
