// Housekeeping alone, over channels on socket pairs whose other ends the test holds: each kind of
// stall is let go once its limit has passed and not a moment before, the next look is asked for
// at the earliest stall still to come, and a channel not yet connected or doing well is left be.
#include "platform/unix/Housekeeping.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <vector>

#include "platform/ipc/Frame.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLimit = 10s;

// Both what the housekeeping asks of a transport and what a channel does: each end it asks for
// is recorded, and a channel's bytes are charged nothing.
class FakeTransport final : public HousekeepingHost, public ChannelHost {
public:
    struct Close {
        sp<Channel> channel;
        status_t status;
        std::string kind;
        std::string why;
    };

    std::vector<sp<Channel>> channels;
    std::vector<Close> closed;
    // What resuming the paused listeners lowers the next look to; max for no listener paused.
    Clock::time_point pausedUntil = Clock::time_point::max();

    std::vector<sp<Channel>> channelsToLookAt() override { return channels; }
    void closeChannel(const sp<Channel>& channel, status_t status, std::string_view kind,
                      const std::string& why) override {
        closed.push_back({channel, status, std::string(kind), why});
    }
    void resumePaused(Clock::time_point, Clock::time_point* next) override { *next = std::min(*next, pausedUntil); }

    void routeFrame(Channel&, Frame&&, Incoming*) override {}
    void closeChannel(Channel& channel, status_t status, std::string_view kind, const std::string& why) override {
        ADD_FAILURE() << "the channel itself ended (" << status << " " << kind << ": " << why << ")";
        (void)channel;
    }
    bool chargeOutput(Channel&, int64_t) override { return true; }
    bool chargePartial(Channel&) override { return true; }
    void watchWrites(Channel&, bool) override {}
    void watchReads(Channel&, bool) override {}
    void armHousekeeping(Clock::time_point) override {}
    void giveHold(Waiter&) override {}
    Trace* frameTrace() noexcept override { return nullptr; }
    const std::string& ownAddress() const noexcept override { return mAddress; }
    Clock::duration stallLimit() const noexcept override { return kLimit; }

private:
    const std::string mAddress;
};

// An accepted channel over one end of a socket pair; the test is the peer at the other.
struct Peer {
    sp<AcceptedChannel> channel;
    UniqueFd other;
};

std::string pong() {
    Frame frame;
    frame.kind = FrameKind::Pong;
    frame.callId = 7;
    std::string bytes;
    EXPECT_EQ(appendFrame(frame, &bytes), OK);
    return bytes;
}

void sendAll(const UniqueFd& fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
}

class HousekeepingTest : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(deadlines.open()) << std::strerror(errno); }

    Peer connected(uint64_t id) {
        Peer peer = unadmitted(id);
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0) << std::strerror(errno);
        peer.channel->admittedOn(UniqueFd(fds[0]));
        peer.other.reset(fds[1]);
        transport.channels.push_back(peer.channel);
        return peer;
    }
    Peer unadmitted(uint64_t id) {
        Peer peer{make<AcceptedChannel>(id, listener), UniqueFd()};
        peer.channel->cameFrom(PeerCredentials{65534, 4242});
        return peer;
    }
    // The channel reads whatever its peer sent, as its holder would.
    void read(Peer& peer) {
        ASSERT_TRUE(peer.channel->holdIfIdle());
        EXPECT_TRUE(peer.channel->readPass(transport, nullptr));
        peer.channel->letGo(transport, nullptr);
    }
    // The channel has said a whole frame, so its first frame is no longer awaited.
    void spoke(Peer& peer) {
        sendAll(peer.other, pong());
        read(peer);
    }
    std::chrono::nanoseconds timerArmedFor() const {
        itimerspec left{};
        ::timerfd_gettime(deadlines.timer().get(), &left);
        return std::chrono::seconds(left.it_value.tv_sec) + std::chrono::nanoseconds(left.it_value.tv_nsec);
    }

    Listener listener;
    FakeTransport transport;
    Deadlines deadlines;
    Housekeeping housekeeping{transport, deadlines, kLimit};
};

struct Stall {
    const char* name;
    const char* why;
    // Brings the channel, made just before, to stall: its limit runs from then.
    void (*bring)(HousekeepingTest& test, Peer& peer);
};

class Stalls : public HousekeepingTest, public ::testing::WithParamInterface<Stall> {};

TEST_P(Stalls, AreCutOnceTheirLimitPassesAndLookedAtAgainWhenItWill) {
    const Stall& stall = GetParam();
    const Clock::time_point from = Clock::now();
    Peer peer = connected(1);
    // Beside it, one that did well and one not yet connected (whose first frame would be late
    // by now if it counted): neither is ever cut, nor asks for a look.
    Peer healthy = connected(2);
    spoke(healthy);
    Peer waiting = unadmitted(3);
    transport.channels.push_back(waiting.channel);

    stall.bring(*this, peer);
    if (HasFatalFailure()) return;
    const Clock::time_point to = Clock::now();

    // Not yet due: nothing ends, and the next look is at its limit.
    const Clock::time_point next = housekeeping.run(from + kLimit - 1ms);
    EXPECT_TRUE(transport.closed.empty()) << transport.closed.front().why;
    EXPECT_GE(next, from + kLimit);
    EXPECT_LE(next, to + kLimit);
    EXPECT_GT(timerArmedFor(), 0ns) << "the timer is armed for the next look";
    EXPECT_LE(timerArmedFor(), kLimit);

    // Due: it ends, alone, as stalled, and nothing is left to look at.
    EXPECT_EQ(housekeeping.run(to + kLimit), Clock::time_point::max());
    ASSERT_EQ(transport.closed.size(), 1u);
    EXPECT_EQ(transport.closed[0].channel, sp<Channel>(peer.channel));
    EXPECT_EQ(transport.closed[0].status, TIMED_OUT);
    EXPECT_EQ(transport.closed[0].kind, "stalled");
    EXPECT_EQ(transport.closed[0].why, stall.why);
}

INSTANTIATE_TEST_SUITE_P(
    Housekeeping, Stalls,
    ::testing::Values(
        Stall{"NoFirstFrame", "it sent no whole frame in its first 10 s", [](HousekeepingTest&, Peer&) {}},
        Stall{"PartialFrame", "it held a partial frame for more than 10 s",
              [](HousekeepingTest& test, Peer& peer) {
                  test.spoke(peer);
                  sendAll(peer.other, pong().substr(0, 6));
                  test.read(peer);
                  EXPECT_EQ(peer.channel->partialBytes(), 6u);
              }},
        Stall{"OutputUnread", "it read less than 64 KiB of our frames in 10 s",
              [](HousekeepingTest& test, Peer& peer) {
                  test.spoke(peer);
                  // Far more than a socket pair holds, and never read at the other end.
                  std::string bytes(4 << 20, 'x');
                  EXPECT_EQ(peer.channel->send(test.transport, bytes), OK);
                  EXPECT_TRUE(peer.channel->outputDue(kLimit)) << "the output waits";
              }}),
    [](const ::testing::TestParamInfo<Stall>& row) { return std::string(row.param.name); });

TEST_F(HousekeepingTest, APausedListenerAndTheEarliestStallSetTheNextLook) {
    // Nothing to look at: nothing is armed.
    EXPECT_EQ(housekeeping.run(Clock::now()), Clock::time_point::max());
    EXPECT_EQ(timerArmedFor(), 0ns);

    Peer peer = connected(1);
    const Clock::time_point firstFrame = peer.channel->firstFrameDeadline(kLimit);
    transport.pausedUntil = firstFrame + 1s;
    EXPECT_EQ(housekeeping.run(Clock::now()), firstFrame) << "the stall comes before the pause ends";
    transport.pausedUntil = firstFrame - 1s;
    EXPECT_EQ(housekeeping.run(Clock::now()), firstFrame - 1s) << "the pause ends before the stall";
    EXPECT_TRUE(transport.closed.empty());
}

}  // namespace
}  // namespace platform
