// The transport inside one process: a Server on a private abstract address, reached through
// Connection and RemoteObject over real sockets, and raw sockets playing bad peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ProcessState.h"
#include "platform/ipc/RemoteObject.h"
#include "platform/ipc/Server.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"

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
    return makeEndpointAddress(static_cast<uint32_t>(::getpid()), 0x7e57000000000000ull + next++);
}

enum Code : uint32_t { ECHO = 1, SIZE, HUGE_REPLY, BLOCK, WHO, FAIL };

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
        }
        return UNKNOWN_TRANSACTION;
    }
};

struct Who {
    int32_t uid = -1, pid = -1, connection = -1;
};

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE ends the test process: none may be
        table.publishAt(1, echo);
        startServer();
        remote = make<RemoteObject>(make<Connection>(address), uint64_t{1});
    }

    void startServer(size_t maxConnections = 1024) {
        ServerOptions options;
        options.maxConnections = maxConnections;
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(logLock);
            logs.push_back(line);
        };
        std::string error;
        server = Server::start(address, table, std::move(options), &error);
        ASSERT_NE(server, nullptr) << error;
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
    ObjectTable table;  // before the server, which serves from it
    std::mutex logLock;
    std::vector<std::string> logs;
    std::unique_ptr<Server> server;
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

TEST_F(TransportTest, HandlerSeesTheCallersCredentials) {
    const Who first = who(remote);
    EXPECT_EQ(static_cast<uid_t>(first.uid), ::geteuid());
    EXPECT_EQ(first.pid, ::getpid());
    EXPECT_GT(first.connection, 0);
    // One connection per peer, reused for every call...
    EXPECT_EQ(who(remote).connection, first.connection);
    // ...and another connection is another caller.
    const sp<IBinder> other = make<RemoteObject>(make<Connection>(address), uint64_t{1});
    EXPECT_NE(who(other).connection, first.connection);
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
    f.object = 1;
    f.code = ECHO;
    f.data = std::move(data);
    f.objects = std::move(objects);
    return f;
}

// True when the server closes the socket within the deadline.
bool closedByPeer(int fd) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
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
    Frame reply;
    reply.kind = FrameKind::Reply;
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"announces a frame over the limit", le32(MAX_FRAME_PAYLOAD + 1) + "xxxxxxxx"},
        {"announces 4 GiB", le32(0xFFFFFFFF)},
        {"text", "GET / HTTP/1.0\r\n\r\n"},
        {"unknown frame kind", le32(5) + "\x09" "abcd"},
        {"empty frame", le32(0)},
        {"a reply where a request belongs", encoded(reply)},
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

TEST_F(TransportTest, AStalledPeerHoldsUpOnlyItself) {
    UniqueFd raw = connectUnix(address);
    ASSERT_TRUE(raw.valid());
    const std::string half = le32(100) + "abc";  // a frame that never completes
    ASSERT_TRUE(sendAll(raw.get(), half.data(), half.size()));
    expectEchoWorks(remote);
    const sp<IBinder> other = make<RemoteObject>(make<Connection>(address), uint64_t{1});
    expectEchoWorks(other);
}

TEST_F(TransportTest, ConnectionsBeyondTheLimitAreTurnedAway) {
    server.reset();
    startServer(1);
    expectEchoWorks(remote);
    const sp<IBinder> second = make<RemoteObject>(make<Connection>(address), uint64_t{1});
    Parcel request, reply;
    EXPECT_EQ(second->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
    EXPECT_TRUE(eventually([&] { return lastLog().find("connections already") != std::string::npos; }));
    expectEchoWorks(remote);
}

TEST_F(TransportTest, ASecondServerCannotTakeALiveAddress) {
    ObjectTable otherTable;
    std::string error;
    EXPECT_EQ(Server::start(address, otherTable, ServerOptions{}, &error), nullptr);
    EXPECT_EQ(error, "bind: Address already in use");
    expectEchoWorks(remote);
}

// Sends one request from a child process running as another user and says whether it was
// answered (0), turned away (1) or could not even try (2).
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
        // A peer turned away may find the socket closed before it has sent its request.
        if (!sendAll(fd.get(), request.data(), request.size())) ::_exit(1);
        char byte;
        ::_exit(::recv(fd.get(), &byte, 1, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST_F(TransportTest, PeersOfAnotherUserAreRefusedUnlessAllowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    EXPECT_EQ(callAsAnotherUser(address), 1);
    EXPECT_TRUE(eventually([&] { return lastLog().find("uid 65534: another user") != std::string::npos; }))
        << lastLog();
    expectEchoWorks(remote);

    ObjectTable openTable;
    openTable.publishAt(1, echo);
    ServerOptions options;
    options.anyUser = true;
    std::string error;
    const std::string openAddress = uniqueAddress();
    const std::unique_ptr<Server> open = Server::start(openAddress, openTable, std::move(options), &error);
    ASSERT_NE(open, nullptr) << error;
    EXPECT_EQ(callAsAnotherUser(openAddress), 0);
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
    const sp<IBinder> target = make<RemoteObject>(make<Connection>(peer.address()), uint64_t{1});
    Parcel request, reply;
    request.writeInt32(1);
    EXPECT_EQ(target->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
}

TEST_F(TransportTest, WritingToAPeerThatClosedRaisesNoSignal) {
    ClosingPeer peer(0);
    const sp<Connection> connection = make<Connection>(peer.address());
    ASSERT_TRUE(connection->connect());
    peer.waitClosed();  // the peer has closed before a byte is sent
    Parcel request, reply;
    request.writeString16(String16(std::u16string(256 * 1024, u'z')));  // more than a socket buffer
    EXPECT_EQ(connection->transact(1, ECHO, request, &reply, 0), DEAD_OBJECT);
    // The failed connection is dropped, and nothing answers a reconnect either.
    EXPECT_EQ(connection->transact(1, ECHO, request, &reply, 0), DEAD_OBJECT);
}

TEST_F(TransportTest, StopDuringACallGivesDeadObjectPromptly) {
    auto call = std::async(std::launch::async, [this] {
        Parcel request, reply;
        return remote->sendTransaction(BLOCK, request, &reply);
    });
    ASSERT_TRUE(echo->waitEntered());
    std::thread stopper([this] { server->stop(); });
    // The caller is answered while the handler is still blocked.
    const bool answered = call.wait_for(kDeadline) == std::future_status::ready;
    echo->release();
    stopper.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(call.get(), DEAD_OBJECT);
}

TEST_F(TransportTest, StopWithLiveConnectionsReturns) {
    const sp<IBinder> other = make<RemoteObject>(make<Connection>(address), uint64_t{1});
    expectEchoWorks(remote);
    expectEchoWorks(other);
    UniqueFd raw = connectUnix(address);
    const std::string half = le32(100) + "abc";
    ASSERT_TRUE(sendAll(raw.get(), half.data(), half.size()));
    server->stop();
    EXPECT_TRUE(closedByPeer(raw.get()));
    Parcel request, reply;
    EXPECT_EQ(remote->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
    server.reset();
    EXPECT_EQ(other->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
}

TEST_F(TransportTest, AHandleReachedByPathIsRefusedBeforeSendingAndTheConnectionStays) {
    // The registry is reached by a filesystem path; a peer would refuse such an address.
    const sp<IBinder> byPath = make<RemoteObject>(make<Connection>("/nonexistent/registry.sock"), uint64_t{0});
    Parcel request, reply;
    request.writeStrongBinder(byPath);
    EXPECT_EQ(remote->sendTransaction(ECHO, request, &reply), BAD_VALUE);
    EXPECT_EQ(echo->calls.load(), 0);
    expectEchoWorks(remote);
}

TEST_F(TransportTest, ReconnectsToAPeerRestartedAtTheSameAddress) {
    expectEchoWorks(remote);
    server.reset();
    Parcel request, reply;
    EXPECT_EQ(remote->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
    startServer();
    expectEchoWorks(remote);
}

TEST_F(TransportTest, UnknownObjectIsDeadAndTheConnectionStays) {
    const sp<Connection> connection = make<Connection>(address);
    const sp<IBinder> missing = make<RemoteObject>(connection, uint64_t{99});
    const sp<IBinder> present = make<RemoteObject>(connection, uint64_t{1});
    const int before = who(present).connection;
    Parcel request, reply;
    EXPECT_EQ(missing->sendTransaction(ECHO, request, &reply), DEAD_OBJECT);
    EXPECT_EQ(who(present).connection, before);
}

TEST_F(TransportTest, ConcurrentCallersShareOneConnection) {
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
    ASSERT_NE(handle->remoteObject(), nullptr);
    EXPECT_EQ(handle->remoteObject()->address(), address);
    EXPECT_EQ(handle->remoteObject()->id(), 1u);
    expectEchoWorks(handle);
}

TEST_F(TransportTest, AFlattenedLocalObjectIsServedAtThisProcesssEndpoint) {
    const sp<EchoObject> mine = make<EchoObject>();
    Parcel parcel;
    parcel.writeStrongBinder(mine);
    std::vector<WireObject> flat;
    ASSERT_EQ(ProcessState::self().flatten(parcel, &flat), OK);
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_TRUE(isEndpointAddress(flat[0].address)) << flat[0].address;
    std::vector<WireObject> again;
    ASSERT_EQ(ProcessState::self().flatten(parcel, &again), OK);
    EXPECT_EQ(again[0].id, flat[0].id);  // one id per object, however often it is sent

    // Reached from outside, as another process would, it is the same object.
    const sp<IBinder> fromOutside = make<RemoteObject>(make<Connection>(flat[0].address), flat[0].id);
    Parcel request, reply;
    ASSERT_EQ(fromOutside->sendTransaction(INTERFACE_QUERY_CODE, request, &reply), OK);
    EXPECT_EQ(reply.readString16(), String16("test.IEcho"));
    expectEchoWorks(fromOutside);
    EXPECT_EQ(mine->calls, 1);

    // And when the address comes back in, it resolves to the local object itself.
    std::vector<sp<IBinder>> objects;
    ASSERT_EQ(ProcessState::self().unflatten(flat, &objects), OK);
    EXPECT_TRUE(objects[0] == mine);
    // An id this process never gave out, at its own address, is refused.
    ASSERT_EQ(ProcessState::self().unflatten({{flat[0].address, 424242}}, &objects), BAD_PARCEL);
    ASSERT_EQ(ProcessState::self().unflatten({{"/run/registry.sock", 0}}, &objects), BAD_PARCEL);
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

// The registry's object served over the transport: registrations by a connection are dropped
// when that connection ends.
TEST(TransportRegistryTest, RegistrationsGoWithTheirConnection) {
    ::signal(SIGPIPE, SIG_DFL);
    const std::string address = uniqueAddress();
    const sp<ServiceRegistry> registry = make<ServiceRegistry>();
    ObjectTable table;
    table.publishAt(0, make<RegistryObject>(registry, nullptr));
    ServerOptions options;
    options.onDisconnect = [registry](uint64_t connection) { registry->dropConnection(connection); };
    std::string error;
    const std::unique_ptr<Server> server = Server::start(address, table, std::move(options), &error);
    ASSERT_NE(server, nullptr) << error;

    const sp<ServiceManager> manager = serviceManagerAt(address);
    ASSERT_NE(manager, nullptr);
    const sp<EchoObject> service = make<EchoObject>();
    ASSERT_EQ(manager->addService(String16("kept"), service), OK);
    EXPECT_TRUE(manager->lookupService(String16("kept")) == service);
    {
        sp<ServiceManager> shortLived = serviceManagerFor(make<RemoteObject>(make<Connection>(address), uint64_t{0}));
        ASSERT_EQ(shortLived->addService(String16("dropped"), make<EchoObject>()), OK);
        // A name belongs to the connection that registered it, even against its own process.
        ASSERT_EQ(shortLived->addService(String16("kept"), service), ALREADY_EXISTS);
        Vector<String16> names = manager->listServiceNames();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], String16("kept"));
        EXPECT_EQ(names[1], String16("dropped"));
    }  // the only reference to that connection goes: its socket closes
    EXPECT_TRUE(eventually([&] { return manager->listServiceNames().size() == 1; }));
    EXPECT_EQ(manager->lookupService(String16("dropped")), nullptr);
    EXPECT_TRUE(manager->lookupService(String16("kept")) == service);
}

}  // namespace
}  // namespace platform
