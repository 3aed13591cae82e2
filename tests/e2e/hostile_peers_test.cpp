// The registry daemon and the service hosts attacked from outside: peers that hang up with
// their last bytes, registrants that vanish at once, other users who open and close, peers that
// never read, references that point at strangers, impostors on a dead endpoint, silent
// endpoints and settings out of range. Each test names the harm a hostile peer could do and
// shows it is not done; every wait is bounded.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"
#include "platform/unix/Socket.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/RawPeer.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::Frame;
using platform::FrameKind;
using platform::IBinder;
using platform::Parcel;
using platform::sp;
using platform::status_t;
using platform::String16;

using HostilePeers = Session;

constexpr uid_t NOBODY = 65534;

// ---- raw peers -------------------------------------------------------------------------------

std::string request(uint64_t object, uint32_t code, const Parcel& data, uint64_t callId = 1,
                    std::vector<platform::WireObject> objects = {}) {
    Frame frame;
    frame.kind = FrameKind::Request;
    frame.callId = callId;
    frame.object = object;
    frame.code = code;
    frame.data = data.data();
    frame.objects = std::move(objects);
    std::string bytes;
    EXPECT_EQ(platform::encodeFrame(frame, &bytes), platform::OK);
    return bytes;
}

std::string lookupRequest(const std::string& name, uint64_t callId = 1) {
    Parcel data;
    data.writeString16(String16(name.c_str()));
    return request(0, platform::REGISTRY_LOOKUP, data, callId);
}

std::string listRequest(uint64_t callId) {
    Parcel data;
    data.writeInt32(0);
    data.writeInt32(0);
    return request(0, platform::REGISTRY_LIST, data, callId);
}

// A registration of `name` for object `id` at `address`, the way a client writes it: the
// reference is the parcel's first object.
std::string addRequest(const std::string& name, const std::string& address, uint64_t id, uint64_t callId) {
    const sp<platform::IpcProcess> scratch = platform::IpcProcess::create();
    Parcel data;
    data.writeString16(String16(name.c_str()));
    data.writeStrongBinder(scratch->remoteObject(address, id));
    std::string bytes = request(0, platform::REGISTRY_ADD, data, callId, {{address, id}});
    scratch->shutdown();
    return bytes;
}

// An endpoint address of this process's form that nothing listens on.
std::string freshEndpoint() {
    static std::mt19937_64 random{std::random_device{}()};
    return platform::makeEndpointAddress(platform::thisProcess(), random());
}

// The pid of the process that listens at `address`: the socket's peer, as the kernel says.
pid_t listenerPid(const std::string& address) {
    const int fd = connectRaw(address);
    if (fd < 0) return -1;
    platform::PeerCredentials peer;
    const bool known = platform::peerCredentials(fd, &peer);
    ::close(fd);
    return known ? peer.pid : -1;
}

// ---- what /proc says -------------------------------------------------------------------------

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Polls `value` until it is at most `limit` or the bound passes; the last value seen.
long waitAtMost(const std::function<long()>& value, long limit, std::chrono::milliseconds bound) {
    const auto deadline = after(bound);
    long seen = value();
    while (seen > limit && Clock::now() < deadline) {
        ::poll(nullptr, 0, 20);
        seen = value();
    }
    return seen;
}

// ---- another user ----------------------------------------------------------------------------

// A child process running `work` as uid and gid 65534; its exit status is what `work` returns.
// Only what the child needs is done after fork: the frames are built before.
class AsNobody {
public:
    explicit AsNobody(const std::function<int()>& work) {
        mPid = ::fork();
        if (mPid == 0) {
            if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0) ::_exit(99);
            ::_exit(work());
        }
    }
    ~AsNobody() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

    // The child's exit code; nothing when it did not end within the bound (it is then killed).
    std::optional<int> wait(std::chrono::milliseconds bound) {
        const auto deadline = after(bound);
        while (mPid > 0) {
            int status = 0;
            const pid_t done = ::waitpid(mPid, &status, WNOHANG);
            if (done == mPid) {
                mPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() >= deadline) return std::nullopt;
            ::poll(nullptr, 0, 5);
        }
        return std::nullopt;
    }

private:
    pid_t mPid = -1;
};

std::string uniqueAbstract(const std::string& folder) {
    return "@dravik-hostile-" + folder.substr(folder.rfind('-') + 1);
}

sp<IBinder> lookUp(const std::string& socket, const std::string& name) {
    sp<platform::ServiceManager> registry = platform::serviceManagerAt(socket);
    if (!registry) return nullptr;
    return registry->lookupService(String16(name.c_str()));
}

const std::string LIST_E = "Found 1 services:\n0\te: [demo.E]\n";

// ---- the tests -------------------------------------------------------------------------------

// A peer whose request and hang-up arrive in one read: the server must see the end as well as
// the request, or each such peer leaves a descriptor behind for good.
TEST_F(HostilePeers, APeerThatSendsARequestAndClosesAtOnceLeavesNoDescriptor) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));
    const sp<IBinder> service = lookUp(registrySocket(), "e");
    ASSERT_TRUE(service);
    ASSERT_NE(asRemoteObject(service), nullptr);
    const std::string endpoint = asRemoteObject(service)->address();

    Parcel echo;
    echo.writeInterfaceToken(String16("demo.E"));
    echo.writeInt32(7);
    const struct {
        const char* what;
        std::string address;
        pid_t pid;
        std::string bytes;
    } rows[] = {
        {"registryd", registrySocket(), listenerPid(registrySocket()), lookupRequest("e")},
        {"servicehost endpoint", endpoint, static_cast<pid_t>(platform::endpointPid(endpoint)),
         request(asRemoteObject(service)->id(), 1, echo)},
    };
    constexpr int kPeers = 1000;
    constexpr long kSlack = 16;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_GT(row.pid, 0);
        const long before = openDescriptors(row.pid);
        ASSERT_GT(before, 0);
        int connected = 0;
        for (int i = 0; i < kPeers; ++i) {
            const int fd = connectRaw(row.address);
            if (fd < 0) continue;
            ++connected;
            sendAll(fd, row.bytes);
            ::close(fd);
        }
        EXPECT_EQ(connected, kPeers);
        const long after = waitAtMost([pid = row.pid] { return openDescriptors(pid); }, before + kSlack, 10000ms);
        EXPECT_LE(after, before + kSlack) << row.what << " held " << before << " descriptors before " << kPeers
                                          << " peers sent a request and closed, and " << after << " 10 s after";
    }
    expectRun({{"call", "e", "1", "i32", "7"},
               "Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token \"demo.E\", i32 7 (0x00000007))\n", "", 0});
}

// A registrant that writes its registrations and exits in the same breath: its connection ends
// with its last bytes, and every name it got must go with it.
TEST_F(HostilePeers, TheNamesOfARegistrantThatExitsAtOnceAreAllDropped) {
    ASSERT_TRUE(startRegistry());
    const std::string nowhere = freshEndpoint();
    // A registrant that stays: its name must stay, which shows the registrations are taken.
    const int kept = connectRaw(registrySocket());
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(sendAll(kept, addRequest("held", nowhere, 1, 1)));
    Frame answer;
    ASSERT_TRUE(readFrame(kept, after(10000ms), &answer));
    ASSERT_EQ(answer.kind, FrameKind::Reply);
    ASSERT_EQ(answer.status, platform::OK);

    constexpr int kNames = 100;
    std::string all;
    for (uint64_t i = 0; i < kNames; ++i) all += addRequest("gone" + std::to_string(i), nowhere, 2 + i, 1 + i);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int fd = connectRaw(registrySocket());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, all));
        ::close(fd);
        const std::string alone = "Found 1 services:\n0\theld: []\n";
        const Outcome got = dravikUntil({"list"}, alone, 10000ms);
        EXPECT_EQ(got.out.substr(0, 200), alone) << "10 s after the registrant's end its names are still listed";
        if (got.out != alone) break;
    }
    ::close(kept);
}

// Another user who looks up and hangs up at once, many times: every connection slot it used is
// given back, so the registry still serves it afterwards.
TEST_F(HostilePeers, AnotherUserWhoLooksUpAndClosesManyTimesIsStillServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const std::string setpriv = findSystemProgram("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "no setpriv";
    ASSERT_TRUE(startRegistry({"--any-user"}, StartOptions{}, uniqueAbstract(folder())));
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));
    RunOptions nobody;
    nobody.prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    const Expected served{{"check", "e"}, "Service e: found\n", "", 0};
    expectOutcome(dravik({"check", "e"}, nobody), served);

    const std::string bytes = lookupRequest("e");
    const std::string socket = registrySocket();
    AsNobody peer([&] {
        int refused = 0;
        for (int i = 0; i < 300; ++i) {
            const int fd = connectRaw(socket);
            if (fd < 0) {
                ++refused;
                continue;
            }
            sendAll(fd, bytes);
            ::close(fd);
        }
        return refused == 0 ? 0 : 1;
    });
    const std::optional<int> ended = peer.wait(20000ms);
    ASSERT_TRUE(ended.has_value()) << "300 connections of uid 65534 took more than 20 s";
    EXPECT_EQ(*ended, 0) << "some of the 300 connections were refused";

    const auto deadline = after(10000ms);
    Outcome got;
    do {
        got = dravik({"check", "e"}, nobody);
    } while (got.out != served.out && Clock::now() < deadline && (::poll(nullptr, 0, 50), true));
    SCOPED_TRACE("uid 65534, 10 s after its 300 lookups ended");
    expectOutcome(got, served);
}

// Requests whose answers are never read: what the registry holds for that peer is bounded,
// not one listing page for every request.
TEST_F(HostilePeers, UnreadListingsHoldBoundedMemoryInTheRegistry) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed memory in quarantine: resident size says nothing then.
    GTEST_SKIP() << "needs the C library's own allocator";
#endif
    ASSERT_TRUE(startRegistry());
    // Names long enough that one listing page is about half a mebibyte.
    const std::string prefix(120, 'p');
    ASSERT_TRUE(startHost({"many", prefix, "2100", "demo.M"}));
    const pid_t registry = listenerPid(registrySocket());
    ASSERT_GT(registry, 0);
    const long before = residentKiB(registry);
    ASSERT_GT(before, 0);

    constexpr int kRequests = 400;
    std::string all;
    for (int i = 0; i < kRequests; ++i) all += listRequest(1 + static_cast<uint64_t>(i));
    const int fd = connectRaw(registrySocket());
    ASSERT_GE(fd, 0);
    sendAll(fd, all);  // may stop short once the registry no longer reads it: that is allowed
    long peak = before;
    const auto deadline = after(6000ms);
    while (Clock::now() < deadline) {
        peak = std::max(peak, residentKiB(registry));
        ::poll(nullptr, 0, 50);
    }
    // What the registry may hold for such a peer: the answers to the 64 requests it read before it
    // stopped reading (half a MiB each), its 4 MiB of queued output, and the copies and arenas
    // of the threads that made them. Unbounded, the 400 answers alone are 200 MiB.
    constexpr long kBoundKiB = 128 * 1024;
    EXPECT_LT(peak - before, kBoundKiB) << "registryd grew from " << before << " KiB to " << peak << " KiB for "
                                        << kRequests << " listing requests whose answers were never read";
    ::close(fd);
    expectRun({{"check", prefix + "0"}, "Service " + prefix + "0: found\n", "", 0});
}

// An unprivileged registrant whose references point at a socket whose backlog is full: the
// registry must not wait on that stranger while root's commands wait behind it.
TEST_F(HostilePeers, ARegistrantPointingAtAListenerThatNeverAcceptsHoldsNobodyUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ASSERT_TRUE(startRegistry({"--any-user"}, StartOptions{}, uniqueAbstract(folder())));
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));

    // A listener of the endpoint form that takes nobody: its backlog is filled and never taken.
    const std::string full = freshEndpoint();
    std::string error;
    platform::UniqueFd listener = platform::listenUnix(full, 0666, &error);
    ASSERT_TRUE(listener.valid()) << error;
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<platform::UniqueFd> filling;
    for (int i = 0; i < 4; ++i) {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::memcpy(where.sun_path + 1, full.data() + 1, full.size() - 1);
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&where),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + full.size()));
        filling.push_back(std::move(fd));
    }

    std::string all;
    for (uint64_t i = 0; i < 64; ++i) all += addRequest("stranger" + std::to_string(i), full, 1 + i, 1 + i);
    const std::string socket = registrySocket();
    AsNobody registrant([&] {
        const int fd = connectRaw(socket);
        if (fd < 0) return 1;
        sendAll(fd, all);
        ::pause();  // holds its connection until the test ends
        return 0;
    });
    ::poll(nullptr, 0, 200);  // the registrations are being taken now

    // An idle machine answers these in a few milliseconds; 2 s is far beyond five times that.
    const std::vector<Expected> rows = {
        {{"check", "e"}, "Service e: found\n", "", 0},
        {{"list"}, LIST_E, "", 0},
    };
    for (const Expected& row : rows) {
        SCOPED_TRACE("dravik " + joined(row.args) + " as root while uid 65534 registers");
        RunOptions options;
        options.bound = 4000ms;
        const Outcome got = dravik(row.args, options);
        expectOutcome(got, row);
        EXPECT_LT(got.wall, 2000ms) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(got.wall).count()
                                    << " ms (" << got.describe() << ")";
    }
}

// An endpoint whose process died is a free abstract name: a process of another user that binds
// it must not receive the calls meant for the dead one, neither through a reference this
// process held nor through one the registry still hands out (an alias outlives its target).
TEST_F(HostilePeers, AnImpostorOnADeadEndpointIsNotReached) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ASSERT_TRUE(startRegistry());
    size_t host = 0;
    ASSERT_TRUE(startHost({"echo", "victim", "demo.V"}, &host));
    ASSERT_TRUE(startHost({"alias", "victim.alias", "victim"}));
    const sp<platform::IpcProcess> process = platform::IpcProcess::create();
    const sp<platform::ServiceManager> registry = process->serviceManagerAt(registrySocket());
    ASSERT_TRUE(registry);
    const sp<IBinder> victim = registry->lookupService(String16("victim"));
    ASSERT_TRUE(victim);
    ASSERT_NE(asRemoteObject(victim), nullptr);
    const std::string address = asRemoteObject(victim)->address();
    Parcel secret;
    secret.writeInterfaceToken(String16("demo.V"));
    secret.writeString16(String16("meant for the victim only"));
    Parcel reply;
    ASSERT_EQ(victim->sendTransaction(1, secret, &reply), platform::OK);
    killHost(host);

    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    AsNobody impostor([&] {
        ::close(told[0]);
        std::string error;
        platform::UniqueFd fd;
        for (int tries = 0; tries < 500 && !fd.valid(); ++tries) {
            fd = platform::listenUnix(address, 0666, &error);
            if (!fd.valid()) ::poll(nullptr, 0, 10);
        }
        if (!fd.valid()) return 1;
        const char bound = 'B';
        if (::write(told[1], &bound, 1) != 1) return 1;
        // Answers every request it gets with its own data, as the victim's echo would.
        std::vector<platform::UniqueFd> peers;
        const auto until = after(25000ms);
        while (Clock::now() < until) {
            std::vector<pollfd> waits{{fd.get(), POLLIN, 0}};
            for (const auto& peer : peers) waits.push_back({peer.get(), POLLIN, 0});
            if (::poll(waits.data(), waits.size(), 1000) <= 0) continue;
            if (waits[0].revents) peers.emplace_back(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            for (size_t i = 1; i < waits.size(); ++i) {
                if (!waits[i].revents) continue;
                Frame frame;
                if (!readFrame(waits[i].fd, after(1000ms), &frame)) {
                    peers[i - 1].reset();
                    continue;
                }
                if (frame.kind != FrameKind::Request) continue;
                const char reached = 'R';
                if (::write(told[1], &reached, 1) != 1) return 1;
                Frame answer;
                answer.kind = FrameKind::Reply;
                answer.callId = frame.callId;
                answer.status = platform::OK;
                answer.data = frame.data;
                std::string bytes;
                platform::encodeFrame(answer, &bytes);
                sendAll(waits[i].fd, bytes);
            }
            std::erase_if(peers, [](const platform::UniqueFd& peer) { return !peer.valid(); });
        }
        return 0;
    });
    ::close(told[1]);
    auto reached = [&](std::chrono::milliseconds bound) {
        pollfd p{told[0], POLLIN, 0};
        char mark = 0;
        return ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && ::read(told[0], &mark, 1) == 1 ? mark : '\0';
    };
    ASSERT_EQ(reached(10000ms), 'B') << "the impostor could not bind " << address;

    // The first call may still find the dead victim's own channel; none may find the impostor.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call) + " through the reference this process held");
        const status_t status = victim->sendTransaction(1, secret, &reply);
        EXPECT_EQ(status, platform::DEAD_OBJECT) << "answered " << reply.toString();
        EXPECT_EQ(reached(300ms), '\0') << "the request reached the impostor of uid 65534";
    }
    SCOPED_TRACE("dravik call through the alias the registry still holds");
    expectRun({{"call", "victim.alias", "1", "s16", "meant for the victim only"},
               "", "dravik: Service victim.alias does not exist\n", 10});
    EXPECT_EQ(reached(300ms), '\0') << "the tool's request reached the impostor of uid 65534";
    ::close(told[0]);
    process->shutdown();
}

// A listing of many names on one endpoint that takes calls and never answers: once one call has
// passed its deadline with nothing from that peer, the others fail at once.
TEST_F(HostilePeers, ASilentEndpointCostsAListingAboutOneDeadline) {
    ASSERT_TRUE(startRegistry());
    const std::string silent = freshEndpoint();
    std::string error;
    platform::UniqueFd listener = platform::listenUnix(silent, 0600, &error);
    ASSERT_TRUE(listener.valid()) << error;
    platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    // Accepts every peer and reads whatever it sends, never answering.
    std::thread mute([fd = listener.get(), stop = wake.get()] {
        std::vector<platform::UniqueFd> peers;
        for (;;) {
            std::vector<pollfd> waits{{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            for (const auto& peer : peers) waits.push_back({peer.get(), POLLIN, 0});
            if (::poll(waits.data(), waits.size(), 30000) <= 0 || waits[1].revents) return;
            if (waits[0].revents) peers.emplace_back(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            for (size_t i = 2; i < waits.size(); ++i) {
                char buffer[4096];
                if (waits[i].revents) [[maybe_unused]] ssize_t got = ::recv(waits[i].fd, buffer, sizeof buffer, 0);
            }
        }
    });
    struct Stop {
        int fd;
        std::thread& thread;
        ~Stop() {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
            thread.join();
        }
    } stop{wake.get(), mute};

    constexpr int kNames = 100;
    const sp<platform::IpcProcess> process = platform::IpcProcess::create();
    const sp<platform::ServiceManager> registry = process->serviceManagerAt(registrySocket());
    ASSERT_TRUE(registry);
    std::string expected = "Found " + std::to_string(kNames) + " services:\n";
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "quiet" + std::to_string(i);
        ASSERT_EQ(registry->addService(String16(name.c_str()), process->remoteObject(silent, 1 + static_cast<uint64_t>(i))), platform::OK);
        expected += std::to_string(i) + "\t" + name + ": []\n";
    }
    RunOptions options;
    options.env = {"IPC_TIMEOUT_MS=500"};
    options.bound = 10000ms;
    const Outcome got = dravik({"list"}, options);
    // About one deadline of 500 ms; five of them and a second more is the bound.
    EXPECT_LT(got.wall, 3500ms) << "dravik list of " << kNames << " names on one silent endpoint took "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(got.wall).count() << " ms ("
                                << got.describe() << ")";
    EXPECT_EQ(got.out, expected);
    EXPECT_EQ(got.exitCode(), 0) << got.describe();
    process->shutdown();
}

// A deadline larger than the clock can add is as good as none, never a deadline already past.
TEST_F(HostilePeers, ATimeoutBeyondTheClockDoesNotEndCallsAtOnce) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));
    for (const char* value : {"9223372036854", "9223372036854775", "9223372036854775807"}) {
        SCOPED_TRACE(std::string("IPC_TIMEOUT_MS=") + value);
        RunOptions options;
        options.env = {std::string("IPC_TIMEOUT_MS=") + value};
        options.bound = 10000ms;
        expectOutcome(dravik({"list"}, options), {{"list"}, LIST_E, "", 0});
    }
}

// A timeout that is not a whole number of milliseconds is no timeout at all: the default
// applies, and the daemon says so once, quoting what it was given.
TEST_F(HostilePeers, ATimeoutThatIsNotANumberIsLoggedOnceAndTheDefaultApplies) {
    for (const char* value : {"abc", "2s", "-1", "1e3"}) {
        SCOPED_TRACE(std::string("IPC_TIMEOUT_MS=") + value);
        ::setenv(platform::IPC_TIMEOUT_VARIABLE, value, 1);
        const bool started = startRegistry();
        ::unsetenv(platform::IPC_TIMEOUT_VARIABLE);
        ASSERT_TRUE(started);
        ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));
        expectRun({{"check", "e"}, "Service e: found\n", "", 0});
        std::istringstream log(registryLog());
        std::string line;
        int naming = 0;
        std::string lines;
        while (std::getline(log, line)) {
            if (line.find(platform::IPC_TIMEOUT_VARIABLE) == std::string::npos) continue;
            ++naming;
            lines += line + "\n";
            EXPECT_NE(line.find(value), std::string::npos) << "the line does not quote the value: " << line;
            EXPECT_NE(line.find("25000"), std::string::npos) << "the line does not name the default: " << line;
        }
        EXPECT_EQ(naming, 1) << "lines about " << platform::IPC_TIMEOUT_VARIABLE << ":\n" << lines << "whole log:\n"
                             << registryLog();
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace e2e
