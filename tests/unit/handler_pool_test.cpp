// Each handler pool alone: its threads wait in real epoll instances, but what they watch are
// eventfds standing in for channels, and what they serve is a fake's; no socket, no engine.
#include "platform/unix/HandlerPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/unix/PinnedPool.h"
#include "platform/unix/StealingPool.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Five times what any wait below takes on an idle machine, and then some.
constexpr auto kPatience = 10s;

class FakeConnection final : public Connection {
public:
    FakeConnection(uint64_t id, pid_t pid, uid_t uid = 1000) : Connection(id) {
        mPeer = PeerCredentials{uid, pid};
        mState.store(State::Connected);
    }
    const std::string& address() const noexcept override { return mAddress; }

private:
    const std::string mAddress;
};

// Feeds the pool as the transport does: an event of a stand-in channel brings as many requests
// of its peer as were written to it, each submitted the way the engine routes one.
class FakeHost final : public PoolHost {
public:
    HandlerPool* pool = nullptr;
    size_t perPeer = 1;
    // Users shared as users, over all their processes; any other peer has a share of its own.
    std::set<uid_t> users;

    struct Served {
        uint64_t connection;
        std::thread::id thread;
    };

    void handleEvent(uint64_t tag, uint32_t, Incoming* mine) override {
        if (tag == kWakeTag) return;
        sp<Connection> peer;
        int fd = -1;
        {
            std::lock_guard<std::mutex> guard(mLock);
            auto found = mChannels.find(tag);
            if (found == mChannels.end()) return;
            fd = found->second.fd;
            peer = found->second.peer;
        }
        uint64_t requests = 0;
        if (::read(fd, &requests, sizeof requests) != static_cast<ssize_t>(sizeof requests)) return;
        for (uint64_t index = 0; index < requests; ++index) pool->submit(Incoming{peer, Frame{}}, mine);
    }

    void serve(Incoming& item, Engine::ServedObject*) override {
        const uint64_t connection = item.channel->id();
        std::unique_lock<std::mutex> guard(mLock);
        const uid_t uid = item.channel->peer().uid;
        size_t& running = ++mRunning[connection];
        mMostRunning[connection] = std::max(mMostRunning[connection], running);
        size_t& ofUser = ++mRunningOfUser[uid];
        mMostOfUser[uid] = std::max(mMostOfUser[uid], ofUser);
        mServed.push_back({connection, std::this_thread::get_id()});
        mChanged.notify_all();
        if (mFailing.count(connection)) {
            --mRunning[connection];
            --mRunningOfUser[uid];
            throw std::runtime_error("a handler that fails");
        }
        mChanged.wait(guard, [&] { return mGated.count(connection) == 0; });
        --mRunning[connection];
        --mRunningOfUser[uid];
        mChanged.notify_all();
    }

    Share shareOf(const Connection& connection) const override {
        Share share;
        share.threads = perPeer;
        if (users.count(connection.peer().uid)) share.user = connection.peer().uid;
        return share;
    }
    sp<RefBase> holdForThread() override { return {}; }
    // Its stand-in channels are read by the pool's threads alone.
    bool readWhileBusy() override { return false; }
    void armStarvation(Clock::time_point when) override {
        std::lock_guard<std::mutex> guard(mLock);
        mStarvationAt = std::min(mStarvationAt, when);
    }
    // The deadline the pool asked for, taken off.
    Clock::time_point takeStarvation() {
        std::lock_guard<std::mutex> guard(mLock);
        return std::exchange(mStarvationAt, Clock::time_point::max());
    }
    void log(std::string_view, const std::string&) const noexcept override {}

    void addChannel(uint64_t tag, int fd, sp<Connection> peer) {
        std::lock_guard<std::mutex> guard(mLock);
        mChannels[tag] = {fd, std::move(peer)};
    }
    // Requests of `connection` fail in their handler, with an exception.
    void fail(uint64_t connection) {
        std::lock_guard<std::mutex> guard(mLock);
        mFailing.insert(connection);
    }
    // Requests of `connection` wait in their handler until it opens again.
    void close(uint64_t connection) {
        std::lock_guard<std::mutex> guard(mLock);
        mGated.insert(connection);
    }
    void open(uint64_t connection) {
        std::lock_guard<std::mutex> guard(mLock);
        mGated.erase(connection);
        mChanged.notify_all();
    }
    void openAll() {
        std::lock_guard<std::mutex> guard(mLock);
        mGated.clear();
        mChanged.notify_all();
    }
    // Waits until `count` requests of `connection` have started; false past kPatience.
    bool awaitServed(uint64_t connection, size_t count) {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, kPatience, [&] { return servedLocked(connection) >= count; });
    }
    bool awaitIdle() {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, kPatience, [&] {
            for (const auto& [connection, running] : mRunning) {
                if (running != 0) return false;
            }
            return true;
        });
    }
    size_t mostRunning(uint64_t connection) {
        std::lock_guard<std::mutex> guard(mLock);
        return mMostRunning[connection];
    }
    // The most requests of one user's peers together that ran at once.
    size_t mostRunningOfUser(uid_t uid) {
        std::lock_guard<std::mutex> guard(mLock);
        return mMostOfUser[uid];
    }
    std::vector<Served> served() {
        std::lock_guard<std::mutex> guard(mLock);
        return mServed;
    }

private:
    size_t servedLocked(uint64_t connection) const {
        size_t count = 0;
        for (const Served& each : mServed) count += each.connection == connection;
        return count;
    }

    struct StandIn {
        int fd;
        sp<Connection> peer;
    };
    std::mutex mLock;
    std::condition_variable mChanged;
    std::map<uint64_t, StandIn> mChannels;
    std::set<uint64_t> mGated, mFailing;
    std::map<uint64_t, size_t> mRunning, mMostRunning;
    std::map<uid_t, size_t> mRunningOfUser, mMostOfUser;
    std::vector<Served> mServed;
    Clock::time_point mStarvationAt = Clock::time_point::max();
};

class PoolTest : public ::testing::Test {
protected:
    // Makes the shards as the event loop does, and the pool of the kind asked for.
    void makePool(bool pinned, size_t shardCount, size_t maxThreads) {
        shards.count = shardCount;
        wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        pool = HandlerPool::create(pinned, host, shards, maxThreads, stopping);
        host.pool = pool.get();
        for (size_t index = 0; index < shardCount; ++index) {
            shards[index].epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
            ASSERT_TRUE(addToEpoll(shards[index].epoll.get(), wake, EPOLLIN, kWakeTag));
            ASSERT_TRUE(pool->addSignals(index));
        }
        pool->start();
    }

    // A stand-in channel of peer `pid` in `shard`, watched as the transport watches a channel.
    uint64_t addChannel(size_t shard, pid_t pid, uid_t uid = 1000) {
        const uint64_t tag = ++lastTag;
        UniqueFd& fd = standIns.emplace_back(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        host.addChannel(tag, fd.get(), make<FakeConnection>(tag, pid, uid));
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        event.data.u64 = tag;
        EXPECT_EQ(::epoll_ctl(shards[shard].epoll.get(), EPOLL_CTL_ADD, fd.get(), &event), 0);
        shards[shard].channels.fetch_add(1);
        EXPECT_TRUE(pool->watched(shard));
        return tag;
    }

    // The peer of channel `tag` sends `count` requests.
    void send(uint64_t tag, uint64_t count = 1) {
        ASSERT_EQ(::write(standIns[tag - 1].get(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
    }

    // Waits until `count` requests wait for a place, or a thread; false past kPatience.
    bool awaitQueued(size_t count) {
        const auto until = Clock::now() + kPatience;
        while (pool->queued() != count) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Waits until `count` users hold places: a place is given back just after its handler
    // returns. False past kPatience.
    bool awaitUsersServed(size_t count) {
        const auto until = Clock::now() + kPatience;
        while (pool->usersServed() != count) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void TearDown() override {
        if (!pool) return;
        host.openAll();
        stopping.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wake.get(), &one, sizeof one);
        pool->stopThreads();
    }

    FakeHost host;
    Shards shards;
    std::atomic<bool> stopping{false};
    UniqueFd wake;
    std::unique_ptr<HandlerPool> pool;
    std::vector<UniqueFd> standIns;
    uint64_t lastTag = 0;
};

TEST_F(PoolTest, StealingPoolGivesAShardLeftByItsOnlyWaiterAnotherThread) {
    makePool(false, 1, 3);
    host.perPeer = 3;
    const uint64_t first = addChannel(0, 100);
    const uint64_t second = addChannel(0, 200);
    EXPECT_EQ(pool->threads(), 1u);
    // The only thread goes off to serve a request that does not end: the channels of its shard
    // are still read, by a thread started for them.
    host.close(first);
    send(first);
    ASSERT_TRUE(host.awaitServed(first, 1));
    send(second);
    ASSERT_TRUE(host.awaitServed(second, 1)) << "the shard was left with nobody to read it";
    const std::vector<FakeHost::Served> served = host.served();
    EXPECT_NE(served[0].thread, served[1].thread);
    // Each thread that left the shard empty had one started in its place, up to the bound.
    EXPECT_EQ(pool->threads(), 3u);
    host.open(first);
    EXPECT_TRUE(host.awaitIdle());
}

TEST_F(PoolTest, StealingPoolRescuesAShardLeftWithNobodyOnceItsDeadlinePasses) {
    // Two threads, both needed: one waits in a shard of no channels (where listeners are
    // watched), the other serves the only channel's shard and leaves it to serve.
    makePool(false, 2, 2);
    host.perPeer = 2;
    const uint64_t channel = addChannel(1, 100);
    ASSERT_EQ(pool->threads(), 2u);
    host.close(channel);
    send(channel);
    ASSERT_TRUE(host.awaitServed(channel, 1));
    // No thread is spare: the shard waits for its deadline, and its next request meanwhile.
    const Clock::time_point due = host.takeStarvation();
    ASSERT_NE(due, Clock::time_point::max()) << "the pool asked for no deadline";
    send(channel);
    std::this_thread::sleep_until(due + 1ms);
    pool->starvationDue();
    ASSERT_TRUE(host.awaitServed(channel, 2)) << "the shard was never rescued";
    const std::vector<FakeHost::Served> served = host.served();
    EXPECT_NE(served[0].thread, served[1].thread);
    EXPECT_EQ(pool->threads(), 2u) << "moved, not started";
    host.open(channel);
    EXPECT_TRUE(host.awaitIdle());
}

TEST_F(PoolTest, StealingPoolHoldsAPeerToItsShareWhileOthersAreServed) {
    makePool(false, 2, 4);
    host.perPeer = 1;
    const uint64_t busy = addChannel(0, 100);
    const uint64_t other = addChannel(1, 200);
    host.close(busy);
    send(busy, 6);
    ASSERT_TRUE(host.awaitServed(busy, 1));
    // Its other five wait for its one place; another peer is served meanwhile.
    send(other, 2);
    ASSERT_TRUE(host.awaitServed(other, 2)) << "another peer waited on a busy one";
    EXPECT_EQ(pool->queued(), 5u);
    host.open(busy);
    ASSERT_TRUE(host.awaitServed(busy, 6));
    ASSERT_TRUE(host.awaitIdle());
    EXPECT_EQ(host.mostRunning(busy), 1u);
    EXPECT_EQ(pool->queued(), 0u) << "the share's books return to nothing";
    EXPECT_LE(pool->threads(), 4u);
}

TEST_F(PoolTest, PinnedPoolServesEachShardOnOneThreadOfItsOwnForGood) {
    makePool(true, 3, 8);
    host.perPeer = 8;
    EXPECT_EQ(pool->threads(), 1u) << "the first shard's thread, before any channel";
    std::vector<uint64_t> channels;
    for (size_t shard = 0; shard < 3; ++shard) {
        channels.push_back(addChannel(shard, static_cast<pid_t>(100 * (shard + 1))));
        channels.push_back(addChannel(shard, static_cast<pid_t>(100 * (shard + 1) + 1)));
    }
    EXPECT_EQ(pool->threads(), 3u) << "one a shard, started when it is first given a channel";
    for (int round = 0; round < 20; ++round) {
        for (size_t index = 0; index < channels.size(); ++index) {
            send(channels[index]);
            ASSERT_TRUE(host.awaitServed(channels[index], static_cast<size_t>(round + 1)));
        }
    }
    ASSERT_TRUE(host.awaitIdle());
    std::map<uint64_t, std::set<std::thread::id>> threadsOf;
    std::set<std::thread::id> all;
    for (const FakeHost::Served& each : host.served()) {
        threadsOf[(each.connection - 1) / 2].insert(each.thread);
        all.insert(each.thread);
    }
    for (const auto& [shard, threads] : threadsOf) EXPECT_EQ(threads.size(), 1u) << "shard " << shard;
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(pool->threads(), 3u) << "no thread is started to stand in for one";
    EXPECT_EQ(pool->queued(), 0u);
}

// A shard's one thread takes what is ready in batches: more channels ready than one batch holds,
// one of them failing in its handler, are each served, all of them by that thread.
TEST_F(PoolTest, PinnedPoolServesEveryChannelReadyAtOnceThoughOneFails) {
    makePool(true, 1, 4);
    const uint64_t busy = addChannel(0, 100);
    host.close(busy);
    send(busy);
    ASSERT_TRUE(host.awaitServed(busy, 1));
    // Made ready while the thread serves: the failing one first, so that it leads a batch.
    std::vector<uint64_t> ready;
    for (int index = 0; index < 2 * kEventsPerWait + 3; ++index) {
        ready.push_back(addChannel(0, static_cast<pid_t>(200 + index)));
    }
    host.fail(ready[0]);
    for (uint64_t channel : ready) send(channel);
    host.open(busy);
    for (uint64_t channel : ready) ASSERT_TRUE(host.awaitServed(channel, 1)) << "channel " << channel << " was never served";
    ASSERT_TRUE(host.awaitIdle());
    std::set<std::thread::id> threads;
    for (const FakeHost::Served& each : host.served()) threads.insert(each.thread);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(pool->threads(), 1u);
    EXPECT_EQ(pool->queued(), 0u);
}

TEST_F(PoolTest, PinnedPoolHoldsAPeerToItsShareToo) {
    makePool(true, 1, 4);
    host.perPeer = 1;
    const uint64_t busy = addChannel(0, 100);
    send(busy, 5);
    ASSERT_TRUE(host.awaitServed(busy, 5));
    ASSERT_TRUE(host.awaitIdle());
    EXPECT_EQ(host.mostRunning(busy), 1u);
    EXPECT_EQ(pool->queued(), 0u);
}

// A user's processes share one share, however many there are: two peers of one user hold its two
// places between them while the rest of their requests wait, and a peer of another user, and
// one whose process has a share of its own, are served meanwhile; the books return to nothing.
TEST_F(PoolTest, StealingPoolHoldsAUsersProcessesToOneShare) {
    makePool(false, 2, 6);
    host.perPeer = 2;
    host.users = {1000, 1002};
    const uint64_t first = addChannel(0, 100, 1000);
    const uint64_t second = addChannel(1, 200, 1000);
    const uint64_t ownShare = addChannel(0, 300, 1001);
    const uint64_t otherUser = addChannel(1, 400, 1002);
    host.close(first);
    host.close(second);
    send(first, 3);
    send(second, 3);
    ASSERT_TRUE(awaitQueued(4)) << pool->queued() << " requests wait: the user's two processes took more than its share";
    send(ownShare, 1);
    send(otherUser, 1);
    ASSERT_TRUE(host.awaitServed(ownShare, 1)) << "a peer with a share of its own waited on another user";
    ASSERT_TRUE(host.awaitServed(otherUser, 1)) << "another user waited on a busy one";
    // Once the other user's request has ended, the busy user alone holds places.
    EXPECT_TRUE(awaitUsersServed(1)) << pool->usersServed() << " users hold places, not the busy one alone";
    host.openAll();
    ASSERT_TRUE(host.awaitServed(first, 3));
    ASSERT_TRUE(host.awaitServed(second, 3));
    ASSERT_TRUE(host.awaitIdle());
    EXPECT_EQ(host.mostRunningOfUser(1000), 2u);
    EXPECT_EQ(pool->queued(), 0u);
    EXPECT_TRUE(awaitUsersServed(0)) << "the users' books never return to nothing";
}

TEST_F(PoolTest, PinnedPoolHoldsAUsersProcessesToOneShareToo) {
    makePool(true, 2, 4);
    host.perPeer = 1;
    host.users = {1000};
    const uint64_t first = addChannel(0, 100, 1000);
    const uint64_t second = addChannel(1, 200, 1000);
    host.close(first);
    host.close(second);
    send(first, 2);
    ASSERT_TRUE(host.awaitServed(first, 1));
    send(second, 2);
    ASSERT_TRUE(awaitQueued(3)) << pool->queued() << " requests wait: the user's second process took a place of its own";
    host.openAll();
    ASSERT_TRUE(host.awaitServed(first, 2));
    ASSERT_TRUE(host.awaitServed(second, 2));
    ASSERT_TRUE(host.awaitIdle());
    EXPECT_EQ(host.mostRunningOfUser(1000), 1u);
    EXPECT_EQ(pool->queued(), 0u);
    EXPECT_TRUE(awaitUsersServed(0)) << "the user's books never return to nothing";
}

}  // namespace
}  // namespace platform
