// The transport between real processes: values and references across, the registry daemon's
// rules (dead registrations, takeovers, malformed frames), the size bound and dead peers.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"
#include "platform/unix/Socket.h"
#include "tests/e2e/Harness.h"

namespace e2e {
namespace {

using platform::IBinder;
using platform::Parcel;
using platform::sp;
using platform::status_t;
using platform::String16;

using E2eTransport = Session;

// A platform call made from the test process, with the same rule as for the programs: a call
// that does not return within the bound is a failure, not a stalled suite. The call runs on its
// own thread with its own copies, so one left hanging touches nothing of the test; it ends when
// TearDown stops the peer.
constexpr status_t NO_ANSWER = INT32_MIN;

status_t transact(const sp<IBinder>& target, uint32_t code, const Parcel& request, Parcel* reply,
                  uint32_t flags = 0) {
    auto task = std::make_shared<std::packaged_task<std::pair<status_t, Parcel>()>>([target, code, request, flags] {
        Parcel answer;
        const status_t status = target->sendTransaction(code, request, &answer, flags);
        return std::make_pair(status, std::move(answer));
    });
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(RUN_BOUND) != std::future_status::ready) {
        ADD_FAILURE() << "transaction " << code << " did not return within " << RUN_BOUND.count() << " ms";
        return NO_ANSWER;
    }
    auto [status, answer] = result.get();
    *reply = std::move(answer);
    return status;
}

sp<IBinder> lookUp(const std::string& socket, const char* name) {
    sp<platform::ServiceManager> registry = platform::serviceManagerAt(socket);
    if (!registry) return nullptr;
    return registry->lookupService(String16(name));
}

class Marker final : public platform::LocalObject {
public:
    Marker() : LocalObject(String16("test.Marker")) {}
};

TEST_F(E2eTransport, EveryValueTypeCrossesAndComesBack) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "echo", "test.IEcho"}));
    sp<IBinder> echo = lookUp(registrySocket(), "echo");
    ASSERT_TRUE(echo);
    ASSERT_NE(asRemoteObject(echo), nullptr);

    sp<IBinder> mine = platform::make<Marker>();
    Parcel request;
    request.writeInterfaceToken(String16("test.IEcho"));
    request.writeInt32(INT32_MIN);
    request.writeInt32(-1);
    request.writeString16(String16(""));
    // Non-ASCII, a character outside the basic plane, and the characters print escapes.
    request.writeString16(String16("h\xc3\xa9\n\"\xe2\x98\x95\xf0\x9f\x98\x80"));
    request.writeStrongBinder(nullptr);
    request.writeStrongBinder(mine);
    request.writeString16(String16("end"));
    ASSERT_EQ(request.errorCheck(), platform::OK);

    Parcel reply;
    const uint32_t code = 0x00C0FFEE, flags = 0x11;
    ASSERT_EQ(transact(echo, code, request, &reply, flags), platform::OK);

    // The echo's answer is the code, the flags, then the request as it was sent, byte for byte.
    Parcel head;
    head.writeInt32(static_cast<int32_t>(code));
    head.writeInt32(static_cast<int32_t>(flags));
    EXPECT_EQ(reply.data(), head.data() + request.data());

    int32_t number = 0;
    String16 text;
    sp<IBinder> object;
    ASSERT_EQ(reply.readInt32(&number), platform::OK);
    EXPECT_EQ(static_cast<uint32_t>(number), code);
    ASSERT_EQ(reply.readInt32(&number), platform::OK);
    EXPECT_EQ(static_cast<uint32_t>(number), flags);
    ASSERT_EQ(reply.readInterfaceToken(&text), platform::OK);
    EXPECT_EQ(text.toUtf8(), "test.IEcho");
    ASSERT_EQ(reply.readInt32(&number), platform::OK);
    EXPECT_EQ(number, INT32_MIN);
    ASSERT_EQ(reply.readInt32(&number), platform::OK);
    EXPECT_EQ(number, -1);
    ASSERT_EQ(reply.readString16(&text), platform::OK);
    EXPECT_TRUE(text.isEmpty());
    ASSERT_EQ(reply.readString16(&text), platform::OK);
    EXPECT_EQ(text.toUtf8(), "h\xc3\xa9\n\"\xe2\x98\x95\xf0\x9f\x98\x80");
    EXPECT_EQ(text.size(), 7u);
    object = mine;
    ASSERT_EQ(reply.readStrongBinder(&object), platform::OK);
    EXPECT_FALSE(object) << "a null reference must stay null";
    ASSERT_EQ(reply.readStrongBinder(&object), platform::OK);
    // Our own object went out to the host and came back: it must be the object itself again,
    // not a handle that loops through a socket.
    EXPECT_EQ(object.get(), mine.get());
    ASSERT_EQ(reply.readString16(&text), platform::OK);
    EXPECT_EQ(text.toUtf8(), "end");
    EXPECT_EQ(reply.readInt32(&number), platform::NOT_ENOUGH_DATA);
}

// Context switches, voluntary and not, of every thread of `pid` but its main one so far.
long switchesBesideMain(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long total = 0;
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder) return -1;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.' || std::to_string(pid) == entry->d_name) continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                if (line.rfind(key, 0) == 0) total += std::stol(line.substr(std::strlen(key)));
            }
        }
    }
    ::closedir(folder);
    return total;
}

// A process that serves watches its channels in its event loop, the registry's among them; a
// call's reply, which the caller reads itself, must not wake a thread of the loop as well. A
// host registers its names from its main thread, one call after another.
TEST_F(E2eTransport, ACallersRepliesWakeNoOtherThreadOfAProcessThatServes) {
    constexpr int kNames = 2000;
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"many", "n", std::to_string(kNames), "I.N"}));
    const long others = switchesBesideMain(hostPid(0));
    ASSERT_GE(others, 0);
    // What starting its threads and connecting takes, far from one for each reply.
    EXPECT_LE(others, kNames / 20) << "the host's other threads were woken " << others << " times for " << kNames
                                   << " registrations";
    expectRun({{"check", "n1999"}, "Service n1999: found\n", "", 0});
}

TEST_F(E2eTransport, AReferenceHandedOnThroughTheRegistryReachesItsObject) {
    ASSERT_TRUE(startRegistry());
    size_t target = 0;
    ASSERT_TRUE(startHost({"echo", "target", "I.Target"}, &target));
    ASSERT_TRUE(startHost({"alias", "other", "target"}));
    // The alias host registered a handle on an object of another process; calls through it
    // must reach that process's echo.
    expectRun({{"call", "other", "5", "i32", "1"},
               "Result: Parcel(i32 5 (0x00000005), i32 0 (0x00000000), token \"I.Target\", i32 1 (0x00000001))\n",
               "", 0});
    killHost(target);
    expectOutcome(dravikUntil({"check", "target"}, "Service target: not found\n"),
                  {{"check", "target"}, "Service target: not found\n", "", 0});
    // The name stays with the live alias host, but its object has died with its process.
    expectRun({{"check", "other"}, "Service other: found\n", "", 0});
    expectRun({{"call", "other", "5", "i32", "1"}, "", "dravik: Service other does not exist\n", 10});
}

TEST_F(E2eTransport, TheNamesOfADeadProcessAreDropped) {
    ASSERT_TRUE(startRegistry());
    size_t doomed = 0;
    ASSERT_TRUE(startHost({"echo", "a", "I.A", "mute", "b", "I.B"}, &doomed));
    ASSERT_TRUE(startHost({"echo", "c", "I.C"}));
    killHost(doomed);
    expectOutcome(dravikUntil({"list"}, "Found 1 services:\n0\tc: [I.C]\n"),
                  {{"list"}, "Found 1 services:\n0\tc: [I.C]\n", "", 0});
    expectRun({{"check", "a"}, "Service a: not found\n", "", 0});
    expectRun({{"check", "b"}, "Service b: not found\n", "", 0});
    // The name is free again for anyone.
    ASSERT_TRUE(startHost({"echo", "a", "I.A2"}));
    expectRun({{"call", "a", "1"}, "Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token \"I.A2\")\n", "", 0});
}

TEST_F(E2eTransport, ATakeoverIsRefusedAndTheHolderKeepsTheName) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "svc", "I.First"}));
    // What the second host brings starts after the first one's registration.
    ASSERT_TRUE(waitForRegistryLog("registered \"svc\"")) << registryLog();
    const std::string logBefore = registryLog();
    // The second host registers a fresh name first, then fails on the taken one.
    const Outcome refused = runRefusedHost({"echo", "fresh", "I.Fresh", "echo", "svc", "I.Second"});
    EXPECT_GT(refused.exitCode(), 0) << refused.describe();
    EXPECT_EQ(refused.out, "") << "a refused host must not say it is ready";
    EXPECT_NE(refused.err, "");

    expectRun({{"call", "svc", "9"}, "Result: Parcel(i32 9 (0x00000009), i32 0 (0x00000000), token \"I.First\")\n", "", 0});
    // The refused host is gone, and with it the name it did get.
    expectOutcome(dravikUntil({"check", "fresh"}, "Service fresh: not found\n"),
                  {{"check", "fresh"}, "Service fresh: not found\n", "", 0});
    expectRun({{"list"}, "Found 1 services:\n0\tsvc: [I.First]\n", "", 0});

    // Its last line: the name it did get, dropped with it.
    ASSERT_TRUE(waitForRegistryLog("dropped \"fresh\"")) << registryLog();
    const std::string log = registryLog();
    ASSERT_GT(log.size(), logBefore.size());
    const std::string added = log.substr(logBefore.size());
    EXPECT_EQ(added.rfind("registryd: ", 0), 0u) << added;
    EXPECT_NE(added.find("\"svc\""), std::string::npos) << "the refusal should quote the name: " << added;
}

// A request whose parcel part on the wire (its bytes, their count and the object count) is
// exactly `wireSize` bytes: the measure MAX_TRANSACTION_SIZE bounds.
Parcel requestOfWireSize(size_t wireSize) {
    const size_t bytes = wireSize - 8;
    Parcel parcel;
    // A string takes 5 + 2n bytes and an int32 5, so any size from 10 up can be met exactly.
    if (bytes % 2 == 0) parcel.writeInt32(7);
    const size_t units = (bytes - (bytes % 2 == 0 ? 10 : 5)) / 2;
    parcel.writeString16(String16(std::u16string(units, u'x')));
    return parcel;
}

TEST_F(E2eTransport, OneMebibyteIsCarriedAndOneByteMoreIsRefused) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"failing", "big", "I.Big", "7", "echo", "echo", "I.Echo"}));
    sp<IBinder> big = lookUp(registrySocket(), "big");
    ASSERT_TRUE(big);

    const Parcel largest = requestOfWireSize(platform::MAX_TRANSACTION_SIZE);
    ASSERT_EQ(largest.dataSize() + 8, platform::MAX_TRANSACTION_SIZE);
    Parcel reply;
    // The failing service answers 7 with data: proof that the whole request reached it.
    EXPECT_EQ(transact(big, 1, largest, &reply), 7);
    EXPECT_EQ(reply.toString(), "Parcel(i32 1 (0x00000001), s16 \"failed on purpose\")");

    const Parcel tooLarge = requestOfWireSize(platform::MAX_TRANSACTION_SIZE + 1);
    ASSERT_EQ(tooLarge.dataSize() + 8, platform::MAX_TRANSACTION_SIZE + 1);
    reply.freeData();
    EXPECT_EQ(transact(big, 1, tooLarge, &reply), platform::TOO_LARGE);
    EXPECT_EQ(reply.dataSize(), 0u);

    // Refused before sending, so the connection is still in step and serves the next call.
    Parcel small;
    small.writeInt32(1);
    EXPECT_EQ(transact(big, 2, small, &reply), 7);
    EXPECT_EQ(reply.toString(), "Parcel(i32 2 (0x00000002), s16 \"failed on purpose\")");

    // The echo of the largest request cannot travel back: the caller gets a status, not a
    // reply cut short, and the connection goes on.
    sp<IBinder> echo = lookUp(registrySocket(), "echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ(transact(echo, 1, largest, &reply), platform::TOO_LARGE);
    EXPECT_EQ(transact(echo, 3, small, &reply), platform::OK);
    EXPECT_EQ(reply.toString(), "Parcel(i32 3 (0x00000003), i32 0 (0x00000000), i32 1 (0x00000001))");
}

TEST_F(E2eTransport, APeerThatDiesMidCallGivesTheDeadObjectStatus) {
    ASSERT_TRUE(startRegistry());
    size_t host = 0;
    ASSERT_TRUE(startHost({"crashing", "crash", "I.Crash"}, &host));
    sp<IBinder> crash = lookUp(registrySocket(), "crash");
    ASSERT_TRUE(crash);
    Parcel request, reply;
    request.writeInt32(1);
    EXPECT_EQ(transact(crash, 1, request, &reply), platform::DEAD_OBJECT);
    EXPECT_EQ(reply.dataSize(), 0u);
    int status = 0;
    ASSERT_TRUE(waitHostEnd(host, &status));
    // Gone for good: the next call fails the same way at once.
    EXPECT_EQ(transact(crash, 1, request, &reply), platform::DEAD_OBJECT);
    EXPECT_EQ(transact(crash, platform::INTERFACE_QUERY_CODE, Parcel(), &reply),
              platform::DEAD_OBJECT);
    expectOutcome(dravikUntil({"check", "crash"}, "Service crash: not found\n"),
                  {{"check", "crash"}, "Service crash: not found\n", "", 0});
}

// A raw connection to the daemon, for bytes no well-behaved client would send.
int connectRaw(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the other side closes the connection within the bound.
bool closedByPeer(int fd) {
    const auto deadline = after(RUN_BOUND);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        if (got > 0) return false;  // an answer: the daemon took the frame as valid
    }
}

std::string le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

std::string framed(const std::string& payload) { return le32(static_cast<uint32_t>(payload.size())) + payload; }

// A request frame to the registry object (id 0) with the given parcel bytes and object table.
std::string registryRequest(uint32_t code, const std::string& data, const std::string& objects) {
    std::string payload(1, '\x01');
    payload += std::string(8, '\0');  // object id 0
    payload += le32(code) + le32(0) + le32(static_cast<uint32_t>(data.size())) + data + objects;
    return framed(payload);
}

TEST_F(E2eTransport, MalformedFramesCloseOneConnectionAndTheDaemonServesOn) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "svc", "I"}));
    struct Row {
        const char* what;
        std::string bytes;
    };
    const std::string pathObject = std::string(1, '\x06') + "/tmp/x" + std::string(8, '\0');
    const std::vector<Row> rows = {
        {"garbage", framed(std::string(16, '\xEE'))},
        {"a length word one above the largest frame", le32(platform::MAX_FRAME_PAYLOAD + 1) + "xxxx"},
        {"a length word of 4 GiB", le32(0xFFFFFFFFu)},
        {"a reply where a request belongs", framed(std::string("\x02") + le32(0) + le32(0) + le32(0))},
        {"a frame shorter than its header", framed(std::string("\x01\x00\x00", 3))},
        {"a string longer than the parcel", registryRequest(1, std::string("\x02\xff\xff\xff\x7f", 5), le32(0))},
        {"a reference to a filesystem path",
         registryRequest(3, std::string("\x02\x01\x00\x00\x00s\x00\x05\x00\x00\x00\x00", 12), le32(1) + pathObject)},
        {"an object count beyond the frame", registryRequest(1, "", le32(0x10000000))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string before = registryLog();
        const auto linesBefore = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
        const int fd = connectRaw(registrySocket());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::send(fd, row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(row.bytes.size()));
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
        ASSERT_TRUE(waitForRegistryLogLines(linesBefore + 1)) << registryLog();
        const std::string added = registryLog().substr(before.size());
        EXPECT_EQ(added.rfind("registryd: ", 0), 0u) << added;
        expectRun({{"check", "svc"}, "Service svc: found\n", "", 0});
    }
    expectRun({{"list"}, "Found 1 services:\n0\tsvc: [I]\n", "", 0});
}

// The socket file appears at bind with no access at all and is given its mode just after, before
// the daemon listens: its mode is read once it takes a connection.
bool canConnectTo(const std::string& socket) {
    platform::UniqueFd fd = platform::connectUnix(socket, 1000);
    return fd.valid();
}

mode_t modeOnceServing(const std::string& socket) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    while (!canConnectTo(socket) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct stat info;
    if (::lstat(socket.c_str(), &info) != 0) return static_cast<mode_t>(-1);
    return info.st_mode & 07777;
}

TEST_F(E2eTransport, TheRegistrySocketIsTheOwnersAlone) {
    ASSERT_TRUE(startRegistry());
    EXPECT_EQ(modeOnceServing(registrySocket()), 0600u);
}

TEST_F(E2eTransport, TheModeOptionWidensTheRegistrySocket) {
    ASSERT_TRUE(startRegistry({"--mode", "0660"}));
    EXPECT_EQ(modeOnceServing(registrySocket()), 0660u);
    ASSERT_TRUE(startHost({"echo", "svc", "I"}));
    expectRun({{"check", "svc"}, "Service svc: found\n", "", 0});
}

}  // namespace
}  // namespace e2e
