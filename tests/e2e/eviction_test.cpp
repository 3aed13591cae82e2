// A user at its connection budget does not lock itself out: the newcomer of a user whose every
// connection is taken makes room by the going of its longest idle one, told with a goodbye, at
// the registry and at a service host alike. Only when each of them is busy (a frame half sent,
// a call being served) is the newcomer refused, as before; and a connection that holds a host's
// names, idle as it is between registrations, is never the one let go.
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/ipc/Frame.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"
#include "platform/unix/Settings.h"
#include "tests/common/NobodyChild.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/RawPeer.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using dravik_test::NOBODY;
using dravik_test::NobodyChild;
using platform::Frame;
using platform::FrameKind;

using Eviction = Session;

// What each connection a user opens does before the newcomer comes.
enum class Load {
    Idle,      // nothing at all
    Half,      // the first bytes of a frame that never ends
    SlowCall,  // a call that its host serves for minutes
    Ping,      // a ping once all are open, answered: heard from last, with nothing left going on
};

// A frame of 1000 bytes of which 100 are sent.
std::string halfFrame() {
    std::string bytes(100, 'h');
    const uint32_t promised = 1000;
    bytes[0] = static_cast<char>(promised & 0xff);
    bytes[1] = static_cast<char>((promised >> 8) & 0xff);
    bytes[2] = static_cast<char>(0);
    bytes[3] = static_cast<char>(0);
    return bytes;
}

std::string slowCall(uint64_t object) {
    platform::Parcel data;
    data.writeInterfaceToken(platform::String16("I.Slow"));
    Frame frame;
    frame.kind = FrameKind::Request;
    frame.callId = 1;
    frame.object = object;
    frame.code = 1;
    frame.data = data.data();
    std::string bytes;
    EXPECT_EQ(platform::encodeFrame(frame, &bytes), platform::OK);
    return bytes;
}

std::string ping() {
    Frame frame;
    frame.kind = FrameKind::Ping;
    frame.callId = 7;
    std::string bytes;
    EXPECT_EQ(platform::encodeFrame(frame, &bytes), platform::OK);
    return bytes;
}

// Whether the peer is told TOO_MANY_PEERS within the bound and then hung up on.
bool toldTooManyPeers(int fd, std::chrono::milliseconds bound) {
    Frame frame;
    if (!readFrame(fd, after(bound), &frame)) return false;
    if (frame.kind != FrameKind::Goodbye || frame.status != platform::TOO_MANY_PEERS) return false;
    char byte;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
}

// The work of a child that opens `loads.size()` connections to `address`, one after another,
// each loaded as its entry says. It says 'R' once they are all admitted (or a letter for what
// went wrong), and when told to go on, which of them was told TOO_MANY_PEERS and hung up on:
// 'a' for the first, 'b' for the second and so on, 'K' when every one was kept, 'M' for more
// than one. Run in the child, after fork: it uses nothing of the test's but these words.
std::function<char(int, int)> openAndWatch(std::string address, std::vector<Load> loads, uint64_t slowObject) {
    return [address = std::move(address), loads = std::move(loads), slowObject, ping = ping()](int go,
                                                                                              int told) -> char {
        // Room for a host's whole trusted budget of connections.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < loads.size() + 64) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, loads.size() + 64);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::vector<int> fds;
        for (Load load : loads) {
            const int fd = connectRaw(address);
            if (fd < 0) return 'C';
            fds.push_back(fd);
            if (load == Load::Half && !sendAll(fd, halfFrame())) return 'H';
            if (load == Load::SlowCall && !sendAll(fd, slowCall(slowObject))) return 'S';
        }
        // Admitted in order: the last one silent means all of them were admitted.
        pollfd last{fds.back(), POLLIN, 0};
        if (::poll(&last, 1, 500) != 0) return 'T';
        for (size_t i = 0; i < loads.size(); ++i) {
            if (loads[i] != Load::Ping) continue;
            Frame pong;
            if (!sendAll(fds[i], ping) || !readFrame(fds[i], after(5000ms), &pong) || pong.kind != FrameKind::Pong) {
                return 'P';
            }
        }
        const char ready = 'R';
        if (::write(told, &ready, 1) != 1) return 'W';
        char byte;
        pollfd wait{go, POLLIN, 0};
        if (::poll(&wait, 1, 30000) != 1 || ::read(go, &byte, 1) != 1) return 'G';
        // The newcomer has been served or refused: whoever was let go for it was told at once.
        std::vector<pollfd> all;
        for (int fd : fds) all.push_back(pollfd{fd, POLLIN, 0});
        ::poll(all.data(), all.size(), 1000);
        ::poll(nullptr, 0, 200);
        ::poll(all.data(), all.size(), 0);
        char answer = 'K';
        for (size_t i = 0; i < all.size(); ++i) {
            if (!(all[i].revents & (POLLIN | POLLHUP))) continue;
            if (answer != 'K') return 'M';
            if (!toldTooManyPeers(fds[i], 2000ms)) return 'X';
            answer = static_cast<char>('a' + std::min<size_t>(i, 25));
        }
        return answer;
    };
}

std::vector<Load> loads(size_t count, Load each, std::vector<Load> first = {}) {
    std::vector<Load> all = std::move(first);
    while (all.size() < count) all.push_back(each);
    return all;
}

struct Row {
    const char* what;
    uid_t uid;                      // whose connections are opened
    uid_t newcomer;                 // who runs the tool then
    std::vector<std::string> args;  // the registry's
    std::vector<Load> connections;
    bool served;  // the tool is answered; else turned away at once
    char letGo;   // which connection the child sees let go (see openAndWatch)
};

// At the registry: root with a host of its own registered (its connection is one of root's, the
// longest idle of all, and holds the host's names), and uid 65534 alone.
TEST_F(Eviction, AtTheRegistryTheNewcomerOfAUserAtItsBudgetIsServedUnlessAllItsConnectionsAreBusy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be root and another user";
    const std::string setpriv = findSystemProgram("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "no setpriv";
    const std::vector<Row> rows = {
        // Root's budget of 4 is the host's connection and these three.
        {"root idle at its trusted budget", 0, 0, {"--max-connections-trusted=4"}, loads(3, Load::Idle), true, 'a'},
        {"root idle at the total", 0, 0, {"--max-connections=4"}, loads(3, Load::Idle), true, 'a'},
        {"root: the oldest busy, the next idle", 0, 0, {"--max-connections-trusted=4"},
         loads(3, Load::Idle, {Load::Half}), true, 'b'},
        // Admitted first but heard from since, when the others were not: the second goes.
        {"root: the oldest heard from last, the next idle", 0, 0, {"--max-connections-trusted=4"},
         loads(3, Load::Idle, {Load::Ping}), true, 'b'},
        {"root: all busy", 0, 0, {"--max-connections-trusted=4"}, loads(3, Load::Half), false, 'K'},
        {"uid 65534 idle at its budget", NOBODY, NOBODY, {"--any-user", "--max-connections-per-uid=3"}, loads(3, Load::Idle), true,
         'a'},
        // Of a total of 8 with a trusted budget of 4, 4 are left to the users not trusted, and a
        // lone one takes half of that: 2.
        {"uid 65534 idle at its fair part of the share of the users not trusted", NOBODY, NOBODY,
         {"--any-user", "--max-connections=8", "--max-connections-trusted=4"}, loads(2, Load::Idle), true, 'a'},
        {"uid 65534: all busy", NOBODY, NOBODY, {"--any-user", "--max-connections-per-uid=3"}, loads(3, Load::Half), false, 'K'},
        // Another user's idle connections are that user's: never let go for someone else, here
        // one whose fair part beside them (a third of the 2 left) is none.
        {"uid 65533 beside uid 65534's idle fair part", NOBODY, NOBODY - 1,
         {"--any-user", "--max-connections=8", "--max-connections-trusted=4"}, loads(2, Load::Idle), false, 'K'},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(startRegistry(row.args, StartOptions{}, "@dravik-eviction-" + folder().substr(folder().rfind('-') + 1)));
        if (row.uid == 0) {
            ASSERT_TRUE(startHost({"echo", "demo.echo", "demo.IEcho"}));
        }
        NobodyChild user(openAndWatch(registrySocket(), row.connections, 0), row.uid);
        ASSERT_EQ(user.answer(20000ms), 'R') << registryLog();

        RunOptions options;
        if (row.newcomer != 0) {
            const std::string id = std::to_string(row.newcomer);
            options.prefix = {setpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
        }
        options.env = {"IPC_TIMEOUT_MS=10000"};
        options.bound = 15000ms;
        const std::vector<std::string> words = {"check", "demo.echo"};
        const Outcome got = dravik(words, options);
        if (!row.served) {
            expectOutcome(got, {words, "", NO_REGISTRY, 20});
        } else if (row.uid == 0) {
            // The host's names were kept: its connection was not the one let go.
            expectOutcome(got, {words, "Service demo.echo: found\n", "", 0});
        } else {
            expectOutcome(got, {words, "Service demo.echo: not found\n", "", 0});
        }
        // At once either way: a few milliseconds on an idle machine, where the deadline is 10 s.
        EXPECT_LT(got.wall, 2000ms) << "answered after " << got.wall.count() / 1000000 << " ms";
        user.goOn();
        EXPECT_EQ(user.answer(10000ms), row.letGo) << registryLog();
        TearDown();
        SetUp();
    }
}

// At a service host's endpoint, where root's budget is the trusted default: root's call to the
// host is answered while root's idle connections fill it, and one being served is not let go.
TEST_F(Eviction, AtAServiceHostRootsCallIsAnsweredWhileItsIdleConnectionsFillTheBudget) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose budget is loaded";
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const size_t budget = platform::DEFAULT_CONNECTIONS_TRUSTED;
    if (limit.rlim_max < budget + 256) GTEST_SKIP() << "a descriptor limit below root's budget at the host";
    const std::string prlimit = findSystemProgram("prlimit");
    if (prlimit.empty() && limit.rlim_cur < budget + 256) GTEST_SKIP() << "no prlimit to raise the host's limit";
    const struct {
        const char* what;
        std::vector<Load> connections;
        bool served;
        char letGo;
    } rows[] = {
        {"all idle", loads(budget, Load::Idle), true, 'a'},
        // More calls than the threads one process of root's may hold (half the host's sixteen):
        // some are served, the rest wait their turn, and neither kind is let go.
        {"the oldest ten called, the rest idle", loads(budget, Load::Idle, std::vector<Load>(10, Load::SlowCall)), true,
         'k'},
        {"all busy", loads(budget, Load::Half), false, 'K'},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(startRegistry());
        StartOptions host;
        if (!prlimit.empty()) host.prefix = {prlimit, "--nofile=" + std::to_string(budget + 256)};
        ASSERT_TRUE(startHost({"echo", "demo.echo", "demo.IEcho", "slow", "demo.slow", "I.Slow", "600000"}, host, nullptr));
        std::string endpoint;
        uint64_t slow = 0;
        {
            const platform::sp<platform::IpcProcess> process = platform::IpcProcess::create();
            const platform::sp<platform::ServiceManager> registry = process->serviceManagerAt(registrySocket());
            ASSERT_TRUE(registry);
            const platform::sp<platform::IBinder> service = registry->lookupService(platform::String16("demo.slow"));
            ASSERT_TRUE(service && platform::asRemoteObject(service));
            endpoint = platform::asRemoteObject(service)->address();
            slow = platform::asRemoteObject(service)->id();
            process->shutdown();
        }
        NobodyChild user(openAndWatch(endpoint, row.connections, slow), 0);
        ASSERT_EQ(user.answer(30000ms), 'R') << hostLog(0);

        RunOptions options;
        options.env = {"IPC_TIMEOUT_MS=10000"};
        options.bound = 15000ms;
        const std::vector<std::string> words = {"call", "demo.echo", "1"};
        const Outcome got = dravik(words, options);
        if (row.served) {
            expectOutcome(got,
                          {words, "Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token \"demo.IEcho\")\n", "", 0});
        } else {
            expectOutcome(got, {words, "", "dravik: Service demo.echo does not exist\n", 10});
        }
        EXPECT_LT(got.wall, 2000ms) << "answered after " << got.wall.count() / 1000000 << " ms";
        user.goOn();
        EXPECT_EQ(user.answer(10000ms), row.letGo) << hostLog(0);
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace e2e
