// A service host under a small descriptor limit, as a system service started without a limit of
// its own gets: it raises its soft limit to the hard one, keeps descriptors in reserve and says
// so as it starts, and users other than root and its own, however many of them fill what they
// may hold, are turned away with a goodbye while root is served at once; and a process out of
// descriptors all the same waits for them without spinning. Every wait is bounded; the tests of
// other users run as root.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "platform/ipc/Frame.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"
#include "tests/common/NobodyChild.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/RawPeer.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using dravik_test::NobodyChild;
using platform::Frame;
using platform::FrameKind;

using Descriptors = Session;

const std::string CALL_ECHO =
    "Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token \"demo.IEcho\", i32 7 (0x00000007))\n";

// The address the host serves `name` at, as a client that looked it up sees it; empty if none.
std::string endpointOf(const std::string& registry, const std::string& name) {
    const platform::sp<platform::IpcProcess> process = platform::IpcProcess::create();
    std::string address;
    if (const platform::sp<platform::ServiceManager> manager = process->serviceManagerAt(registry)) {
        const platform::sp<platform::IBinder> service = manager->lookupService(platform::String16(name.c_str()));
        if (service && platform::asRemoteObject(service)) address = platform::asRemoteObject(service)->address();
    }
    process->shutdown();
    return address;
}

// What one user's idle connections came to.
struct Counts {
    int admitted = 0;  // heard nothing
    int told = 0;      // told TOO_MANY_PEERS and hung up on
    int other = 0;     // could not connect, or heard something else
};

// In a child of another user: opens `count` connections that send nothing, and says on `told`
// how many were admitted and how many turned away, as "ADMITTED TOLD OTHER\n" then 'D'.
char openIdle(const std::string& address, int count, int told) {
    // The child holds more than a small inherited soft limit may allow.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<int> fds;
    Counts counts;
    for (int i = 0; i < count; ++i) {
        const int fd = connectRaw(address);
        if (fd < 0) {
            ++counts.other;
        } else {
            fds.push_back(fd);
        }
    }
    // Those turned away hear so as soon as they are taken from the backlog: counted once no
    // more have heard anything for half a second.
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    const auto until = after(10000ms);
    int heard = -1;
    for (;;) {
        ::poll(nullptr, 0, 500);
        int now = 0;
        ::poll(polled.data(), polled.size(), 0);
        for (const pollfd& p : polled) now += p.revents != 0 ? 1 : 0;
        if (now == heard || Clock::now() >= until) break;
        heard = now;
    }
    for (const pollfd& p : polled) {
        if (p.revents == 0) {
            ++counts.admitted;
            continue;
        }
        Frame frame;
        const bool goodbye = readFrame(p.fd, after(1000ms), &frame) && frame.kind == FrameKind::Goodbye &&
                             frame.status == platform::TOO_MANY_PEERS;
        ++(goodbye ? counts.told : counts.other);
    }
    const std::string line = std::to_string(counts.admitted) + " " + std::to_string(counts.told) + " " +
                             std::to_string(counts.other) + "\n";
    if (::write(told, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 'W';
    return 'D';
}

// What the child said, up to its 'D'; `other` is -1 when it said nothing in time.
Counts countsOf(NobodyChild& child, std::chrono::milliseconds bound) {
    std::string said;
    const auto until = after(bound);
    for (char mark = 0; mark != 'D';) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms || (mark = child.answer(left)) == '\0') return Counts{0, 0, -1};
        if (mark != 'D') said += mark;
    }
    Counts counts;
    if (std::sscanf(said.c_str(), "%d %d %d", &counts.admitted, &counts.told, &counts.other) != 3) counts.other = -1;
    return counts;
}

// Five users open idle connections to a host of --any-user until they are turned away, each
// more than its own budget of 256: with the descriptors it has they would take every one. The
// host keeps a reserve, so they are told TOO_MANY_PEERS, and root's call is answered at once.
// Under a hard limit of 128 nothing can be raised and the reserve alone saves root; under a
// soft 128 and a hard 4096 the host raises its limit and holds far more than 128 of them.
TEST_F(Descriptors, UsersWhoFillAHostsDescriptorsAreTurnedAwayAndRootIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
    constexpr int kUsers = 5;
    constexpr int kEach = static_cast<int>(platform::ENDPOINT_CONNECTIONS_PER_UID) + 1;
    const struct {
        const char* what;
        rlim_t soft, hard;
        std::string line;
        int admittedAbove;  // the users together were admitted more than this
        int admittedAtMost;
    } rows[] = {
        {"a hard limit of 128", 128, 128,
         "servicehost: descriptor limit 128: at most 64 connections, 64 descriptors kept in reserve\n", 0, 64},
        {"a soft limit of 128 under a hard one of 4096", 128, 4096,
         "servicehost: descriptor limit 4096 (raised from 128): at most 4032 connections, 64 descriptors kept in "
         "reserve\n",
         128, 4032},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(startRegistry());
        StartOptions start;
        start.spawn.descriptorLimit = rlimit{row.soft, row.hard};
        size_t host = 0;
        ASSERT_TRUE(startHost({"--any-user", "echo", "demo.echo", "demo.IEcho"}, start, &host));
        const std::string log = hostLog(host);
        EXPECT_NE(log.find(row.line), std::string::npos) << "the host's log:\n" << log;

        const std::string address = endpointOf(registrySocket(), "demo.echo");
        ASSERT_FALSE(address.empty());
        std::vector<std::unique_ptr<NobodyChild>> users;
        int admitted = 0;
        for (int i = 0; i < kUsers; ++i) {
            const uid_t uid = static_cast<uid_t>(60001 + i);
            users.push_back(std::make_unique<NobodyChild>(
                [address](int, int told) { return openIdle(address, kEach, told); }, uid));
            const Counts counts = countsOf(*users.back(), 30000ms);
            SCOPED_TRACE("uid " + std::to_string(uid));
            if (counts.other == -1) {
                // Its connections wait in a backlog nobody takes them from: root is tried anyway.
                ADD_FAILURE() << "the user said nothing in time";
                break;
            }
            EXPECT_EQ(counts.other, 0) << "connections neither admitted nor turned away; admitted " << counts.admitted
                                       << ", told " << counts.told;
            // Its own budget is smaller than what it asked for: it is told at its edge.
            EXPECT_GE(counts.told, 1) << "admitted " << counts.admitted;
            admitted += counts.admitted;
        }
        EXPECT_GT(admitted, row.admittedAbove);
        EXPECT_LE(admitted, row.admittedAtMost);

        RunOptions options;
        options.env = {"IPC_TIMEOUT_MS=10000"};
        options.bound = 15000ms;
        const Outcome called = dravik({"call", "demo.echo", "1", "i32", "7"}, options);
        expectOutcome(called, {{"call", "demo.echo", "1", "i32", "7"}, CALL_ECHO, "", 0});
        // A few milliseconds on an idle machine.
        EXPECT_LT(called.wall, 2000ms) << "root waited "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(called.wall).count()
                                       << " ms";
        users.clear();
        TearDown();
        SetUp();
    }
}

// The processor time `pid` has used so far, user and system.
std::chrono::milliseconds processorTime(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) return std::chrono::milliseconds::max();
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i < 14; ++i) fields >> field;
    long user = 0, system = 0;
    fields >> user >> system;
    const long tick = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((user + system) * 1000 / (tick > 0 ? tick : 100));
}

// A process that has no descriptor left for a peer (here with one kept in reserve, so that
// trusted peers alone fill the limit) leaves the rest in its backlog and tries again after a
// pause, never in a loop that spins on EMFILE; once descriptors come back it takes them all.
TEST_F(Descriptors, AProcessOutOfDescriptorsPausesInsteadOfSpinningAndTakesTheBacklogLater) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks open a pipe to see whether an object's memory can be read:
    // in a process out of descriptors they cannot, and report a sound object as a bad one.
    GTEST_SKIP() << "the sanitizers' own checks need descriptors the test takes away";
#endif
    StartOptions start;
    start.spawn.descriptorLimit = rlimit{64, 64};
    ASSERT_TRUE(startRegistry({"--descriptor-reserve=1"}, start));
    const auto said = after(START_BOUND);
    while (registryLog().find("descriptors kept in reserve") == std::string::npos && Clock::now() < said) {
        ::poll(nullptr, 0, 20);
    }
    ASSERT_NE(registryLog().find("descriptor limit 64: at most 63 connections, 1 descriptors kept in reserve"),
              std::string::npos)
        << registryLog();
    // More than the limit: the last ones wait in the backlog.
    std::vector<int> held;
    for (int i = 0; i < 80; ++i) {
        const int fd = connectRaw(registrySocket());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    const auto refused = after(START_BOUND);
    while (registryLog().find("cannot accept a peer: Too many open files") == std::string::npos &&
           Clock::now() < refused) {
        ::poll(nullptr, 0, 20);
    }
    ASSERT_NE(registryLog().find("cannot accept a peer: Too many open files"), std::string::npos) << registryLog();
    // A loop on EMFILE takes a whole processor; ten accepts a second take next to nothing.
    const std::chrono::milliseconds before = processorTime(registryPid());
    ::poll(nullptr, 0, 2000);
    const std::chrono::milliseconds used = processorTime(registryPid()) - before;
    EXPECT_LT(used, 400ms) << "registryd used " << used.count() << " ms of processor time in 2 s out of descriptors";

    for (int fd : held) ::close(fd);
    RunOptions options;
    options.bound = 10000ms;
    const Outcome listed = dravik({"list"}, options);
    expectOutcome(listed, {{"list"}, "Found 0 services:\n", "", 0});
}

}  // namespace
}  // namespace e2e
