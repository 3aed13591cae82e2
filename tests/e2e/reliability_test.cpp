// The platform and the tool under conditions that make a naive transport hang, deadlock or lie:
// calls that come back into a process, calls at once over one channel, peers that stop
// answering or vanish mid-run, crowds of connections that send little or nothing, a handler
// that throws, a small address space, programs started without their standard descriptors,
// and output that cannot be written. Every wait is bounded, so a hang fails the test.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <pty.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/RawPeer.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::IBinder;
using platform::Parcel;
using platform::sp;
using platform::status_t;
using platform::String16;

using Reliability = Session;

const std::string SHORT_DEADLINE = "IPC_TIMEOUT_MS=300";
const std::string LIST_E = "Found 1 services:\n0\te: [demo.E]\n";
const std::string CALL_E = "Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token \"demo.E\", i32 7 (0x00000007))\n";

// Runs `work` on a thread of its own and waits at most `bound` for it. The work gets copies of
// everything it uses, so a call left hanging touches nothing of the test; it ends when TearDown
// stops the peer it waits on. Empty when the bound passed.
template <typename T>
std::optional<T> bounded(std::function<T()> work, std::chrono::milliseconds bound) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return result.get();
}

struct Answer {
    status_t status = platform::OK;
    Parcel reply;
};

std::optional<Answer> transactBounded(const sp<IBinder>& target, uint32_t code, const Parcel& request,
                                      std::chrono::milliseconds bound) {
    return bounded<Answer>(
        [target, code, request] {
            Answer answer;
            answer.status = target->sendTransaction(code, request, &answer.reply);
            return answer;
        },
        bound);
}

sp<IBinder> lookUp(const std::string& socket, const std::string& name) {
    auto found = bounded<sp<IBinder>>(
        [socket, name]() -> sp<IBinder> {
            sp<platform::ServiceManager> registry = platform::serviceManagerAt(socket);
            if (!registry) return nullptr;
            return registry->lookupService(String16(name.c_str()));
        },
        RUN_BOUND);
    EXPECT_TRUE(found.has_value()) << "looking up " << name << " did not end within " << RUN_BOUND.count() << " ms";
    return found ? *found : nullptr;
}

RunOptions withEnv(std::vector<std::string> env, std::chrono::milliseconds bound = RUN_BOUND) {
    RunOptions options;
    options.env = std::move(env);
    options.bound = bound;
    return options;
}

RunOptions withBound(std::chrono::milliseconds bound) { return withEnv({}, bound); }

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// False when the peer closed, or when the deadline passed before everything was taken.
bool sendAll(int fd, const char* data, size_t size, Clock::time_point deadline = Clock::time_point::max()) {
    while (size > 0) {
        if (Clock::now() >= deadline) return false;
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads until the peer answers something or closes; false when neither happens in the bound.
bool answeredOrClosed(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        return true;
    }
}

std::string requestFrame(uint64_t object, uint32_t code, const Parcel& data) {
    platform::Frame frame;
    frame.kind = platform::FrameKind::Request;
    frame.object = object;
    frame.code = code;
    frame.data = data.data();
    std::string bytes;
    EXPECT_EQ(platform::encodeFrame(frame, &bytes), platform::OK);
    return bytes;
}

// Connections that hold a server's attention without ever finishing a request: idle ones, and
// ones that sent the first half of a valid frame and then nothing more.
class Crowd {
public:
    Crowd(const std::string& address, size_t idle, const std::string& frame, size_t partial) {
        for (size_t i = 0; i < idle + partial; ++i) {
            const int fd = connectRaw(address);
            if (fd < 0) continue;
            mFds.push_back(fd);
            if (i >= idle && sendAll(fd, frame.data(), frame.size() / 2)) ++mPartial;
        }
    }
    ~Crowd() {
        for (int fd : mFds) ::close(fd);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    std::string describe() const {
        return std::to_string(mFds.size()) + " connected, " + std::to_string(mPartial) + " with half a frame";
    }

private:
    std::vector<int> mFds;
    size_t mPartial = 0;
};

// Each process calls the other's bounce service while its own earlier calls are still waiting
// for their answers. Depth 1 and 2 never send a second call over a connection that already
// carries one; from depth 3 on the chain host1 -> host2 -> host1 -> host2 does, and a transport
// that lets one call at a time use a connection, or that answers calls only on a thread that is
// free, deadlocks there.
TEST_F(Reliability, ACallChainThatComesBackIntoEachProcessCompletes) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"bounce", "bounce1", "demo.Bounce"}));
    ASSERT_TRUE(startHost({"bounce", "bounce2", "demo.Bounce"}));
    sp<IBinder> first = lookUp(registrySocket(), "bounce1");
    sp<IBinder> second = lookUp(registrySocket(), "bounce2");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);

    struct Row {
        int32_t depth;
        bool peer;
        status_t status;
        std::string reply;
    };
    const std::vector<Row> rows = {
        {0, true, platform::OK, "Parcel(i32 0 (0x00000000))"},
        {3, false, platform::OK, "Parcel(i32 3 (0x00000003))"},
        {65, true, platform::BAD_VALUE, "Parcel(empty)"},
        {1, true, platform::OK, "Parcel(i32 1 (0x00000001), i32 0 (0x00000000))"},
        {2, true, platform::OK, "Parcel(i32 2 (0x00000002), i32 1 (0x00000001), i32 0 (0x00000000))"},
        {4, true, platform::OK,
         "Parcel(i32 4 (0x00000004), i32 3 (0x00000003), i32 2 (0x00000002), i32 1 (0x00000001), "
         "i32 0 (0x00000000))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("depth " + std::to_string(row.depth) + (row.peer ? "" : " without a peer"));
        Parcel request;
        request.writeInterfaceToken(String16("demo.Bounce"));
        request.writeInt32(row.depth);
        request.writeStrongBinder(row.peer ? second : nullptr);
        ASSERT_EQ(request.errorCheck(), platform::OK);
        const std::optional<Answer> answer = transactBounded(first, 1, request, 10000ms);
        ASSERT_TRUE(answer) << "the chain did not end within 10 s";
        EXPECT_EQ(answer->status, row.status);
        EXPECT_EQ(answer->reply.toString(), row.reply);
    }
}

// What one client process saw of its chain.
struct ChainOutcome {
    status_t status = platform::UNKNOWN_ERROR;
    int32_t values = 0;   // values of the reply that were what the chain's depth makes them
    int64_t tookMs = 0;
};

// A client process of its own, so that each is a peer of its own to the hosts: it looks up the
// two bounce services, waits at `go`, sends one chain of `depth` into `into` with `peer` as the
// other end, and writes what it saw to `report`. Forked before this process uses the platform.
pid_t startChainClient(const std::string& socket, const std::string& into, const std::string& peer, int32_t depth,
                       std::chrono::milliseconds deadline, int go, int report) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ChainOutcome outcome;
    platform::IpcSettings settings;
    settings.timeout = deadline;
    settings.log = [](std::string_view, const std::string&) {};
    {
        const sp<platform::IpcProcess> process = platform::IpcProcess::create(settings);
        sp<platform::ServiceManager> registry = process->serviceManagerAt(socket);
        sp<IBinder> target = registry ? registry->lookupService(String16(into.c_str())) : nullptr;
        sp<IBinder> other = registry ? registry->lookupService(String16(peer.c_str())) : nullptr;
        char byte = 0;
        if (::read(go, &byte, 1) == 1 && target && other) {
            Parcel request, reply;
            request.writeInterfaceToken(String16("demo.Bounce"));
            request.writeInt32(depth);
            request.writeStrongBinder(other);
            const auto start = Clock::now();
            outcome.status = target->sendTransaction(1, request, &reply);
            outcome.tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            for (int32_t expected = depth; expected >= 0; --expected) {
                int32_t value = -1;
                if (reply.readInt32(&value) != platform::OK || value != expected) break;
                ++outcome.values;
            }
        }
        process->shutdown();
    }
    [[maybe_unused]] ssize_t written = ::write(report, &outcome, sizeof outcome);
    ::_exit(0);
}

struct CrossingCase {
    int clientsEachWay;
    int32_t depth;
};

class CrossingChains : public Session, public ::testing::WithParamInterface<CrossingCase> {};

// Chains that cross, each started by a client process of its own: half go into one host and
// bounce to the other, half the other way, all at once. Each one holds a thread of each host
// while it runs, and the hops that come back are its own; none may wait out its deadline.
TEST_P(CrossingChains, StartedFromOutsideEveryOneCompletes) {
    const CrossingCase& each = GetParam();
    // Far above what a chain of a few milliseconds takes on a loaded machine under a sanitizer;
    // a chain that reaches it deadlocked.
    constexpr auto kDeadline = 15000ms;
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"bounce", "bounce1", "demo.Bounce"}));
    ASSERT_TRUE(startHost({"bounce", "bounce2", "demo.Bounce"}));
    int go[2], report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> clients;
    for (int i = 0; i < 2 * each.clientsEachWay; ++i) {
        const bool forward = i % 2 == 0;
        const pid_t pid = startChainClient(registrySocket(), forward ? "bounce1" : "bounce2",
                                           forward ? "bounce2" : "bounce1", each.depth, kDeadline, go[0], report[1]);
        if (pid < 0) break;
        clients.push_back(pid);
    }
    ASSERT_EQ(clients.size(), static_cast<size_t>(2 * each.clientsEachWay)) << "cannot fork: " << std::strerror(errno);
    ::close(go[0]);
    ::close(report[1]);
    // Every client is told at once, once all have looked the services up.
    const std::string word(clients.size(), 'g');
    ASSERT_EQ(::write(go[1], word.data(), word.size()), static_cast<ssize_t>(word.size()));
    ::close(go[1]);
    int completed = 0, timedOut = 0, wrong = 0;
    std::vector<std::string> failures;
    const auto bound = after(kDeadline + 15000ms);
    for (size_t i = 0; i < clients.size(); ++i) {
        ChainOutcome outcome;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - Clock::now()).count();
        pollfd ready{report[0], POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1 ||
            ::read(report[0], &outcome, sizeof outcome) != static_cast<ssize_t>(sizeof outcome)) {
            failures.push_back("a client did not report");
            break;
        }
        if (outcome.status == platform::OK && outcome.values == each.depth + 1) {
            ++completed;
        } else if (outcome.status == platform::TIMED_OUT) {
            ++timedOut;
        } else {
            ++wrong;
            failures.push_back("status " + std::to_string(outcome.status) + " after " +
                               std::to_string(outcome.tookMs) + " ms, " + std::to_string(outcome.values) +
                               " values right");
        }
    }
    ::close(report[0]);
    for (pid_t pid : clients) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(completed, static_cast<int>(clients.size()))
        << completed << " of " << clients.size() << " chains completed, " << timedOut << " timed out after "
        << kDeadline.count() << " ms; " << ::testing::PrintToString(failures);
}

INSTANTIATE_TEST_SUITE_P(Reliability, CrossingChains,
                         ::testing::Values(CrossingCase{8, 4}, CrossingCase{8, 16}, CrossingCase{32, 4}, CrossingCase{32, 16}),
                         [](const ::testing::TestParamInfo<CrossingCase>& row) {
                             return std::to_string(row.param.clientsEachWay) + "EachWayAtDepth" +
                                    std::to_string(row.param.depth);
                         });


std::string slowName(int i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 's');
    return name;
}

// Eight calls at once from one process to eight services of one host share one channel; each
// waits 400 ms in its handler. Served one after another they take 3.2 s.
TEST_F(Reliability, CallsAtOnceOverOneChannelAreServedAtOnce) {
    ASSERT_TRUE(startRegistry());
    constexpr int kServices = 8;
    std::vector<std::string> words;
    for (int i = 0; i < kServices; ++i) words.insert(words.end(), {"slow", slowName(i), "demo.S", "400"});
    ASSERT_TRUE(startHost(words));

    auto found = bounded<std::vector<sp<IBinder>>>(
        [socket = registrySocket()] {
            std::vector<sp<IBinder>> services;
            sp<platform::ServiceManager> registry = platform::serviceManagerAt(socket);
            if (!registry) return services;
            for (int i = 0; i < kServices; ++i) {
                services.push_back(registry->lookupService(String16(slowName(i).c_str())));
            }
            return services;
        },
        RUN_BOUND);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), static_cast<size_t>(kServices));
    for (const sp<IBinder>& service : *found) ASSERT_TRUE(service);

    const auto start = Clock::now();
    std::vector<std::future<std::pair<status_t, Clock::time_point>>> calls;
    for (const sp<IBinder>& service : *found) {
        auto task = std::make_shared<std::packaged_task<std::pair<status_t, Clock::time_point>()>>([service] {
            Parcel request, reply;
            request.writeInt32(1);
            const status_t status = service->sendTransaction(1, request, &reply);
            return std::make_pair(status, Clock::now());
        });
        calls.push_back(task->get_future());
        std::thread([task] { (*task)(); }).detach();
    }
    Clock::time_point last = start;
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_until(start + 10s), std::future_status::ready) << "a call did not end within 10 s";
        const auto [status, done] = call.get();
        EXPECT_EQ(status, platform::OK);
        last = std::max(last, done);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last - start);
    EXPECT_LT(took, 1600ms) << "8 calls of 400 ms each took " << took.count() << " ms in all";
}

// A registry that takes connections but never answers (stopped) must not hold the tool past
// its deadline: it is a registry that could not be had.
TEST_F(Reliability, AStoppedRegistryIsNoRegistry) {
    ASSERT_TRUE(startRegistry());
    signalRegistry(SIGSTOP);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"check", "x"}}) {
        SCOPED_TRACE("dravik " + joined(args));
        const Outcome got = dravik(args, withEnv({SHORT_DEADLINE}, 10000ms));
        EXPECT_FALSE(got.timedOut) << "still running after 10 s";
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, NO_REGISTRY);
        EXPECT_EQ(got.exitCode(), 20) << got.describe();
    }
}

// A service whose process stopped answers nothing: list shows it without an interface, call
// takes it for a service that is not there, check (which asks only the registry) finds it.
TEST_F(Reliability, AStoppedServiceIsShownWithoutAnInterfaceAndCannotBeCalled) {
    ASSERT_TRUE(startRegistry());
    size_t host = 0;
    ASSERT_TRUE(startHost({"echo", "svc", "demo.I"}, &host));
    signalHost(host, SIGSTOP);
    const std::vector<Expected> rows = {
        {{"list"}, "Found 1 services:\n0\tsvc: []\n", "", 0},
        {{"call", "svc", "1"}, "", "dravik: Service svc does not exist\n", 10},
        {{"check", "svc"}, "Service svc: found\n", "", 0},
    };
    for (const Expected& row : rows) expectOutcome(dravik(row.args, withEnv({SHORT_DEADLINE}, 10000ms)), row);
}

// One slow service holds one handler thread of its host, not its reader: the host answers the
// tool's ping meanwhile, so the slow one's deadline says nothing of the others.
TEST_F(Reliability, OneSlowServiceLeavesTheOthersOfItsHostListed) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"slow", "slow0", "s.I", "1500", "echo", "last", "l.I", "echo", "last2", "l2.I"}));
    expectOutcome(dravik({"list"}, withEnv({SHORT_DEADLINE}, 10000ms)),
                  {{"list"}, "Found 3 services:\n0\tslow0: []\n1\tlast: [l.I]\n2\tlast2: [l2.I]\n", "", 0});
}

sp<platform::IpcProcess> clientWithDeadline(std::chrono::milliseconds timeout) {
    platform::IpcSettings settings;
    settings.timeout = timeout;
    return platform::IpcProcess::create(settings);
}

std::vector<sp<IBinder>> lookUpAll(const sp<platform::IpcProcess>& process, const std::string& socket,
                                   const std::vector<std::string>& names) {
    auto found = bounded<std::vector<sp<IBinder>>>(
        [process, socket, names] {
            std::vector<sp<IBinder>> services;
            sp<platform::ServiceManager> registry = process->serviceManagerAt(socket);
            if (!registry) return services;
            for (const std::string& name : names) services.push_back(registry->lookupService(String16(name.c_str())));
            return services;
        },
        RUN_BOUND);
    EXPECT_TRUE(found) << "the lookups did not end within " << RUN_BOUND.count() << " ms";
    std::vector<sp<IBinder>> none(names.size());
    return found ? *found : none;
}

status_t callOnce(const sp<IBinder>& target) {
    Parcel request;
    request.writeInt32(7);
    const std::optional<Answer> answer = transactBounded(target, 1, request, 10000ms);
    EXPECT_TRUE(answer) << "the call did not end within 10 s";
    return answer ? answer->status : platform::UNKNOWN_ERROR;
}

// A long-lived client whose call to a slow service passed its deadline calls the rest of that
// host on, at once: the host's reader answered the ping sent while the slow call waited.
TEST_F(Reliability, ALongLivedClientCallsTheRestOfAHostAfterASlowServiceTimedOut) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"slow", "s", "demo.S", "3000", "echo", "e", "demo.E"}));
    const sp<platform::IpcProcess> process = clientWithDeadline(300ms);
    const std::vector<sp<IBinder>> services = lookUpAll(process, registrySocket(), {"s", "e"});
    ASSERT_TRUE(services[0] && services[1]);
    EXPECT_EQ(callOnce(services[0]), platform::TIMED_OUT);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(callOnce(services[1]), platform::OK) << "call " << i;
    process->shutdown();
}

// A stopped host answers no ping: one call to it passes its deadline, and the calls to its other
// objects fail at once, for the tool and for a long-lived client alike. Once it runs again the
// client's next call is answered.
TEST_F(Reliability, AStoppedHostCostsOneDeadlineAndIsCalledAgainOnceItRuns) {
    ASSERT_TRUE(startRegistry());
    constexpr int kNames = 100;
    constexpr auto kDeadline = 300ms;
    std::vector<std::string> words, names;
    std::string stopped = "Found " + std::to_string(kNames) + " services:\n";
    std::string running = stopped;
    for (int i = 0; i < kNames; ++i) {
        names.push_back(std::to_string(i));
        names.back().insert(names.back().begin(), 'n');
        words.insert(words.end(), {"echo", names.back(), "demo.E"});
        stopped += std::to_string(i) + "\t" + names.back() + ": []\n";
        running += std::to_string(i) + "\t" + names.back() + ": [demo.E]\n";
    }
    size_t host = 0;
    ASSERT_TRUE(startHost(words, &host));
    const sp<platform::IpcProcess> process = clientWithDeadline(kDeadline);
    const std::vector<sp<IBinder>> services = lookUpAll(process, registrySocket(), names);
    for (const sp<IBinder>& service : services) ASSERT_TRUE(service);
    EXPECT_EQ(callOnce(services[0]), platform::OK);
    signalHost(host, SIGSTOP);

    const Outcome listed = dravik({"list"}, withEnv({SHORT_DEADLINE}, 10000ms));
    EXPECT_EQ(listed.out, stopped);
    EXPECT_EQ(listed.exitCode(), 0) << listed.describe();
    EXPECT_LT(listed.wall, 5 * kDeadline) << "dravik list of " << kNames << " names on a stopped host took "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(listed.wall).count()
                                          << " ms";

    const auto start = Clock::now();
    for (const sp<IBinder>& service : services) EXPECT_EQ(callOnce(service), platform::TIMED_OUT);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took, 5 * kDeadline) << kNames << " calls to a stopped host took " << took.count() << " ms";

    signalHost(host, SIGCONT);
    // The host serves again (and has read what waited for it) once the tool's listing is whole.
    expectOutcome(dravikUntil({"list"}, running), {{"list"}, running, "", 0});
    EXPECT_EQ(callOnce(services[1]), platform::OK);
    process->shutdown();
}

// The registry stops answering halfway through a listing: what was written stays, and the tool
// says it lost the registry instead of printing a shorter list as if it were whole.
TEST_F(Reliability, ARegistryLostInTheMiddleOfAListingIsReported) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"slow", "s", "demo.S", "1500", "echo", "e", "demo.E"}));
    Child tool = startDravik({"list"}, withEnv({"IPC_TIMEOUT_MS=8000"}));
    ASSERT_TRUE(tool.running());
    // The head of a line is out before its interface query: once it is read, the tool waits
    // 1.5 s on the slow service, and the registry is stopped in the middle of that wait. The
    // lookup of the next name finds it stopped. The deadline is five times the slow answer, so
    // that a loaded machine still has it in time.
    std::string head;
    ASSERT_TRUE(tool.readOutputUntil("Found 2 services:\n0\ts: [", after(10000ms), &head)) << head;
    signalRegistry(SIGSTOP);
    Outcome rest = tool.finish(after(15000ms));
    EXPECT_FALSE(rest.timedOut) << "still running 15 s after the registry stopped";
    EXPECT_EQ(head + rest.out, "Found 2 services:\n0\ts: [demo.S]\n");
    EXPECT_EQ(rest.err, "dravik: Lost the service manager (status -110)\n");
    EXPECT_EQ(rest.exitCode(), 20) << rest.describe();
}

// On a terminal the listing shows the head of each line before it asks that service, so a
// service that holds its query up is the line the listing is stuck on.
TEST_F(Reliability, OnATerminalTheHeadOfALineComesBeforeItsQuery) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"slow", "s", "demo.S", "1500"}));
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    const std::string socket = "REGISTRY_SOCKET=" + registrySocket();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(slave, STDOUT_FILENO);
        ::close(master);
        ::close(slave);
        char* const argv[] = {const_cast<char*>(DRAVIK.c_str()), const_cast<char*>("list"), nullptr};
        char* const envp[] = {const_cast<char*>(socket.c_str()), nullptr};
        ::execve(DRAVIK.c_str(), argv, envp);
        ::_exit(127);
    }
    ::close(slave);
    const auto start = std::chrono::steady_clock::now();
    std::string seen;
    const std::string head = "0\ts: [";
    while (seen.find(head) == std::string::npos && std::chrono::steady_clock::now() - start < 5000ms) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        char buffer[256];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<size_t>(got));
    }
    const auto headAt = std::chrono::steady_clock::now() - start;
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    ASSERT_NE(seen.find(head), std::string::npos) << "the terminal showed \"" << seen << "\"";
    // Well before the service's 1.5 s answer, with a five-fold margin for the tool's start.
    EXPECT_LT(headAt, 1000ms) << "the head of the line came only with the answer";
    EXPECT_EQ(seen.find("demo.S"), std::string::npos) << "the answer was there already: " << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Many connections that send nothing, or half a request, cost the registry and a service
// endpoint no more than a place each: they must neither lock out the tool nor slow it down.
TEST_F(Reliability, ACrowdOfIdleAndUnfinishedConnectionsLocksNobodyOut) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 4096) GTEST_SKIP() << "the hard limit on open files is " << files.rlim_max;
    // Before anything starts, so that the daemon and the host can hold the crowd as well.
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0) << std::strerror(errno);

    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));
    const std::vector<Expected> rows = {
        {{"list"}, LIST_E, "", 0},
        {{"check", "e"}, "Service e: found\n", "", 0},
        {{"call", "e", "1", "i32", "7"}, CALL_E, "", 0},
    };
    {
        Parcel lookup;
        lookup.writeString16(String16("e"));
        Crowd crowd(registrySocket(), 1100, requestFrame(0, platform::REGISTRY_LOOKUP, lookup), 64);
        SCOPED_TRACE("registry crowd: " + crowd.describe());
        for (const Expected& row : rows) expectOutcome(dravik(row.args, withBound(2000ms)), row);
    }

    sp<IBinder> service = lookUp(registrySocket(), "e");
    ASSERT_TRUE(service);
    ASSERT_NE(asRemoteObject(service), nullptr);
    const std::string endpoint = asRemoteObject(service)->address();
    Parcel call;
    call.writeInterfaceToken(String16("demo.E"));
    call.writeInt32(7);
    Crowd crowd(endpoint, 1100, requestFrame(asRemoteObject(service)->id(), 1, call), 64);
    SCOPED_TRACE("endpoint crowd at " + endpoint + ": " + crowd.describe());
    expectOutcome(dravik(rows[2].args, withBound(2000ms)), rows[2]);
}

// Only the daemon's own user and root may use a registry on an abstract socket; anyone else
// must be told there is no registry, not shown an empty one.
TEST_F(Reliability, APeerOfAnotherUserIsRefusedAndToldSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    const std::string setpriv = findProgram("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "no setpriv";
    const std::string unique = folder().substr(folder().rfind('-') + 1);
    ASSERT_TRUE(startRegistry({}, StartOptions{}, "@dravik-test-" + unique));
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));
    // The registry serves its own user: the refusal below is about who asks.
    expectRun({{"list"}, LIST_E, "", 0});
    RunOptions other;
    other.prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    expectOutcome(dravik({"list"}, other), {{"list"}, "", NO_REGISTRY, 20});
}

// An exception out of a handler is that transaction's failure, not the end of its process.
TEST_F(Reliability, AHandlerThatThrowsFailsItsTransactionAndTheHostServesOn) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"throwing", "t", "demo.T", "echo", "e", "demo.E"}));
    const std::vector<Expected> rows = {
        {{"call", "t", "1"}, "Result: Parcel(empty)\n", "dravik: Transaction failed with status -121\n", 10},
        {{"call", "e", "1", "i32", "7"}, CALL_E, "", 0},
        {{"call", "t", "2", "i32", "1"}, "Result: Parcel(empty)\n", "dravik: Transaction failed with status -121\n", 10},
        {{"list"}, "Found 2 services:\n0\tt: [demo.T]\n1\te: [demo.E]\n", "", 0},
    };
    for (const Expected& row : rows) expectRun(row);
}

// Frames of the largest size, many at once, to a daemon with little address space: it may turn
// some away, but it must not die of it.
TEST_F(Reliability, LargestFramesAtOnceDoNotKillARegistryWithLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#endif
    const std::string prlimit = findProgram("prlimit");
    if (prlimit.empty()) GTEST_SKIP() << "no prlimit";
    StartOptions limited;
    limited.prefix = {prlimit, "--as=600000000", "--"};
    ASSERT_TRUE(startRegistry({}, limited));
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));

    // The parcel part: byte count, the string (type, count, units) and the object count.
    const size_t units = (platform::MAX_TRANSACTION_SIZE - 4 - 4 - 5) / 2;
    Parcel lookup;
    lookup.writeString16(String16(std::u16string(units, u'n')));
    const std::string frame = requestFrame(0, platform::REGISTRY_LOOKUP, lookup);
    ASSERT_GT(frame.size(), platform::MAX_TRANSACTION_SIZE);

    constexpr int kSenders = 64;
    std::latch together(kSenders);
    std::vector<std::future<bool>> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back(std::async(std::launch::async, [&together, &frame, socket = registrySocket()] {
            const int fd = connectRaw(socket, 1000ms);
            together.arrive_and_wait();
            if (fd < 0) return false;
            const auto deadline = after(10000ms);
            sendAll(fd, frame.data(), frame.size(), deadline);
            const bool ended = answeredOrClosed(fd, deadline);
            ::close(fd);
            return ended;
        }));
    }
    int unanswered = 0;
    for (auto& sender : senders) unanswered += sender.get() ? 0 : 1;
    // A sender left waiting is not the fault under test, but says where to look when it fails.
    SCOPED_TRACE(std::to_string(unanswered) + " of 64 senders got neither an answer nor an end");

    int status = 0;
    ASSERT_TRUE(registryRunning(&status)) << "registryd ended: " << (WIFSIGNALED(status) ? "signal " : "exit ")
                                          << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status))
                                          << "; its log:\n" << registryLog();
    expectRun({{"list"}, LIST_E, "", 0});
}

enum class Program { Dravik, Registryd, Servicehost };

struct ClosedFd {
    Program program;
    int fd;
};

std::string describe(const ClosedFd& row) {
    const char* names[] = {"dravik", "registryd", "servicehost"};
    return std::string(names[static_cast<int>(row.program)]) + "_without_fd" + std::to_string(row.fd);
}

// A program started with one of its standard descriptors closed must not let the next file it
// opens (a socket) take that number, where output and logs would then go.
class StandardDescriptorClosed : public Session, public ::testing::WithParamInterface<ClosedFd> {};

TEST_P(StandardDescriptorClosed, TheProgramStillWorks) {
    const ClosedFd row = GetParam();
    StartOptions closed;
    closed.spawn.closedFds = {row.fd};
    ASSERT_TRUE(startRegistry({}, row.program == Program::Registryd ? closed : StartOptions{}));
    if (row.program == Program::Servicehost) {
        ASSERT_TRUE(startHost({"echo", "e", "demo.E"}, closed, nullptr, "e"));
    } else {
        ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));
    }
    if (row.program != Program::Dravik) {
        expectRun({{"list"}, LIST_E, "", 0});
        expectRun({{"call", "e", "1", "i32", "7"}, CALL_E, "", 0});
        // Still there a while later: nothing it wrote since broke its connections.
        expectRun({{"check", "e"}, "Service e: found\n", "", 0});
        expectRun({{"call", "e", "1", "i32", "7"}, CALL_E, "", 0});
        return;
    }
    RunOptions options;
    options.spawn.closedFds = {row.fd};
    // The registry writes its start lines once it serves, which may be after its socket appeared,
    // and its log has a thread of its own: the registration is in the log before we count.
    const auto logged = after(START_BOUND);
    while (registryLog().find("registered \"e\"") == std::string::npos && Clock::now() < logged) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(registryLog().find("registered \"e\""), std::string::npos) << registryLog();
    for (const Expected& expected : {Expected{{"list"}, LIST_E, "", 0}, Expected{{"call", "e", "1", "i32", "7"}, CALL_E, "", 0}}) {
        SCOPED_TRACE("dravik " + joined(expected.args));
        const std::string logBefore = registryLog();
        const auto linesBefore = static_cast<size_t>(std::count(logBefore.begin(), logBefore.end(), '\n'));
        const Outcome got = dravik(expected.args, options);
        // Whatever is closed is not captured here, so it is expected empty. Output asked for
        // with standard output closed cannot be written, and is said to be so.
        const bool noOutput = row.fd == STDOUT_FILENO;
        EXPECT_EQ(got.out, noOutput ? "" : expected.out);
        EXPECT_EQ(got.err, noOutput ? "dravik: Unable to write output: Bad file descriptor\n" : "");
        EXPECT_EQ(got.exitCode(), noOutput ? 10 : 0) << got.describe();
        // Output written into a connection that took the free number reaches the registry as
        // a frame, which it refuses with a log line. Waiting for a line that should not come
        // can only miss it, never invent it.
        EXPECT_FALSE(waitForRegistryLogLines(linesBefore + 1, 500ms))
            << "the tool's output reached the registry:\n" << registryLog().substr(logBefore.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Reliability, StandardDescriptorClosed,
                         ::testing::Values(ClosedFd{Program::Dravik, 0}, ClosedFd{Program::Dravik, 1},
                                           ClosedFd{Program::Dravik, 2}, ClosedFd{Program::Registryd, 0},
                                           ClosedFd{Program::Registryd, 1}, ClosedFd{Program::Registryd, 2},
                                           ClosedFd{Program::Servicehost, 0}, ClosedFd{Program::Servicehost, 1},
                                           ClosedFd{Program::Servicehost, 2}),
                         [](const ::testing::TestParamInfo<ClosedFd>& param) { return describe(param.param); });

// Output that cannot be written is an error of the run, said on standard error, not a result
// silently lost with status 0.
TEST_F(Reliability, OutputThatCannotBeWrittenIsAnError) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));
    const std::string full = "dravik: Unable to write output: No space left on device\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"call", "e", "1", "i32", "7"}}) {
        SCOPED_TRACE("dravik " + joined(args) + " >/dev/full");
        RunOptions options;
        options.out = Sink::file("/dev/full");
        const Outcome got = dravik(args, options);
        EXPECT_EQ(got.err, full);
        EXPECT_EQ(got.exitCode(), 10) << got.describe();
    }

    for (bool ignored : {true, false}) {
        SCOPED_TRACE(std::string("dravik list into a pipe nobody reads, SIGPIPE ") + (ignored ? "ignored" : "default"));
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
        ::close(ends[0]);
        RunOptions options;
        options.out = Sink::descriptor(ends[1]);
        if (ignored) options.spawn.ignoredSignals = {SIGPIPE};
        const Outcome got = dravik({"list"}, options);
        ::close(ends[1]);
        if (ignored) {
            EXPECT_EQ(got.err, "dravik: Unable to write output: Broken pipe\n");
            EXPECT_EQ(got.exitCode(), 10) << got.describe();
        } else {
            EXPECT_EQ(got.err, "");
            EXPECT_TRUE(!got.timedOut && WIFSIGNALED(got.waitStatus) && WTERMSIG(got.waitStatus) == SIGPIPE)
                << got.describe();
        }
    }
}

// A host whose standard output is a pipe nobody reads cannot say "ready", and must serve on
// all the same: the failed write is an error it can ignore, not a signal that ends it.
TEST_F(Reliability, AHostWhoseOutputNobodyReadsServesOn) {
    ASSERT_TRUE(startRegistry());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
    ::close(ends[0]);
    std::string error;
    Child host = Child::spawn({SERVICEHOST, "--socket", registrySocket(), "echo", "e", "demo.E"},
                              environmentWith(platform::REGISTRY_SOCKET_VARIABLE, nullptr), Sink::descriptor(ends[1]),
                              Sink::null(), &error);
    ::close(ends[1]);
    ASSERT_TRUE(host.running()) << error;
    EXPECT_EQ(dravikUntil({"check", "e"}, "Service e: found\n").out, "Service e: found\n");
    expectRun({{"call", "e", "1", "i32", "7"}, CALL_E, "", 0});
    int status = 0;
    EXPECT_FALSE(host.waitExit(after(100ms), &status))
        << "the host ended: " << (WIFSIGNALED(status) ? "signal " : "exit ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    host.stop(SIGTERM, STOP_BOUND);
}

}  // namespace
}  // namespace e2e
