// The transport inside one test process: a serving IpcProcess on a private abstract address,
// reached by other IpcProcess objects over real sockets, and raw sockets playing bad peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"
#include "platform/unix/Socket.h"
#include "platform/unix/UnixTransport.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"
#include "tests/common/NobodyChild.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

// Polls until `done` holds or the deadline passes.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string uniqueAddress() {
    static std::atomic<uint64_t> next{1};
    return makeEndpointAddress(thisProcess(), 0x7e57000000000000ull + next++);
}

enum Code : uint32_t { ECHO = 1, SIZE, HUGE_REPLY, BLOCK, WHO, FAIL, THROW, THROW_ALLOC, SLEEP, SIGNALS_BLOCKED };

// Copies its request back, and a few other answers the tests need.
class EchoObject : public LocalObject {
public:
    EchoObject() : LocalObject(String16("test.IEcho")) {}

    std::atomic<int> calls{0};
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    bool waitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t,
                        const CallerIdentity& caller) override {
        ++calls;
        switch (code) {
            case ECHO:
                while (reply->appendNextValueOf(data) == OK) {
                }
                return OK;
            case SIZE:
                return reply->writeInt32(static_cast<int32_t>(data.dataSize()));
            case HUGE_REPLY:
                return reply->writeString16(String16(std::u16string(MAX_TRANSACTION_SIZE / 2, u'r')));
            case BLOCK: {
                std::unique_lock<std::mutex> guard(lock);
                entered = true;
                changed.notify_all();
                changed.wait_for(guard, kDeadline, [this] { return released; });
                return reply->writeInt32(1);
            }
            case WHO:
                reply->writeInt32(static_cast<int32_t>(caller.uid));
                reply->writeInt32(caller.pid);
                return reply->writeInt32(static_cast<int32_t>(caller.connection));
            case FAIL:
                reply->writeString16(String16("x"));
                return -1234;
            case THROW:
                throw std::runtime_error("on purpose");
            case THROW_ALLOC:
                throw std::bad_alloc();
            case SLEEP: {
                int32_t ms = 0;
                data.readInt32(&ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                return reply->writeInt32(ms);
            }
            case SIGNALS_BLOCKED: {
                // Which of the signals that ask a program to stop the serving thread leaves alone.
                sigset_t mask;
                pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) reply->writeInt32(sigismember(&mask, number));
                return OK;
            }
        }
        return UNKNOWN_TRANSACTION;
    }
};

struct Who {
    int32_t uid = -1, pid = -1, connection = -1;
};

IpcSettings quietSettings(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    IpcSettings settings;
    settings.timeout = timeout;
    settings.log = [](std::string_view, const std::string&) {};
    return settings;
}

// A client of its own: another process, as far as the server can tell.
sp<IpcProcess> client(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return IpcProcess::create(quietSettings(timeout));
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE ends the test process: none may be
        startServer();
        remote = caller->remoteObject(address, 1);
    }
    void TearDown() override {
        echo->release();
        if (server) server->shutdown();
        caller->shutdown();
    }

    void startServer(IpcSettings settings = quietSettings()) {
        server = IpcProcess::create(std::move(settings));
        server->publishAt(1, echo);
        ServerOptions options;
        options.log = [this](std::string_view kind, const std::string& line) {
            std::lock_guard<std::mutex> guard(logLock);
            logs.push_back(std::string(kind) + ": " + line);
        };
        std::string error;
        ASSERT_EQ(server->serve(address, std::move(options), &error), OK) << error;
    }

    size_t logCount() {
        std::lock_guard<std::mutex> guard(logLock);
        return logs.size();
    }
    std::string lastLog() {
        std::lock_guard<std::mutex> guard(logLock);
        return logs.empty() ? "" : logs.back();
    }

    static Who who(const sp<IBinder>& target) {
        Parcel request, reply;
        Who w;
        EXPECT_EQ(target->sendTransaction(WHO, request, &reply), OK);
        EXPECT_EQ(reply.readInt32(&w.uid), OK);
        EXPECT_EQ(reply.readInt32(&w.pid), OK);
        EXPECT_EQ(reply.readInt32(&w.connection), OK);
        return w;
    }

    static void expectEchoWorks(const sp<IBinder>& target) {
        Parcel request, reply;
        request.writeInt32(42);
        ASSERT_EQ(target->sendTransaction(ECHO, request, &reply), OK);
        EXPECT_EQ(reply.data(), request.data());
    }

    const std::string address = uniqueAddress();
    const sp<EchoObject> echo = make<EchoObject>();
    std::mutex logLock;
    std::vector<std::string> logs;
    sp<IpcProcess> server;
    const sp<IpcProcess> caller = client();
    sp<IBinder> remote;
};

TEST_F(TransportTest, RoundTripOfEveryValue) {
    Parcel request, reply;
    request.writeInterfaceToken(String16("test.IEcho"));
    request.writeInt32(-7);
    request.writeString16(String16("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    request.writeStrongBinder(nullptr);
    request.writeString16(String16(""));
    ASSERT_EQ(remote->sendTransaction(ECHO, request, &reply), OK);
    EXPECT_EQ(reply.data(), request.data());
    EXPECT_EQ(reply.toString(), request.toString());
    EXPECT_EQ(reply.dataPosition(), 0u);

    Parcel empty;
    ASSERT_EQ(remote->sendTransaction(INTERFACE_QUERY_CODE, empty, &reply), OK);
    EXPECT_EQ(reply.readString16(), String16("test.IEcho"));

    // A failing status travels with the reply the handler wrote.
    EXPECT_EQ(remote->sendTransaction(FAIL, empty, &reply), -1234);
    EXPECT_EQ(reply.toString(), "Parcel(s16 \"x\")");
    EXPECT_EQ(remote->sendTransaction(77, empty, &reply), UNKNOWN_TRANSACTION);
    EXPECT_EQ(remote->sendTransaction(ECHO, empty, nullptr), OK);
}

// A program that waits for SIGTERM in its own thread (select, sigwait, a wake-up descriptor)
// never hears it when the kernel hands it to one of the platform's threads instead. The test's
// threads leave every signal unblocked, as a program that never thought of it does.
TEST_F(TransportTest, ThePlatformsThreadsLeaveTheStopSignalsToTheProgram) {
    Parcel request, reply;
    ASSERT_EQ(remote->sendTransaction(SIGNALS_BLOCKED, request, &reply), OK);
    EXPECT_EQ(reply.toString(), "Parcel(i32 1 (0x00000001), i32 1 (0x00000001), i32 1 (0x00000001), i32 1 (0x00000001))");
    // ...and the thread that started them keeps its own mask.
    sigset_t mine;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mine), 0);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_EQ(sigismember(&mine, number), 0) << number;
}

TEST_F(TransportTest, HandlerSeesTheCallersCredentials) {
    const Who first = who(remote);
    EXPECT_EQ(static_cast<uid_t>(first.uid), ::geteuid());
    EXPECT_EQ(first.pid, ::getpid());
    EXPECT_GT(first.connection, 0);
    // One connection per peer, reused for every call...
    EXPECT_EQ(who(remote).connection, first.connection);
    // ...and another process is another caller.
    const sp<IpcProcess> second = client();
    EXPECT_NE(who(second->remoteObject(address, 1)).connection, first.connection);
    second->shutdown();
}

TEST_F(TransportTest, TransactionOfExactlyTheLimitPassesAndOneByteMoreIsRefusedBeforeSending) {
    // On the wire a parcel is its byte count, its bytes and its object count.
    Parcel request;
    request.writeInt32(1);
    request.writeString16(String16(std::u16string((MAX_TRANSACTION_SIZE - 8 - 10) / 2, u'a')));
    ASSERT_EQ(request.dataSize() + 8, MAX_TRANSACTION_SIZE);
    const int connection = who(remote).connection;
    const int callsBefore = echo->calls;

    Parcel reply;
    ASSERT_EQ(remote->sendTransaction(SIZE, request, &reply), OK);
    int32_t received = 0;
    ASSERT_EQ(reply.readInt32(&received), OK);
    EXPECT_EQ(static_cast<size_t>(received), request.dataSize());

    request.writeStrongBinder(nullptr);  // one byte more
    EXPECT_EQ(remote->sendTransaction(SIZE, request, &reply), TOO_LARGE);
    EXPECT_EQ(echo->calls, callsBefore + 1);  // the handler never saw it
    // The same connection carries on: nothing half-sent put it out of step.
    EXPECT_EQ(who(remote).connection, connection);
}

// Frames of many sizes in turn over one connection: the largest there is, ones about one read's
// worth, and small ones behind large ones. Each is read into room made for it or kept from the
// one before, and comes back whole, not one unit of an earlier frame left in it.
TEST_F(TransportTest, LargeAndSmallFramesInTurnComeBackWhole) {
    const size_t largest = (MAX_TRANSACTION_SIZE - 8 - 5) / 2;
    const size_t sizes[] = {largest, 3, 32740, 32741, 32742, 32743, 1, largest, 100000, 2, largest - 1, 0, largest};
    const int connection = who(remote).connection;
    for (size_t trip = 0; trip < std::size(sizes); ++trip) {
        SCOPED_TRACE("trip " + std::to_string(trip) + ", " + std::to_string(sizes[trip]) + " units");
        std::u16string text(sizes[trip], u'\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(i * 31 + trip * 7 + 1);
        Parcel request, reply;
        request.writeString16(String16(text));
        ASSERT_EQ(remote->sendTransaction(ECHO, request, &reply), OK);
        EXPECT_EQ(reply.dataSize(), request.dataSize());
        String16 got;
        ASSERT_EQ(reply.readString16(&got), OK);
        EXPECT_TRUE(got.units() == text);
    }
    EXPECT_EQ(who(remote).connection, connection);
}

TEST_F(TransportTest, ReplyTooLargeComesBackAsStatus) {
    const int connection = who(remote).connection;
    Parcel request, reply;
    reply.writeInt32(5);
    EXPECT_EQ(remote->sendTransaction(HUGE_REPLY, request, &reply), TOO_LARGE);
    EXPECT_EQ(reply.dataSize(), 0u);
    expectEchoWorks(remote);
    EXPECT_EQ(who(remote).connection, connection);
}

std::string le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

std::string encoded(const Frame& frame) {
    std::string bytes;
    EXPECT_EQ(encodeFrame(frame, &bytes), OK);
    return bytes;
}

Frame requestWith(std::string data, std::vector<WireObject> objects = {}) {
    Frame f;
    f.kind = FrameKind::Request;
    f.callId = 7;
    f.object = 1;
    f.code = ECHO;
    f.data = std::move(data);
    f.objects = std::move(objects);
    return f;
}

// True when the peer closes the socket within the deadline.
bool closedByPeer(int fd, std::chrono::milliseconds within = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + within;
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

TEST_F(TransportTest, BadPeersAreDisconnectedAndOthersKeepWorking) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"announces a frame over the limit", le32(MAX_FRAME_PAYLOAD + 1) + "xxxxxxxx"},
        {"announces 4 GiB", le32(0xFFFFFFFF)},
        {"text", "GET / HTTP/1.0\r\n\r\n"},
        {"unknown frame kind", le32(5) + "\x09" "abcd"},
        {"empty frame", le32(0)},
        {"a goodbye with bytes after it", le32(6) + std::string("\x04\x00\x00\x00\x00", 5) + "z"},
        {"a malformed parcel", encoded(requestWith("\xFF"))},
        {"a reference index past the table", encoded(requestWith(std::string("\x05\x00\x00\x00\x00", 5)))},
        {"a reference to a filesystem socket",
         encoded(requestWith(std::string("\x05\x00\x00\x00\x00", 5), {{"/run/registry.sock", 0}}))},
    };
    expectEchoWorks(remote);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t logged = logCount();
        UniqueFd raw = connectUnix(address);
        ASSERT_TRUE(raw.valid());
        ASSERT_TRUE(sendAll(raw.get(), c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(closedByPeer(raw.get()));
        EXPECT_TRUE(eventually([&] { return logCount() > logged; }));
        EXPECT_NE(lastLog().find("pid " + std::to_string(::getpid())), std::string::npos) << lastLog();
        expectEchoWorks(remote);
    }
}

// Reads whole frames until one of `kind` comes; false at the deadline or the end.
bool receiveFrame(int fd, FrameKind kind, Frame* out) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    std::string in;
    char buffer[4096];
    for (;;) {
        while (in.size() >= 4 && in.size() - 4 >= frameLength(in.data())) {
            const uint32_t length = frameLength(in.data());
            if (decodeFramePayload(in.data() + 4, length, out) != OK) return false;
            in.erase(0, 4 + length);
            if (out->kind == kind) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) return false;
        if (n > 0) in.append(buffer, static_cast<size_t>(n));
    }
}

// A ping is answered by whoever reads the channel, with its own token, also while that peer's
// request holds a handler thread: the pong says the process reads, whatever its handlers do.
TEST_F(TransportTest, APingIsAnsweredByTheReaderWhileAHandlerIsBusy) {
    UniqueFd raw = connectUnix(address);
    ASSERT_TRUE(raw.valid());
    Frame blocking = requestWith("");
    blocking.code = BLOCK;
    const std::string first = encoded(blocking);
    ASSERT_TRUE(sendAll(raw.get(), first.data(), first.size()));
    ASSERT_TRUE(echo->waitEntered());
    for (const uint64_t token : {uint64_t{0}, uint64_t{0x0102030405060708ull}, ~uint64_t{0}}) {
        Frame ping;
        ping.kind = FrameKind::Ping;
        ping.callId = token;
        const std::string bytes = encoded(ping);
        ASSERT_TRUE(sendAll(raw.get(), bytes.data(), bytes.size()));
        Frame pong;
        ASSERT_TRUE(receiveFrame(raw.get(), FrameKind::Pong, &pong)) << "no pong for token " << token;
        EXPECT_EQ(pong.callId, token);
    }
    echo->release();
    Frame reply;
    ASSERT_TRUE(receiveFrame(raw.get(), FrameKind::Reply, &reply));
    EXPECT_EQ(reply.callId, blocking.callId);
    EXPECT_EQ(reply.status, OK);
}

// A host whose every handler thread is busy in a slow handler still reads: a caller's ping is
// answered, so the caller that gave up at its deadline does not take the host for silent, and
// its next call is sent and answered once the handlers end, rather than failing at once.
class AllThreadsBusy : public TransportTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(AllThreadsBusy, TheHostStillAnswersPingsAndACallerDoesNotTakeItForSilent) {
    const size_t threads = GetParam();
    server->shutdown();
    IpcSettings settings = quietSettings();
    settings.maxThreads = threads;
    startServer(settings);
    // One blocking call a peer, each peer held to its share: every thread of the host is busy.
    std::vector<UniqueFd> holders;
    for (size_t index = 0; index < threads; ++index) {
        holders.push_back(connectUnix(address));
        ASSERT_TRUE(holders.back().valid());
        Frame blocking = requestWith("");
        blocking.code = BLOCK;
        blocking.callId = 100 + index;
        const std::string bytes = encoded(blocking);
        ASSERT_TRUE(sendAll(holders.back().get(), bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(eventually([&] { return echo->calls.load() == static_cast<int>(threads); })) << echo->calls.load();

    // Its deadline passes while the handlers are still busy: it pinged on the way.
    const sp<IpcProcess> prober = client(1000ms);
    const sp<IBinder> target = prober->remoteObject(address, 1);
    Parcel request, reply;
    request.writeInt32(7);
    EXPECT_EQ(target->sendTransaction(ECHO, request, &reply), TIMED_OUT);

    // The next call is sent and waits; the handlers end meanwhile, and it is answered.
    std::thread opener([&] {
        std::this_thread::sleep_for(200ms);
        echo->release();
    });
    const auto started = std::chrono::steady_clock::now();
    const status_t next = target->sendTransaction(ECHO, request, &reply);
    const auto took = std::chrono::steady_clock::now() - started;
    opener.join();
    EXPECT_EQ(next, OK) << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    int32_t echoed = 0;
    if (next == OK) {
        EXPECT_EQ(reply.readInt32(&echoed), OK);
        EXPECT_EQ(echoed, 7);
    }
    for (const UniqueFd& holder : holders) {
        Frame answered;
        EXPECT_TRUE(receiveFrame(holder.get(), FrameKind::Reply, &answered));
    }
    prober->shutdown();
}

INSTANTIATE_TEST_SUITE_P(TransportTest, AllThreadsBusy, ::testing::Values(size_t{1}, size_t{4}),
                         [](const ::testing::TestParamInfo<size_t>& row) {
                             return std::to_string(row.param) + "Threads";
                         });

TEST_F(TransportTest, AStalledPeerHoldsUpOnlyItself) {
    UniqueFd raw = connectUnix(address);
    ASSERT_TRUE(raw.valid());
    const std::string half = le32(100) + "abc";  // a frame that never completes
    ASSERT_TRUE(sendAll(raw.get(), half.data(), half.size()));
    expectEchoWorks(remote);
    const sp<IpcProcess> second = client();
    expectEchoWorks(second->remoteObject(address, 1));
    second->shutdown();
}

TEST_F(TransportTest, APartialFrameHeldPastTheLimitIsCutOffAndLogged) {
    server->shutdown();
    IpcSettings settings = quietSettings();
    settings.stallLimit = std::chrono::milliseconds(200);
    startServer(settings);
    UniqueFd raw = connectUnix(address);
    ASSERT_TRUE(raw.valid());
    const std::string half = le32(100) + "abc";
    ASSERT_TRUE(sendAll(raw.get(), half.data(), half.size()));
    EXPECT_TRUE(closedByPeer(raw.get()));
    EXPECT_TRUE(eventually([&] { return lastLog().find("stalled: ") == 0; })) << lastLog();
    // A peer that never sends a whole frame is let go as well, and says so.
    UniqueFd mute = connectUnix(address);
    EXPECT_TRUE(closedByPeer(mute.get()));
    EXPECT_TRUE(eventually([&] { return lastLog().find("no whole frame") != std::string::npos; })) << lastLog();
    // One that has spoken and then idles is no stalled one.
    const sp<IpcProcess> idle = client();
    expectEchoWorks(idle->remoteObject(address, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    expectEchoWorks(idle->remoteObject(address, 1));
    idle->shutdown();
    expectEchoWorks(remote);
}

// A peer that says hello names where it serves; our calls to that address then go over its
// channel. Only an address made for the peer's own process is believed, so no peer can draw calls
// meant for another process: not one of another pid, nor one that had its pid before it, of
// another user or of its own.
TEST_F(TransportTest, AHelloIsBelievedOnlyForThePeersOwnProcess) {
    const ProcessIdentity self = thisProcess();
    ASSERT_NE(self.startTime, 0u);
    const struct {
        const char* what;
        ProcessIdentity process;
        bool believed;
    } cases[] = {
        {"its own process", self, true},
        {"another process's pid", {self.pid + 1, self.uid, self.startTime}, false},
        {"its pid, another user", {self.pid, self.uid + 1, self.startTime}, false},
        {"its pid and user, started before it", {self.pid, self.uid, self.startTime - 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string announced = makeEndpointAddress(c.process, 0x5eed000000000000ull + c.process.pid);
        UniqueFd raw = connectUnix(address);
        ASSERT_TRUE(raw.valid());
        Frame hello;
        hello.kind = FrameKind::Hello;
        hello.address = announced;
        // A request after it, answered in order, shows the hello has been read.
        const std::string bytes = encoded(hello) + encoded(requestWith(""));
        ASSERT_TRUE(sendAll(raw.get(), bytes.data(), bytes.size()));
        char head[5];
        ASSERT_TRUE(receiveAll(raw.get(), head, sizeof head));
        uint32_t length = frameLength(head);
        std::string rest(length - 1, '\0');
        ASSERT_TRUE(receiveAll(raw.get(), rest.data(), rest.size()));

        auto call = std::async(std::launch::async, [&] {
            Parcel request, reply;
            return server->remoteObject(announced, 1)->sendTransaction(ECHO, request, &reply);
        });
        pollfd ready{raw.get(), POLLIN, 0};
        const bool cameOverTheChannel = ::poll(&ready, 1, c.believed ? 5000 : 300) == 1;
        EXPECT_EQ(cameOverTheChannel, c.believed);
        raw.reset();  // a believed call is answered by the channel's end
        EXPECT_EQ(call.get(), DEAD_OBJECT);
    }
}

// An endpoint's address is only a name in the abstract namespace: once the process it was made
// for is gone, any process may bind it, and in time one gets the same pid. Whoever binds it then
// must not receive a call through a reference kept from before, whatever user it runs as. The
// kernel hands out a pid again only after tens of thousands of forks, so here a child binds an
// address made for its own pid by a process that is gone: a root host, or one of its own user
// that had the pid before it. Only the address made for the child itself reaches it.
TEST(TransportImpostorTest, AnEndpointReboundUnderItsOwnersPidIsNotReached) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    enum class Made { ForRootAtItsPid, ForItsUserBeforeIt, ForAnotherPid, ForItself };
    const struct {
        const char* what;
        Made made;
        bool reached;
    } cases[] = {
        {"a root host's address, its pid now uid 65534's", Made::ForRootAtItsPid, false},
        {"an address of uid 65534's process that had the pid before", Made::ForItsUserBeforeIt, false},
        {"an address of uid 65534 at another pid", Made::ForAnotherPid, false},
        {"the address made for the child itself", Made::ForItself, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Binds the address it is told (ended by a newline), says 'B'; says 'S' when a peer sends
        // it anything at all, then answers each request as an echo would and says 'R' for it.
        dravik_test::NobodyChild child([](int go, int told) {
            std::string address;
            char letter = 0;
            while (::read(go, &letter, 1) == 1 && letter != '\n') address += letter;
            std::string error;
            UniqueFd listener = listenUnix(address, 0666, &error);
            if (!listener.valid()) return 'L';
            const char bound = 'B';
            if (::write(told, &bound, 1) != 1) return 'W';
            for (;;) {
                pollfd p{listener.get(), POLLIN, 0};
                if (::poll(&p, 1, 20000) != 1) return 'T';
                UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                pollfd sent{peer.get(), POLLIN, 0};
                char first = 0;
                if (!peer.valid() || ::poll(&sent, 1, 10000) != 1 || ::recv(peer.get(), &first, 1, MSG_PEEK) != 1) {
                    continue;
                }
                const char something = 'S';
                if (::write(told, &something, 1) != 1) return 'W';
                Frame request;
                while (peer.valid() && receiveFrame(peer.get(), FrameKind::Request, &request)) {
                    const char reached = 'R';
                    if (::write(told, &reached, 1) != 1) return 'W';
                    Frame reply;
                    reply.kind = FrameKind::Reply;
                    reply.callId = request.callId;
                    reply.data = request.data;
                    std::string bytes;
                    if (encodeFrame(reply, &bytes) != OK || !sendAll(peer.get(), bytes.data(), bytes.size())) break;
                }
            }
        }, dravik_test::NOBODY);
        ASSERT_GT(child.pid(), 0);
        ProcessIdentity made{static_cast<uint32_t>(child.pid()), dravik_test::NOBODY, 0};
        ASSERT_TRUE(processStartTime(child.pid(), &made.startTime)) << std::strerror(errno);
        switch (c.made) {
            case Made::ForRootAtItsPid: made.uid = 0; break;
            case Made::ForItsUserBeforeIt: made.startTime -= 1; break;
            case Made::ForAnotherPid: made.pid = static_cast<uint32_t>(::getpid()); break;
            case Made::ForItself: break;
        }
        const std::string address = makeEndpointAddress(made, 0x5eed0000000000a1ull);
        child.tell(address + "\n");
        ASSERT_EQ(child.answer(10000ms), 'B') << "the child could not bind " << address;

        std::mutex logLock;
        std::vector<std::string> logs;
        IpcSettings settings = quietSettings();
        settings.log = [&](std::string_view kind, const std::string& line) {
            std::lock_guard<std::mutex> guard(logLock);
            logs.push_back(std::string(kind) + ": " + line);
        };
        const sp<IpcProcess> root = IpcProcess::create(std::move(settings));
        Parcel request, reply;
        request.writeString16(String16("meant for the process the address was made for"));
        const status_t status = root->remoteObject(address, 1)->sendTransaction(ECHO, request, &reply);
        root->shutdown();
        const std::lock_guard<std::mutex> guard(logLock);
        if (c.reached) {
            EXPECT_EQ(status, OK);
            EXPECT_EQ(reply.data(), request.data());
            EXPECT_EQ(child.answer(10000ms), 'S');
            EXPECT_EQ(child.answer(10000ms), 'R');
            EXPECT_TRUE(logs.empty()) << logs.front();
            continue;
        }
        EXPECT_EQ(status, DEAD_OBJECT);
        // Not even the hello: the refusal comes before anything is sent.
        EXPECT_EQ(child.answer(300ms), '\0') << "uid 65534 was sent something at " << address;
        ASSERT_EQ(logs.size(), 1u) << "the refusal was not logged once";
        const std::string served = "impostor: refused to call " + address + ": it is served by pid " +
                                   std::to_string(child.pid()) + " uid 65534";
        EXPECT_EQ(logs[0].rfind(served, 0), 0u) << logs[0];
        EXPECT_NE(logs[0].find("not by the process it was made for"), std::string::npos) << logs[0];
    }
}

TEST_F(TransportTest, ASecondServerCannotTakeALiveAddress) {
    const sp<IpcProcess> other = client();
    std::string error;
    EXPECT_NE(other->serve(address, ServerOptions{}, &error), OK);
    EXPECT_EQ(error, "bind: Address already in use");
    other->shutdown();
    expectEchoWorks(remote);
}

// Sends one request from a child process running as another user and says whether it was
// answered (0), turned away with a goodbye (1) or could not even try (2).
int callAsAnotherUser(const std::string& address) {
    std::string request;
    if (encodeFrame(requestWith(""), &request) != OK) return 2;
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        UniqueFd fd = connectUnix(address);
        if (!fd.valid()) ::_exit(2);
        // A peer turned away may find the socket closed before it has sent its request, but the
        // goodbye is there to read.
        sendAll(fd.get(), request.data(), request.size());
        char head[5];
        if (!receiveAll(fd.get(), head, sizeof head)) ::_exit(2);
        ::_exit(head[4] == static_cast<char>(FrameKind::Reply) ? 0 : head[4] == static_cast<char>(FrameKind::Goodbye) ? 1 : 2);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST_F(TransportTest, PeersOfAnotherUserAreRefusedUnlessAllowedAndCountedAgainstTheirQuota) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    EXPECT_EQ(callAsAnotherUser(address), 1);
    EXPECT_TRUE(eventually([&] { return lastLog().find("uid 65534: another user") != std::string::npos; }))
        << lastLog();
    expectEchoWorks(remote);

    const sp<IpcProcess> open = client();
    open->publishAt(1, echo);
    ServerOptions options;
    options.anyUser = true;
    options.maxConnectionsPerUid = 1;
    std::string error;
    const std::string openAddress = uniqueAddress();
    ASSERT_EQ(open->serve(openAddress, std::move(options), &error), OK) << error;
    EXPECT_EQ(callAsAnotherUser(openAddress), 0);
    // The quota counts live connections: one held open leaves no room for a second. The holder
    // tries until it is let in, since the connection before it may not have been let go yet.
    // Behind its request come the first bytes of a frame it never ends, so that its connection
    // is never idle: an idle one would be let go to make room for its user's next.
    std::string request;
    ASSERT_EQ(encodeFrame(requestWith(""), &request), OK);
    request += std::string{'\x10', '\0', '\0', '\0', 'h'};
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        for (;;) {
            UniqueFd fd = connectUnix(openAddress);
            char head[5];
            if (fd.valid() && sendAll(fd.get(), request.data(), request.size()) &&
                receiveAll(fd.get(), head, sizeof head) && head[4] == static_cast<char>(FrameKind::Reply)) {
                ::pause();
            }
            const timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    // Our own uid is trusted and never counted; once the holder is in, there is no room for
    // another connection of its user.
    EXPECT_TRUE(eventually([&] { return callAsAnotherUser(openAddress) == 1; }));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return callAsAnotherUser(openAddress) == 0; }));
    open->shutdown();
}

// Partial frames of another user cost it, not everyone: past its bytes or its connections
// part-way through a frame, one of its connections is closed and logged; within them, every
// frame completes and is answered.
TEST_F(TransportTest, PartialFramesOfAnotherUserAreBoundedInBytesAndInConnections) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const struct {
        const char* what;
        size_t maxBytes, maxIncomplete, connections, partEach;
        int cut;  // connections the server closes
        const char* logged;
    } cases[] = {
        {"bytes within the quota", 1000, 100, 2, 400, 0, nullptr},
        {"bytes of one connection past it", 1000, 100, 1, 1500, 1, "bytes of partial frames buffered"},
        {"bytes of three connections past it", 1000, 100, 3, 400, 1, "bytes of partial frames buffered"},
        {"connections within the quota", SIZE_MAX, 3, 3, 10, 0, nullptr},
        {"connections past it", SIZE_MAX, 2, 3, 10, 1, "connections part-way through a frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const sp<IpcProcess> open = client();
        open->publishAt(1, echo);
        ServerOptions options;
        options.anyUser = true;
        options.maxPartialBytesPerUid = c.maxBytes;
        options.maxIncompleteConnections = c.maxIncomplete;
        options.log = [this](std::string_view kind, const std::string& line) {
            std::lock_guard<std::mutex> guard(logLock);
            logs.push_back(std::string(kind) + ": " + line);
        };
        std::string error;
        const std::string openAddress = uniqueAddress();
        ASSERT_EQ(open->serve(openAddress, std::move(options), &error), OK) << error;
        Parcel data;
        data.writeString16(String16(std::u16string(1000, u'p')));
        const std::string frame = encoded(requestWith(data.data()));
        ASSERT_GT(frame.size(), c.partEach);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only async-signal-safe calls from here on: the parent has threads.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
            UniqueFd fds[3];
            for (size_t i = 0; i < c.connections; ++i) {
                fds[i] = connectUnix(openAddress);
                const timeval bound{10, 0};
                if (!fds[i].valid() || ::setsockopt(fds[i].get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
                    !sendAll(fds[i].get(), frame.data(), c.partEach)) {
                    ::_exit(100);
                }
            }
            // Once one is closed (or a while has passed where none should be) the others finish
            // their frames: each must be answered.
            pollfd watched[3];
            for (size_t i = 0; i < c.connections; ++i) watched[i] = {fds[i].get(), POLLRDHUP, 0};
            ::poll(watched, static_cast<nfds_t>(c.connections), c.cut > 0 ? 5000 : 300);
            int cut = 0;
            for (size_t i = 0; i < c.connections; ++i) {
                char head[5];
                if (sendAll(fds[i].get(), frame.data() + c.partEach, frame.size() - c.partEach) &&
                    receiveAll(fds[i].get(), head, sizeof head) && head[4] == static_cast<char>(FrameKind::Reply)) {
                    continue;
                }
                ++cut;
            }
            ::_exit(cut);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.cut);
        if (c.logged) {
            EXPECT_TRUE(eventually([&] { return lastLog().find(c.logged) != std::string::npos; })) << lastLog();
            EXPECT_EQ(lastLog().find("quota: "), 0u) << lastLog();
        }
        open->shutdown();
    }
}

// A listener that accepts one peer, reads `readFirst` bytes of what it sends, then closes.
class ClosingPeer {
public:
    explicit ClosingPeer(size_t readFirst) {
        std::string error;
        mListener = listenUnix(mAddress, 0600, &error);
        EXPECT_TRUE(mListener.valid()) << error;
        mThread = std::thread([this, readFirst] {
            UniqueFd peer(::accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            mListener.reset();  // so that a reconnect finds nobody
            std::string got(readFirst, '\0');
            if (readFirst > 0) receiveAll(peer.get(), got.data(), got.size());
        });
    }
    ~ClosingPeer() { waitClosed(); }
    const std::string& address() const { return mAddress; }
    void waitClosed() {
        if (mThread.joinable()) mThread.join();
    }

private:
    const std::string mAddress = uniqueAddress();
    UniqueFd mListener;
    std::thread mThread;
};

TEST_F(TransportTest, PeerClosingMidCallGivesDeadObject) {
    ClosingPeer peer(4);  // takes the length word of the request, then goes
    const sp<IBinder> target = caller->remoteObject(peer.address(), 1);
    Parcel request, reply;
    request.writeInt32(1);
    EXPECT_EQ(target->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
}

TEST_F(TransportTest, WritingToAPeerThatClosedRaisesNoSignal) {
    ClosingPeer peer(0);
    const sp<IBinder> target = caller->remoteObject(peer.address(), 1);
    Parcel request, reply;
    request.writeString16(String16(std::u16string(256 * 1024, u'z')));  // more than a socket buffer
    EXPECT_EQ(target->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
    peer.waitClosed();
    // The channel that failed is dropped, and nothing answers a reconnect either.
    EXPECT_EQ(target->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
}

TEST_F(TransportTest, StopDuringACallGivesDeadObjectPromptly) {
    auto call = std::async(std::launch::async, [this] {
        Parcel request, reply;
        return remote->sendTransaction(BLOCK, request, &reply);
    });
    ASSERT_TRUE(echo->waitEntered());
    std::thread stopper([this] { server->shutdown(); });
    // The caller is answered while the handler is still blocked.
    const bool answered = call.wait_for(kDeadline) == std::future_status::ready;
    echo->release();
    stopper.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(call.get(), DEAD_OBJECT);
}

// Callers that wait while another reads their channel are told at once when it ends, whether
// the peer goes or this process stops: none sleeps on to its deadline.
TEST(TransportWakeTest, EveryCallerOnAChannelThatEndsLearnsAtOnce) {
    constexpr int kCallers = 3;
    for (const bool peerCloses : {true, false}) {
        SCOPED_TRACE(peerCloses ? "the peer closes" : "the caller's process stops");
        const std::string address = uniqueAddress();
        std::string error;
        UniqueFd listener = listenUnix(address, 0600, &error);
        ASSERT_TRUE(listener.valid()) << error;
        const sp<IpcProcess> process = client(std::chrono::milliseconds(10000));
        const sp<IBinder> target = process->remoteObject(address, 1);
        std::vector<std::future<std::pair<status_t, std::chrono::steady_clock::time_point>>> calls;
        for (int i = 0; i < kCallers; ++i) {
            calls.push_back(std::async(std::launch::async, [target] {
                Parcel request, reply;
                request.writeInt32(1);
                const status_t status = target->sendTransaction(ECHO, request, &reply);
                return std::make_pair(status, std::chrono::steady_clock::now());
            }));
        }
        pollfd waiting{listener.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
        UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(peer.valid());
        // Every request has arrived, so every caller waits: one reads, the others wait for it.
        std::string taken;
        for (int frames = 0; frames < kCallers;) {
            char buffer[4096];
            pollfd readable{peer.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, 10000), 1);
            const ssize_t got = ::recv(peer.get(), buffer, sizeof buffer, 0);
            ASSERT_GT(got, 0);
            taken.append(buffer, static_cast<size_t>(got));
            while (taken.size() >= 4 && taken.size() >= 4 + frameLength(taken.data())) {
                if (static_cast<FrameKind>(taken[4]) == FrameKind::Request) ++frames;
                taken.erase(0, 4 + frameLength(taken.data()));
            }
        }
        std::this_thread::sleep_for(100ms);
        const auto ended = std::chrono::steady_clock::now();
        if (peerCloses) {
            peer.reset();
        } else {
            process->shutdown();
        }
        for (auto& call : calls) {
            ASSERT_EQ(call.wait_for(9000ms), std::future_status::ready) << "a caller waited out its deadline";
            const auto [status, done] = call.get();
            EXPECT_EQ(status, DEAD_OBJECT);
            // A millisecond on an idle machine; 2 s is the bound, against a 10 s deadline.
            EXPECT_LT(done - ended, 2000ms);
        }
        process->shutdown();
    }
}

TEST_F(TransportTest, StopWithLiveConnectionsReturns) {
    const sp<IpcProcess> second = client();
    const sp<IBinder> other = second->remoteObject(address, 1);
    expectEchoWorks(remote);
    expectEchoWorks(other);
    UniqueFd raw = connectUnix(address);
    const std::string half = le32(100) + "abc";
    ASSERT_TRUE(sendAll(raw.get(), half.data(), half.size()));
    server->shutdown();
    EXPECT_TRUE(closedByPeer(raw.get()));
    Parcel request, reply;
    EXPECT_EQ(remote->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
    EXPECT_EQ(other->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
    second->shutdown();
}

TEST_F(TransportTest, AHandleReachedByPathIsRefusedBeforeSendingAndTheChannelStays) {
    // The registry is reached by a filesystem path; a peer would refuse such an address.
    const sp<IBinder> byPath = caller->remoteObject("/nonexistent/registry.sock", 0);
    Parcel request, reply;
    request.writeStrongBinder(byPath);
    EXPECT_EQ(remote->sendTransaction(ECHO, request, &reply), BAD_VALUE);
    EXPECT_EQ(echo->calls.load(), 0);
    expectEchoWorks(remote);
}

TEST_F(TransportTest, ReconnectsToAPeerRestartedAtTheSameAddress) {
    expectEchoWorks(remote);
    server->shutdown();
    Parcel request, reply;
    EXPECT_EQ(remote->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
    startServer();
    expectEchoWorks(remote);
}

TEST_F(TransportTest, UnknownObjectIsDeadAndTheChannelStays) {
    const sp<IBinder> missing = caller->remoteObject(address, 99);
    const sp<IBinder> present = caller->remoteObject(address, 1);
    const int before = who(present).connection;
    Parcel request, reply;
    EXPECT_EQ(missing->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
    EXPECT_EQ(who(present).connection, before);
}

TEST_F(TransportTest, ConcurrentCallersShareOneChannel) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Parcel request, reply;
                request.writeInt32(t * 1000 + i);
                int32_t back = -1;
                if (remote->sendTransaction(ECHO, request, &reply) != OK || reply.readInt32(&back) != OK ||
                    back != t * 1000 + i) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(echo->calls, 400);
    EXPECT_EQ(who(remote).connection, who(caller->remoteObject(address, 1)).connection);
}

TEST_F(TransportTest, RepliesComeBackInAnyOrderToTheirOwnCallers) {
    // A slow call and a quick one on the same channel: the quick one is not held behind it. The
    // slow one is long enough that the bound on the quick one can be five times what a loaded
    // machine under a sanitizer takes for it (793 ms seen) and still tell it from waiting.
    auto slow = std::async(std::launch::async, [this] {
        Parcel request, reply;
        request.writeInt32(5000);
        int32_t back = -1;
        const status_t status = remote->sendTransaction(SLEEP, request, &reply);
        reply.readInt32(&back);
        return std::make_pair(status, static_cast<int>(back));
    });
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    Parcel request, reply;
    request.writeInt32(1);
    ASSERT_EQ(remote->sendTransaction(SLEEP, request, &reply), OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
    int32_t back = -1;
    EXPECT_EQ(reply.readInt32(&back), OK);
    EXPECT_EQ(back, 1);
    EXPECT_EQ(slow.get(), std::make_pair(static_cast<status_t>(OK), 5000));
}

TEST_F(TransportTest, ACallPastItsDeadlineTimesOutAndTheLateReplyIsDropped) {
    const sp<IpcProcess> hurried = client(std::chrono::milliseconds(200));
    const sp<IBinder> target = hurried->remoteObject(address, 1);
    Parcel request, reply;
    reply.writeInt32(5);  // a caller's leftovers never look like an answer
    request.writeInt32(700);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(target->sendTransaction(SLEEP, request, &reply), TIMED_OUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 650ms);
    EXPECT_EQ(reply.dataSize(), 0u);
    std::this_thread::sleep_for(700ms);  // the late reply arrives meanwhile
    // ...and is not taken for the answer to the next call on the same channel.
    Parcel next, answer;
    next.writeInt32(3);
    ASSERT_EQ(target->sendTransaction(SLEEP, next, &answer), OK);
    int32_t back = -1;
    EXPECT_EQ(answer.readInt32(&back), OK);
    EXPECT_EQ(back, 3);
    hurried->shutdown();
}

struct CallDeadlineCase {
    const char* name;
    std::chrono::milliseconds processTimeout;
    std::optional<std::chrono::milliseconds> own;
    status_t status;
};

TEST_F(TransportTest, ACallHasItsOwnDeadlineWhenItGivesOneAndElseItsProcesss) {
    // The handler takes 1 s; every deadline that applies is 150 ms.
    const CallDeadlineCase cases[] = {
        {"the process's", 150ms, std::nullopt, TIMED_OUT},
        {"its own, shorter than the process's", 10s, 150ms, TIMED_OUT},
        {"its own where the process has none", 0ms, 150ms, TIMED_OUT},
        {"its own, longer than the process's", 150ms, 10s, OK},
        {"none of its own where the process has one", 150ms, 0ms, OK},
    };
    for (const CallDeadlineCase& each : cases) {
        SCOPED_TRACE(each.name);
        const sp<IpcProcess> process = client(each.processTimeout);
        const sp<IBinder> target = process->remoteObject(address, 1);
        Parcel request, reply;
        reply.writeInt32(5);
        request.writeInt32(1000);
        CallOptions options;
        options.timeout = each.own;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(target->sendTransaction(SLEEP, request, &reply, 0, options), each.status);
        const auto took = std::chrono::steady_clock::now() - start;
        if (each.status == TIMED_OUT) {
            EXPECT_GE(took, 150ms);
            EXPECT_LT(took, 750ms);
            EXPECT_EQ(reply.dataSize(), 0u);
        } else {
            int32_t back = -1;
            EXPECT_EQ(reply.readInt32(&back), OK);
            EXPECT_EQ(back, 1000);
        }
        process->shutdown();
    }
}

TEST_F(TransportTest, ACallThatGaveUpAtItsOwnShorterDeadlineLeavesTheChannelToTheOthers) {
    // The peer answered nothing within 100 ms; under the process's 10 s it is not silent.
    Parcel request, reply;
    request.writeInt32(1000);
    EXPECT_EQ(remote->sendTransaction(SLEEP, request, &reply, 0, CallOptions{100ms}), TIMED_OUT);
    expectEchoWorks(remote);
    // A call that waited its whole deadline on a slow handler of a peer whose reader answers
    // (its ping, sent during the wait, came back) leaves the channel as it was: the next call,
    // to the same object or another, is sent and answered.
    for (const std::optional<std::chrono::milliseconds> own : {std::optional<std::chrono::milliseconds>(), {100ms}, {200ms}}) {
        SCOPED_TRACE(own ? own->count() : -1);
        const sp<IpcProcess> hurried = client(100ms);
        const sp<IBinder> target = hurried->remoteObject(address, 1);
        CallOptions options;
        options.timeout = own;
        EXPECT_EQ(target->sendTransaction(SLEEP, request, &reply, 0, options), TIMED_OUT);
        expectEchoWorks(target);
        hurried->shutdown();
    }
}

// A child forked with a channel open never touches it: its calls go over a connection of its
// own (the server sees the child's pid), and the parent's channel carries the parent's calls on.
TEST_F(TransportTest, AForkedChildCallsOverItsOwnConnectionAndTheParentCallsOn) {
    const Who before = who(remote);
    ASSERT_EQ(before.pid, ::getpid());
    // The parent holds the channel's read while the child calls: a child that wrote on the
    // inherited socket would have its reply read here.
    Parcel slow;
    slow.writeInt32(600);
    auto pending = std::async(std::launch::async, [this, slow] {
        Parcel reply;
        return remote->sendTransaction(SLEEP, slow, &reply);
    });
    std::this_thread::sleep_for(50ms);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Parcel request, reply;
        int32_t uid = -1, pid = -1;
        const status_t status = remote->sendTransaction(WHO, request, &reply);
        if (status != OK) ::_exit(10);
        if (reply.readInt32(&uid) != OK || reply.readInt32(&pid) != OK) ::_exit(11);
        if (pid != ::getpid()) ::_exit(12);
        // The child has the server's listener and event loop too, and none of its threads: it
        // serves nothing, and its shutdown leaves the parent's as they are.
        std::string error;
        if (caller->serve(uniqueAddress(), ServerOptions(), &error) == OK) ::_exit(13);
        server->shutdown();
        caller->shutdown();
        ::_exit(0);
    }
    int status = 0;
    if (!eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child's call did not end within " << kDeadline.count() << " s";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's call: 10 failed, 11 malformed, 12 not over a connection of its own, 13 it served; got "
        << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status)));
    EXPECT_EQ(pending.get(), OK);
    const Who after = who(remote);
    EXPECT_EQ(after.pid, ::getpid());
    EXPECT_EQ(after.connection, before.connection);
    // The parent's server still takes new peers.
    const sp<IpcProcess> another = client();
    expectEchoWorks(another->remoteObject(address, 1));
    another->shutdown();
}

TEST_F(TransportTest, CallsWithAndWithoutADeadlineTakeTurnsOnOneChannel) {
    // A plain client reads its replies in a blocking read that each call bounds by what is left
    // of its own deadline, or not at all: one without a deadline, after one with very little
    // left, waits for its answer.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Parcel quick, slow, reply;
        quick.writeInt32(0);
        slow.writeInt32(600);
        EXPECT_EQ(remote->sendTransaction(SLEEP, slow, &reply, 0, CallOptions{5ms}), TIMED_OUT);
        std::this_thread::sleep_for(650ms);  // its late answer comes and is dropped
        // It sleeps once in its read, not once for every few milliseconds the other call had.
        rusage before{}, after{};
        ASSERT_EQ(::getrusage(RUSAGE_THREAD, &before), 0);
        EXPECT_EQ(remote->sendTransaction(SLEEP, slow, &reply, 0, CallOptions{0ms}), OK);
        ASSERT_EQ(::getrusage(RUSAGE_THREAD, &after), 0);
        EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 20);
        int32_t back = -1;
        EXPECT_EQ(reply.readInt32(&back), OK);
        EXPECT_EQ(back, 600);
        EXPECT_EQ(remote->sendTransaction(SLEEP, quick, &reply), OK);
    }
}

TEST(TransportDeadlineTest, APeerThatNeverAnswersOrNeverAcceptsTimesOut) {
    // One that accepts and reads nothing; one whose backlog is full, so connecting waits.
    const std::string silent = uniqueAddress();
    std::string error;
    UniqueFd silentListener = listenUnix(silent, 0600, &error);
    ASSERT_TRUE(silentListener.valid()) << error;
    const std::string full = uniqueAddress();
    UniqueFd fullListener = listenUnix(full, 0600, &error);
    ASSERT_TRUE(fullListener.valid()) << error;
    ASSERT_EQ(::listen(fullListener.get(), 0), 0);
    std::vector<UniqueFd> filling;
    for (int i = 0; i < 4; ++i) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, full.data() + 1, full.size() - 1);
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + full.size()));
        filling.push_back(std::move(fd));
    }
    const sp<IpcProcess> process = client(std::chrono::milliseconds(300));
    for (const std::string& address : {silent, full}) {
        SCOPED_TRACE(address);
        Parcel request, reply;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(process->remoteObject(address, 1)->sendTransaction(ECHO, request, &reply), TIMED_OUT);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 5s);
    }
    // A registry that does not answer is no registry.
    status_t why = OK;
    EXPECT_EQ(process->serviceManagerAt(silent, &why), nullptr);
    EXPECT_EQ(why, TIMED_OUT);
    process->shutdown();
}

TEST(TransportDeadlineTest, AGoodbyeGivesItsStatusToTheCaller) {
    const std::string address = uniqueAddress();
    std::string error;
    UniqueFd listener = listenUnix(address, 0600, &error);
    ASSERT_TRUE(listener.valid()) << error;
    std::thread refuser([&] {
        UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        Frame goodbye;
        goodbye.kind = FrameKind::Goodbye;
        goodbye.status = PERMISSION_DENIED;
        std::string bytes;
        encodeFrame(goodbye, &bytes);
        sendAll(peer.get(), bytes.data(), bytes.size());
    });
    const sp<IpcProcess> process = client();
    status_t why = OK;
    EXPECT_EQ(process->serviceManagerAt(address, &why), nullptr);
    EXPECT_EQ(why, PERMISSION_DENIED);
    refuser.join();
    process->shutdown();
}

TEST_F(TransportTest, AHandlerThatThrowsAnswersWithAStatusAndTheProcessServesOn) {
    Parcel request, reply;
    EXPECT_EQ(remote->sendTransaction(THROW, request, &reply), UNKNOWN_ERROR);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_NE(lastLog().find("failed: on purpose"), std::string::npos) << lastLog();
    EXPECT_EQ(remote->sendTransaction(THROW_ALLOC, request, &reply), NO_MEMORY);
    expectEchoWorks(remote);
}

// Bounces a call between two processes: each answers depth, then what the other answered for
// depth - 1, calling back through the reference it was handed.
class BounceObject : public LocalObject {
public:
    BounceObject() : LocalObject(String16("test.IBounce")) {}

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t, const CallerIdentity&) override {
        int32_t depth = 0;
        sp<IBinder> peer;
        if (data.readInt32(&depth) != OK || data.readStrongBinder(&peer) != OK) return BAD_PARCEL;
        reply->writeInt32(depth);
        if (depth == 0 || !peer) return OK;
        Parcel request, answer;
        request.writeInt32(depth - 1);
        request.writeStrongBinder(sp<IBinder>(this));
        if (status_t status = peer->sendTransaction(code, request, &answer); status != OK) return status;
        while (reply->appendNextValueOf(answer) == OK) {
        }
        return OK;
    }
};

TEST(TransportChainTest, CallsThatComeBackCompleteAtAnyDepthOverOneChannelEach) {
    // Two processes with fewer handler threads than the chain is deep: only the threads that
    // wait inside the chain can serve it.
    IpcSettings settings = quietSettings();
    settings.maxThreads = 2;
    const sp<IpcProcess> a = IpcProcess::create(settings);
    const sp<IpcProcess> b = IpcProcess::create(settings);
    const std::string addressA = uniqueAddress();
    std::string error;
    a->publishAt(1, make<BounceObject>());
    ASSERT_EQ(a->serve(addressA, ServerOptions{}, &error), OK) << error;
    const sp<BounceObject> inB = make<BounceObject>();

    constexpr int32_t kDepth = 12;
    Parcel request, reply;
    request.writeInt32(kDepth);
    request.writeStrongBinder(inB);
    auto call = std::async(std::launch::async, [&] { return b->remoteObject(addressA, 1)->sendTransaction(1, request, &reply); });
    ASSERT_EQ(call.wait_for(kDeadline), std::future_status::ready) << "the chain deadlocked";
    ASSERT_EQ(call.get(), OK);
    for (int32_t expected = kDepth; expected >= 0; --expected) {
        int32_t depth = -1;
        ASSERT_EQ(reply.readInt32(&depth), OK);
        EXPECT_EQ(depth, expected);
    }
    a->shutdown();
    b->shutdown();
}

// Calls back the object it is handed COUNT times, DELAY ms before each, and answers the status
// of each call back once the last has returned.
class CallingBackObject : public LocalObject {
public:
    CallingBackObject() : LocalObject(String16("test.ICallBack")) {}
    std::mutex lock;
    std::condition_variable changed;
    std::vector<status_t> statuses;

protected:
    status_t onTransact(uint32_t, Parcel& data, Parcel* reply, uint32_t, const CallerIdentity&) override {
        int32_t count = 0, delay = 0;
        sp<IBinder> peer;
        if (data.readInt32(&count) != OK || data.readInt32(&delay) != OK || data.readStrongBinder(&peer) != OK || !peer) {
            return BAD_PARCEL;
        }
        for (int32_t index = 0; index < count; ++index) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            Parcel request, answer;
            const status_t status = peer->sendTransaction(1, request, &answer);
            {
                std::lock_guard<std::mutex> guard(lock);
                statuses.push_back(status);
                changed.notify_all();
            }
            reply->writeInt32(status);
        }
        return OK;
    }
};

// Notes on which threads it was called.
class ThreadsObject : public LocalObject {
public:
    ThreadsObject() : LocalObject(String16("test.IThreads")) {}
    std::mutex lock;
    std::vector<std::thread::id> threads;

protected:
    status_t onTransact(uint32_t, Parcel&, Parcel*, uint32_t, const CallerIdentity&) override {
        std::lock_guard<std::mutex> guard(lock);
        threads.push_back(std::this_thread::get_id());
        return OK;
    }
};

struct CallBackCase {
    const char* name;
    int32_t count;
    int32_t delayMs;
    std::optional<std::chrono::milliseconds> own;
    status_t status;
    bool servedByTheCaller;  // the chain's own thread serves its call backs
};

TEST(TransportChainTest, CallsBackTwiceAndAfterTheDeadlineAreServedAndTheCallerGoesOn) {
    const CallBackCase cases[] = {
        {"twice", 2, 0, std::nullopt, OK, true},
        {"twice, under a deadline of its own", 2, 0, 10s, OK, true},
        {"after the caller's own deadline", 1, 500, 150ms, TIMED_OUT, false},
    };
    for (const CallBackCase& each : cases) {
        SCOPED_TRACE(each.name);
        const sp<IpcProcess> a = IpcProcess::create(quietSettings());
        const sp<IpcProcess> b = IpcProcess::create(quietSettings());
        const std::string addressA = uniqueAddress();
        std::string error;
        const sp<CallingBackObject> inA = make<CallingBackObject>();
        a->publishAt(1, inA);
        ASSERT_EQ(a->serve(addressA, ServerOptions{}, &error), OK) << error;
        const sp<ThreadsObject> inB = make<ThreadsObject>();
        const sp<IBinder> target = b->remoteObject(addressA, 1);
        Parcel request, reply;
        request.writeInt32(each.count);
        request.writeInt32(each.delayMs);
        request.writeStrongBinder(inB);
        CallOptions options;
        options.timeout = each.own;
        EXPECT_EQ(target->sendTransaction(1, request, &reply, 0, options), each.status);
        {
            // Every call back was answered, whether or not its chain still waited.
            std::unique_lock<std::mutex> guard(inA->lock);
            EXPECT_TRUE(inA->changed.wait_for(guard, kDeadline, [&] {
                return inA->statuses.size() == static_cast<size_t>(each.count);
            }));
            EXPECT_EQ(inA->statuses, std::vector<status_t>(static_cast<size_t>(each.count), OK));
        }
        {
            std::lock_guard<std::mutex> guard(inB->lock);
            ASSERT_EQ(inB->threads.size(), static_cast<size_t>(each.count));
            for (const std::thread::id& thread : inB->threads) {
                EXPECT_EQ(thread == std::this_thread::get_id(), each.servedByTheCaller);
            }
        }
        // The caller's channel serves its next call.
        Parcel again, answer;
        again.writeInt32(1);
        again.writeInt32(0);
        again.writeStrongBinder(inB);
        EXPECT_EQ(target->sendTransaction(1, again, &answer), OK);
        a->shutdown();
        b->shutdown();
    }
}

// Notes which connection its calls come over.
class RecordingObject : public LocalObject {
public:
    RecordingObject() : LocalObject(String16("test.IRecord")) {}
    std::atomic<uint64_t> connection{0};

protected:
    status_t onTransact(uint32_t, Parcel&, Parcel*, uint32_t, const CallerIdentity& caller) override {
        connection = caller.connection;
        return OK;
    }
};

// Holds each call until it is opened, and counts those inside.
class GateObject : public LocalObject {
public:
    GateObject() : LocalObject(String16("test.IGate")) {}
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;
    bool open = false;

protected:
    status_t onTransact(uint32_t, Parcel&, Parcel*, uint32_t, const CallerIdentity&) override {
        std::unique_lock<std::mutex> guard(lock);
        ++inside;
        changed.notify_all();
        changed.wait_for(guard, kDeadline, [&] { return open; });
        return OK;
    }
};

// Calls the object it is handed, and answers with that call's status.
class ForwardingObject : public LocalObject {
public:
    ForwardingObject() : LocalObject(String16("test.IForward")) {}

protected:
    status_t onTransact(uint32_t, Parcel& data, Parcel*, uint32_t, const CallerIdentity&) override {
        sp<IBinder> peer;
        if (data.readStrongBinder(&peer) != OK || !peer) return BAD_PARCEL;
        Parcel request, answer;
        return peer->sendTransaction(1, request, &answer);
    }
};

TEST(TransportChainTest, HandlersThatWaitInCallsAreStoodInForUpToTheirBoundAndTheNextFailsAtOnce) {
    // One thread in the pool: each handler that waits in its call is stood in for, up to four,
    // and the fifth handler's call is refused before it is sent, rather than leave nobody to
    // read what would answer the others.
    IpcSettings settings = quietSettings();
    settings.maxThreads = 1;
    const sp<IpcProcess> a = IpcProcess::create(settings);
    const sp<IpcProcess> b = IpcProcess::create(quietSettings());
    const sp<IpcProcess> client = IpcProcess::create(quietSettings());
    const std::string addressA = uniqueAddress();
    const std::string addressB = uniqueAddress();
    std::string error;
    a->publishAt(1, make<ForwardingObject>());
    ASSERT_EQ(a->serve(addressA, ServerOptions{}, &error), OK) << error;
    const sp<GateObject> gate = make<GateObject>();
    b->publishAt(1, gate);
    ASSERT_EQ(b->serve(addressB, ServerOptions{}, &error), OK) << error;
    const sp<IBinder> forward = client->remoteObject(addressA, 1);
    const sp<IBinder> gateOfB = client->remoteObject(addressB, 1);
    auto call = [&] {
        Parcel request, reply;
        request.writeStrongBinder(gateOfB);
        return forward->sendTransaction(1, request, &reply);
    };
    constexpr int kWaiting = static_cast<int>(platform::kWaitingThreadsPerThread);
    std::vector<std::future<status_t>> waiting;
    for (int i = 0; i < kWaiting; ++i) waiting.push_back(std::async(std::launch::async, call));
    {
        std::unique_lock<std::mutex> guard(gate->lock);
        ASSERT_TRUE(gate->changed.wait_for(guard, kDeadline, [&] { return gate->inside == kWaiting; }))
            << gate->inside << " of " << kWaiting << " handlers reached the other process";
    }
    auto beyond = std::async(std::launch::async, call);
    ASSERT_EQ(beyond.wait_for(kDeadline), std::future_status::ready) << "the call past the bound waited";
    EXPECT_EQ(beyond.get(), WOULD_BLOCK);
    {
        std::lock_guard<std::mutex> guard(gate->lock);
        EXPECT_EQ(gate->inside, kWaiting) << "the call past the bound was sent";
        gate->open = true;
        gate->changed.notify_all();
    }
    for (auto& each : waiting) {
        ASSERT_EQ(each.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(each.get(), OK);
    }
    // Their threads stand in no more: the next call goes through.
    EXPECT_EQ(call(), OK);
    client->shutdown();
    a->shutdown();
    b->shutdown();
}

TEST(TransportChainTest, ACallBackIntoTheCallerUsesTheChannelItCameIn) {
    // b connects to a and hands it a reference; a's call back comes over that same channel
    // rather than a second connection to b's endpoint, also when b called a before it served.
    for (const bool servingFirst : {true, false}) {
        SCOPED_TRACE(servingFirst ? "the first call carries the reference" : "a plain call before it");
        const sp<IpcProcess> a = IpcProcess::create(quietSettings());
        const sp<IpcProcess> b = IpcProcess::create(quietSettings());
        const std::string addressA = uniqueAddress();
        std::string error;
        a->publishAt(1, make<BounceObject>());
        ASSERT_EQ(a->serve(addressA, ServerOptions{}, &error), OK) << error;
        const sp<RecordingObject> inB = make<RecordingObject>();
        const sp<IBinder> target = b->remoteObject(addressA, 1);
        if (!servingFirst) {
            Parcel plain, answer;
            plain.writeInt32(0);
            plain.writeStrongBinder(nullptr);
            ASSERT_EQ(target->sendTransaction(1, plain, &answer), OK);
        }
        Parcel request, reply;
        request.writeInt32(1);
        request.writeStrongBinder(inB);
        ASSERT_EQ(target->sendTransaction(1, request, &reply), OK);
        ASSERT_NE(inB->connection.load(), 0u);
        EXPECT_EQ(inB->connection.load(), asRemoteObject(target)->channel()->id());
        a->shutdown();
        b->shutdown();
    }
}

// A process says where it serves only once it serves: a plain client makes no address and its
// frames carry no hello, and the first frame it sends after it hands out an object of its own
// carries one, on the channel it opened before, so that calls back may come over it.
TEST(TransportHelloTest, AProcessSaysWhereItServesOnlyOnceItDoes) {
    const std::string address = uniqueAddress();
    std::string error;
    UniqueFd listener = listenUnix(address, 0600, &error);
    ASSERT_TRUE(listener.valid()) << error;
    const sp<IpcProcess> process = client();
    const sp<IBinder> target = process->remoteObject(address, 1);
    UniqueFd peer;
    std::string taken;
    // The frames up to and including the next request, answered with an empty reply.
    const auto framesOfACall = [&](Parcel request) {
        auto call = std::async(std::launch::async, [&target, request = std::move(request)]() mutable {
            Parcel reply;
            return target->sendTransaction(ECHO, request, &reply);
        });
        if (!peer.valid()) {
            pollfd waiting{listener.get(), POLLIN, 0};
            EXPECT_EQ(::poll(&waiting, 1, 10000), 1);
            peer = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
        std::vector<Frame> frames;
        while (peer.valid() && (frames.empty() || frames.back().kind != FrameKind::Request)) {
            if (taken.size() >= 4 && taken.size() - 4 >= frameLength(taken.data())) {
                const uint32_t length = frameLength(taken.data());
                Frame frame;
                EXPECT_EQ(decodeFramePayload(taken.data() + 4, length, &frame), OK);
                taken.erase(0, 4 + length);
                frames.push_back(std::move(frame));
                continue;
            }
            char buffer[4096];
            pollfd readable{peer.get(), POLLIN, 0};
            if (::poll(&readable, 1, 10000) != 1) break;
            const ssize_t got = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (got <= 0) break;
            taken.append(buffer, static_cast<size_t>(got));
        }
        if (!frames.empty() && frames.back().kind == FrameKind::Request) {
            Frame reply;
            reply.kind = FrameKind::Reply;
            reply.callId = frames.back().callId;
            const std::string bytes = encoded(reply);
            EXPECT_TRUE(sendAll(peer.get(), bytes.data(), bytes.size()));
        }
        EXPECT_EQ(call.get(), OK);
        return frames;
    };
    const auto kinds = [](const std::vector<Frame>& frames) {
        std::vector<FrameKind> out;
        for (const Frame& frame : frames) out.push_back(frame.kind);
        return out;
    };

    Parcel plain;
    plain.writeInt32(1);
    EXPECT_EQ(kinds(framesOfACall(std::move(plain))), std::vector<FrameKind>{FrameKind::Request});
    EXPECT_EQ(process->endpointAddress(), "");

    Parcel carrying;
    carrying.writeStrongBinder(make<EchoObject>());
    const std::vector<Frame> frames = framesOfACall(std::move(carrying));
    ASSERT_EQ(kinds(frames), (std::vector<FrameKind>{FrameKind::Hello, FrameKind::Request}));
    EXPECT_NE(process->endpointAddress(), "");
    EXPECT_EQ(frames[0].address, process->endpointAddress());
    ASSERT_EQ(frames[1].objects.size(), 1u);
    EXPECT_EQ(frames[1].objects[0].address, process->endpointAddress());

    Parcel again;
    again.writeInt32(2);
    EXPECT_EQ(kinds(framesOfACall(std::move(again))), std::vector<FrameKind>{FrameKind::Request});
    process->shutdown();
}

TEST_F(TransportTest, ReferencesTravelBothWays) {
    // A local object goes out through this process's endpoint and comes back as itself.
    const sp<EchoObject> mine = make<EchoObject>();
    Parcel request, reply;
    request.writeStrongBinder(mine);
    request.writeStrongBinder(nullptr);
    ASSERT_EQ(remote->sendTransaction(ECHO, request, &reply), OK);
    sp<IBinder> back, null;
    ASSERT_EQ(reply.readStrongBinder(&back), OK);
    ASSERT_EQ(reply.readStrongBinder(&null), OK);
    EXPECT_TRUE(back == mine);
    EXPECT_EQ(null, nullptr);

    // A handle on an object at another address comes back as a handle on the same object.
    Parcel handOn;
    handOn.writeStrongBinder(remote);
    ASSERT_EQ(remote->sendTransaction(ECHO, handOn, &reply), OK);
    sp<IBinder> handle;
    ASSERT_EQ(reply.readStrongBinder(&handle), OK);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(asRemoteObject(handle), nullptr);
    EXPECT_EQ(asRemoteObject(handle)->address(), address);
    EXPECT_EQ(asRemoteObject(handle)->id(), 1u);
    expectEchoWorks(handle);
}

// What the API says of a handle, without the transport's own headers: where, which, and whose.
TEST_F(TransportTest, AHandlesReferenceNamesItsObjectAndTheProcessThatMadeIt) {
    IpcProcess::Reference reference;
    ASSERT_TRUE(IpcProcess::referenceOf(remote, &reference));
    EXPECT_EQ(reference.address, address);
    EXPECT_EQ(reference.id, 1u);
    EXPECT_EQ(reference.process, caller);

    // Another process's handle on the same object names the same object, made by that process.
    const sp<IpcProcess> outside = client();
    IpcProcess::Reference again;
    ASSERT_TRUE(IpcProcess::referenceOf(outside->remoteObject(address, 1), &again));
    EXPECT_EQ(again.address, reference.address);
    EXPECT_EQ(again.id, reference.id);
    EXPECT_EQ(again.process, outside);
    ASSERT_TRUE(IpcProcess::referenceOf(outside->remoteObject(address, 2), &again));
    EXPECT_EQ(again.id, 2u);
    outside->shutdown();

    // Nothing for a local object, or for none.
    IpcProcess::Reference none;
    EXPECT_FALSE(IpcProcess::referenceOf(make<EchoObject>(), &none));
    EXPECT_FALSE(IpcProcess::referenceOf(nullptr, &none));
    EXPECT_TRUE(none.address.empty());
    EXPECT_EQ(none.process, nullptr);
}

TEST_F(TransportTest, AFlattenedLocalObjectIsServedAtThisProcesssEndpoint) {
    const sp<EchoObject> mine = make<EchoObject>();
    Parcel parcel;
    parcel.writeStrongBinder(mine);
    std::vector<WireObject> flat;
    ASSERT_EQ(caller->transport().flatten(parcel, nullptr, &flat), OK);
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0].address, caller->endpointAddress());
    EXPECT_TRUE(isEndpointAddress(flat[0].address)) << flat[0].address;
    std::vector<WireObject> again;
    ASSERT_EQ(caller->transport().flatten(parcel, nullptr, &again), OK);
    EXPECT_EQ(again[0].id, flat[0].id);  // one id per object, however often it is sent

    // Reached from outside, as another process would, it is the same object.
    const sp<IpcProcess> outside = client();
    const sp<IBinder> fromOutside = outside->remoteObject(flat[0].address, flat[0].id);
    Parcel request, reply;
    ASSERT_EQ(fromOutside->sendTransaction(INTERFACE_QUERY_CODE, request, &reply), OK);
    EXPECT_EQ(reply.readString16(), String16("test.IEcho"));
    expectEchoWorks(fromOutside);
    EXPECT_EQ(mine->calls, 1);
    outside->shutdown();

    // And when the address comes back in, it resolves to the local object itself.
    std::vector<sp<IBinder>> objects;
    std::vector<WireObject> in = flat;
    ASSERT_EQ(caller->transport().unflatten(in, &objects), OK);
    EXPECT_TRUE(objects[0] == mine);
    // An id this process never gave out, at its own address, is refused, and so is a path.
    std::vector<WireObject> unknown{{flat[0].address, 424242}};
    ASSERT_EQ(caller->transport().unflatten(unknown, &objects), BAD_PARCEL);
    std::vector<WireObject> path{{"/run/registry.sock", 0}};
    ASSERT_EQ(caller->transport().unflatten(path, &objects), BAD_PARCEL);
}

TEST(SocketTest, AddressLimitsByTable) {
    char folder[] = "/tmp/socket-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string base = std::string(folder) + "/";
    auto under = [&base](std::string name) { return name.insert(0, base); };
    const struct {
        const char* what;
        std::string address;
        bool accepted;
    } cases[] = {
        {"empty", "", false},
        {"abstract, the longest name", std::string("@").append(107, 'n'), true},
        {"abstract, one byte too long", std::string("@").append(108, 'n'), false},
        {"path, the longest", under(std::string(107 - base.size(), 'p')), true},
        {"path, one byte too long", under(std::string(108 - base.size(), 'q')), false},
        {"path with a NUL", under(std::string("a\0b", 3)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        UniqueFd listener = listenUnix(c.address, 0600, &error);
        EXPECT_EQ(listener.valid(), c.accepted) << error;
        if (!c.accepted) {
            EXPECT_EQ(error, "socket address too long or empty");
            EXPECT_FALSE(connectUnix(c.address).valid());
            continue;
        }
        EXPECT_TRUE(connectUnix(c.address).valid());
        if (c.address[0] != '@') ::unlink(c.address.c_str());
    }
    ::rmdir(folder);
}

TEST(SocketTest, AFilesystemSocketGetsItsModeBeforeAnyoneConnects) {
    char folder[] = "/tmp/socket-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    for (mode_t mode : {mode_t{0600}, mode_t{0660}, mode_t{0666}}) {
        const std::string path = std::string(folder) + "/s";
        std::string error;
        UniqueFd listener = listenUnix(path, mode, &error);
        ASSERT_TRUE(listener.valid()) << error;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, mode);
        // A second listener at a path in use is an error, and leaves the first one's file alone.
        EXPECT_FALSE(listenUnix(path, mode, &error).valid());
        EXPECT_EQ(error, "bind: Address already in use");
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        ::unlink(path.c_str());
    }
    ::rmdir(folder);
}

TEST(SocketTest, PeerCredentialsOfAConnection) {
    const std::string address = uniqueAddress();
    std::string error;
    UniqueFd listener = listenUnix(address, 0600, &error);
    ASSERT_TRUE(listener.valid()) << error;
    UniqueFd client = connectUnix(address);
    ASSERT_TRUE(client.valid());
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    PeerCredentials peer;
    ASSERT_TRUE(peerCredentials(accepted.get(), &peer));
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.pid, ::getpid());
}

// The registry's object served over the transport: registrations belong to the process that
// made them, and go when it goes.
class TransportRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_DFL);
        daemon->publishAt(0, make<RegistryObject>(registry, nullptr));
        ServerOptions options;
        options.onDisconnect = [registry = registry](uint64_t connection) { registry->dropConnection(connection); };
        std::string error;
        ASSERT_EQ(daemon->serve(address, std::move(options), &error), OK) << error;
    }
    void TearDown() override { daemon->shutdown(); }

    const std::string address = uniqueAddress();
    const sp<ServiceRegistry> registry = make<ServiceRegistry>();
    const sp<IpcProcess> daemon = client();
};

TEST_F(TransportRegistryTest, RegistrationsGoWithTheirProcess) {
    const sp<IpcProcess> observer = client();
    const sp<ServiceManager> manager = observer->serviceManagerAt(address);
    ASSERT_NE(manager, nullptr);
    const sp<EchoObject> service = make<EchoObject>();
    ASSERT_EQ(manager->addService(String16("kept"), service), OK);
    EXPECT_TRUE(manager->lookupService(String16("kept")) == service);
    {
        const sp<IpcProcess> shortLived = client();
        sp<ServiceManager> other = shortLived->serviceManagerAt(address);
        ASSERT_EQ(other->addService(String16("dropped"), make<EchoObject>()), OK);
        // Another process cannot take over a name.
        EXPECT_EQ(other->addService(String16("kept"), make<EchoObject>()), ALREADY_EXISTS);
        Vector<String16> names = manager->listServiceNames();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], String16("kept"));
        EXPECT_EQ(names[1], String16("dropped"));
        shortLived->shutdown();  // the process goes away
    }
    EXPECT_TRUE(eventually([&] { return manager->listServiceNames().size() == 1; }));
    EXPECT_EQ(manager->lookupService(String16("dropped")), nullptr);
    sp<IBinder> found;
    EXPECT_EQ(manager->lookupService(String16("dropped"), &found), NAME_NOT_FOUND);
    observer->shutdown();
}

TEST_F(TransportRegistryTest, ARegistrantThatDroppedItsManagerKeepsItsNamesPastManyPeers) {
    const sp<IpcProcess> host = client();
    {
        sp<ServiceManager> manager = host->serviceManagerAt(address);
        ASSERT_EQ(manager->addService(String16("held"), make<EchoObject>()), OK);
    }  // nothing of the registrant refers to the registry any more
    // Talking to many other peers makes the process let go of channels nothing uses.
    for (int i = 0; i < 200; ++i) {
        Parcel request, reply;
        host->remoteObject(uniqueAddress(), 1)->sendTransaction(ECHO, request, &reply);
    }
    const sp<IpcProcess> observer = client();
    const sp<ServiceManager> watching = observer->serviceManagerAt(address);
    sp<IBinder> held;
    EXPECT_EQ(watching->lookupService(String16("held"), &held), OK);
    host->shutdown();
    observer->shutdown();
}

TEST_F(TransportRegistryTest, ALostRegistryIsAFailureNeverAnEmptyAnswer) {
    const sp<IpcProcess> observer = client();
    const sp<ServiceManager> manager = observer->serviceManagerAt(address);
    ASSERT_NE(manager, nullptr);
    daemon->shutdown();
    Vector<String16> names;
    EXPECT_EQ(manager->listServiceNames(&names), DEAD_OBJECT);
    sp<IBinder> service;
    EXPECT_EQ(manager->lookupService(String16("x"), &service), DEAD_OBJECT);
    observer->shutdown();
}

}  // namespace
}  // namespace platform
