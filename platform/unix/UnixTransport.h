// The transport of a process over Unix domain sockets, behind the IpcProcess facade that owns it:
// its channels to other processes, one per peer and used both ways, its endpoint, the sockets it
// listens on and the threads that serve them; the engine it carries frames for keeps the objects
// served and the calls in flight. Nothing below it reaches back to a global.
//
// Threads. One thread at a time reads a channel, whichever holds it; nobody owns a socket.
// A caller reads its own channel itself, in a blocking read, when no other thread holds it, and
// is handed the hold by the thread that does when that one lets go: so whoever reads a reply
// wakes its waiter, and a client with no pool (the tool) needs no thread of its own. A process
// that serves runs a bounded pool of handler threads (HandlerPool) that wait in a few epoll
// instances (EventLoop), each channel in one and every listener in all; the thread that reads a
// request serves it. A request of one of our call chains that comes back over the channel that
// chain's call went out on is served by the thread that waits in that chain, so chains that come
// back complete at any depth. A handler thread that waits in a call of its own is stood in for
// in the pool, so chains that cross two processes from outside, each holding a thread of both,
// complete too: up to kWaitingThreadsPerThread times the pool's size waiting at once, past which
// a handler's call fails at once with WOULD_BLOCK (HandlerPool.h). While every handler thread is
// busy, the pool's reader, a thread that serves nothing, reads in their place, so that a peer's
// ping is answered (readWhileBusy). An idle or half-sent connection costs its buffer, never a thread,
// and no one peer holds more than its share of the threads. Nothing waits on a timer standing in
// for a wake-up: the one timer fires at the next real deadline (Deadlines).
//
// What it is made of, each with its own state and lock: the Engine (objects and calls), the
// channels (Channel, ChannelMap), the handles on other processes' objects (ObjectReferences),
// callers waiting for replies (ReplyWait), their peers' accounts (PeerPolicy), the listeners
// (Acceptor), the event loop, its housekeeping (Housekeeping) and the pool. What is left here
// is how they meet.
//
// Depends on: Engine, Settings, ChannelMap, CallTable, PeerPolicy, ObjectTable, Channel,
// ObjectReferences, ReplyWait, Caller, Acceptor, EventLoop, Housekeeping, HandlerPool, EndpointAddress,
// Socket, Trace.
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

#include "platform/ipc/CallTable.h"
#include "platform/ipc/Engine.h"
#include "platform/ipc/Frame.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/LocalObject.h"
#include "platform/ipc/ObjectTable.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/Transport.h"
#include "platform/unix/Acceptor.h"
#include "platform/unix/Caller.h"
#include "platform/unix/Channel.h"
#include "platform/unix/ChannelMap.h"
#include "platform/unix/EndpointAddress.h"
#include "platform/unix/EventLoop.h"
#include "platform/unix/HandlerPool.h"
#include "platform/unix/Housekeeping.h"
#include "platform/unix/ObjectReferences.h"
#include "platform/unix/PeerPolicy.h"
#include "platform/unix/RegistryAddress.h"
#include "platform/unix/ReplyWait.h"
#include "platform/unix/Settings.h"
#include "platform/unix/Socket.h"
#include "platform/unix/Trace.h"
#include "platform/unix/TransportParts.h"

namespace platform {

class IpcProcess;
class Parcel;
class RemoteObject;

class UnixTransport final : private Transport, private PoolHost, private AcceptorHost, private ChannelHost,
                            private ConnectHost, private ReplyHost,
                            private ReferencesHost, private HousekeepingHost, private CallerHost {
public:
    // Made by `owner`, which outlives it: handles and handler threads hold the owner.
    UnixTransport(IpcProcess& owner, IpcSettings settings);
    ~UnixTransport();

    // What the facade offers, as IpcProcess.h says of each.
    const IpcSettings& settings() const noexcept { return mSettings; }
    const std::string& endpointAddress() const noexcept { return mAcceptor.endpointAddress(); }
    std::shared_ptr<Trace> trace() const noexcept { return mTrace; }
    sp<ServiceManager> serviceManagerAt(const std::string& address, status_t* why);
    sp<IBinder> registryAt(const std::string& address, status_t* why);
    sp<IBinder> remoteObject(const std::string& address, uint64_t id) { return mReferences.handleFor(address, id); }
    status_t serve(const std::string& address, ServerOptions options, std::string* error);
    status_t serve(UniqueFd listener, ServerOptions options, std::string* error);
    std::string descriptorLimits() { return mAcceptor.descriptors(); }
    void publishAt(uint64_t id, const sp<LocalObject>& object);
    bool isServedOver(uint64_t connection, const sp<IBinder>& object);
    void watchChannel(const sp<IBinder>& remote, std::function<void()> watcher);
    void shutdown();

    // The owner's last reference went: nothing of ours runs, and what is left simply closes.
    void destroy();

    // For the transport's own objects.
    // The call's deadline is its own when `options` give one, else the process's (settings().timeout).
    status_t transact(RemoteObject& target, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      const CallOptions& options = {}) {
        return mCaller.call(target, code, data, reply, flags, options);
    }
    status_t flatten(const Parcel& parcel, Channel* over, std::vector<WireObject>* out) {
        return mEngine.flattenReferences(parcel, over, out);
    }
    status_t unflatten(std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out) {
        return mEngine.unflattenReferences(objects, out);
    }
    // Handles and the channels they go over (ObjectReferences.h).
    sp<Channel> channelOf(const RemoteObject& remote) { return mReferences.channelOf(remote); }

    UnixTransport(const UnixTransport&) = delete;
    UnixTransport& operator=(const UnixTransport&) = delete;

private:
    UnixTransport(IpcProcess& owner, IpcSettings settings, std::array<uint64_t, 4> seeds);

    // Around fork(): every transport's channel map is held while the process is copied; the
    // child then drops every channel it inherited (ChannelMap, Channel::abandonAfterFork).
    static void beforeFork() noexcept;
    static void afterFork(bool child) noexcept;

    void log(std::string_view kind, const std::string& line) const noexcept override;
    void log(const Listener* listener, std::string_view kind, const std::string& line) const noexcept override;

    // A channel's life: connected, accepted, ended (ChannelLife.cpp).
    // Gives up at `deadline`, when there is one.
    status_t connect(Channel& channel, std::optional<std::chrono::steady_clock::time_point> deadline) override;
    // What connecting a channel asks of this transport (Channel.h).
    bool stopping() const noexcept override { return mStopping; }
    bool reportsImpostors() const noexcept override { return mSettings.log || mPool; }
    status_t connected(Channel& channel) override;
    // Makes room for a newcomer whose user is at a count of connections: that user's longest
    // idle connection with nothing going on is let go, with a goodbye. False when every one of
    // them is busy, or holds what its listener's owner keeps for it.
    bool letIdleGoFor(const PeerCredentials& newcomer);
    // Ends a channel; `kind` and `why` are said to the log of the listener that accepted it, and
    // to nobody for one this side made.
    void closeChannel(const sp<Channel>& channel, status_t status, std::string_view kind,
                      const std::string& why) override;

    // What a channel asks of this transport (Channel.h), and the channel's own work, called
    // on it (Channel.cpp).
    void routeFrame(Channel& channel, Frame&& frame, Incoming* mine) override {
        mEngine.route(sp<Connection>(&channel), std::move(frame), mine);
    }
    void closeChannel(Channel& channel, status_t status, std::string_view kind, const std::string& why) override {
        closeChannel(sp<Channel>(&channel), status, kind, why);
    }
    bool chargeOutput(Channel& channel, int64_t change) override;
    bool chargePartial(Channel& channel) override;
    void watchWrites(Channel& channel, bool on) override;
    void watchReads(Channel& channel, bool on) override;
    void giveHold(Waiter& waiter) override { mEngine.calls().giveHold(waiter); }
    Trace* frameTrace() noexcept override { return mTrace.get(); }
    Clock::duration stallLimit() const noexcept override { return mSettings.stallLimit; }
    status_t send(const sp<Channel>& channel, std::string& bytes) { return channel->send(*this, bytes); }
    void resume(const sp<Connection>& connection) override;

    // The event loop (EventLoop.h) and what is done with its events (Dispatch.cpp); made
    // once, under the acceptor's lock, for the first listener.
    void startEventsLocked(AfterListening* after);
    Shard& shardOf(const Channel& channel) noexcept {
        const size_t placed = channel.shard();
        return placed < mEvents.shards().count ? mEvents.shards()[placed] : mEvents.shardOf(channel.id());
    }
    // The shard to watch an accepted channel in: one whose thread is free to read it soonest.
    size_t shardForPeer(const Channel& channel) noexcept;
    // Watches a channel in its shard, and sees that somebody waits there.
    bool watch(Channel& channel);
    void unwatch(Channel& channel);
    void handleEvent(uint64_t tag, uint32_t events, Incoming* mine) override;
    void armHousekeeping(Clock::time_point when) override { mHousekeeping.arm(when); }

    // What housekeeping asks of this transport (Housekeeping.h).
    std::vector<sp<Channel>> channelsToLookAt() override { return mChannels.all(); }
    void resumePaused(Clock::time_point now, Clock::time_point* next) override { mAcceptor.resumePaused(now, next); }

    // What the acceptor asks of this transport (Acceptor.h).
    bool watchListener(int fd, uint64_t tag, AfterListening* after) override;
    void listening(AfterListening* after) override;
    void afterListening(AfterListening& after) override;
    void unwatchListener(int fd) override { mEvents.unwatchShared(fd); }
    void wakeAll() override { mEvents.wakeAll(); }
    void accepted(Listener& listener, UniqueFd fd, Incoming* mine) override;

    // What the engine asks of this transport.
    status_t sendBytes(const sp<Connection>& connection, std::string& bytes) override;
    void closeConnection(const sp<Connection>& connection, status_t status, std::string_view kind,
                         const std::string& why) override;
    bool serving() const noexcept override { return mPool; }
    void announced(const sp<Connection>& connection, std::string address) override;
    void pin(Connection& connection) override { asChannel(connection).pin(); }
    const std::string& ownAddress() const noexcept override { return mAcceptor.endpointAddress(); }
    status_t openOwnAddress() override;
    // A peer's share of the pool where nothing else says: half of it.
    size_t defaultThreadsPerPeer() const noexcept { return std::max<size_t>(1, mSettings.maxThreads / 2); }
    bool isObjectAddress(const std::string& address) const override {
        return ObjectReferences::isObjectAddress(address);
    }
    sp<IBinder> handleFor(const std::string& address, uint64_t id) override { return mReferences.handleFor(address, id); }
    bool referenceOf(IBinder& object, std::string* address, uint64_t* id) override {
        return ObjectReferences::referenceOf(object, address, id);
    }
    // What the references ask of this transport.
    void closeUnused(const sp<Channel>& channel) override { closeChannel(channel, DEAD_OBJECT, {}, {}); }
    void logAbout(const Connection& connection, std::string_view kind, const std::string& line) override;
    void refused(const Connection& connection, const std::string& line) override;

    // The handler pool (HandlerPool.h) and what it asks of this transport.
    void submit(Incoming&& item, Incoming* mine) override { mHandlers->submit(std::move(item), mine); }
    void serve(Incoming& item, Engine::ServedObject* last) override { mEngine.execute(item, last); }
    Share shareOf(const Connection& connection) const override;
    sp<RefBase> holdForThread() override;
    void armStarvation(Clock::time_point when) override { mEvents.deadlines().arm(Deadlines::Starvation, when); }
    bool readWhileBusy() override;
    bool openShard(size_t shard) override { return mEvents.openShard(shard); }
    void closeShard(size_t shard) override { mEvents.closeShard(shard); }

    // Tells the listener's owner that the connection ended, once nothing of it runs any more.
    void disconnected(const sp<Connection>& connection) override;

    IpcProcess& mOwner;
    // First made and last gone, as the objects and calls it keeps may be reached until the end.
    Engine mEngine;
    const IpcSettings mSettings;
    // Shared with any other IpcProcess of this process that traces to the same file.
    const std::shared_ptr<Trace> mTrace;
    std::atomic<bool> mStopping{false};
    // Set in a forked child (afterFork): it calls over channels of its own and serves nothing.
    std::atomic<bool> mForkedAway{false};
    bool mDestroying = false;  // set by the destructor alone, before it shuts down
    ChannelMap mChannels;
    ObjectReferences mReferences{mOwner, mChannels, *this};
    PeerPolicy mPolicy;

    // The event loop's descriptors: made once, under the acceptor's lock, before any thread uses
    // them.
    EventLoop mEvents;

    // Listeners and the endpoint.
    Acceptor mAcceptor;

    // Stalled peers and paused listeners, looked at when the event loop's deadline for them comes.
    Housekeeping mHousekeeping{*this, mEvents.deadlines(), mSettings.stallLimit};

    // Whether the pool serves (it starts with the first listener); which pool, chosen once.
    std::atomic<bool> mPool{false};
    const std::unique_ptr<HandlerPool> mHandlers;

    // Callers waiting for their replies; it keeps nothing between calls but each waiting
    // thread's wake descriptor.
    ReplyWait mReplies{mEngine, *this, *this};
    // Our calls to other processes' objects, each waited for by mReplies.
    Caller mCaller{mEngine, mReferences, *this, mReplies, *mHandlers, *this, mSettings.timeout};
};

}  // namespace platform
