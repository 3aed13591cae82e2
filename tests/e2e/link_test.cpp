// A device reached from a workstation through dravik-bridge: the device is a network namespace
// of the test's own (its services' endpoints are abstract names, which only processes inside it
// can reach), with its own registry and hosts; the workstation is this process's namespace, and
// the link a program that enters the namespace and runs the bridge there. Whatever the tool
// says through the link it must say byte for byte as it does inside the namespace.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "bridge/Bridge.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/LinkFrame.h"
#include "platform/unix/LinkPeer.h"
#include "platform/unix/Socket.h"
#include "servicehost/ExampleServices.h"
#include "tests/e2e/Harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::IBinder;
using platform::Parcel;
using platform::sp;
using platform::status_t;
using platform::String16;

const std::string BRIDGE = BRIDGE_BINARY;

std::string contentsOf(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Link : public Session {
protected:
    void SetUp() override {
        Session::SetUp();
        mUnshare = findSystemProgram("unshare");
        mNsenter = findSystemProgram("nsenter");
        if (mUnshare.empty() || mNsenter.empty()) GTEST_SKIP() << "unshare or nsenter is not installed";
        if (::system((mUnshare + " -n true 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "no network namespace of our own here (unshare -n needs root)";
        }
    }

    // The device: a registry in a new network namespace, and hosts in the same one.
    ::testing::AssertionResult startDevice(const std::vector<std::vector<std::string>>& hosts) {
        StartOptions device;
        device.prefix = {mUnshare, "-n"};
        if (auto started = startRegistry({}, device); !started) return started;
        for (const std::vector<std::string>& words : hosts) {
            StartOptions inside;
            inside.prefix = enter();
            if (auto started = startHost(words, inside, nullptr); !started) return started;
        }
        return ::testing::AssertionSuccess();
    }

    // Words that run what follows them inside the device's namespace.
    std::vector<std::string> enter() const {
        return {mNsenter, "-t", std::to_string(registryPid()), "-n", "--"};
    }

    // A program that runs the bridge in the device's namespace on its standard input and output,
    // after `before` (shell words) and through `relay` (words of a program that runs what
    // follows them); the address that names it.
    std::string bridgeAddress(const std::string& before = {}, const std::string& relay = {}) {
        const std::string script = folder() + "/bridge" + std::to_string(mScripts++) + ".sh";
        std::ofstream out(script);
        out << "#!/bin/sh\n" << before << "\nexec" << (relay.empty() ? "" : " ") << relay;
        for (const std::string& word : enter()) out << " '" << word << "'";
        out << " env REGISTRY_SOCKET='" << registrySocket() << "' '" << BRIDGE << "'\n";
        out.close();
        ::chmod(script.c_str(), 0700);
        return "exec:" + script;
    }

    Outcome inside(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
        RunOptions options;
        options.prefix = enter();
        options.env = std::move(env);
        return dravik(args, options);
    }

    Outcome through(const std::string& address, const std::vector<std::string>& args,
                    std::vector<std::string> env = {}) const {
        RunOptions options;
        options.env = std::move(env);
        options.env.push_back("REGISTRY_SOCKET=" + address);
        return dravik(args, options);
    }

    // This process as a workstation: a platform of its own, whose calls wait at most `timeout`.
    static sp<platform::IpcProcess> workstation(std::chrono::milliseconds timeout = 15000ms) {
        platform::IpcSettings settings;
        settings.timeout = timeout;
        settings.log = [](std::string_view, const std::string&) {};
        return platform::IpcProcess::create(settings);
    }

    // Polls the device's tool until `args` prints `out` on standard output, within the bound.
    bool insideUntil(const std::vector<std::string>& args, const std::string& out) const {
        const auto deadline = after(RUN_BOUND);
        for (;;) {
            if (inside(args).out == out) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    std::string mUnshare, mNsenter;
    int mScripts = 0;
};

const std::vector<std::vector<std::string>> kDemo = {
    {"echo", "demo.echo", "demo.IEcho", "mute", "demo.mute", "demo.IMute", "blank", "demo.blank", "failing",
     "demo.failing", "demo.IFailing", "5", "echo", "demo.café", "demo.IMenu"}};

// The README's examples, and the failures beside them.
TEST_F(Link, EveryExampleSaysThroughTheLinkWhatItSaysOnTheDevice) {
    ASSERT_TRUE(startDevice(kDemo));
    const std::string address = bridgeAddress();
    const std::vector<std::vector<std::string>> table = {
        {"list"},
        {"check", "demo.echo"},
        {"check", "demo.absent"},
        {"call", "demo.echo", "1", "i32", "7", "i32", "-5"},
        {"call", "demo.echo", "2", "s16", "hello, world", "null"},
        {"call", "demo.echo", "3", "intent", "action=demo.VIEW", "data=content://notes/1", "launchFlags=16"},
        {"call", "demo.café", "1", "s16", "ünïcode"},
        {"call", "demo.mute", "1"},
        {"call", "demo.blank", "1"},
        {"call", "demo.failing", "4", "i32", "7"},
        {"call", "demo.absent", "1"},
        {"call", "demo.echo", "x"},
        {"frobnicate"},
        {},
    };
    for (const std::vector<std::string>& args : table) {
        SCOPED_TRACE(joined(args));
        const Outcome device = inside(args);
        ASSERT_FALSE(device.timedOut);
        if (args == std::vector<std::string>{"list"}) {
            ASSERT_TRUE(device.out.starts_with("Found 5 services:\n")) << device.out;
        }
        expectOutcome(through(address, args), {args, device.out, device.err, device.exitCode()});
    }
    // The device's services cannot be reached from here but through the bridge: the registry's
    // file is, their endpoints are not.
    const Outcome direct = dravik({"call", "demo.echo", "1"});
    EXPECT_EQ(direct.err, "dravik: Service demo.echo does not exist\n") << direct.describe();
}

// A slow service and a stopped one, past the workstation's deadline: the bridge gives each call
// that deadline, and a listing goes on past the stopped one exactly as on the device.
TEST_F(Link, TheWorkstationsDeadlineHoldsForEachDeviceCall) {
    size_t stopped = 0;
    ASSERT_TRUE(startDevice({{"slow", "s", "demo.S", "1500"}}));
    StartOptions in;
    in.prefix = enter();
    ASSERT_TRUE(startHost({"echo", "halted", "demo.H"}, in, &stopped));
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}, in, nullptr));
    signalHost(stopped, SIGSTOP);
    // A delaying relay in the link's path: the bridge's program waits before it starts.
    const std::string address = bridgeAddress("sleep 0.2");
    for (const std::string timeout : {"IPC_TIMEOUT_MS=400", "IPC_TIMEOUT_MS=8000"}) {
        SCOPED_TRACE(timeout);
        std::vector<std::vector<std::string>> rows{{"call", "s", "1"}, {"check", "halted"}};
        // Each of these waits out the stopped service's deadline once: the short one will do.
        if (timeout == "IPC_TIMEOUT_MS=400") rows.insert(rows.end(), {{"list"}, {"call", "halted", "1"}});
        for (const std::vector<std::string>& args : rows) {
            SCOPED_TRACE(joined(args));
            const Outcome device = inside(args, {timeout});
            expectOutcome(through(address, args, {timeout}), {args, device.out, device.err, device.exitCode()});
        }
    }
    const Outcome listed = through(address, {"list"}, {"IPC_TIMEOUT_MS=400"});
    EXPECT_NE(listed.out.find("\te: [demo.E]\n"), std::string::npos) << listed.describe();
    EXPECT_NE(listed.out.find("\thalted: []\n"), std::string::npos) << listed.describe();
}

// Setting up the link is connecting: no bridge, one that ends at once (as a refused login
// does), one that says nothing in time and one that speaks something else are all a registry
// not had.
TEST_F(Link, ALinkNotSetUpIsARegistryNotHad) {
    ASSERT_TRUE(startDevice({}));
    const std::string silent = folder() + "/silent.sh";
    {
        std::ofstream(silent) << "#!/bin/sh\nexec sleep 30\n";
        ::chmod(silent.c_str(), 0700);
    }
    const std::string babble = folder() + "/babble.sh";
    {
        std::ofstream(babble) << "#!/bin/sh\nprintf 'SSH-2.0-something else\\r\\n'\nexec cat >/dev/null\n";
        ::chmod(babble.c_str(), 0700);
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"exec:" + folder() + "/no-such-bridge", {}},
        {"exec:/bin/false", {}},
        {"exec:" + silent, {"IPC_TIMEOUT_MS=300"}},
        {"exec:" + babble, {}},
        {"link:" + folder() + "/no-such-socket", {}},
        {"exec:", {}},
    };
    for (const auto& [address, env] : table) {
        SCOPED_TRACE(address);
        expectOutcome(through(address, {"list"}, env), {{"list"}, "", NO_REGISTRY, 20});
        expectOutcome(through(address, {"check", "x"}, env), {{"check", "x"}, "", NO_REGISTRY, 20});
    }
}

// The bridge killed in the middle of a listing: the tool says it lost the registry, as it does
// when the registry goes on the device, after what it had written.
TEST_F(Link, ABridgeKilledInTheMiddleOfAListingIsARegistryLost) {
    ASSERT_TRUE(startDevice({{"slow", "s", "demo.S", "1500", "echo", "e", "demo.E"}}));
    const std::string pidFile = folder() + "/bridge.pid";
    const std::string address = bridgeAddress("echo $$ > '" + pidFile + "'");
    RunOptions options;
    options.env = {"REGISTRY_SOCKET=" + address, "IPC_TIMEOUT_MS=8000"};
    Child tool = startDravik({"list"}, options);
    ASSERT_TRUE(tool.running());
    std::string head;
    ASSERT_TRUE(tool.readOutputUntil("Found 2 services:\n0\ts: [", after(10000ms), &head)) << head;
    pid_t bridge = 0;
    std::ifstream(pidFile) >> bridge;
    ASSERT_GT(bridge, 0);
    ASSERT_EQ(::kill(bridge, SIGKILL), 0);
    Outcome rest = tool.finish(after(15000ms));
    EXPECT_FALSE(rest.timedOut) << "still running 15 s after the bridge was killed";
    EXPECT_EQ(head + rest.out, "Found 2 services:\n0\ts: []\n");
    EXPECT_EQ(rest.err, "dravik: Lost the service manager (status -32)\n");
    EXPECT_EQ(rest.exitCode(), 20) << rest.describe();
}

// A bridge served at a local socket, as for a forwarded one.
TEST_F(Link, ABridgeServedAtALocalSocketAnswersAsTheDeviceDoes) {
    ASSERT_TRUE(startDevice(kDemo));
    const std::string socket = folder() + "/bridge.sock";
    std::vector<std::string> argv = enter();
    argv.insert(argv.end(), {"env", "REGISTRY_SOCKET=" + registrySocket(), BRIDGE, "--listen", socket});
    std::string error;
    Child server = Child::spawn(argv, {}, Sink::null(), Sink::null(), &error);
    ASSERT_TRUE(server.running()) << error;
    const auto deadline = after(START_BOUND);
    struct stat info;
    while (::lstat(socket.c_str(), &info) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list"}, {"call", "demo.echo", "1", "i32", "7"}, {"call", "demo.mute", "1"}}) {
        SCOPED_TRACE(joined(args));
        const Outcome device = inside(args);
        expectOutcome(through("link:" + socket, args), {args, device.out, device.err, device.exitCode()});
    }
}

// Calls of many workstation threads share one link: each gets its own answer, and a slow
// device service holds up none but its own caller's.
TEST_F(Link, CallsOnOneLinkGoSideBySide) {
    ASSERT_TRUE(startDevice({{"slow", "s", "demo.S", "4000", "echo", "e", "demo.E"}}));
    sp<platform::IpcProcess> ws = workstation(30000ms);
    sp<platform::ServiceManager> registry = ws->serviceManagerAt(bridgeAddress());
    ASSERT_TRUE(registry);
    sp<IBinder> slow = registry->lookupService(String16("s"));
    sp<IBinder> echo = registry->lookupService(String16("e"));
    ASSERT_TRUE(slow && echo);

    std::atomic<bool> slowAnswered{false};
    status_t slowStatus = platform::UNKNOWN_ERROR;
    std::thread slowCall([&] {
        Parcel request, reply;
        request.writeInt32(41);
        slowStatus = slow->sendTransaction(1, request, &reply);
        slowAnswered = true;
    });
    // Gives the slow call the lead, so that on a link whose calls take turns the others queue
    // behind it.
    std::this_thread::sleep_for(300ms);
    constexpr int kThreads = 8, kCalls = 5;
    std::vector<std::string> wrong[kThreads];
    std::atomic<int> answeredBeforeTheSlowOne{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Parcel request, reply;
                request.writeInt32(t);
                request.writeInt32(i);
                const status_t status = echo->sendTransaction(7, request, &reply);
                int32_t code = -1, flags = -1, thread = -1, call = -1;
                if (status != platform::OK || reply.readInt32(&code) != platform::OK ||
                    reply.readInt32(&flags) != platform::OK || reply.readInt32(&thread) != platform::OK ||
                    reply.readInt32(&call) != platform::OK || code != 7 || thread != t || call != i) {
                    wrong[t].push_back("call " + std::to_string(i) + ": status " + std::to_string(status) + ", " +
                                       reply.toString());
                }
                if (!slowAnswered) ++answeredBeforeTheSlowOne;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    slowCall.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(wrong[t].empty()) << "thread " << t << ": " << wrong[t].front();
    EXPECT_EQ(answeredBeforeTheSlowOne.load(), kThreads * kCalls);
    EXPECT_EQ(slowStatus, platform::OK);
}

// A workstation object published on the device's registry: the device's own tool lists it and
// calls it as it calls a service of its own (the same kind served on the device says the same
// bytes), the workstation looking it up gets its own object back, and its names go with the
// link.
TEST_F(Link, AWorkstationObjectIsServedOnTheDeviceUntilTheLinkEnds) {
    ASSERT_TRUE(startDevice({{"echo", "dev.echo", "demo.IEcho", "mute", "dev.mute", "demo.IMute", "failing",
                              "dev.failing", "demo.IFailing", "5"}}));
    sp<platform::IpcProcess> ws = workstation();
    sp<platform::ServiceManager> registry = ws->serviceManagerAt(bridgeAddress());
    ASSERT_TRUE(registry);
    const sp<IBinder> echo(new servicekit::EchoService(String16("demo.IEcho")));
    const sp<IBinder> mute(new servicekit::MuteService(String16("demo.IMute")));
    const sp<IBinder> failing(new servicekit::FailingService(String16("demo.IFailing"), 5));
    ASSERT_EQ(registry->addService(String16("ws.echo"), echo), platform::OK);
    ASSERT_EQ(registry->addService(String16("ws.mute"), mute), platform::OK);
    ASSERT_EQ(registry->addService(String16("ws.failing"), failing), platform::OK);
    // A name taken on the device is refused to the workstation as to any peer there.
    EXPECT_EQ(registry->addService(String16("dev.echo"), echo), platform::ALREADY_EXISTS);

    const Outcome listed = inside({"list"});
    EXPECT_NE(listed.out.find("\tws.echo: [demo.IEcho]\n"), std::string::npos) << listed.describe();
    EXPECT_NE(listed.out.find("\tws.mute: []\n"), std::string::npos) << listed.describe();
    for (const auto& [kind, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"echo", {"call", "?", "1", "i32", "7", "s16", "hi", "null"}},
             {"echo", {"check", "?"}},
             {"mute", {"call", "?", "2", "i32", "-5"}},
             {"failing", {"call", "?", "4", "i32", "7"}}}) {
        std::vector<std::string> there = args, here = args;
        std::replace(there.begin(), there.end(), std::string("?"), "dev." + kind);
        std::replace(here.begin(), here.end(), std::string("?"), "ws." + kind);
        SCOPED_TRACE(joined(here));
        const Outcome device = inside(there);
        std::string out = device.out, err = device.err;
        for (std::string* text : {&out, &err}) {
            if (size_t at = text->find("dev." + kind); at != std::string::npos) text->replace(at, 3, "ws");
        }
        expectOutcome(inside(here), {here, out, err, device.exitCode()});
    }

    // Sent back to its own side, the device's stand-in is this process's object again.
    EXPECT_EQ(registry->lookupService(String16("ws.echo")).get(), echo.get());

    // The link ends when the workstation holds nothing of it; the device's registry forgets
    // what was published over it.
    registry = nullptr;
    EXPECT_TRUE(insideUntil({"check", "ws.echo"}, "Service ws.echo: not found\n"));
    EXPECT_TRUE(insideUntil({"list"}, "Found 3 services:\n0\tdev.echo: [demo.IEcho]\n1\tdev.mute: []\n"
                                      "2\tdev.failing: [demo.IFailing]\n"))
        << inside({"list"}).out;
}

// servicehost itself on the workstation, its registry the device's through the link: the
// device's tool calls what it publishes as it calls its own echo; when the bridge is killed the
// host hears that it lost its registry, and the device's registry forgets the name.
TEST_F(Link, AServiceHostOnTheWorkstationServesTheDeviceWhileTheLinkLasts) {
    ASSERT_TRUE(startDevice({{"echo", "dev.echo", "demo.IEcho"}}));
    const std::string pidFile = folder() + "/bridge.pid";
    const std::string address = bridgeAddress("echo $$ > '" + pidFile + "'");
    std::string error;
    Child host = Child::spawn({SERVICEHOST, "--socket", address, "echo", "ws.echo", "demo.IEcho"}, {"PATH=/usr/bin:/bin"},
                              Sink::pipe(), Sink::file(folder() + "/ws-host.log"), &error);
    ASSERT_TRUE(host.running()) << error;
    std::string said;
    ASSERT_TRUE(host.readOutputUntil("ready\n", after(START_BOUND), &said)) << said << contentsOf(folder() + "/ws-host.log");
    const Outcome device = inside({"call", "dev.echo", "1", "i32", "7", "s16", "x"});
    expectOutcome(inside({"call", "ws.echo", "1", "i32", "7", "s16", "x"}),
                  {{"call", "ws.echo"}, device.out, device.err, device.exitCode()});

    pid_t bridge = 0;
    std::ifstream(pidFile) >> bridge;
    ASSERT_GT(bridge, 0);
    ASSERT_EQ(::kill(bridge, SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE(host.waitExit(after(STOP_BOUND), &status)) << "the host did not end when its link did";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(contentsOf(folder() + "/ws-host.log").find("lost the registry"), std::string::npos)
        << contentsOf(folder() + "/ws-host.log");
    EXPECT_TRUE(insideUntil({"check", "ws.echo"}, "Service ws.echo: not found\n"));
}

// A chain that crosses the link eight times, a workstation object and a device service calling
// each other while each earlier hop still waits.
TEST_F(Link, AChainThatComesBackAcrossTheLinkCompletes) {
    ASSERT_TRUE(startDevice({{"bounce", "dev.bounce", "demo.Bounce"}}));
    sp<platform::IpcProcess> ws = workstation();
    sp<platform::ServiceManager> registry = ws->serviceManagerAt(bridgeAddress());
    ASSERT_TRUE(registry);
    sp<IBinder> there = registry->lookupService(String16("dev.bounce"));
    ASSERT_TRUE(there);
    const sp<IBinder> here(new servicekit::BounceService(String16("demo.Bounce")));
    Parcel request, reply;
    request.writeInterfaceToken(String16("demo.Bounce"));
    request.writeInt32(8);
    request.writeStrongBinder(here);
    ASSERT_EQ(there->sendTransaction(1, request, &reply), platform::OK) << reply.toString();
    for (int32_t expected = 8; expected >= 0; --expected) {
        int32_t value = -1;
        ASSERT_EQ(reply.readInt32(&value), platform::OK) << reply.toString();
        EXPECT_EQ(value, expected);
    }
    EXPECT_EQ(reply.dataPosition(), reply.dataSize()) << reply.toString();
}

// The bridge spoken to frame by frame, as a workstation that breaks the rules would: an id it
// never handed out, or took back, is a dead object, and bytes that are no frame end the session
// with a line that says so.
// Frames over one end of a link, sent and read one by one.
class FrameStream {
public:
    FrameStream() = default;
    explicit FrameStream(int fd) : mFd(fd) {}
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;
    virtual ~FrameStream() {
        if (mFd >= 0) ::close(mFd);
    }

    void send(const std::string& bytes) { ASSERT_EQ(::write(mFd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    void send(const platform::LinkFrame& frame) {
        std::string bytes;
        ASSERT_EQ(platform::appendLinkFrame(frame, &bytes), platform::OK);
        send(bytes);
    }
    // The next frame from the far end, releases left out when `releases` is false; false when
    // none came within a few seconds.
    bool receive(platform::LinkFrame* frame, bool releases = true) {
        const auto deadline = after(START_BOUND);
        for (;;) {
            if (mReader.next(frame) == platform::OK) {
                if (!releases && frame->kind == platform::LinkKind::Release) continue;
                return true;
            }
            pollfd ready{mFd, POLLIN, 0};
            if (Clock::now() >= deadline || ::poll(&ready, 1, 100) < 0) return false;
            if (ready.revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(mFd, buffer, sizeof buffer);
            if (got <= 0) return false;
            mReader.append(buffer, static_cast<size_t>(got));
        }
    }
    platform::LinkFrame call(uint64_t callId, uint64_t object, uint32_t code, const platform::Parcel& data,
                             std::vector<uint64_t> objects = {}) {
        platform::LinkFrame frame;
        frame.kind = platform::LinkKind::Call;
        frame.callId = callId;
        frame.object = object;
        frame.code = code;
        frame.data = data.data();
        frame.objects = std::move(objects);
        send(frame);
        platform::LinkFrame reply;
        EXPECT_TRUE(receive(&reply, false)) << "no reply to call " << callId;
        EXPECT_EQ(reply.kind, platform::LinkKind::Reply);
        EXPECT_EQ(reply.callId, callId);
        return reply;
    }

protected:
    int mFd = -1;

private:
    platform::LinkReader mReader;
};

// The bridge spoken to frame by frame, as a workstation that breaks the rules would: an id it
// never handed out, or took back, is a dead object, and bytes that are no frame end the session
// with a line that says so.
class RawLink : public FrameStream {
public:
    explicit RawLink(const std::vector<std::string>& argv) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(pair[1], 0);
            ::dup2(pair[1], 1);
            ::dup2(errors[1], 2);
            std::vector<char*> words;
            for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
            words.push_back(nullptr);
            ::execv(words[0], words.data());
            ::_exit(127);
        }
        ::close(pair[1]);
        ::close(errors[1]);
        mFd = pair[0];
        mErrors = errors[0];
    }
    ~RawLink() override {
        if (mErrors >= 0) ::close(mErrors);
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }

    // Says hello with a deadline of `timeoutMs`; true once the bridge said it back.
    bool start(int64_t timeoutMs = 5000) {
        platform::LinkFrame hello;
        hello.kind = platform::LinkKind::Hello;
        hello.version = platform::LINK_VERSION;
        hello.timeoutMs = timeoutMs;
        send(hello);
        platform::LinkFrame answer;
        return receive(&answer) && answer.kind == platform::LinkKind::Hello;
    }

    // How the bridge ended, and what it said.
    int end(std::string* said) {
        int status = -1;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
        char buffer[4096];
        for (ssize_t got; (got = ::read(mErrors, buffer, sizeof buffer)) > 0;) said->append(buffer, static_cast<size_t>(got));
        return status;
    }

private:
    pid_t mPid = -1;
    int mErrors = -1;
};

TEST_F(Link, TheBridgeAnswersOnlyForWhatItHandedOut) {
    ASSERT_TRUE(startDevice(kDemo));
    std::vector<std::string> argv = enter();
    argv.insert(argv.end(), {"/usr/bin/env", "REGISTRY_SOCKET=" + registrySocket(), BRIDGE});
    RawLink link(argv);
    ASSERT_TRUE(link.start());

    const platform::Parcel empty;
    EXPECT_EQ(link.call(1, 99, platform::INTERFACE_QUERY_CODE, empty).status, platform::DEAD_OBJECT);
    platform::Parcel lookup;
    lookup.writeString16(platform::String16("demo.echo"));
    const platform::LinkFrame found = link.call(2, 0, platform::REGISTRY_LOOKUP, lookup);
    ASSERT_EQ(found.status, platform::OK);
    ASSERT_EQ(found.objects.size(), 1u);
    const uint64_t echo = found.objects[0];
    EXPECT_NE(echo, 0u);
    EXPECT_EQ(link.call(3, echo, platform::INTERFACE_QUERY_CODE, empty).status, platform::OK);
    // The next id, not handed out yet, is as dead as any.
    EXPECT_EQ(link.call(4, echo + 1, platform::INTERFACE_QUERY_CODE, empty).status, platform::DEAD_OBJECT);
    platform::LinkFrame release;
    release.kind = platform::LinkKind::Release;
    release.object = echo;
    link.send(release);
    EXPECT_EQ(link.call(5, echo, platform::INTERFACE_QUERY_CODE, empty).status, platform::DEAD_OBJECT);
    // The registry is not let go by a release.
    release.object = 0;
    link.send(release);
    EXPECT_EQ(link.call(6, 0, platform::INTERFACE_QUERY_CODE, empty).status, platform::OK);

    // The session holds a bounded number of objects for its workstation: the registry and
    // MAX_SESSION_OBJECTS - 1 more; one past that is refused, and a release makes room.
    uint64_t callId = 7;
    size_t handed = 0;
    platform::LinkFrame more;
    for (;;) {
        more = link.call(callId++, 0, platform::REGISTRY_LOOKUP, lookup);
        if (more.status != platform::OK || handed == bridge::MAX_SESSION_OBJECTS) break;
        ++handed;
    }
    EXPECT_EQ(handed, bridge::MAX_SESSION_OBJECTS - 1);
    EXPECT_EQ(more.status, platform::NO_MEMORY);
    EXPECT_TRUE(more.objects.empty());
    release.object = found.objects[0] + 1;  // the first of those
    link.send(release);
    EXPECT_EQ(link.call(callId++, 0, platform::REGISTRY_LOOKUP, lookup).status, platform::OK);
    EXPECT_EQ(link.call(callId++, 0, platform::REGISTRY_LOOKUP, lookup).status, platform::NO_MEMORY);

    link.send(std::string("\x05\0\0\0\x09garbage", 9));
    std::string said;
    const int status = link.end(&said);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(said, "dravik-bridge: the link sent bytes that are no frame\n");
}

// A reply to a call the bridge never made, and more calls at once than a session may have
// waiting, each end the session with a line that says so.
TEST_F(Link, TheBridgeEndsALinkThatBreaksItsTurns) {
    ASSERT_TRUE(startDevice({{"slow", "s", "demo.S", "3000"}}));
    std::vector<std::string> argv = enter();
    argv.insert(argv.end(), {"/usr/bin/env", "REGISTRY_SOCKET=" + registrySocket(), BRIDGE});
    {
        RawLink link(argv);
        ASSERT_TRUE(link.start());
        platform::LinkFrame reply;
        reply.kind = platform::LinkKind::Reply;
        reply.callId = 77;
        link.send(reply);
        std::string said;
        const int status = link.end(&said);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(said, "dravik-bridge: the link sent a frame out of turn\n");
    }
    RawLink link(argv);
    ASSERT_TRUE(link.start(20000));
    Parcel lookup;
    lookup.writeString16(String16("s"));
    const platform::LinkFrame found = link.call(1, 0, platform::REGISTRY_LOOKUP, lookup);
    ASSERT_EQ(found.objects.size(), 1u);
    std::string calls;
    for (uint64_t id = 2; id < 2 + platform::MAX_LINK_CALLS_IN_SERVICE + 1; ++id) {
        platform::LinkFrame call;
        call.kind = platform::LinkKind::Call;
        call.callId = id;
        call.object = found.objects[0];
        call.code = 1;
        ASSERT_EQ(platform::appendLinkFrame(call, &calls), platform::OK);
    }
    link.send(calls);
    std::string said;
    const int status = link.end(&said);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(said, "dravik-bridge: the link sent more calls than may wait at once\n");
}

// A workstation object in a request becomes a stand-in of the bridge's, served at the
// bridge's endpoint, one for each id of the workstation's however often it comes, and at most
// MAX_SESSION_PROXIES of them; sent back, it is the workstation's own id again. An id given as
// one of the bridge's that it never handed out is dead.
TEST_F(Link, TheBridgeStandsInForABoundedNumberOfWorkstationObjects) {
    ASSERT_TRUE(startDevice({{"echo", "demo.echo", "demo.IEcho"}}));
    std::vector<std::string> argv = enter();
    argv.insert(argv.end(), {"/usr/bin/env", "REGISTRY_SOCKET=" + registrySocket(), BRIDGE});
    RawLink link(argv);
    ASSERT_TRUE(link.start());
    platform::Parcel lookup;
    lookup.writeString16(String16("demo.echo"));
    const platform::LinkFrame found = link.call(1, 0, platform::REGISTRY_LOOKUP, lookup);
    ASSERT_EQ(found.status, platform::OK);
    ASSERT_EQ(found.objects.size(), 1u);
    const uint64_t echo = found.objects[0];
    EXPECT_EQ(echo & platform::LINK_RECEIVERS_OBJECT, 0u);

    // A parcel that carries one object; the echo sends it back.
    Parcel carrying;
    carrying.writeStrongBinder(sp<IBinder>(new servicekit::EchoService(String16("x"))));
    uint64_t callId = 2;
    EXPECT_EQ(link.call(callId++, echo, 1, carrying, {platform::LINK_RECEIVERS_OBJECT | (echo + 100)}).status,
              platform::DEAD_OBJECT);
    platform::LinkFrame back = link.call(callId++, echo, 1, carrying, {platform::LINK_RECEIVERS_OBJECT | echo});
    EXPECT_EQ(back.status, platform::OK);
    ASSERT_EQ(back.objects.size(), 1u);
    EXPECT_EQ(back.objects[0] & platform::LINK_RECEIVERS_OBJECT, 0u) << "the bridge's echo is its own object";

    size_t taken = 0;
    for (uint64_t id = 1000;; ++id) {
        back = link.call(callId++, echo, 1, carrying, {id});
        if (back.status != platform::OK) break;
        ASSERT_EQ(back.objects, std::vector<uint64_t>{platform::LINK_RECEIVERS_OBJECT | id});
        if (++taken > bridge::MAX_SESSION_PROXIES) break;
    }
    EXPECT_EQ(taken, bridge::MAX_SESSION_PROXIES);
    EXPECT_EQ(back.status, platform::NO_MEMORY);
    // One it stands in for already takes no more room.
    back = link.call(callId++, echo, 1, carrying, {1000});
    EXPECT_EQ(back.status, platform::OK);
    EXPECT_EQ(back.objects, std::vector<uint64_t>{platform::LINK_RECEIVERS_OBJECT | 1000});
}

// Joins a thread of the test however the test leaves: a failed assertion returns while the
// thread still waits (for no longer than its call's deadline).
struct Joined {
    std::thread& thread;
    ~Joined() {
        if (thread.joinable()) thread.join();
    }
};

// The workstation's end answers a bridge only for the objects it handed out: a fake bridge at
// a local socket calls ids it was never given, and the one it was.
TEST_F(Link, TheWorkstationAnswersOnlyForWhatItHandedOut) {
    const std::string name = "@dravik-fake-bridge-" + std::to_string(::getpid());
    std::string error;
    platform::UniqueFd listener = platform::listenUnix(name, 0600, &error);
    ASSERT_TRUE(listener.valid()) << error;
    sp<platform::IpcProcess> ws = workstation(8000ms);
    sp<IBinder> registry;
    std::thread reaching([&] { registry = ws->registryAt("link:" + name); });
    const Joined reached{reaching};
    pollfd ready{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(START_BOUND.count())), 1);
    FrameStream bridge(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    platform::LinkFrame frame;
    ASSERT_TRUE(bridge.receive(&frame));
    ASSERT_EQ(frame.kind, platform::LinkKind::Hello);
    frame = platform::LinkFrame();
    frame.kind = platform::LinkKind::Hello;
    frame.version = platform::LINK_VERSION;
    bridge.send(frame);
    ASSERT_TRUE(bridge.receive(&frame));
    ASSERT_EQ(frame.kind, platform::LinkKind::Call);
    // Called while its first call waits (an end that serves nothing reads only then): it handed
    // out nothing yet.
    const Parcel empty;
    EXPECT_EQ(bridge.call(1, 0, platform::INTERFACE_QUERY_CODE, empty).status, platform::DEAD_OBJECT);
    EXPECT_EQ(bridge.call(2, 7, platform::INTERFACE_QUERY_CODE, empty).status, platform::DEAD_OBJECT);
    platform::LinkFrame answer;
    answer.kind = platform::LinkKind::Reply;
    answer.callId = frame.callId;
    Parcel descriptor;
    descriptor.writeString16(String16("fake.IRegistry"));
    answer.data = descriptor.data();
    bridge.send(answer);
    reaching.join();
    ASSERT_TRUE(registry);

    const sp<IBinder> echo(new servicekit::EchoService(String16("demo.IEcho")));
    status_t added = platform::UNKNOWN_ERROR;
    std::thread adding([&] { added = platform::serviceManagerFor(registry)->addService(String16("ws.echo"), echo); });
    const Joined addedAll{adding};
    platform::LinkFrame add;
    ASSERT_TRUE(bridge.receive(&add, false));
    ASSERT_EQ(add.kind, platform::LinkKind::Call);
    ASSERT_EQ(add.object, 0u);
    ASSERT_EQ(add.objects.size(), 1u);
    const uint64_t id = add.objects[0];
    EXPECT_EQ(id & platform::LINK_RECEIVERS_OBJECT, 0u);
    // Called while its own call waits: the workstation serves it all the same.
    platform::LinkFrame asked = bridge.call(3, id, platform::INTERFACE_QUERY_CODE, empty);
    EXPECT_EQ(asked.status, platform::OK);
    Parcel said;
    ASSERT_EQ(said.setData(asked.data, {}), platform::OK);
    String16 interface;
    EXPECT_EQ(said.readString16(&interface), platform::OK);
    EXPECT_EQ(interface, String16("demo.IEcho"));
    EXPECT_EQ(bridge.call(4, id + 1, 1, empty).status, platform::DEAD_OBJECT);
    Parcel carrying;
    carrying.writeStrongBinder(echo);
    EXPECT_EQ(bridge.call(5, id, 1, carrying, {platform::LINK_RECEIVERS_OBJECT | (id + 1)}).status,
              platform::DEAD_OBJECT);
    const platform::LinkFrame back = bridge.call(6, id, 1, carrying, {platform::LINK_RECEIVERS_OBJECT | id});
    EXPECT_EQ(back.status, platform::OK);
    EXPECT_EQ(back.objects, std::vector<uint64_t>{id});

    answer.callId = add.callId;
    answer.data.clear();
    bridge.send(answer);
    adding.join();
    EXPECT_EQ(added, platform::OK);
    // Once it handed out an object it serves at any time, no call of its own waiting.
    EXPECT_EQ(bridge.call(7, id, platform::INTERFACE_QUERY_CODE, empty).status, platform::OK);
    EXPECT_EQ(bridge.call(8, 0, platform::INTERFACE_QUERY_CODE, empty).status, platform::DEAD_OBJECT);

    // This end keeps at most MAX_LINK_PROXIES objects for the bridge (the echo is one): a request
    // that would make it keep more is refused before anything is sent, and keeps nothing.
    const auto crowdOf = [](std::vector<sp<IBinder>>* objects, size_t count) {
        Parcel crowd;
        for (size_t i = 0; i < count; ++i) {
            objects->push_back(sp<IBinder>(new servicekit::EchoService(String16("demo.IEcho"))));
            crowd.writeStrongBinder(objects->back());
        }
        return crowd;
    };
    std::vector<sp<IBinder>> refused, taken;
    Parcel ignored;
    EXPECT_EQ(registry->sendTransaction(1, crowdOf(&refused, platform::MAX_LINK_PROXIES), &ignored), platform::NO_MEMORY);
    const Parcel fits = crowdOf(&taken, platform::MAX_LINK_PROXIES - 1);
    status_t sent = platform::UNKNOWN_ERROR;
    std::thread sending([&] { sent = registry->sendTransaction(1, fits, &ignored); });
    const Joined sentAll{sending};
    platform::LinkFrame crowded;
    ASSERT_TRUE(bridge.receive(&crowded, false));
    EXPECT_EQ(crowded.objects.size(), platform::MAX_LINK_PROXIES - 1);
    answer.callId = crowded.callId;
    bridge.send(answer);
    sending.join();
    EXPECT_EQ(sent, platform::OK);
}

// The same device reached as users reach theirs: `ssh:DEST`, through a private sshd on the
// loopback of this namespace (its /run a private one, so nothing of the machine's changes),
// whose sessions enter the device's namespace. The user's ssh configuration is a file of the
// test's, given by an `ssh` first on the tool's PATH that runs the real one with it.
class SshLink : public Link {
protected:
    void SetUp() override {
        Link::SetUp();
        if (IsSkipped()) return;
        mSshd = findSystemProgram("sshd");
        mSsh = findSystemProgram("ssh");
        mKeygen = findSystemProgram("ssh-keygen");
        if (mSshd.empty() || mSsh.empty() || mKeygen.empty()) GTEST_SKIP() << "openssh-server is not installed";
    }

    static uint16_t freePort(int* keep = nullptr) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            return 0;
        }
        if (keep) {
            ::listen(fd, 1);
            *keep = fd;
        } else {
            ::close(fd);
        }
        return ntohs(address.sin_port);
    }

    static bool answers(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    std::string key(const std::string& name) {
        const std::string path = folder() + "/" + name;
        const Outcome made = run({mKeygen, "-q", "-t", "ed25519", "-N", "", "-f", path}, {}, START_BOUND);
        EXPECT_EQ(made.exitCode(), 0) << made.describe();
        std::ifstream in(path + ".pub");
        std::string line;
        std::getline(in, line);
        return line;
    }

    // sshd on the loopback, its sessions in the device's namespace; the hosts the test's ssh
    // configuration names: `device` (logs in, finds the bridge), `nobridge` (logs in, no bridge
    // on its PATH), `refused` (a key sshd does not know) and `silent` (a port that takes the
    // connection and says nothing).
    ::testing::AssertionResult startSshd() {
        const std::string bin = folder() + "/bin";
        ::mkdir(bin.c_str(), 0700);
        ::symlink(BRIDGE.c_str(), (bin + "/dravik-bridge").c_str());
        const std::string good = key("good"), nobridge = key("nobridge");
        key("unlisted");
        key("host_key");
        std::string into;
        for (const std::string& word : enter()) into += " " + word;
        {
            std::ofstream keys(folder() + "/authorized_keys");
            keys << "command=\"exec" << into << " env PATH=" << bin << ":/usr/bin:/bin REGISTRY_SOCKET="
                 << registrySocket() << " sh -c \\\"$SSH_ORIGINAL_COMMAND\\\"\" " << good << "\n";
            keys << "command=\"exec env PATH=/usr/bin:/bin sh -c \\\"$SSH_ORIGINAL_COMMAND\\\"\" " << nobridge << "\n";
        }
        const uint16_t port = freePort();
        mSilentPort = freePort(&mSilent);
        {
            std::ofstream config(folder() + "/sshd_config");
            config << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << folder() << "/host_key\n"
                   << "AuthorizedKeysFile " << folder() << "/authorized_keys\nPidFile none\nUsePAM no\n"
                   << "StrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   << "PermitRootLogin prohibit-password\nLogLevel ERROR\n";
        }
        {
            std::ofstream config(folder() + "/ssh_config");
            for (const auto& [host, identity, at] :
                 std::vector<std::tuple<std::string, std::string, uint16_t>>{{"device", "good", port},
                                                                             {"nobridge", "nobridge", port},
                                                                             {"refused", "unlisted", port},
                                                                             {"silent", "good", mSilentPort}}) {
                config << "Host " << host << "\n  HostName 127.0.0.1\n  Port " << at << "\n  IdentityFile "
                       << folder() << "/" << identity << "\n";
            }
            config << "Host *\n  User root\n  IdentitiesOnly yes\n  UserKnownHostsFile " << folder()
                   << "/known_hosts\n  StrictHostKeyChecking no\n  LogLevel ERROR\n";
        }
        const std::string client = folder() + "/client";
        ::mkdir(client.c_str(), 0700);
        {
            std::ofstream wrapper(client + "/ssh");
            wrapper << "#!/bin/sh\n[ -n \"$SSH_PID_FILE\" ] && echo $$ > \"$SSH_PID_FILE\"\nexec " << mSsh << " -F "
                    << folder() << "/ssh_config \"$@\"\n";
        }
        ::chmod((client + "/ssh").c_str(), 0700);
        const char* path = std::getenv("PATH");
        mPath = "PATH=" + client + ":" + (path ? path : "/usr/bin:/bin");

        std::string error;
        mServer = Child::spawn({mUnshare, "-m", "--propagation", "private", "sh", "-c",
                                "mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec \"$0\" \"$@\"", mSshd, "-D",
                                "-e", "-f", folder() + "/sshd_config"},
                               {}, Sink::null(), Sink::null(), &error);
        if (!mServer.running()) return ::testing::AssertionFailure() << error;
        const auto deadline = after(START_BOUND);
        while (!answers(port)) {
            int status = 0;
            if (mServer.waitExit(Clock::now(), &status)) return ::testing::AssertionFailure() << "sshd ended: " << status;
            if (Clock::now() >= deadline) return ::testing::AssertionFailure() << "sshd never listened";
            std::this_thread::sleep_for(10ms);
        }
        return ::testing::AssertionSuccess();
    }

    void TearDown() override {
        if (mSilent >= 0) ::close(mSilent);
        mServer = Child();
        Link::TearDown();
    }

    std::vector<std::string> sshEnv(std::vector<std::string> more = {}) const {
        more.push_back(mPath);
        return more;
    }

    std::string mSshd, mSsh, mKeygen, mPath;
    Child mServer;
    int mSilent = -1;
    uint16_t mSilentPort = 0;
};

TEST_F(SshLink, TheDeviceAnswersOverSshAsItDoesInside) {
    ASSERT_TRUE(startDevice(kDemo));
    ASSERT_TRUE(startSshd());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"check", "demo.echo"}, {"call", "demo.echo", "1", "i32", "7", "s16", "hi"},
             {"call", "demo.mute", "1"}, {"call", "demo.failing", "4", "i32", "7"}}) {
        SCOPED_TRACE(joined(args));
        const Outcome device = inside(args);
        expectOutcome(through("ssh:device", args, sshEnv()), {args, device.out, device.err, device.exitCode()});
    }
}

// A refused login, no bridge where the login lands, and an sshd that never speaks (under a
// short deadline) are each a registry not had.
TEST_F(SshLink, ALoginThatDoesNotReachABridgeIsARegistryNotHad) {
    ASSERT_TRUE(startDevice(kDemo));
    ASSERT_TRUE(startSshd());
    for (const std::string dest : {"ssh:refused", "ssh:nobridge", "ssh:silent"}) {
        SCOPED_TRACE(dest);
        expectOutcome(through(dest, {"list"}, sshEnv({"IPC_TIMEOUT_MS=1000"})), {{"list"}, "", NO_REGISTRY, 20});
    }
}

TEST_F(SshLink, SshKilledInTheMiddleOfAListingIsARegistryLost) {
    ASSERT_TRUE(startDevice({{"slow", "s", "demo.S", "1500", "echo", "e", "demo.E"}}));
    ASSERT_TRUE(startSshd());
    const std::string pidFile = folder() + "/ssh.pid";
    RunOptions options;
    options.env = sshEnv({"REGISTRY_SOCKET=ssh:device", "IPC_TIMEOUT_MS=8000", "SSH_PID_FILE=" + pidFile});
    Child tool = startDravik({"list"}, options);
    ASSERT_TRUE(tool.running());
    std::string head;
    ASSERT_TRUE(tool.readOutputUntil("Found 2 services:\n0\ts: [", after(10000ms), &head)) << head;
    pid_t ssh = 0;
    std::ifstream(pidFile) >> ssh;
    ASSERT_GT(ssh, 0);
    ASSERT_EQ(::kill(ssh, SIGKILL), 0);
    Outcome rest = tool.finish(after(15000ms));
    EXPECT_FALSE(rest.timedOut);
    EXPECT_EQ(head + rest.out, "Found 2 services:\n0\ts: []\n");
    EXPECT_EQ(rest.err, "dravik: Lost the service manager (status -32)\n");
    EXPECT_EQ(rest.exitCode(), 20) << rest.describe();
}

// A slow link: a relay in the exec: path holds everything 25 ms each way, and one of the
// device's hosts is stopped. Each call still has the workstation's deadline on the device, so the
// listing waits out the stopped service once, as it does inside, and shows every interface after
// it; nothing takes the slow link for a silent one.
TEST_F(Link, ASlowLinkWithAStoppedServiceStillShowsEveryLaterInterface) {
    size_t stopped = 0;
    ASSERT_TRUE(startDevice({{"echo", "a", "demo.A"}}));
    StartOptions in;
    in.prefix = enter();
    ASSERT_TRUE(startHost({"echo", "halted", "demo.H"}, in, &stopped));
    ASSERT_TRUE(startHost({"echo", "b", "demo.B", "echo", "c", "demo.C"}, in, nullptr));
    signalHost(stopped, SIGSTOP);
    const std::string address = bridgeAddress({}, std::string(DELAY_RELAY_BINARY) + " 25");
    const std::vector<std::string> deadline = {"IPC_TIMEOUT_MS=400"};
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"call", "c", "1", "i32", "7"}, {"call", "halted", "1"}, {"check", "halted"}}) {
        SCOPED_TRACE(joined(args));
        const Outcome device = inside(args, deadline);
        expectOutcome(through(address, args, deadline), {args, device.out, device.err, device.exitCode()});
    }
    const Outcome listed = through(address, {"list"}, deadline);
    EXPECT_EQ(listed.out, "Found 4 services:\n0\ta: [demo.A]\n1\thalted: []\n2\tb: [demo.B]\n3\tc: [demo.C]\n")
        << listed.describe();
    // The relay was in the path: the hello, the registry's interface query, the listing and a
    // lookup and an interface query for each name are 11 round trips of at least 50 ms.
    EXPECT_GE(listed.wall, 11 * 50ms) << listed.describe();
}

// `link:` as users reach a device with `ssh -L`: the bridge serves a socket on the device, and
// ssh forwards a local socket to it through the private sshd.
class ForwardedLink : public SshLink {
protected:
    // `ssh -N -L LOCAL:REMOTE DEST`, left running once LOCAL is there; not running (with why in
    // `error`) when ssh ended first.
    Child forward(const std::string& dest, const std::string& local, const std::string& remote, std::string* error) {
        Child ssh = Child::spawn({mSsh, "-F", folder() + "/ssh_config", "-N", "-o", "BatchMode=yes", "-o",
                                  "ExitOnForwardFailure=yes", "-L", local + ":" + remote, dest},
                                 {}, Sink::null(), Sink::null(), error);
        const auto deadline = after(START_BOUND);
        struct stat info;
        while (ssh.running() && ::lstat(local.c_str(), &info) != 0) {
            int status = 0;
            if (ssh.waitExit(Clock::now(), &status)) {
                *error = "ssh ended with status " + std::to_string(status);
                return Child();
            }
            if (Clock::now() >= deadline) {
                *error = "no forwarded socket";
                return Child();
            }
            std::this_thread::sleep_for(10ms);
        }
        return ssh;
    }

    // The bridge serving `socket` inside the device's namespace.
    ::testing::AssertionResult serveBridge(const std::string& socket) {
        std::vector<std::string> argv = enter();
        argv.insert(argv.end(), {"env", "REGISTRY_SOCKET=" + registrySocket(), BRIDGE, "--listen", socket});
        std::string error;
        mBridge = Child::spawn(argv, {}, Sink::null(), Sink::null(), &error);
        if (!mBridge.running()) return ::testing::AssertionFailure() << error;
        const auto deadline = after(START_BOUND);
        struct stat info;
        while (::lstat(socket.c_str(), &info) != 0) {
            if (Clock::now() >= deadline) return ::testing::AssertionFailure() << "the bridge never listened";
            std::this_thread::sleep_for(10ms);
        }
        return ::testing::AssertionSuccess();
    }

    void TearDown() override {
        mBridge = Child();
        SshLink::TearDown();
    }

    Child mBridge;
};

TEST_F(ForwardedLink, TheDeviceAnswersThroughAForwardedSocketAsItDoesInside) {
    ASSERT_TRUE(startDevice(kDemo));
    ASSERT_TRUE(startSshd());
    ASSERT_TRUE(serveBridge(folder() + "/device.sock"));
    std::string error;
    Child ssh = forward("device", folder() + "/fwd.sock", folder() + "/device.sock", &error);
    ASSERT_TRUE(ssh.running()) << error;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"check", "demo.echo"}, {"call", "demo.echo", "1", "i32", "7", "s16", "hi"},
             {"call", "demo.mute", "1"}, {"call", "demo.failing", "4", "i32", "7"}, {"call", "demo.absent", "1"}}) {
        SCOPED_TRACE(joined(args));
        const Outcome device = inside(args);
        expectOutcome(through("link:" + folder() + "/fwd.sock", args), {args, device.out, device.err, device.exitCode()});
    }
}

// A refused login makes no forwarded socket; a forward to where no bridge serves, or to a
// socket that takes the connection and says nothing (under a short deadline), is a link that
// never comes up: each is a registry not had.
TEST_F(ForwardedLink, AForwardThatDoesNotReachABridgeIsARegistryNotHad) {
    ASSERT_TRUE(startDevice(kDemo));
    ASSERT_TRUE(startSshd());
    std::string error;
    Child refused = forward("refused", folder() + "/refused.sock", folder() + "/device.sock", &error);
    EXPECT_FALSE(refused.running()) << "a refused login forwarded a socket";
    std::string listening;
    platform::UniqueFd silent = platform::listenUnix(folder() + "/silent.sock", 0600, &listening);
    ASSERT_TRUE(silent.valid()) << listening;
    Child nowhere = forward("device", folder() + "/nowhere.sock", folder() + "/no-bridge.sock", &error);
    ASSERT_TRUE(nowhere.running()) << error;
    Child quiet = forward("device", folder() + "/quiet.sock", folder() + "/silent.sock", &error);
    ASSERT_TRUE(quiet.running()) << error;
    for (const std::string name : {"refused", "nowhere", "quiet"}) {
        SCOPED_TRACE(name);
        const Outcome outcome = through("link:" + folder() + "/" + name + ".sock", {"list"}, {"IPC_TIMEOUT_MS=1000"});
        expectOutcome(outcome, {{"list"}, "", NO_REGISTRY, 20});
    }
}

TEST_F(ForwardedLink, SshKilledInTheMiddleOfAListingIsARegistryLost) {
    ASSERT_TRUE(startDevice({{"slow", "s", "demo.S", "1500", "echo", "e", "demo.E"}}));
    ASSERT_TRUE(startSshd());
    ASSERT_TRUE(serveBridge(folder() + "/device.sock"));
    std::string error;
    Child ssh = forward("device", folder() + "/fwd.sock", folder() + "/device.sock", &error);
    ASSERT_TRUE(ssh.running()) << error;
    RunOptions options;
    options.env = {"REGISTRY_SOCKET=link:" + folder() + "/fwd.sock", "IPC_TIMEOUT_MS=8000"};
    Child tool = startDravik({"list"}, options);
    ASSERT_TRUE(tool.running());
    std::string head;
    ASSERT_TRUE(tool.readOutputUntil("Found 2 services:\n0\ts: [", after(10000ms), &head)) << head;
    ssh.sendSignal(SIGKILL);
    Outcome rest = tool.finish(after(15000ms));
    EXPECT_FALSE(rest.timedOut);
    EXPECT_EQ(head + rest.out, "Found 2 services:\n0\ts: []\n");
    EXPECT_EQ(rest.err, "dravik: Lost the service manager (status -32)\n");
    EXPECT_EQ(rest.exitCode(), 20) << rest.describe();
}

}  // namespace
}  // namespace e2e
