// The registry's budgets seen from outside: connections per user, for the trusted users and in
// total, under a small descriptor limit, partial frames in total, replies left unread, the
// goodbye that tells a peer why it is turned away, the name policy read again on SIGHUP, and
// logs whose reader stalls or whose summaries have no later line to ride on. Every wait is
// bounded; tests that need another user run as root and use uid 65534.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"
#include "tests/common/NobodyChild.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/RawPeer.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::Frame;
using platform::FrameKind;
using platform::Parcel;
using platform::sp;
using platform::String16;

using Budgets = Session;

constexpr uid_t NOBODY = 65534;

// ---- raw peers -------------------------------------------------------------------------------

// Closes the connections a test holds, also when it fails half-way.
struct Held {
    std::vector<int> fds;
    ~Held() {
        for (int fd : fds) ::close(fd);
    }
    void closeOne() {
        ::close(fds.back());
        fds.pop_back();
    }
};

// Whether the peer is told TOO_MANY_PEERS within the bound and then hung up on.
bool toldTooManyPeers(int fd, std::chrono::milliseconds bound) {
    Frame frame;
    if (!readFrame(fd, after(bound), &frame)) return false;
    if (frame.kind != FrameKind::Goodbye || frame.status != platform::TOO_MANY_PEERS) return false;
    char byte;
    pollfd p{fd, POLLIN, 0};
    // An end, or a reset when the daemon let go of it with our bytes unread.
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
}

// Whether nothing at all arrives within `quiet`: an admitted connection hears nothing.
bool silentFor(int fd, std::chrono::milliseconds quiet) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

std::string request(uint32_t code, const Parcel& data, uint64_t callId) {
    Frame frame;
    frame.kind = FrameKind::Request;
    frame.callId = callId;
    frame.object = 0;
    frame.code = code;
    frame.data = data.data();
    std::string bytes;
    EXPECT_EQ(platform::encodeFrame(frame, &bytes), platform::OK);
    return bytes;
}

std::string lookupRequest(const std::string& name, uint64_t callId = 1) {
    Parcel data;
    data.writeString16(String16(name.c_str()));
    return request(platform::REGISTRY_LOOKUP, data, callId);
}

std::string listRequest(uint64_t callId) {
    Parcel data;
    data.writeInt32(0);
    data.writeInt32(0);
    return request(platform::REGISTRY_LIST, data, callId);
}

// The first `size` bytes of a request frame whose header promises `promised` bytes: a frame
// that is never finished.
std::string halfFrame(uint32_t promised, size_t size) {
    std::string bytes(size, 'h');
    bytes[0] = static_cast<char>(promised & 0xff);
    bytes[1] = static_cast<char>((promised >> 8) & 0xff);
    bytes[2] = static_cast<char>((promised >> 16) & 0xff);
    bytes[3] = static_cast<char>((promised >> 24) & 0xff);
    // Whatever the byte order of the header, the promise is more than what is sent.
    EXPECT_GT(platform::frameLength(bytes.data()), size);
    EXPECT_LE(platform::frameLength(bytes.data()), platform::MAX_FRAME_PAYLOAD);
    return bytes;
}

std::string freshEndpoint() {
    static std::mt19937_64 random{std::random_device{}()};
    return platform::makeEndpointAddress(platform::thisProcess(), random());
}

std::string uniqueAbstract(const std::string& folder) {
    return "@dravik-budgets-" + folder.substr(folder.rfind('-') + 1);
}

long milliseconds(std::chrono::nanoseconds d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Polls `text()` until it holds `needle` or the bound passes.
bool waitForText(const std::function<std::string()>& text, const std::string& needle,
                 std::chrono::milliseconds bound = 10000ms) {
    const auto deadline = after(bound);
    while (text().find(needle) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 20);
    }
    return true;
}

// A process of uid 65534 that opens `count` connections to `address`, each with a frame half
// sent (busy: an idle one would be let go to make room for the next), then says on a pipe
// whether the last was told TOO_MANY_PEERS at once ('G') or admitted ('A'), and holds them all
// until it is killed. Only what the child needs is done after fork.
class NobodyPeers {
public:
    NobodyPeers(const std::string& address, int count) {
        const std::string half = halfFrame(1000, 100);
        int told[2];
        if (::pipe2(told, O_CLOEXEC) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            ::close(told[0]);
            if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0) ::_exit(99);
            std::vector<int> fds;
            for (int i = 0; i < count; ++i) {
                fds.push_back(connectRaw(address));
                // One turned away may be gone before it takes the bytes.
                if (fds.back() >= 0) sendAll(fds.back(), half);
            }
            char answer = 'X';
            if (fds.back() >= 0) answer = silentFor(fds.back(), 500ms) ? 'A' : (toldTooManyPeers(fds.back(), 5000ms) ? 'G' : 'X');
            if (::write(told[1], &answer, 1) != 1) ::_exit(98);
            ::pause();
            ::_exit(0);
        }
        ::close(told[1]);
        mTold = told[0];
    }
    ~NobodyPeers() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mTold >= 0) ::close(mTold);
    }
    NobodyPeers(const NobodyPeers&) = delete;
    NobodyPeers& operator=(const NobodyPeers&) = delete;

    // 'G', 'A' or 'X' (cannot connect, or neither), or '\0' when the child said nothing in time.
    char answer(std::chrono::milliseconds bound) {
        pollfd p{mTold, POLLIN, 0};
        char mark = 0;
        return mTold >= 0 && ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && ::read(mTold, &mark, 1) == 1 ? mark
                                                                                                               : '\0';
    }

private:
    pid_t mPid = -1;
    int mTold = -1;
};

const Expected LIST_NONE{{"list"}, "Found 0 services:\n", "", 0};

// ---- connections -----------------------------------------------------------------------------

// Connections of this test's own user, trusted as root and the daemon's own user are: a budget
// for the trusted, a total, and a total that a small descriptor limit lowers. Each holds a frame
// half sent, so that none is idle (an idle one would make room for the next: eviction_test.cpp).
// At the edge the next peer is told TOO_MANY_PEERS at once with a goodbye, the tool is turned
// away at once (not at its deadline), and once a connection goes the tool is served again.
TEST_F(Budgets, ConnectionsPastABudgetAreToldAtOnceAndServedOnceOneGoes) {
    const std::string prlimit = findSystemProgram("prlimit");
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> prefix;
        int held;
    };
    std::vector<Row> rows = {
        {"the trusted budget", {"--max-connections-trusted=5"}, {}, 5},
        {"the total", {"--max-connections=4"}, {}, 4},
    };
    // A limit of 64 keeps 32 in reserve (never more than half), leaving 32 connections.
    if (!prlimit.empty()) rows.push_back({"a descriptor limit of 64", {}, {prlimit, "--nofile=64"}, 32});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StartOptions start;
        start.prefix = row.prefix;
        ASSERT_TRUE(startRegistry(row.args, start));
        Held held;
        const std::string half = halfFrame(1000, 100);
        for (int i = 0; i < row.held; ++i) {
            held.fds.push_back(connectRaw(registrySocket()));
            ASSERT_GE(held.fds.back(), 0);
            ASSERT_TRUE(sendAll(held.fds.back(), half));
        }
        // Accepted in order: once the last is admitted, so are the others.
        EXPECT_TRUE(silentFor(held.fds.back(), 300ms)) << "the last connection within the budget was not admitted";

        const int past = connectRaw(registrySocket());
        ASSERT_GE(past, 0);
        EXPECT_TRUE(toldTooManyPeers(past, 5000ms)) << "the connection past the budget was not told TOO_MANY_PEERS";
        ::close(past);

        RunOptions options;
        options.env = {"IPC_TIMEOUT_MS=10000"};
        options.bound = 15000ms;
        const Outcome refused = dravik({"list"}, options);
        expectOutcome(refused, {{"list"}, "", NO_REGISTRY, 20});
        // A few milliseconds on an idle machine; the deadline the tool was given is 10 s.
        EXPECT_LT(refused.wall, 2000ms) << "turned away after " << milliseconds(refused.wall) << " ms";

        held.closeOne();
        expectOutcome(dravikUntil({"list"}, LIST_NONE.out, 10000ms), LIST_NONE);
        EXPECT_TRUE(waitForText([this] { return registryLog(); }, "refused pid ")) << registryLog();
        TearDown();
        SetUp();
    }
}

// Another user at its own budget, and alone at its fair part of the share of the total left to
// users not trusted, each of its connections busy with a frame half sent: the next connection of
// that user is told at once, and root is served beside it.
TEST_F(Budgets, AnotherUserAtItsBudgetIsToldAndRootIsServedBesideIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const struct {
        const char* what;
        std::vector<std::string> args;
        int budget;
    } rows[] = {
        {"a uid's budget", {"--max-connections-per-uid=3"}, 3},
        // Users not trusted leave room for one trusted user's budget, at most half the total, and
        // one user alone takes at most half of what that leaves them: 4 of 16.
        {"a lone user's fair part of the share left to users not trusted",
         {"--max-connections=16", "--max-connections-trusted=8"}, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = row.args; if (getenv("DBGARG")) args = {getenv("DBGARG")};
        args.push_back("--any-user");
        ASSERT_TRUE(startRegistry(args, StartOptions{}, uniqueAbstract(folder())));
        // Its socket takes connections before its event loop has made all its descriptors; the
        // last start line is said once it has.
        ASSERT_TRUE(waitForText([this] { return registryLog(); }, "descriptors kept in reserve")) << registryLog();
        const long idle = openDescriptors(registryPid());
        {
            NobodyPeers within(registrySocket(), row.budget);
            EXPECT_EQ(within.answer(10000ms), 'A') << "the connection at the budget was not admitted";
        }
        // The daemon learns of their end when it reads it, not when the peer is reaped: the
        // next peers are counted against the budget once it has.
        const auto until = std::chrono::steady_clock::now() + 10000ms;
        while (openDescriptors(registryPid()) > idle && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_LE(openDescriptors(registryPid()), idle) << "the connections within the budget were never let go";
        NobodyPeers past(registrySocket(), row.budget + 1);
        EXPECT_EQ(past.answer(10000ms), 'G') << "the connection past the budget was not told TOO_MANY_PEERS\n" << registryLog();
        RunOptions options;
        options.bound = 4000ms;
        const Outcome got = dravik({"list"}, options);
        expectOutcome(got, LIST_NONE);
        EXPECT_LT(got.wall, 2000ms) << "root waited " << milliseconds(got.wall) << " ms";
        TearDown();
        SetUp();
    }
}

// ---- bytes -----------------------------------------------------------------------------------

// Half frames of the trusted user are bounded by the total over all users: the connection that
// takes them past it is cut off with a goodbye, and a whole request beside them is answered.
TEST_F(Budgets, PartialFramesPastTheTotalCutTheirConnectionAndOthersAreServed) {
    ASSERT_TRUE(startRegistry({"--max-partial-bytes=1048576"}));
    Held held;
    for (int i = 0; i < 2; ++i) {
        held.fds.push_back(connectRaw(registrySocket()));
        ASSERT_GE(held.fds.back(), 0);
    }
    // 600 KiB each: one alone is within the total, the two together are not.
    const std::string half = halfFrame(platform::MAX_TRANSACTION_SIZE, 600 << 10);
    for (int fd : held.fds) sendAll(fd, half);  // the one cut off may not take all of it
    int cut = 0;
    for (int fd : held.fds) cut += toldTooManyPeers(fd, 2000ms) ? 1 : 0;
    EXPECT_EQ(cut, 1) << "of two connections holding 600 KiB of half frames each under a total of 1 MiB";
    EXPECT_TRUE(waitForText([this] { return registryLog(); }, "partial frames buffered, past the total of 1048576"))
        << registryLog();

    const int other = connectRaw(registrySocket());
    ASSERT_GE(other, 0);
    ASSERT_TRUE(sendAll(other, lookupRequest("anything")));
    Frame answer;
    EXPECT_TRUE(readFrame(other, after(5000ms), &answer));
    EXPECT_EQ(answer.kind, FrameKind::Reply);
    ::close(other);
    expectRun(LIST_NONE);
}

// Replies a user leaves unread are charged to it: the connection that takes it past its budget
// is cut off (long before the per-peer pause would hold it), and the registry serves on.
TEST_F(Budgets, UnreadRepliesPastAUsersBudgetCutItsConnection) {
    ASSERT_TRUE(startRegistry({"--max-queued-bytes-trusted=1048576"}));
    // Names long enough that one listing page is about half a mebibyte.
    const std::string prefix(120, 'p');
    ASSERT_TRUE(startHost({"many", prefix, "2100", "demo.M"}));
    constexpr int kRequests = 16;
    std::string all;
    for (int i = 0; i < kRequests; ++i) all += listRequest(1 + static_cast<uint64_t>(i));
    const int fd = connectRaw(registrySocket());
    ASSERT_GE(fd, 0);
    sendAll(fd, all);
    EXPECT_TRUE(waitForText([this] { return registryLog(); }, "bytes of our frames unread"))
        << "no connection was cut off for its unread replies; the log:\n" << registryLog();
    // What reached the socket before the cut is readable; then the end, short of every reply.
    int replies = 0;
    Frame frame;
    while (readFrame(fd, after(5000ms), &frame)) ++replies;
    EXPECT_LT(replies, kRequests);
    ::close(fd);
    expectRun({{"check", prefix + "0"}, "Service " + prefix + "0: found\n", "", 0});
}

// The bound on what one peer may have queued and unread is the one the daemon is given, not the
// default: past it the peer is not read, so its next requests wait in its socket and its user's
// budget of unread replies is not reached while it reads nothing. Here listing pages of about
// half a mebibyte, asked one at a time, and a user budget of 3 MiB: a peer bound to 1 MiB stays
// under the budget and is answered once it reads; one bound to the default 4 MiB is cut off.
struct QueuedOutputRow {
    const char* what;
    std::vector<std::string> args;
    bool cut;
};

class QueuedOutputBound : public Session, public ::testing::WithParamInterface<QueuedOutputRow> {};

TEST_P(QueuedOutputBound, HoldsAsGiven) {
    const QueuedOutputRow& row = GetParam();
    std::vector<std::string> args = row.args;
    args.push_back("--max-queued-bytes-trusted=3145728");
    ASSERT_TRUE(startRegistry(args));
    const std::string prefix(120, 'q');
    ASSERT_TRUE(startHost({"many", prefix, "2100", "demo.M"}));
    const int fd = connectRaw(registrySocket());
    ASSERT_GE(fd, 0);
    // One at a time, so that each is read after the pages before it were queued: the bound
    // stops the reading, not what was read already.
    constexpr int kRequests = 16;
    for (int i = 0; i < kRequests; ++i) {
        if (!sendAll(fd, listRequest(1 + static_cast<uint64_t>(i)))) break;
        ::poll(nullptr, 0, 100);
    }
    const bool cut = waitForText([this] { return registryLog(); }, "bytes of our frames unread", row.cut ? 10000ms : 1000ms);
    EXPECT_EQ(cut, row.cut) << "the log:\n" << registryLog();
    if (!row.cut) {
        Frame frame;
        ASSERT_TRUE(readFrame(fd, after(5000ms), &frame)) << "a peer held at its bound was not answered once it read";
        EXPECT_EQ(frame.kind, FrameKind::Reply);
        EXPECT_EQ(frame.callId, 1u);
        EXPECT_EQ(frame.status, platform::OK);
        EXPECT_GT(frame.data.size(), size_t{2100} * 240);
    }
    ::close(fd);
    expectRun({{"check", prefix + "0"}, "Service " + prefix + "0: found\n", "", 0});
}

INSTANTIATE_TEST_SUITE_P(Budgets, QueuedOutputBound,
                         ::testing::Values(QueuedOutputRow{"OneMebibyte", {"--max-queued-output=1048576"}, false},
                                           QueuedOutputRow{"TheDefault", {}, true}),
                         [](const ::testing::TestParamInfo<QueuedOutputRow>& row) { return std::string(row.param.what); });

// A process of uid 65534 (or `uid`) that runs `work` and says on a pipe what it found, one byte;
// it can be told to go on by a byte from the parent. Killed when it goes out of scope.
using dravik_test::NobodyChild;

// Waits for the parent's byte, within the bound.
bool waitToGoOn(int go, std::chrono::milliseconds bound) {
    pollfd p{go, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && ::read(go, &byte, 1) == 1;
}

// After rounds of a mixed workload by two users (root, trusted, and uid 65534), every account
// the daemon keeps is back at zero: a fresh peer of each user can hold its whole budget again.
// Each round a user opens connections, leaves a frame half sent on one and listing pages unread
// on another, and is killed with them all; a host registers its names and is killed. After
// three rounds a leak of one round is more than a budget's room: the probe's half frame or
// unread pages would be cut, uid 65534's last connection turned away, or its names refused.
TEST_F(Budgets, EveryAccountIsBackAtZeroAfterAMixedWorkloadOfTwoUsers) {
    const std::string setpriv = findSystemProgram("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "no setpriv";
    // Room for one round's names of uid 65534 (50 names of about 265 bytes), not two.
    ASSERT_TRUE(startRegistry({"--any-user", "--mode", "0666", "--max-connections-per-uid=4",
                               "--max-partial-bytes-per-uid=1048576", "--max-partial-bytes-trusted=1048576",
                               "--max-queued-bytes-per-uid=1048576", "--max-queued-bytes-trusted=1048576",
                               "--max-name-bytes-per-uid=20000"}));
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    const std::string prefix(120, 'w');
    // About half a mebibyte a listing page; two unread pages fill most of a budget.
    ASSERT_TRUE(startHost({"many", prefix, "2100", "demo.M"}));
    const std::string address = registrySocket();
    constexpr size_t kHalf = 768 * 1024;
    const std::string twoPages = listRequest(1) + listRequest(2);

    // What one user does in a round: three connections, one idle, one with a frame half sent,
    // one with two pages unread; then it is killed holding them.
    const auto workload = [&](int) -> char {
        std::vector<int> fds;
        for (int i = 0; i < 3; ++i) fds.push_back(connectRaw(address));
        if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0) return 'X';
        if (!sendAll(fds[1], halfFrame(static_cast<uint32_t>(kHalf + 4096), kHalf))) return 'H';
        if (!sendAll(fds[2], twoPages)) return 'L';
        ::poll(nullptr, 0, 300);
        return 'D';
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (uid_t uid : {NOBODY, uid_t{0}}) {
            NobodyChild user(workload, uid);
            ASSERT_EQ(user.answer(10000ms), 'D') << "uid " << uid;
        }
        StartOptions nobody;
        nobody.prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        size_t index = 0;
        ASSERT_TRUE(startHost({"many", "round" + std::to_string(round) + ".", "50", "demo.R"}, nobody, &index));
        killHost(index);
    }

    // The probe: the same again, and it must be left alone; uid 65534 also opens its fourth
    // connection, admitted, and a fifth, turned away. Its first and fourth hold a few bytes of a
    // frame, so that none of its connections is idle: an idle one would make room for the fifth.
    const std::string few = halfFrame(1000, 100);
    const auto probe = [&](uid_t uid) {
        return [&, uid](int) -> char {
            std::vector<int> fds;
            for (int i = 0; i < 3; ++i) fds.push_back(connectRaw(address));
            if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0) return 'X';
            if (!sendAll(fds[1], halfFrame(static_cast<uint32_t>(kHalf + 4096), kHalf))) return 'H';
            if (!sendAll(fds[2], twoPages)) return 'L';
            if (uid == NOBODY && !sendAll(fds[0], few)) return 'F';
            ::poll(nullptr, 0, 300);
            if (!silentFor(fds[1], 500ms)) return 'h';
            if (uid == NOBODY) {
                const int fourth = connectRaw(address);
                if (fourth < 0 || !sendAll(fourth, few) || !silentFor(fourth, 500ms)) return '4';
                const int fifth = connectRaw(address);
                if (fifth < 0 || !toldTooManyPeers(fifth, 5000ms)) return '5';
            }
            Frame frame;
            for (int i = 0; i < 2; ++i) {
                if (!readFrame(fds[2], after(5000ms), &frame) || frame.kind != FrameKind::Reply) return 'l';
            }
            return 'A';
        };
    };
    for (uid_t uid : {NOBODY, uid_t{0}}) {
        NobodyChild user(probe(uid), uid);
        EXPECT_EQ(user.answer(20000ms), 'A') << "uid " << uid << "; the log:\n" << registryLog();
    }
    // The names of every killed host were dropped, and their bytes given back: the names of
    // the last round are free, and uid 65534 has room for as many again.
    expectRun({{"check", "round2.0"}, "Service round2.0: not found\n", "", 0});
    StartOptions nobody;
    nobody.prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    EXPECT_TRUE(startHost({"many", "probe.", "50", "demo.R"}, nobody, nullptr)) << registryLog();
    expectRun({{"check", "probe.49"}, "Service probe.49: found\n", "", 0});
}

// Another user's half frames past its own budget: of its two connections the one that takes it
// past is told TOO_MANY_PEERS and hung up on, the other kept; root is served beside them.
TEST_F(Budgets, AnotherUsersPartialBytesPastItsBudgetCutItsConnectionAndRootIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    // The total and the trusted budget are left as they are, far above what is sent.
    ASSERT_TRUE(startRegistry({"--any-user", "--max-partial-bytes-per-uid=1048576"}, StartOptions{},
                              uniqueAbstract(folder())));
    const std::string address = registrySocket();
    NobodyChild peer([address](int) {
        std::vector<int> fds;
        for (int i = 0; i < 2; ++i) fds.push_back(connectRaw(address));
        if (fds[0] < 0 || fds[1] < 0) return 'X';
        // 600 KiB each: one alone is within the budget of 1 MiB, the two together are not.
        const std::string half = halfFrame(platform::MAX_TRANSACTION_SIZE, 600 << 10);
        for (int fd : fds) sendAll(fd, half);  // the one cut off may not take all of it
        int cut = 0, kept = 0;
        for (int fd : fds) {
            if (toldTooManyPeers(fd, 2000ms)) ++cut;
            else if (silentFor(fd, 200ms)) ++kept;
        }
        return static_cast<char>('0' + cut * 3 + kept);  // '4': one cut, one kept
    });
    EXPECT_EQ(peer.answer(10000ms), '4') << "wanted one of uid 65534's two connections cut off and the other kept";
    EXPECT_TRUE(waitForText([this] { return registryLog(); },
                            "uid 65534: its user has more than 1048576 bytes of partial frames buffered"))
        << registryLog();
    RunOptions options;
    options.bound = 4000ms;
    const Outcome got = dravik({"list"}, options);
    expectOutcome(got, LIST_NONE);
    EXPECT_LT(got.wall, 2000ms) << "root waited " << milliseconds(got.wall) << " ms";
}

// Replies another user leaves unread are charged to that user: the connection that takes it
// past its budget is cut off, short of its replies, and root is served beside it.
TEST_F(Budgets, AnotherUsersUnreadRepliesPastItsBudgetCutItsConnectionAndRootIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ASSERT_TRUE(startRegistry({"--any-user", "--max-queued-bytes-per-uid=1048576"}, StartOptions{},
                              uniqueAbstract(folder())));
    // Names long enough that one listing page is about half a mebibyte.
    const std::string prefix(120, 'p');
    ASSERT_TRUE(startHost({"many", prefix, "2100", "demo.M"}));
    constexpr int kRequests = 16;
    const std::string address = registrySocket();
    NobodyChild peer([address](int go) {
        const int fd = connectRaw(address);
        if (fd < 0) return 'X';
        std::string all;
        for (int i = 0; i < kRequests; ++i) all += listRequest(1 + static_cast<uint64_t>(i));
        sendAll(fd, all);
        // Nothing is read until the parent has seen the cut in the log.
        if (!waitToGoOn(go, 15000ms)) return 'W';
        int replies = 0;
        Frame frame;
        while (readFrame(fd, after(5000ms), &frame) && frame.kind == FrameKind::Reply) ++replies;
        return replies < kRequests ? 'C' : 'A';
    });
    EXPECT_TRUE(waitForText([this] { return registryLog(); },
                            "uid 65534: its user leaves more than 1048576 bytes of our frames unread"))
        << "no connection of uid 65534 was cut off for its unread replies; the log:\n" << registryLog();
    peer.goOn();
    EXPECT_EQ(peer.answer(10000ms), 'C') << "uid 65534's connection was not cut off short of its replies";
    RunOptions options;
    options.bound = 4000ms;
    const Outcome got = dravik({"check", prefix + "0"}, options);
    expectOutcome(got, {{"check", prefix + "0"}, "Service " + prefix + "0: found\n", "", 0});
    EXPECT_LT(got.wall, 2000ms) << "root waited " << milliseconds(got.wall) << " ms";
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Four users that leave listing pages unread, each up to its budget of unread replies, make the
// daemon hold about what the budgets count, not the blocks of pages made and freed meanwhile,
// which would stay in the heap and resident: held here, about 1.15 times the budgets; with the
// freed blocks resident, 6 to 7.5 times. The bound is 2 times.
TEST_F(Budgets, UnreadListingPagesOfFourUsersHoldAboutWhatTheirBudgetsCount) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine: resident size says nothing then";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    constexpr long kBudget = 16 << 20;
    ASSERT_TRUE(startRegistry({"--any-user", "--max-queued-bytes-per-uid=" + std::to_string(kBudget)}, StartOptions{},
                              uniqueAbstract(folder())));
    // Names long enough that one listing page is about half a mebibyte.
    ASSERT_TRUE(startHost({"many", std::string(120, 'p'), "2100", "demo.M"}));
    const pid_t registry = registryPid();
    const long before = residentKiB(registry);
    ASSERT_GT(before, 0);
    const std::string address = registrySocket();
    // Over each of six connections, 64 listings from the start, none read: the registry makes
    // every page it read a request for, queues them up to the budget and cuts the connection
    // that takes it past.
    auto leaveUnread = [address](int) {
        std::string all;
        for (int i = 0; i < 64; ++i) all += listRequest(1 + static_cast<uint64_t>(i));
        for (int c = 0; c < 6; ++c) {
            const int fd = connectRaw(address);
            if (fd < 0) return 'X';
            sendAll(fd, all);  // held open till the end
        }
        return 'd';
    };
    constexpr uid_t kUsers = 4;
    std::vector<std::unique_ptr<NobodyChild>> users;
    for (uid_t i = 0; i < kUsers; ++i) users.push_back(std::make_unique<NobodyChild>(leaveUnread, NOBODY - i));
    for (const auto& user : users) ASSERT_EQ(user->answer(20000ms), 'd');
    ASSERT_TRUE(waitForText([this] { return registryLog(); }, "bytes of our frames unread")) << registryLog();
    long peak = before;
    for (const auto deadline = after(3000ms); Clock::now() < deadline; ::poll(nullptr, 0, 20)) {
        peak = std::max(peak, residentKiB(registry));
    }
    EXPECT_LT(peak - before, 2 * kUsers * kBudget / 1024)
        << "registryd grew from " << before << " KiB to " << peak << " KiB for " << kUsers << " budgets of "
        << kBudget / 1024 << " KiB";
}

// Half frames are charged the room their input grew to, not the bytes in it: connections that
// each send a little more than half a mebibyte of the largest frame make the registry grow by
// about the budget they fill (1.1 to 1.3 times here), never by the twice as much that room grown
// in doubling steps holds at such a size, all of it resident (2.0 to 2.1 times). The bound is
// 1.75 times: the process's kept spare blocks (about 4 MiB, nobody's) and the threads a loaded
// machine makes it start come on top of what is charged.
TEST_F(Budgets, HalfFramesAreChargedTheRoomTheirInputGrewTo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine: resident size says nothing then";
#endif
    constexpr long kBudget = 16 << 20;
    ASSERT_TRUE(startRegistry({"--max-partial-bytes-trusted=" + std::to_string(kBudget)}));
    const pid_t registry = registryPid();
    const long before = residentKiB(registry);
    ASSERT_GT(before, 0);
    // Just past 512 KiB, a power of two times the first read's 64 KiB.
    const std::string half = halfFrame(platform::MAX_TRANSACTION_SIZE, (512 << 10) + (16 << 10));
    Held held;
    for (int i = 0; i < 48; ++i) {
        const int fd = connectRaw(registrySocket());
        ASSERT_GE(fd, 0);
        held.fds.push_back(fd);
        sendAll(fd, half);  // one cut off may not take all of it
    }
    ASSERT_TRUE(waitForText([this] { return registryLog(); }, "bytes of partial frames buffered")) << registryLog();
    long peak = before;
    for (const auto deadline = after(1000ms); Clock::now() < deadline; ::poll(nullptr, 0, 20)) {
        peak = std::max(peak, residentKiB(registry));
    }
    EXPECT_LT(peak - before, 7 * kBudget / 4 / 1024)
        << "registryd grew from " << before << " KiB to " << peak << " KiB for a budget of " << kBudget / 1024
        << " KiB of half frames";
}

// Our output is charged the blocks it is queued in until the peer has taken all of it, not the
// bytes it has yet to take: connections that each read a listing page but for its last part
// reach the budget of unread output once the pages' blocks do. Charged by the bytes left, 48 of
// them held about 24 MiB in pages under a budget of 8 MiB, each charged a tenth of its page.
TEST_F(Budgets, ListingPagesReadInPartAreChargedTheBlocksTheyAreQueuedIn) {
    constexpr size_t kBudget = 8 << 20;
    ASSERT_TRUE(startRegistry({"--max-queued-bytes-trusted=" + std::to_string(kBudget)}));
    // Names long enough that one listing page is about half a mebibyte.
    ASSERT_TRUE(startHost({"many", std::string(120, 'r'), "2100", "demo.M"}));
    Held held;
    size_t pages = 0;
    for (int i = 0; i < 48 && registryLog().find("bytes of our frames unread") == std::string::npos; ++i) {
        const int fd = connectRaw(registrySocket());
        ASSERT_GE(fd, 0);
        held.fds.push_back(fd);
        // What the socket holds on its way to us is the sender's buffer, of the default size
        // ours has too: left unread, with a little more, so that the rest waits in the registry.
        int buffer = 0;
        socklen_t length = sizeof buffer;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length), 0);
        const size_t unread = static_cast<size_t>(buffer) + (64 << 10);
        ASSERT_TRUE(sendAll(fd, listRequest(1)));
        // Nothing is read until the socket has taken all it will of the page, the rest queued.
        int inSocket = 0;
        for (int last = -1, tries = 0; (inSocket <= 0 || inSocket != last) && tries < 500; ++tries) {
            last = inSocket;
            ::poll(nullptr, 0, 10);
            if (::ioctl(fd, FIONREAD, &inSocket) != 0) break;
        }
        char head[4];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || ::recv(fd, head, sizeof head, MSG_WAITALL) != 4) break;  // cut off
        const size_t page = 4 + platform::frameLength(head);
        ASSERT_GT(page, unread + (64 << 10)) << "a listing page smaller than expected";
        for (size_t got = 4; got < page - unread;) {
            char bytes[4096];
            if (::poll(&p, 1, 5000) != 1) break;
            const ssize_t n = ::recv(fd, bytes, std::min(sizeof bytes, page - unread - got), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ++pages;
    }
    EXPECT_TRUE(waitForText([this] { return registryLog(); }, "bytes of our frames unread", 2000ms))
        << pages << " connections each left the last part of a listing page unread, and none was cut off; the log:\n"
        << registryLog();
    expectRun({{"check", std::string(120, 'r') + "0"}, "Service " + std::string(120, 'r') + "0: found\n", "", 0});
}

// Root's own use of a budget, at the edge of its trusted budget, takes nothing from what the
// users not trusted may hold together: uid 65534 sends a request of 700 KB (held in part while
// it arrives) and leaves a few listing pages unread beside root's, each connection kept and
// answered, and its `dravik list` is served. Small budgets, so that root's share is quickly held.
TEST_F(Budgets, RootAtItsTrustedBudgetLeavesAnotherUserItsShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const std::string setpriv = findSystemProgram("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "no setpriv";
    // Names long enough that one listing page is about half a mebibyte.
    const std::string prefix(120, 'p');
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool partial;  // root holds half frames; else listing pages it does not read
    } rows[] = {
        // A trusted budget of 4 MiB in a total of 8: the others' share is the other 4.
        {"half frames", {"--max-partial-bytes-trusted=4194304", "--max-partial-bytes=8388608"}, true},
        // 8 MiB in 16; root's pages stop short of its budget or are cut at it, so it holds
        // between 5 and 8 MiB, and uid 65534 about 4.
        {"unread listing pages", {"--max-queued-bytes-trusted=8388608", "--max-queued-bytes=16777216"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = row.args; if (getenv("DBGARG")) args = {getenv("DBGARG")};
        args.push_back("--any-user");
        ASSERT_TRUE(startRegistry(args, StartOptions{}, uniqueAbstract(folder())));
        ASSERT_TRUE(waitForText([this] { return registryLog(); }, "descriptors kept in reserve")) << registryLog();
        if (!row.partial) {
            ASSERT_TRUE(startHost({"many", prefix, "2100", "demo.M"}));
        }
        const std::string address = registrySocket();
        Held root;
        if (row.partial) {
            // 4 x 1000 KiB: within root's 4 MiB, and past the others' share were it counted there.
            const std::string half = halfFrame(platform::MAX_TRANSACTION_SIZE, 1000 << 10);
            for (int i = 0; i < 4; ++i) {
                root.fds.push_back(connectRaw(address));
                ASSERT_GE(root.fds.back(), 0);
                ASSERT_TRUE(sendAll(root.fds.back(), half));
            }
            for (int fd : root.fds) EXPECT_TRUE(silentFor(fd, 300ms)) << "root's half frame was cut within its budget";
        } else {
            // Four pages on each of four connections, none read.
            for (int i = 0; i < 4; ++i) {
                root.fds.push_back(connectRaw(address));
                ASSERT_GE(root.fds.back(), 0);
                std::string all;
                for (int page = 0; page < 4; ++page) all += listRequest(1 + static_cast<uint64_t>(page));
                ASSERT_TRUE(sendAll(root.fds.back(), all));
            }
            // Replies have started to come on each, and are queued behind what fills its socket.
            for (int fd : root.fds) {
                pollfd p{fd, POLLIN, 0};
                ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no reply came to root's listing";
            }
        }
        NobodyChild peer([address, partial = row.partial](int) {
            const int fd = connectRaw(address, 10000ms);
            if (fd < 0) return 'X';
            if (partial) {
                // A lookup of a 700 KB name: its frame arrives in part over several reads.
                if (!sendAll(fd, lookupRequest(std::string(350000, 'n')))) return 'S';
                Frame answer;
                if (!readFrame(fd, after(10000ms), &answer)) return 'E';
                return answer.kind == FrameKind::Reply ? 'A' : 'G';
            }
            // Eight pages left unread for a while, then every one of them read.
            std::string all;
            for (int page = 0; page < 8; ++page) all += listRequest(1 + static_cast<uint64_t>(page));
            if (!sendAll(fd, all)) return 'S';
            ::poll(nullptr, 0, 500);
            int replies = 0;
            Frame frame;
            while (replies < 8 && readFrame(fd, after(10000ms), &frame) && frame.kind == FrameKind::Reply) ++replies;
            return replies == 8 ? 'A' : 'C';
        });
        EXPECT_EQ(peer.answer(20000ms), 'A') << "uid 65534 was not served beside root's trusted use\n" << registryLog();
        RunOptions options;
        options.prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        options.env = {"IPC_TIMEOUT_MS=10000"};
        options.bound = 15000ms;
        const Outcome listed = dravik({"list"}, options);
        EXPECT_EQ(listed.exitCode(), 0) << listed.describe();
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.out.substr(0, 6), "Found ") << listed.describe();
        // Root held its half frames all along: none was cut for what uid 65534 held.
        if (row.partial) {
            for (int fd : root.fds) EXPECT_TRUE(silentFor(fd, 100ms)) << "root's half frame was cut";
        }
        TearDown();
        SetUp();
    }
}

// ---- fair parts ------------------------------------------------------------------------------

// The first frame of a connection that serves references at `endpoint`, which the registry
// believes of the process whose pid it names.
std::string helloFrame(const std::string& endpoint) {
    Frame frame;
    frame.kind = FrameKind::Hello;
    frame.address = endpoint;
    std::string bytes;
    EXPECT_EQ(platform::encodeFrame(frame, &bytes), platform::OK);
    return bytes;
}

// A registration of `name` for object `id` at `endpoint`, written by hand so that a child needs
// no process of the platform: the reference is the frame's first object.
std::string registration(const std::string& name, const std::string& endpoint, uint64_t id) {
    Parcel data;
    data.writeString16(String16(name.c_str()));
    data.writeStrongBinder(nullptr);
    std::string bytes = data.data();
    bytes.back() = static_cast<char>(platform::ValueType::Binder);
    bytes.append(4, '\0');  // object 0 of the frame
    Frame frame;
    frame.kind = FrameKind::Request;
    frame.callId = id;
    frame.object = 0;
    frame.code = platform::REGISTRY_ADD;
    frame.data = bytes;
    frame.objects.push_back(platform::WireObject{endpoint, id});
    std::string out;
    EXPECT_EQ(platform::encodeFrame(frame, &out), platform::OK);
    return out;
}

// Over a new connection to `address`, registers names of 700 characters that start with
// `prefix` until one is not OK; the names taken, and the status of the last (or 1 when the
// connection failed). The connection stays open in `held`.
std::pair<int, platform::status_t> registerLongNames(const std::string& address, const std::string& prefix,
                                                     size_t most, std::vector<int>& held) {
    const int fd = connectRaw(address, 5000ms);
    if (fd < 0) return {0, 1};
    held.push_back(fd);
    static std::mt19937_64 random{std::random_device{}()};
    const std::string endpoint = platform::makeEndpointAddress(platform::thisProcess(), random());
    if (!sendAll(fd, helloFrame(endpoint))) return {0, 1};
    int taken = 0;
    for (size_t i = 0; i < most; ++i) {
        std::string name = prefix + std::to_string(i) + ".";
        name.resize(700, 'x');
        Frame reply;
        if (!sendAll(fd, registration(name, endpoint, i + 1)) || !readFrame(fd, after(10000ms), &reply) ||
            reply.kind != FrameKind::Reply) {
            return {taken, 1};
        }
        if (reply.status != platform::OK) return {taken, reply.status};
        ++taken;
    }
    return {taken, platform::OK};
}

// Users that each stay within their own budget of names do not together lock another out: five
// uids register names of 700 characters over two connections each until refused, and a sixth
// still registers one of its own; root is served beside them. The budgets are a thousandth of
// the daemon's (32 KiB a user, 128 KiB left to users not trusted), where five users once
// filled what was left to them to 248 bytes, short of one such name.
TEST_F(Budgets, FiveUsersWithinTheirNameBudgetsLeaveASixthRoomForItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
    ASSERT_TRUE(startRegistry({"--any-user", "--max-name-bytes-per-uid=32768", "--max-name-bytes-trusted=131072",
                               "--max-name-bytes=262144"},
                              StartOptions{}, uniqueAbstract(folder())));
    const std::string address = registrySocket();
    std::vector<std::unique_ptr<NobodyChild>> holders;
    for (uid_t uid = NOBODY; uid > NOBODY - 5; --uid) {
        holders.push_back(std::make_unique<NobodyChild>(
            [address, uid](int) {
                std::vector<int> held;
                int taken = 0;
                for (int c = 0; c < 2; ++c) {
                    const auto [names, last] = registerLongNames(
                        address, "long." + std::to_string(uid) + "." + std::to_string(c) + ".", 10000, held);
                    if (last != platform::QUOTA_EXCEEDED) return 'X';
                    taken += names;
                }
                // A user alone is held by its own budget, 19 such names; one among others, by its fair part.
                return taken == 0 ? 'N' : static_cast<char>('A' + std::min(taken, 25));
            },
            uid));
        const char answer = holders.back()->answer(30000ms);
        EXPECT_GE(answer, 'B') << "uid " << uid << " registered no name, or was cut off\n" << registryLog();
        if (uid == NOBODY) {
            EXPECT_EQ(answer, 'A' + 19) << "a lone user was held short of its own budget";
        }
    }
    const uid_t sixth = NOBODY - 5;
    NobodyChild next(
        [address, sixth](int) {
            std::vector<int> held;
            const auto [names, last] = registerLongNames(address, "next." + std::to_string(sixth) + ".", 1, held);
            return names == 1 ? 'A' : last == platform::QUOTA_EXCEEDED ? 'Q' : 'X';
        },
        sixth);
    EXPECT_EQ(next.answer(10000ms), 'A') << "the sixth user could not register its name\n" << registryLog();
    RunOptions options;
    options.bound = 4000ms;
    const Outcome got = dravik({"check", "anything"}, options);
    expectOutcome(got, {{"check", "anything"}, "Service anything: not found\n", "", 0});
}

// Users that each stay within their own budget of half frames do not together lock another
// out: four uids each hold eight connections with 500 KiB of a frame sent, and a fifth's request
// of 700 KB (held in part while it arrives) is answered. The budgets are a quarter of the
// daemon's (4 MiB a user, 16 MiB left to users not trusted), where four users once filled what
// was left to them and the fifth's request was cut off.
TEST_F(Budgets, FourUsersWithinTheirHalfFrameBudgetsLeaveAFifthItsRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
    ASSERT_TRUE(startRegistry({"--any-user", "--max-partial-bytes-per-uid=4194304",
                               "--max-partial-bytes-trusted=16777216", "--max-partial-bytes=33554432"},
                              StartOptions{}, uniqueAbstract(folder())));
    const std::string address = registrySocket();
    const std::string half = halfFrame(platform::MAX_TRANSACTION_SIZE, 500 << 10);
    std::vector<std::unique_ptr<NobodyChild>> holders;
    for (uid_t uid = NOBODY; uid > NOBODY - 4; --uid) {
        holders.push_back(std::make_unique<NobodyChild>(
            [address, &half](int) {
                std::vector<int> fds;
                for (int i = 0; i < 8; ++i) {
                    const int fd = connectRaw(address);
                    if (fd < 0) return 'X';
                    fds.push_back(fd);
                    sendAll(fd, half);  // one cut off may not take all of it
                }
                // Each is read, or cut off with a goodbye, long before this.
                ::poll(nullptr, 0, 300);
                int kept = 0;
                for (int fd : fds) kept += silentFor(fd, 100ms) ? 1 : 0;
                return static_cast<char>('0' + kept);
            },
            uid));
        const char answer = holders.back()->answer(30000ms);
        EXPECT_GE(answer, '1') << "uid " << uid << " kept no half frame\n" << registryLog();
        if (uid == NOBODY) {
            EXPECT_EQ(answer, '8') << "a lone user was held short of its own budget\n" << registryLog();
        }
    }
    NobodyChild fifth(
        [address](int) {
            const int fd = connectRaw(address, 10000ms);
            if (fd < 0) return 'X';
            if (!sendAll(fd, lookupRequest(std::string(350000, 'n')))) return 'S';
            Frame answer;
            if (!readFrame(fd, after(10000ms), &answer)) return 'E';
            return answer.kind == FrameKind::Reply ? 'A' : 'G';
        },
        NOBODY - 4);
    EXPECT_EQ(fifth.answer(20000ms), 'A') << "the fifth user's request was cut off\n" << registryLog();
    RunOptions options;
    options.bound = 4000ms;
    const Outcome got = dravik({"list"}, options);
    expectOutcome(got, LIST_NONE);
}

// ---- handler threads -------------------------------------------------------------------------

// A host's handler threads are shared per user, however many processes a user runs: two
// processes of uid 65534 with eight slow calls each hold half of a host's sixteen, and root's
// call, and one of a third user, are answered meanwhile.
TEST_F(Budgets, OneUsersProcessesTogetherHoldOnlyItsShareOfAHostsThreads) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"--any-user", "slow", "s", "I.Slow", "600000", "echo", "e", "I.Echo"}));
    std::string endpoint;
    uint64_t slowId = 0, echoId = 0;
    {
        const sp<platform::IpcProcess> process = platform::IpcProcess::create();
        const sp<platform::ServiceManager> registry = process->serviceManagerAt(registrySocket());
        ASSERT_TRUE(registry);
        const sp<platform::IBinder> slow = registry->lookupService(String16("s"));
        const sp<platform::IBinder> echo = registry->lookupService(String16("e"));
        ASSERT_TRUE(slow && echo);
        ASSERT_TRUE(asRemoteObject(slow) && asRemoteObject(echo));
        endpoint = asRemoteObject(slow)->address();
        slowId = asRemoteObject(slow)->id();
        echoId = asRemoteObject(echo)->id();
        process->shutdown();
    }
    auto call = [](uint64_t object, uint64_t callId, const char* token) {
        Parcel data;
        data.writeInterfaceToken(String16(token));
        Frame frame;
        frame.kind = FrameKind::Request;
        frame.callId = callId;
        frame.object = object;
        frame.code = 1;
        frame.data = data.data();
        std::string bytes;
        EXPECT_EQ(platform::encodeFrame(frame, &bytes), platform::OK);
        return bytes;
    };
    // Each sends its eight slow calls and says so once the host has read every byte of them.
    auto slowCalls = [endpoint, slowId, call](int) {
        const int fd = connectRaw(endpoint);
        if (fd < 0) return 'X';
        std::string all;
        for (uint64_t i = 1; i <= 8; ++i) all += call(slowId, i, "I.Slow");
        if (!sendAll(fd, all)) return 'S';
        const auto until = after(10000ms);
        int unread = 0;
        while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0) {
            if (Clock::now() >= until) return 'U';
            ::poll(nullptr, 0, 5);
        }
        return 'R';
    };
    NobodyChild first(slowCalls), second(slowCalls);
    ASSERT_EQ(first.answer(15000ms), 'R');
    ASSERT_EQ(second.answer(15000ms), 'R');

    RunOptions options;
    options.env = {"IPC_TIMEOUT_MS=10000"};
    options.bound = 15000ms;
    const Outcome got = dravik({"call", "e", "1"}, options);
    expectOutcome(got, {{"call", "e", "1"},
                        "Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token \"I.Echo\")\n", "", 0});
    // A few milliseconds on an idle machine; the slow calls hold their threads for ten minutes.
    EXPECT_LT(got.wall, 2000ms) << "root waited " << milliseconds(got.wall) << " ms";

    NobodyChild third([endpoint, echoId, call](int) {
        const int fd = connectRaw(endpoint);
        if (fd < 0) return 'X';
        const auto start = Clock::now();
        if (!sendAll(fd, call(echoId, 1, "I.Echo"))) return 'S';
        Frame answer;
        if (!readFrame(fd, after(10000ms), &answer) || answer.kind != FrameKind::Reply) return 'E';
        return Clock::now() - start < 2000ms ? 'A' : 'L';
    }, NOBODY - 1);
    EXPECT_EQ(third.answer(15000ms), 'A') << "a third user's call was not answered at once";
}

// ---- the name policy -------------------------------------------------------------------------

// SIGHUP reads the policy again: a good file takes effect for the next registration; a file
// with an error is reported with its file and line, and the policy before it stays in force.
TEST_F(Budgets, SighupReadsThePolicyAgainAndKeepsItOnAnError) {
    const std::string policy = folder() + "/names.policy";
    auto write = [&](const std::string& text) {
        std::ofstream(policy, std::ios::trunc) << text;
    };
    // A uid no test runs as: a rule for it reserves the name against this user.
    write("own elsewhere.* uid 4242\n");
    ASSERT_TRUE(startRegistry({"--policy", policy}));
    const sp<platform::IpcProcess> process = platform::IpcProcess::create();
    const sp<platform::ServiceManager> registry = process->serviceManagerAt(registrySocket());
    ASSERT_TRUE(registry);
    const std::string endpoint = freshEndpoint();
    uint64_t id = 0;
    auto add = [&](const std::string& name) {
        return registry->addService(String16(name.c_str()), process->remoteObject(endpoint, ++id));
    };
    EXPECT_EQ(add("locked.a"), platform::OK);

    size_t reads = 0;
    auto reload = [&](const std::string& expect) {
        signalRegistry(SIGHUP);
        ++reads;
        return waitForText([this] { return registryLog(); }, expect);
    };
    write("# the locked names are for uid 4242\nown locked.* uid 4242\n");
    ASSERT_TRUE(reload("again: 1 rule")) << registryLog();
    EXPECT_EQ(add("locked.b"), platform::PERMISSION_DENIED);
    EXPECT_EQ(add("open.b"), platform::OK);
    // The log is written by its own thread: the line comes soon after the refusal, not with it.
    EXPECT_TRUE(waitForText([this] { return registryLog(); }, policy + ":2 reserves it (own locked.* uid 4242)"))
        << registryLog();

    write("own open.* uid 4242\nown locked.*\n");
    ASSERT_TRUE(reload("kept the policy in force: ")) << registryLog();
    EXPECT_NE(registryLog().find(policy + ":2:"), std::string::npos) << "the error names no file and line:\n"
                                                                      << registryLog();
    // The old policy, not the bad file's first line nor none at all.
    EXPECT_EQ(add("locked.c"), platform::PERMISSION_DENIED);
    EXPECT_EQ(add("open.c"), platform::OK);

    // Reserving nothing is said on purpose, in a comment: an empty file is refused (below).
    write("# nothing is reserved\n");
    ASSERT_TRUE(reload("again: 0 rules")) << registryLog();
    EXPECT_EQ(add("locked.d"), platform::OK);
    process->shutdown();
}

// What a SIGHUP may catch instead of a policy lifts no rule: a file swapped for a FIFO (read at
// once as no bytes), a file rewritten in place caught empty between its truncation and its first
// write, a file with an error. Each is refused with the reason and the file named, and the old
// rules go on being enforced; then a good file is taken.
TEST_F(Budgets, SighupRefusesAFileThatWouldLiftTheRulesByAccident) {
    const std::string policy = folder() + "/names.policy";
    const std::string shown = "\"" + policy + "\"";
    auto write = [&](const std::string& text) { std::ofstream(policy, std::ios::trunc) << text; };
    write("own locked.* uid 4242\n");
    ASSERT_TRUE(startRegistry({"--policy", policy}));
    const sp<platform::IpcProcess> process = platform::IpcProcess::create();
    const sp<platform::ServiceManager> registry = process->serviceManagerAt(registrySocket());
    ASSERT_TRUE(registry);
    const std::string endpoint = freshEndpoint();
    uint64_t id = 0;
    auto add = [&](const std::string& name) {
        return registry->addService(String16(name.c_str()), process->remoteObject(endpoint, ++id));
    };
    const struct {
        const char* what;
        std::function<void()> make;
        std::string logged;
        bool taken;
    } cases[] = {
        {"a FIFO",
         [&] {
             ::unlink(policy.c_str());
             ASSERT_EQ(::mkfifo(policy.c_str(), 0600), 0);
         },
         "SIGHUP: kept the policy in force: " + shown + " is a FIFO, not a regular file", false},
        {"empty after a rule",
         [&] {
             ::unlink(policy.c_str());
             write("own locked.* uid 4242\n");
             write("");  // truncated in place, not yet written again
         },
         "SIGHUP: kept the policy in force: " + shown + " is empty, and the policy in force has 1 rule", false},
        {"unparsable", [&] { write("own locked.*\n"); }, "SIGHUP: kept the policy in force: " + policy + ":1: ", false},
        {"good", [&] { write("own locked.* uid 4242\nown more.* uid 4242\n"); }, "again: 2 rules", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        signalRegistry(SIGHUP);
        ASSERT_TRUE(waitForText([this] { return registryLog(); }, c.logged)) << registryLog();
        // The rule of before, or of the good file, is in force: not none at all.
        ++n;
        EXPECT_EQ(add("locked." + std::to_string(n)), platform::PERMISSION_DENIED);
        EXPECT_EQ(add("more." + std::to_string(n)), c.taken ? platform::PERMISSION_DENIED : platform::OK);
        EXPECT_EQ(add("open." + std::to_string(n)), platform::OK);
    }
    process->shutdown();
}

// A reload whose rules forbid a name to its holder drops the name, with a line naming the holder
// and the rule, so that the name's rightful owner can register it.
TEST_F(Budgets, SighupDropsANameTheNewRulesForbidItsHolderSoItsOwnerCanRegisterIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a host as another user";
    const std::string setpriv = findSystemProgram("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "no setpriv";
    const std::string policy = folder() + "/names.policy";
    std::ofstream(policy, std::ios::trunc) << "own other.* uid 4242\n";
    ASSERT_TRUE(startRegistry({"--any-user", "--policy", policy}, StartOptions{}, uniqueAbstract(folder())));
    StartOptions nobody;
    nobody.prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    ASSERT_TRUE(startHost({"echo", "system.clock", "demo.Squatter"}, nobody, nullptr));
    ASSERT_TRUE(startHost({"echo", "open.a", "demo.Open"}, nobody, nullptr));

    std::ofstream(policy, std::ios::trunc) << "own system.* uid 0\n";
    signalRegistry(SIGHUP);
    ASSERT_TRUE(waitForText([this] { return registryLog(); }, "again: 1 rule")) << registryLog();
    EXPECT_TRUE(waitForText([this] { return registryLog(); },
                            " uid 65534: " + policy + ":1 reserves it (own system.* uid 0)"))
        << registryLog();
    EXPECT_NE(registryLog().find("dropped \"system.clock\" of pid "), std::string::npos) << registryLog();
    EXPECT_EQ(registryLog().find("dropped \"open.a\""), std::string::npos) << registryLog();
    ASSERT_TRUE(startHost({"echo", "system.clock", "demo.Clock"}));
    expectRun({{"list"}, "Found 2 services:\n0\topen.a: [demo.Open]\n1\tsystem.clock: [demo.Clock]\n", "", 0});
}

// ---- logs --------------------------------------------------------------------------------------

// A registry whose standard error is a pipe that is full and never read: lookups, listings and
// registrations are served as fast as ever, and a stop signal still ends it in good time.
TEST_F(Budgets, AFullUnreadStandardErrorStallsNoLookup) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    struct Closer {
        int* fds;
        ~Closer() {
            ::close(fds[0]);
            if (fds[1] >= 0) ::close(fds[1]);
        }
    } closer{pipeFds};
    // Filled before the daemon starts, so that its first line already blocks its writer.
    ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    while (::write(pipeFds[1], chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, 0), 0);  // the daemon's writes would block

    std::string error;
    Child registry = Child::spawn({REGISTRYD, "--socket", registrySocket()}, environmentWith("IPC_TIMEOUT_MS", nullptr),
                                  Sink::null(), Sink::descriptor(pipeFds[1]), &error);
    ASSERT_TRUE(registry.running()) << error;
    ::close(pipeFds[1]);
    pipeFds[1] = -1;
    const auto deadline = after(START_BOUND);
    struct stat info;
    while (::lstat(registrySocket().c_str(), &info) != 0) {
        ASSERT_LT(Clock::now(), deadline) << "registryd made no socket";
        ::poll(nullptr, 0, 10);
    }
    // Each registration is a line the daemon cannot write.
    size_t many = 0;
    ASSERT_TRUE(startHost({"many", "svc", "200", "demo.M"}, &many));
    const Expected rows[] = {
        {{"check", "svc7"}, "Service svc7: found\n", "", 0},
        {{"check", "nothing"}, "Service nothing: not found\n", "", 0},
    };
    for (int round = 0; round < 5; ++round) {
        for (const Expected& row : rows) {
            SCOPED_TRACE("dravik " + joined(row.args) + " while nobody reads the registry's log");
            RunOptions options;
            options.bound = 4000ms;
            const Outcome got = dravik(row.args, options);
            expectOutcome(got, row);
            EXPECT_LT(got.wall, 2000ms) << "took " << milliseconds(got.wall) << " ms";
        }
    }
    // The host goes, its 200 names with it: more lines, and a registration after them.
    killHost(many);
    size_t late = 0;
    ASSERT_TRUE(startHost({"echo", "late", "demo.E"}, &late));
    expectRun({{"check", "late"}, "Service late: found\n", "", 0});

    // The hosts go first, or they would see their registry go and fail.
    killHost(late);
    const auto stopping = Clock::now();
    const int status = registry.stop(SIGTERM, STOP_BOUND);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // It gives the stalled log two seconds and goes; five times that is the bound.
    EXPECT_LT(Clock::now() - stopping, 10000ms);
}

// A servicehost refusing a burst of peers of another user writes the first line at once and
// the summary of the rest about a second later, though no later line of that kind comes.
TEST_F(Budgets, AHostsHeldSummaryIsWrittenWithoutALaterLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ASSERT_TRUE(startRegistry());
    size_t host = 0;
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}, &host));
    const sp<platform::IpcProcess> process = platform::IpcProcess::create();
    const sp<platform::ServiceManager> registry = process->serviceManagerAt(registrySocket());
    ASSERT_TRUE(registry);
    const sp<platform::IBinder> service = registry->lookupService(String16("e"));
    ASSERT_TRUE(service);
    ASSERT_NE(asRemoteObject(service), nullptr);
    const std::string endpoint = asRemoteObject(service)->address();
    process->shutdown();

    // Five refusals in a burst: one written, four held for the summary.
    constexpr int kPeers = 5;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0) ::_exit(99);
        for (int i = 0; i < kPeers; ++i) {
            const int fd = connectRaw(endpoint);
            if (fd < 0) ::_exit(1);
            char byte;
            pollfd p{fd, POLLIN, 0};
            // Waits for the refusal, so that each is logged before the next connects.
            if (::poll(&p, 1, 5000) != 1) ::_exit(2);
            while (::recv(fd, &byte, 1, 0) > 0) {
            }
            ::close(fd);
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const auto refused = Clock::now();
    // Held a second and written within about a quarter more; five times that is the bound.
    // The summary is the latest of the four held lines, standing for the three others.
    const std::string summary = "(and " + std::to_string(kPeers - 2) + " more like it in the last second)";
    EXPECT_TRUE(waitForText([&] { return hostLog(host); }, summary, 6000ms))
        << "no summary " << milliseconds(Clock::now() - refused) << " ms after the refusals; the host's log:\n"
        << hostLog(host);
    // Exactly one line at once and one summary, nothing per refusal.
    const std::string log = hostLogAfterStart(host);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

}  // namespace
}  // namespace e2e
