// The transport against peers that hold others up, probed in-process through the platform's
// API: a reader too slow to make progress, a stranger that names another caller's chain, one
// peer that takes every handler thread, chains that cross between two pools, and shutdown from
// the platform's own threads. Every wait is bounded, so a hang fails instead of stalling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <poll.h>
#include <random>
#include <string>
#include <fstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"
#include "platform/unix/Socket.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"
#include "tests/common/NobodyChild.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string uniqueAddress() {
    static std::mt19937_64 random{std::random_device{}()};
    return makeEndpointAddress(thisProcess(), random());
}

IpcSettings quiet(std::chrono::milliseconds timeout = 10000ms, size_t threads = 16) {
    IpcSettings settings;
    settings.timeout = timeout;
    settings.maxThreads = threads;
    settings.log = [](std::string_view, const std::string&) {};
    return settings;
}

long countEntries(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (!dir) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

long threads() { return countEntries("/proc/self/task"); }

// Whether thread `tid` of this process is asleep in a wait for events.
bool waitsForEvents(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number)) return false;
#ifdef SYS_epoll_pwait2
    if (number == SYS_epoll_pwait2) return true;
#endif
    return number == SYS_epoll_wait || number == SYS_epoll_pwait;
}
long descriptors() { return countEntries("/proc/self/fd"); }

// Polls until `done` or the bound; the last answer.
bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

enum Code : uint32_t { ECHO = 1, SLEEP, BLOB, HOLD, TALLY };

// Sleeps as asked, waits at a gate, answers with what it was sent, or with a blob of the size
// asked; counts the calls that are inside it now.
class Worker : public LocalObject {
public:
    Worker() : LocalObject(String16("test.IWorker")) {}
    std::atomic<int> inside{0};
    std::atomic<int> tallied{0};  // TALLY calls run
    std::atomic<pid_t> echoedOn{0};  // the thread that ran the last ECHO

    // HOLD waits while the gate is shut (20 s at most), so that a test sees its calls inside
    // together however slowly a loaded machine starts their threads, which no sleep can promise.
    void shutGate() {
        std::lock_guard<std::mutex> guard(mGateLock);
        mShut = true;
    }
    void openGate() {
        std::lock_guard<std::mutex> guard(mGateLock);
        mShut = false;
        mGateOpened.notify_all();
    }

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t, const CallerIdentity&) override {
        int32_t value = 0;
        switch (code) {
            case ECHO:
                echoedOn = static_cast<pid_t>(::gettid());
                while (reply->appendNextValueOf(data) == OK) {
                }
                return OK;
            case SLEEP:
                data.readInt32(&value);
                ++inside;
                std::this_thread::sleep_for(std::chrono::milliseconds(value));
                --inside;
                return reply->writeInt32(value);
            case BLOB:
                data.readInt32(&value);
                return reply->writeString16(String16(std::u16string(static_cast<size_t>(value) / 2, u'b')));
            case TALLY:
                ++tallied;
                data.readInt32(&value);
                return reply->writeString16(String16(std::u16string(static_cast<size_t>(value) / 2, u't')));
            case HOLD: {
                ++inside;
                std::unique_lock<std::mutex> guard(mGateLock);
                mGateOpened.wait_for(guard, std::chrono::seconds(20), [this] { return !mShut; });
                --inside;
                return OK;
            }
        }
        return UNKNOWN_TRANSACTION;
    }

private:
    std::mutex mGateLock;
    std::condition_variable mGateOpened;
    bool mShut = false;
};

std::string encoded(const Frame& frame) {
    std::string bytes;
    EXPECT_EQ(encodeFrame(frame, &bytes), OK);
    return bytes;
}

Frame requestFor(uint64_t object, uint32_t code, int32_t value, uint64_t callId, uint64_t chain = 0) {
    Parcel data;
    data.writeInt32(value);
    Frame frame;
    frame.kind = FrameKind::Request;
    frame.callId = callId;
    frame.chain = chain;
    frame.object = object;
    frame.code = code;
    frame.data = data.data();
    return frame;
}

// Reads one whole frame within the bound.
bool readFrame(int fd, std::chrono::milliseconds bound, Frame* out) {
    const auto until = Clock::now() + bound;
    std::string bytes;
    auto take = [&](size_t want) {
        while (bytes.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, want - bytes.size()), 0);
            if (got <= 0) return false;
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return true;
    };
    if (!take(4)) return false;
    const uint32_t length = frameLength(bytes.data());
    return length <= MAX_FRAME_PAYLOAD && take(4 + length) && decodeFramePayload(bytes.data() + 4, length, out) == OK;
}

// A serving process with a Worker at id 1 on a private address.
struct Server {
    explicit Server(IpcSettings settings = quiet(), ServerOptions options = {}) : process(IpcProcess::create(std::move(settings))) {
        process->publishAt(1, worker);
        std::string error;
        EXPECT_EQ(process->serve(address, std::move(options), &error), OK) << error;
    }
    ~Server() { process->shutdown(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string address = uniqueAddress();
    const sp<Worker> worker = make<Worker>();
    const sp<IpcProcess> process;
};

class TransportFaults : public ::testing::Test {
protected:
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

// A peer that keeps asking and takes its answers a little at a time makes no progress worth the
// memory it holds: it is cut off once the stall limit passes, however often it reads a few
// bytes. Here it asks every 5 ms and reads 100 bytes every 100 ms: 2 KB in the 2 s limit used
// here, far short of the 64 KiB of progress a peer must make in one limit.
TEST_F(TransportFaults, AReaderThatTakesAFewBytesNowAndThenIsCutOff) {
    IpcSettings settings = quiet();
    settings.stallLimit = 2000ms;
    Server server(settings);
    UniqueFd raw = connectUnix(server.address);
    ASSERT_TRUE(raw.valid());
    // Replies of a few hundred bytes, so that each one the server still sends is a little progress.
    std::string filler(256, 'f');
    const auto start = Clock::now();
    bool cutOff = false;
    size_t taken = 0;
    uint64_t asked = 0;
    auto lastRead = start;
    while (!cutOff && Clock::now() - start < 12s) {
        pollfd p{raw.get(), POLLRDHUP, 0};
        if (::poll(&p, 1, 5) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            cutOff = true;
            break;
        }
        Frame echo = requestFor(1, ECHO, 0, ++asked);
        Parcel data;
        data.writeString16(String16(filler.c_str()));
        echo.data = data.data();
        const std::string bytes = encoded(echo);
        if (::send(raw.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
            cutOff = true;
            break;
        }
        if (Clock::now() - lastRead >= 100ms) {
            lastRead = Clock::now();
            char buffer[100];
            const ssize_t got = ::recv(raw.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) taken += static_cast<size_t>(got);
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // The limit, a check interval and the time to notice: a few seconds; 12 s is far past it.
    EXPECT_TRUE(cutOff) << "still connected after " << took.count() << " ms, having asked " << asked
                        << " times and read " << taken << " bytes";
}

// The stall limit counts from when output starts to wait, however long the peer has been
// connected: one that read well for longer than the limit and then stops reading is cut off a
// limit later. Here the limit is 1 s and the peer asks for 6 MiB after 1.5 s of good behaviour.
TEST_F(TransportFaults, APeerThatStopsReadingLongAfterItConnectedIsCutOff) {
    IpcSettings settings = quiet();
    settings.stallLimit = 1000ms;
    Server server(settings);
    UniqueFd raw = connectUnix(server.address);
    ASSERT_TRUE(raw.valid());
    std::string echo = encoded(requestFor(1, ECHO, 1, 1));
    ASSERT_TRUE(sendAll(raw.get(), echo.data(), echo.size()));
    Frame answer;
    ASSERT_TRUE(readFrame(raw.get(), 5000ms, &answer));
    EXPECT_EQ(answer.callId, 1u);
    std::this_thread::sleep_for(1500ms);
    std::string asked;
    for (uint64_t i = 0; i < 12; ++i) asked += encoded(requestFor(1, BLOB, 512 * 1024, 2 + i));
    ASSERT_TRUE(sendAll(raw.get(), asked.data(), asked.size()));
    const auto stopped = Clock::now();
    // The limit and a check interval: about a second; 5 s is the bound.
    pollfd p{raw.get(), POLLRDHUP, 0};
    const bool cutOff = ::poll(&p, 1, 5000) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    EXPECT_TRUE(cutOff) << "still connected "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()
                        << " ms after it stopped reading, with a stall limit of 1 s";
}

// A stranger that learned the chain id of a call this process has out (here by watching the
// request go by) and sends requests naming it must not get them run on the waiting caller's
// thread: the caller's answer comes when its peer answers, not after the stranger's requests.
TEST_F(TransportFaults, RequestsNamingAnotherCallersChainDoNotDelayIt) {
    Server server;
    // The peer the caller waits on: a raw listener that reads the request and answers later.
    const std::string peerAddress = uniqueAddress();
    std::string error;
    UniqueFd listener = listenUnix(peerAddress, 0600, &error);
    ASSERT_TRUE(listener.valid()) << error;

    auto call = std::async(std::launch::async, [&] {
        Parcel request, reply;
        request.writeInt32(1);
        const status_t status = server.process->remoteObject(peerAddress, 1)->sendTransaction(ECHO, request, &reply);
        return std::make_pair(status, Clock::now());
    });
    pollfd waiting{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
    UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer.valid());
    Frame seen;
    do {
        ASSERT_TRUE(readFrame(peer.get(), 10000ms, &seen));
    } while (seen.kind != FrameKind::Request);
    ASSERT_NE(seen.chain, 0u);

    // The stranger: another connection, four requests of 1.5 s each in the observed chain.
    UniqueFd stranger = connectUnix(server.address);
    ASSERT_TRUE(stranger.valid());
    std::string stolen;
    for (uint64_t i = 0; i < 4; ++i) stolen += encoded(requestFor(1, SLEEP, 1500, 100 + i, seen.chain));
    ASSERT_TRUE(sendAll(stranger.get(), stolen.data(), stolen.size()));
    ASSERT_TRUE(within(5000ms, [&] { return server.worker->inside.load() > 0; })) << "no stolen request started";

    Frame answer;
    answer.kind = FrameKind::Reply;
    answer.callId = seen.callId;
    answer.status = OK;
    const std::string bytes = encoded(answer);
    const auto answered = Clock::now();
    ASSERT_TRUE(sendAll(peer.get(), bytes.data(), bytes.size()));
    ASSERT_EQ(call.wait_for(9000ms), std::future_status::ready) << "the caller did not return within 9 s";
    const auto [status, done] = call.get();
    EXPECT_EQ(status, OK);
    // Expected within a millisecond or two of the answer; 1 s is the bound.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(done - answered);
    EXPECT_LT(took, 1000ms) << "the caller returned " << took.count()
                            << " ms after its peer answered, behind the stranger's requests";
}

// A reply names its call by id, but only the peer the call went to may answer it: a reply with
// that id from another peer is nobody's, however it learned the id.
TEST_F(TransportFaults, AReplyFromAnotherPeerIsNotTakenForTheCallsAnswer) {
    const sp<IpcProcess> client = IpcProcess::create(quiet());
    struct Peer {
        std::string address = uniqueAddress();
        UniqueFd listener;
        UniqueFd accepted;
        Frame request;
    };
    Peer first, second;
    std::string error;
    for (Peer* peer : {&first, &second}) {
        peer->listener = listenUnix(peer->address, 0600, &error);
        ASSERT_TRUE(peer->listener.valid()) << error;
    }
    auto callTo = [&](const Peer& peer) {
        return std::async(std::launch::async, [&client, address = peer.address] {
            Parcel request, reply;
            request.writeInt32(0);
            const status_t status = client->remoteObject(address, 1)->sendTransaction(ECHO, request, &reply);
            int32_t value = -1;
            reply.readInt32(&value);
            return std::make_pair(status, value);
        });
    };
    auto toFirst = callTo(first);
    auto toSecond = callTo(second);
    for (Peer* peer : {&first, &second}) {
        pollfd waiting{peer->listener.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
        peer->accepted.reset(::accept4(peer->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(peer->accepted.valid());
        do {
            ASSERT_TRUE(readFrame(peer->accepted.get(), 10000ms, &peer->request));
        } while (peer->request.kind != FrameKind::Request);
    }
    auto replyWith = [](uint64_t callId, int32_t value) {
        Parcel data;
        data.writeInt32(value);
        Frame reply;
        reply.kind = FrameKind::Reply;
        reply.callId = callId;
        reply.data = data.data();
        return encoded(reply);
    };
    // The second peer answers the first peer's call (say it learned the id), then its own.
    const std::string forged = replyWith(first.request.callId, 666);
    ASSERT_TRUE(sendAll(second.accepted.get(), forged.data(), forged.size()));
    const std::string own = replyWith(second.request.callId, 2);
    ASSERT_TRUE(sendAll(second.accepted.get(), own.data(), own.size()));
    ASSERT_EQ(toSecond.wait_for(9000ms), std::future_status::ready);
    EXPECT_EQ(toSecond.get(), std::make_pair(static_cast<status_t>(OK), 2));
    const std::string answer = replyWith(first.request.callId, 1);
    ASSERT_TRUE(sendAll(first.accepted.get(), answer.data(), answer.size()));
    ASSERT_EQ(toFirst.wait_for(9000ms), std::future_status::ready);
    EXPECT_EQ(toFirst.get(), std::make_pair(static_cast<status_t>(OK), 1)) << "the forged reply was taken";
    client->shutdown();
}

// A process that serves nothing waits for its reply in a plain blocking read, bounded by the
// socket's receive timeout. A frame that is not the answer wakes that read part-way through the
// deadline; the read that follows must wait only for what is left, not for a whole deadline
// again. Here the peer says something else 200 ms before the deadline and then nothing.
TEST_F(TransportFaults, AClientThatServesNothingEndsItsCallAtTheDeadlineAfterAStrayFrame) {
    constexpr auto kDeadline = 3000ms;
    constexpr auto kStrayAfter = 2800ms;
    const sp<IpcProcess> client = IpcProcess::create(quiet(kDeadline));
    const std::string address = uniqueAddress();
    std::string error;
    UniqueFd listener = listenUnix(address, 0600, &error);
    ASSERT_TRUE(listener.valid()) << error;
    const auto start = Clock::now();
    auto call = std::async(std::launch::async, [&client, address] {
        Parcel request, reply;
        request.writeInt32(0);
        const status_t status = client->remoteObject(address, 1)->sendTransaction(ECHO, request, &reply);
        return std::make_pair(status, Clock::now());
    });
    pollfd waiting{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
    UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer.valid());
    Frame request;
    do {
        ASSERT_TRUE(readFrame(peer.get(), 10000ms, &request));
    } while (request.kind != FrameKind::Request);
    // A reply to a call nobody made: dropped, and not the end of the wait.
    Frame stray;
    stray.kind = FrameKind::Reply;
    stray.callId = request.callId + 1000;
    const std::string bytes = encoded(stray);
    std::this_thread::sleep_until(start + kStrayAfter);
    const auto strayAt = Clock::now();
    ASSERT_TRUE(sendAll(peer.get(), bytes.data(), bytes.size()));
    ASSERT_EQ(call.wait_for(3 * kDeadline), std::future_status::ready) << "the call did not return";
    const auto [status, done] = call.get();
    EXPECT_EQ(status, TIMED_OUT);
    // What is left of the deadline after the stray frame is 200 ms on an idle machine; 1 s is
    // the bound, and a read that waits a whole deadline again takes 3 s.
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(done - strayAt);
    EXPECT_LT(after, 1000ms) << "the call ended " << after.count() << " ms after the stray frame, "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(done - start).count()
                             << " ms after it started with a deadline of " << kDeadline.count() << " ms";
    client->shutdown();
}

// A peer that asks much and reads nothing for a while is not read past the bound on its unread
// replies; once it takes them and the queue drains, its reading resumes and every request it
// sent is answered. Here 256 requests of 16 KiB replies, 4 MiB, against a bound of 64 KiB.
TEST_F(TransportFaults, APeerThatReadsLateGetsEveryReplyOnceItsQueueDrains) {
    ServerOptions options;
    options.maxQueuedOutput = 64 * 1024;
    Server server(quiet(), options);
    UniqueFd raw = connectUnix(server.address);
    ASSERT_TRUE(raw.valid());
    constexpr int kRequests = 256;
    constexpr int32_t kReplyBytes = 16 * 1024;
    std::string asked;
    for (int i = 1; i <= kRequests; ++i) asked += encoded(requestFor(1, BLOB, kReplyBytes, static_cast<uint64_t>(i)));
    // Sent from a thread of its own: once the server stops reading, the last of it waits for
    // the reads below.
    auto sending = std::async(std::launch::async, [&] { return sendAll(raw.get(), asked.data(), asked.size()); });
    // Long enough for the replies to pile past the bound and reading to pause.
    std::this_thread::sleep_for(500ms);
    std::vector<bool> answered(kRequests + 1, false);
    int count = 0;
    const auto until = Clock::now() + 20s;
    while (count < kRequests && Clock::now() < until) {
        Frame reply;
        if (!readFrame(raw.get(), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), &reply)) break;
        if (reply.kind != FrameKind::Reply) continue;
        EXPECT_EQ(reply.status, OK) << "call " << reply.callId;
        if (reply.callId >= 1 && reply.callId <= kRequests && !answered[reply.callId]) {
            answered[reply.callId] = true;
            ++count;
        }
    }
    EXPECT_EQ(count, kRequests) << "of " << kRequests << " requests " << count << " were answered within 20 s";
    ::shutdown(raw.get(), SHUT_RDWR);
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(sending.get()) << "the requests could not all be sent";
}

// A peer that sends requests faster than they are served is read only while fewer than 64 of
// them wait for their answers: the rest wait in its socket, not in the server's memory. Here
// each request takes a second to serve and carries 16 KiB, two are served at once, and the peer
// offers 32 MiB of them for 1.5 s; the server may take 64 of them (1 MiB), what one read pass
// holds and what the socket buffers.
TEST_F(TransportFaults, APeersUnansweredRequestsAreReadOnlyUpToTheInflightBound) {
    Server server(quiet(10000ms, 4));
    UniqueFd raw = connectUnix(server.address);
    ASSERT_TRUE(raw.valid());
    Parcel data;
    data.writeInt32(1000);
    data.writeString16(String16(std::u16string(8 * 1024, u'p')));
    Frame slow = requestFor(1, SLEEP, 0, 0);
    slow.data = data.data();
    constexpr size_t kOffered = 32u << 20;
    constexpr size_t kBound = 8u << 20;
    size_t sent = 0;
    uint64_t callId = 0;
    std::string pending;
    const auto until = Clock::now() + 1500ms;
    while (sent < kOffered && Clock::now() < until) {
        if (pending.empty()) {
            slow.callId = ++callId;
            pending = encoded(slow);
        }
        const ssize_t got = ::send(raw.get(), pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (got < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) << std::strerror(errno);
            pollfd writable{raw.get(), POLLOUT, 0};
            ::poll(&writable, 1, 20);
            continue;
        }
        sent += static_cast<size_t>(got);
        pending.erase(0, static_cast<size_t>(got));
    }
    EXPECT_LT(sent, kBound) << "the server took " << sent << " bytes, " << callId
                            << " requests, of a peer whose requests are served two at a time, a second each";
    EXPECT_GT(sent, size_t{32} * 16 * 1024) << "not even 32 requests were read in 1.5 s";
}

// One peer with as many slow calls in flight as the host has handler threads must not keep
// another peer's quick call waiting for one of them to end.
TEST_F(TransportFaults, OnePeersSlowCallsLeaveRoomForAnotherPeersQuickOne) {
    Server server(quiet(10000ms, 16));
    const sp<IpcProcess> greedy = IpcProcess::create(quiet());
    const sp<IBinder> slow = greedy->remoteObject(server.address, 1);
    std::vector<std::future<status_t>> calls;
    server.worker->shutGate();
    for (int i = 0; i < 16; ++i) {
        calls.push_back(std::async(std::launch::async, [slow] {
            Parcel request, reply;
            return slow->sendTransaction(HOLD, request, &reply);
        }));
    }
    // At least half are being served now, and stay so; the rest may wait their turn.
    ASSERT_TRUE(within(10000ms, [&] { return server.worker->inside.load() >= 8; }));
    std::this_thread::sleep_for(100ms);

    const sp<IpcProcess> other = IpcProcess::create(quiet());
    Parcel request, reply;
    request.writeInt32(7);
    const auto start = Clock::now();
    const status_t status = other->remoteObject(server.address, 1)->sendTransaction(ECHO, request, &reply);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(status, OK);
    // A millisecond on an idle machine; the slow calls hold their threads until it is done.
    EXPECT_LT(took, 500ms) << "the quick call waited " << took.count() << " ms behind the other peer's 16 slow ones ("
                           << server.worker->inside.load() << " of them inside the handler)";
    server.worker->openGate();
    for (auto& slowCall : calls) {
        ASSERT_EQ(slowCall.wait_for(15000ms), std::future_status::ready);
        EXPECT_EQ(slowCall.get(), OK);
    }
    other->shutdown();
    greedy->shutdown();
}

// The pool's threads wait in several epoll instances, each channel watched by one. When every
// thread of one instance is held by slow requests and no thread is spare, a peer whose channel
// that instance watches must still be served by a thread from another, not wait for the slow
// ones to end.
TEST_F(TransportFaults, APeerIsServedWhileItsShareOfThePoolIsHeldBySlowCalls) {
    // Four threads: two instances of two.
    Server server(quiet(10000ms, 4));
    const auto call = [&](const sp<IpcProcess>& peer, uint32_t code, int32_t value) {
        Parcel request, reply;
        request.writeInt32(value);
        return peer->remoteObject(server.address, 1)->sendTransaction(code, request, &reply);
    };
    // Every thread started: four peers with a call each in the handler. The pool keeps a waiter
    // in each shard with channels while it can, so one of the four may wait for a thread until
    // the others are done; three inside means the fourth thread was started to wait.
    std::vector<sp<IpcProcess>> warm;
    for (size_t i = 0; i < 4; ++i) warm.push_back(IpcProcess::create(quiet()));
    std::vector<std::future<status_t>> warming;
    server.worker->shutGate();
    for (size_t i = 0; i < 4; ++i) {
        warming.push_back(std::async(std::launch::async, [&, i] { return call(warm[i], HOLD, 0); }));
    }
    ASSERT_TRUE(within(10000ms, [&] { return server.worker->inside.load() >= 3; }));
    server.worker->openGate();
    for (auto& done : warming) ASSERT_EQ(done.get(), OK);

    // Channels are spread over the instances in turn: with two, the quick peer's is the slow
    // peer's, the one between them the other's.
    const sp<IpcProcess> slowPeer = IpcProcess::create(quiet());
    ASSERT_EQ(call(slowPeer, ECHO, 1), OK);
    const sp<IpcProcess> between = IpcProcess::create(quiet());
    ASSERT_EQ(call(between, ECHO, 1), OK);
    const sp<IpcProcess> quick = IpcProcess::create(quiet());
    ASSERT_EQ(call(quick, ECHO, 1), OK);

    // One at a time, so that each is read by a thread of the slow peer's own instance; they hold
    // their threads until the quick call is done.
    server.worker->shutGate();
    std::vector<std::future<status_t>> slow;
    for (int held = 1; held <= 2; ++held) {
        slow.push_back(std::async(std::launch::async, [&] { return call(slowPeer, HOLD, 0); }));
        ASSERT_TRUE(within(10000ms, [&] { return server.worker->inside.load() == held; }));
    }
    const auto start = Clock::now();
    EXPECT_EQ(call(quick, ECHO, 7), OK);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // A few milliseconds on an idle machine; the slow calls hold their threads until it is done.
    EXPECT_LT(took, 1000ms) << "a quick call waited " << took.count() << " ms for a thread";
    server.worker->openGate();
    for (auto& done : slow) {
        ASSERT_EQ(done.wait_for(15000ms), std::future_status::ready);
        EXPECT_EQ(done.get(), OK);
    }
    for (const sp<IpcProcess>& peer : {quick, between, slowPeer}) peer->shutdown();
    for (const sp<IpcProcess>& peer : warm) peer->shutdown();
}

// Where handlers never wait, each shard gets a thread of its own the first time it is given a
// channel, and a thread that serves is back within its request: nobody is started or woken to
// stand in for it meanwhile. So a few peers, however many calls they make, start a thread each
// at most; and with one thread a shard, peers on every shard are all answered, round after
// round of them.
TEST_F(TransportFaults, WhereHandlersNeverWaitEachShardHasOneThreadAndEveryPeerIsAnswered) {
    const auto echo = [](const sp<IBinder>& target, int32_t value) {
        Parcel request, reply;
        request.writeInt32(value);
        int32_t back = -1;
        return target->sendTransaction(ECHO, request, &reply) == OK && reply.readInt32(&back) == OK && back == value;
    };
    // Calls from `count` peers at once, each from a thread of its own; how many were answered.
    const auto callFrom = [&](const std::string& address, int count, int calls) {
        std::vector<sp<IpcProcess>> peers;
        for (int p = 0; p < count; ++p) peers.push_back(IpcProcess::create(quiet(2000ms)));
        std::atomic<int> answered{0};
        std::vector<std::thread> callers;
        for (int p = 0; p < count; ++p) {
            callers.emplace_back([&, p] {
                const sp<IBinder> target = peers[static_cast<size_t>(p)]->remoteObject(address, 1);
                for (int32_t i = 0; i < calls; ++i) {
                    if (echo(target, p * 10000 + i)) ++answered;
                }
            });
        }
        for (std::thread& caller : callers) caller.join();
        for (const sp<IpcProcess>& peer : peers) peer->shutdown();
        return answered.load();
    };
    IpcSettings settings = quiet(10000ms, 64);
    settings.handlersNeverWait = true;
    Server server(std::move(settings));
    // Counted once the listeners have their thread (and a sanitizer, its own).
    const long before = threads();
    // One for each peer's shard at most.
    ASSERT_EQ(callFrom(server.address, 6, 300), 6 * 300);
    EXPECT_LE(threads() - before, 6) << "threads were started to stand in for threads that were serving";

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(callFrom(server.address, 24, 100), 2400);
    }
}

// Where handlers never wait, a fresh peer's first request is not left to the one thread of the
// shard its channel's id names: while one handler holds a thread (which no handler of the
// registry does for long, but a busy or descheduled thread does the same), every fresh peer is
// still answered, by the thread that accepts it or the one that waits.
TEST_F(TransportFaults, WhereHandlersNeverWaitAFreshPeerIsAnsweredWhileAThreadIsHeld) {
    IpcSettings settings = quiet(10000ms, 2);
    settings.handlersNeverWait = true;
    Server server(std::move(settings));
    server.worker->shutGate();
    const sp<IpcProcess> holder = IpcProcess::create(quiet());
    auto held = std::async(std::launch::async, [&] {
        Parcel request, reply;
        return holder->remoteObject(server.address, 1)->sendTransaction(HOLD, request, &reply);
    });
    ASSERT_TRUE(within(5000ms, [&] { return server.worker->inside.load() == 1; }));
    // Both shards in turn, twice over, whatever ids the channels are given.
    int answered = 0;
    for (int32_t i = 0; i < 4; ++i) {
        const sp<IpcProcess> fresh = IpcProcess::create(quiet(2000ms));
        Parcel request, reply;
        request.writeInt32(i);
        int32_t back = -1;
        if (fresh->remoteObject(server.address, 1)->sendTransaction(ECHO, request, &reply) == OK &&
            reply.readInt32(&back) == OK && back == i) {
            ++answered;
        }
        fresh->shutdown();
    }
    server.worker->openGate();
    EXPECT_EQ(held.get(), OK);
    EXPECT_EQ(answered, 4);
    holder->shutdown();
}

// Where handlers never wait, peers that come one after another while every thread is idle are
// spread over the shards, not piled on those whose thread started first: so as many peers as
// shards are each served at once, by a thread of their own.
TEST_F(TransportFaults, WhereHandlersNeverWaitPeersThatComeInTurnAreServedEachByAThreadOfItsOwn) {
    constexpr int kShards = 4;
    IpcSettings settings = quiet(10000ms, kShards);
    settings.handlersNeverWait = true;
    Server server(std::move(settings));
    std::vector<sp<IpcProcess>> peers;
    for (int p = 0; p < kShards; ++p) {
        peers.push_back(IpcProcess::create(quiet()));
        Parcel request, reply;
        request.writeInt32(p);
        ASSERT_EQ(peers.back()->remoteObject(server.address, 1)->sendTransaction(ECHO, request, &reply), OK);
        // Every thread idle when the next comes: the one that answered (the one that accepted
        // it, as a rule) waits again. Its answer woke the peer, which on a busy machine may run
        // on before that thread does, and a thread away from its wait is one the next peer is
        // not given to, since it cannot tell from one held by a handler.
        const pid_t answered = server.worker->echoedOn.load();
        ASSERT_TRUE(within(5000ms, [&] { return waitsForEvents(answered); }))
            << "the thread that answered peer " << p << " did not wait for events again within 5 s";
    }
    server.worker->shutGate();
    std::vector<std::future<status_t>> held;
    for (const sp<IpcProcess>& peer : peers) {
        held.push_back(std::async(std::launch::async, [&server, peer] {
            Parcel request, reply;
            return peer->remoteObject(server.address, 1)->sendTransaction(HOLD, request, &reply);
        }));
    }
    EXPECT_TRUE(within(5000ms, [&] { return server.worker->inside.load() == kShards; }))
        << server.worker->inside.load() << " of " << kShards << " peers served at once: the rest wait on a shared thread";
    server.worker->openGate();
    for (auto& done : held) EXPECT_EQ(done.get(), OK);
    for (const sp<IpcProcess>& peer : peers) peer->shutdown();
}

// An object that answers only the interface query, with its own name.
class Named : public LocalObject {
public:
    explicit Named(const char* name) : LocalObject(String16(name)) {}

protected:
    status_t onTransact(uint32_t, Parcel&, Parcel*, uint32_t, const CallerIdentity&) override {
        return UNKNOWN_TRANSACTION;
    }
};

// A pool thread keeps the object it served last, so that an object every thread serves costs no
// reference count a request: an object put in its place at the same id is served from the next
// request on, by that very thread (the only one here).
TEST_F(TransportFaults, AnObjectPutInAnothersPlaceIsServedFromTheNextRequestOn) {
    IpcSettings settings = quiet(10000ms, 1);
    settings.handlersNeverWait = true;
    Server server(std::move(settings));
    const sp<IpcProcess> peer = IpcProcess::create(quiet());
    const sp<IBinder> target = peer->remoteObject(server.address, 1);
    const auto interfaceOf = [&] {
        Parcel empty, reply;
        EXPECT_EQ(target->sendTransaction(INTERFACE_QUERY_CODE, empty, &reply), OK);
        return reply.readString16().toUtf8();
    };
    EXPECT_EQ(interfaceOf(), "test.IWorker");
    EXPECT_EQ(interfaceOf(), "test.IWorker");
    server.process->publishAt(1, make<Named>("test.IInItsPlace"));
    EXPECT_EQ(interfaceOf(), "test.IInItsPlace");
    peer->shutdown();
}

// Answers depth, then what its peer answered for depth - 1, waiting a little at each hop so
// that the chains overlap.
class Bounce : public LocalObject {
public:
    Bounce() : LocalObject(String16("test.IBounce")) {}

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t, const CallerIdentity&) override {
        int32_t depth = 0;
        sp<IBinder> peer;
        if (data.readInt32(&depth) != OK || data.readStrongBinder(&peer) != OK) return BAD_PARCEL;
        std::this_thread::sleep_for(20ms);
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

// Starts 32 chains of eight hops from this process's `self` into the object at `address`, and
// counts how they ended: completed, timed out, or failed only after a third of the deadline.
constexpr int kChains = 32;
struct ChainCounts {
    int completed = 0, timedOut = 0, failedLate = 0;
};
ChainCounts runChains(const sp<IpcProcess>& process, const std::string& address, const sp<IBinder>& self,
                      std::chrono::milliseconds deadline) {
    struct Result {
        status_t status;
        std::chrono::milliseconds took;
    };
    std::vector<std::future<Result>> chains;
    for (int i = 0; i < kChains; ++i) {
        const sp<IBinder> target = process->remoteObject(address, 1);
        chains.push_back(std::async(std::launch::async, [target, self] {
            Parcel request, reply;
            request.writeInt32(8);
            request.writeStrongBinder(self);
            const auto start = Clock::now();
            const status_t status = target->sendTransaction(1, request, &reply);
            return Result{status, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
        }));
    }
    ChainCounts counts;
    for (auto& chain : chains) {
        if (chain.wait_for(20000ms) != std::future_status::ready) {
            ++counts.timedOut;
            continue;
        }
        const Result result = chain.get();
        if (result.status == OK) {
            ++counts.completed;
        } else if (result.status == TIMED_OUT) {
            ++counts.timedOut;
        } else if (result.took >= deadline / 3) {
            ++counts.failedLate;
        }
    }
    return counts;
}

// 32 chains each way between two processes of 16 handler threads each, eight hops deep: every
// one completes, or fails at once with a status saying why; none waits out its deadline. Two
// real processes, since a chain is known by the process it went to.
TEST_F(TransportFaults, CrossingChainsBeyondThePoolCompleteOrFailAtOnce) {
    // Eight hops of 20 ms: under a second even when one peer may use only half the threads.
    constexpr auto kDeadline = 5000ms;
    // Listening addresses, not endpoints: an endpoint's address names the process it was made
    // for, and the other one does not exist yet.
    const std::string addressA = "@dravik-test-chains-a." + std::to_string(::getpid());
    const std::string addressB = "@dravik-test-chains-b." + std::to_string(::getpid());
    int ready[2], go[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const sp<IpcProcess> b = IpcProcess::create(quiet(kDeadline, 16));
        const sp<Bounce> inB = make<Bounce>();
        b->publishAt(1, inB);
        std::string error;
        char byte = b->serve(addressB, ServerOptions{}, &error) == OK ? 1 : 0;
        [[maybe_unused]] ssize_t io = ::write(ready[1], &byte, 1);
        io = ::read(go[0], &byte, 1);
        ChainCounts counts = runChains(b, addressA, inB, kDeadline);
        io = ::write(report[1], &counts, sizeof counts);
        // Serves the other side's chains until it is told they are done.
        io = ::read(go[0], &byte, 1);
        b->shutdown();
        ::_exit(0);
    }
    const sp<IpcProcess> a = IpcProcess::create(quiet(kDeadline, 16));
    const sp<Bounce> inA = make<Bounce>();
    a->publishAt(1, inA);
    std::string error;
    ASSERT_EQ(a->serve(addressA, ServerOptions{}, &error), OK) << error;
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1) << "the other process could not serve";
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    const ChainCounts ours = runChains(a, addressB, inA, kDeadline);
    ChainCounts theirs;
    pollfd reported{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&reported, 1, 25000), 1);
    ASSERT_EQ(::read(report[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1], report[0], report[1]}) ::close(fd);
    const int timedOut = ours.timedOut + theirs.timedOut;
    const int completed = ours.completed + theirs.completed;
    EXPECT_EQ(timedOut, 0) << completed << " of 64 chains completed, " << timedOut << " timed out after "
                           << kDeadline.count() << " ms";
    EXPECT_EQ(ours.failedLate + theirs.failedLate, 0) << "chains failed, but only after a second or more";
    a->shutdown();
}

// Calls `step` when told to: a handler that shuts its own process down, one that waits first.
class Stopper : public LocalObject {
public:
    explicit Stopper(std::function<void()> step) : LocalObject(String16("test.IStopper")), mStep(std::move(step)) {}
    ~Stopper() override { *gone = true; }
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> go;

protected:
    status_t onTransact(uint32_t, Parcel&, Parcel*, uint32_t, const CallerIdentity&) override {
        go.get_future().wait_for(10s);
        mStep();
        return OK;
    }

private:
    std::function<void()> mStep;
};

// A process of uid 65534 that connects to `address`, sends `bytes`, says 'S' on a pipe and
// waits. Told to go on, it says within 500 ms whether its connection was left alone ('A', no
// byte came) or ended or spoke ('E'); told to close, it closes its socket and says 'C'. Killed
// when it goes out of scope. Only system calls after fork: the parent has threads.
class NobodyPeer {
public:
    enum : char { GO = 'g', CLOSE = 'c' };

    NobodyPeer(const std::string& address, const std::string& bytes)
        : mChild([address, bytes](int go, int told) -> char {
              sockaddr_un where{};
              where.sun_family = AF_UNIX;
              const size_t length = std::min(address.size(), sizeof where.sun_path - 1);
              std::memcpy(where.sun_path, address.data(), length);
              if (address.starts_with("@")) where.sun_path[0] = '\0';
              const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
              const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
              if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&where), size) != 0) ::_exit(98);
              for (size_t at = 0; at < bytes.size();) {
                  const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                  if (sent <= 0) ::_exit(97);
                  at += static_cast<size_t>(sent);
              }
              char mark = 'S';
              if (::write(told, &mark, 1) != 1) ::_exit(96);
              if (::read(go, &mark, 1) != 1) ::_exit(95);
              if (mark == CLOSE) {
                  ::close(fd);
                  return 'C';
              }
              pollfd p{fd, POLLIN, 0};
              return ::poll(&p, 1, 500) == 0 ? 'A' : 'E';
          }, dravik_test::NOBODY) {}

    void tell(char what) { mChild.tell(what); }
    // What the peer said next, or '\0' when it said nothing within the bound.
    char said(std::chrono::milliseconds bound) { return mChild.answer(bound); }
    void kill() { mChild.kill(); }

private:
    dravik_test::NobodyChild mChild;
};

// The first `size` bytes of a request frame that promises more: a frame never finished.
std::string halfFrame(size_t size) {
    Frame frame = requestFor(1, ECHO, 0, 999);
    frame.data.assign(size * 2, 'h');
    std::string bytes = encoded(frame);
    bytes.resize(size);
    return bytes;
}

// A peer that goes, killed or by closing its socket, with requests the host has read but not yet
// run (its share of the threads held by slow calls, the rest waiting their turn) and a frame half
// sent: the host serves others meanwhile, and once the slow calls end nothing of the peer is
// left. Its user's share of the threads and of the bytes of half frames is whole again for the
// next peer of that user, and the host's descriptors are back where they were. Whether the
// requests it left are run for nobody or dropped is the host's to choose; they run once at most.
enum class Goes { Killed, ClosesItsSocket };

class APeerThatGoes : public TransportFaults, public ::testing::WithParamInterface<Goes> {};

TEST_P(APeerThatGoes, WithRequestsReadButNotRunLeavesItsUserWhole) {
    constexpr size_t kHalf = 96 * 1024;
    constexpr int kLeft = 6;
    ServerOptions options;
    options.anyUser = true;
    options.maxThreadsPerPeer = 2;
    // Room for one of the peers' half frames, not two.
    options.maxPartialBytesPerUid = kHalf + kHalf / 2;
    Server server(quiet(10000ms, 4), options);
    const sp<IpcProcess> other = IpcProcess::create(quiet());
    const auto echo = [&] {
        Parcel request, reply;
        request.writeInt32(7);
        return other->remoteObject(server.address, 1)->sendTransaction(ECHO, request, &reply);
    };
    ASSERT_EQ(echo(), OK);
    const long descriptorsBefore = descriptors();

    std::string asks = encoded(requestFor(1, HOLD, 0, 1)) + encoded(requestFor(1, HOLD, 0, 2));
    for (int i = 0; i < kLeft; ++i) asks += encoded(requestFor(1, TALLY, 256 * 1024, 3 + static_cast<uint64_t>(i)));
    asks += halfFrame(kHalf);
    server.worker->shutGate();
    {
        NobodyPeer gone(server.address, asks);
        ASSERT_EQ(gone.said(10000ms), 'S');
        ASSERT_TRUE(within(10000ms, [&] { return server.worker->inside.load() == 2; }));
        // Its other requests and its half frame are read while its share is held.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(server.worker->tallied.load(), 0) << "a request past the peer's share was run";
        if (GetParam() == Goes::ClosesItsSocket) {
            gone.tell(NobodyPeer::CLOSE);
            ASSERT_EQ(gone.said(10000ms), 'C');
        }
        gone.kill();
        EXPECT_EQ(echo(), OK) << "another peer was not served while the gone one's calls held their threads";
        server.worker->openGate();
        ASSERT_TRUE(within(10000ms, [&] { return server.worker->inside.load() == 0; }));
    }
    EXPECT_TRUE(within(10000ms, [&] { return descriptors() <= descriptorsBefore; }))
        << descriptors() << " descriptors open, " << descriptorsBefore << " before the peer came";
    EXPECT_EQ(echo(), OK);

    // The next peer of the same user gets its whole share of the threads, and room for its own
    // half frame.
    server.worker->shutGate();
    NobodyPeer next(server.address, encoded(requestFor(1, HOLD, 0, 1)) + encoded(requestFor(1, HOLD, 0, 2)) + halfFrame(kHalf));
    ASSERT_EQ(next.said(10000ms), 'S');
    EXPECT_TRUE(within(10000ms, [&] { return server.worker->inside.load() == 2; }))
        << server.worker->inside.load() << " of the next peer's 2 calls inside: its user's share was not given back";
    next.tell(NobodyPeer::GO);
    EXPECT_EQ(next.said(10000ms), 'A') << "the next peer was cut off: its user's half frames were not given back";
    server.worker->openGate();
    next.kill();
    EXPECT_TRUE(within(10000ms, [&] { return server.worker->inside.load() == 0; }));
    EXPECT_LE(server.worker->tallied.load(), kLeft) << "a gone peer's request was run twice";
}

INSTANTIATE_TEST_SUITE_P(TransportFaults, APeerThatGoes, ::testing::Values(Goes::Killed, Goes::ClosesItsSocket),
                         [](const ::testing::TestParamInfo<Goes>& row) {
                             return row.param == Goes::Killed ? std::string("Killed") : std::string("ClosesItsSocket");
                         });

// shutdown() from the platform's own threads, with the caller's last reference already gone:
// the process ends, its objects go, and no thread, descriptor or allocation of it is left.
enum class From { Handler, Watcher, ObjectHoldingAHandle };

class ShutdownFrom : public TransportFaults, public ::testing::WithParamInterface<From> {};

TEST_P(ShutdownFrom, LeavesNothingBehind) {
    {
        const From from = GetParam();
        // A thread started and ended first: a sanitizer starts a thread of its own with the
        // first one, which is not ours to count.
        std::thread([] {}).join();
        // ...and that thread may still be on its way out: counted once the count holds still.
        long threadsBefore = threads();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(10ms);
            const long now = threads();
            if (now == threadsBefore) break;
            threadsBefore = now;
        }
        const long descriptorsBefore = descriptors();
        std::shared_ptr<std::atomic<bool>> gone;
        {
            sp<IpcProcess> process = IpcProcess::create(quiet());
            IpcProcess* raw = process.get();
            const std::string address = uniqueAddress();
            std::string error;
            ASSERT_EQ(process->serve(address, ServerOptions{}, &error), OK) << error;
            const sp<IpcProcess> client = IpcProcess::create(quiet());
            if (from == From::Handler) {
                const sp<Stopper> stopper = make<Stopper>([raw] { raw->shutdown(); });
                gone = stopper->gone;
                process->publishAt(1, stopper);
                auto call = std::async(std::launch::async, [&] {
                    Parcel request, reply;
                    return client->remoteObject(address, 1)->sendTransaction(1, request, &reply);
                });
                // The handler goes on only once nothing but the process itself holds it.
                std::this_thread::sleep_for(100ms);
                process.clear();
                stopper->go.set_value();
                ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the call never returned";
                const status_t status = call.get();
                EXPECT_TRUE(status == OK || status == DEAD_OBJECT) << status;
            } else if (from == From::Watcher) {
                // The process watches its channel to another one, and stops when it ends.
                const std::string peerAddress = uniqueAddress();
                const sp<Worker> peerObject = make<Worker>();
                const sp<IpcProcess> peer = IpcProcess::create(quiet());
                peer->publishAt(1, peerObject);
                ASSERT_EQ(peer->serve(peerAddress, ServerOptions{}, &error), OK) << error;
                const sp<Stopper> marker = make<Stopper>([] {});
                gone = marker->gone;
                process->publishAt(1, marker);
                sp<IBinder> handle = process->remoteObject(peerAddress, 1);
                Parcel request, reply;
                ASSERT_EQ(handle->sendTransaction(ECHO, request, &reply), OK);
                process->watchChannel(handle, [raw] { raw->shutdown(); });
                // From here only the process's own threads hold it.
                handle.clear();
                process.clear();
                peer->shutdown();
            } else {
                // An object of the process that keeps a handle, which holds the process.
                class Keeper : public LocalObject {
                public:
                    Keeper() : LocalObject(String16("test.IKeeper")) {}
                    ~Keeper() override { *gone = true; }
                    sp<IBinder> kept;
                    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
                };
                const sp<Keeper> keeper = make<Keeper>();
                keeper->kept = process->remoteObject(uniqueAddress(), 1);
                gone = keeper->gone;
                process->publishAt(1, keeper);
                Parcel request, reply;
                client->remoteObject(address, 1)->sendTransaction(INTERFACE_QUERY_CODE, request, &reply);
                process->shutdown();
                process.clear();
            }
            client->shutdown();
        }
        EXPECT_TRUE(within(5000ms, [&] { return gone->load(); })) << "the process's object outlived it";
        EXPECT_TRUE(within(5000ms, [&] { return threads() == threadsBefore; }))
            << threads() << " threads, " << threadsBefore << " before";
        EXPECT_TRUE(within(5000ms, [&] { return descriptors() == descriptorsBefore; }))
            << descriptors() << " descriptors, " << descriptorsBefore << " before";
    }
}

INSTANTIATE_TEST_SUITE_P(TransportFaults, ShutdownFrom,
                         ::testing::Values(From::Handler, From::Watcher, From::ObjectHoldingAHandle),
                         [](const ::testing::TestParamInfo<From>& row) {
                             return row.param == From::Handler   ? std::string("AHandler")
                                    : row.param == From::Watcher ? std::string("AWatcher")
                                                                  : std::string("AProcessWhoseObjectHoldsAHandle");
                         });

}  // namespace
}  // namespace platform
