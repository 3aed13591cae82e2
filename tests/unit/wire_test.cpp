/*
 * Checks the byte layout of IPC frames, the textual form of endpoint addresses and the reading of
 * a process's start time from /proc. Small builders make frames, encodeFrame turns each into a
 * four-byte little-endian length followed by a payload, and decodeFramePayload is handed the
 * payload with those four bytes cut off. Results are compared with literal bytes, with the source
 * frame or with an expected status, and malformed payloads are assembled by hand or made by
 * damaging encoded ones. A replacement operator new serves the whole test program and shares two
 * atomics with the huge-count test, which resets the maximum and switches tracking on just around
 * the decode call.
 */
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/unit/Bytes.h"

// The largest single allocation while tracking is on: a decoder that sized a buffer from a
// count read off the wire, before checking the bytes are there, shows here.
namespace {
// Relaxed ordering is enough for both atomics: they carry a flag and a number, and no other data
// is published through them.
std::atomic<bool> gTracking{false};
std::atomic<size_t> gLargest{0};
}  // namespace

// Plain array new ends up here too, so string and vector buffers are counted. Memory taken
// straight from malloc is not.
void* operator new(size_t size) {
    if (gTracking.load(std::memory_order_relaxed)) {
        size_t seen = gLargest.load(std::memory_order_relaxed);
        // A failed exchange reloads seen with the current maximum, so the loop ends either when
        // this size is stored or when another thread has recorded one at least as large. The weak
        // form may also fail for no reason, which the loop absorbs.
        while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would be mistaken for exhaustion here, while operator new
    // must return a non-null pointer even for size zero. Hence one byte is asked for.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The replacement pair is malloc and free underneath, which the compiler cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may pick this sized form where it knows the object's size. It has to release the
// same malloc block, so the size is dropped.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace platform {
namespace {

using testbytes::hex;

Frame request(uint64_t object, uint32_t code, uint32_t flags, std::string data,
              std::vector<WireObject> objects = {}) {
    Frame f;
    f.kind = FrameKind::Request;
    // Each byte of the call id differs from its neighbours, so a swapped or shifted byte shows in
    // the golden bytes: this value must appear as 11 10 0f 0e 0d 0c 0b 0a.
    f.callId = 0x0A0B0C0D0E0F1011ull;
    f.chain = 0x1122334455667788ull;
    f.object = object;
    f.code = code;
    f.flags = flags;
    f.data = std::move(data);
    f.objects = std::move(objects);
    return f;
}

Frame reply(status_t status, std::string data, std::vector<WireObject> objects = {}) {
    Frame f;
    f.kind = FrameKind::Reply;
    f.callId = 0x99;
    f.status = status;
    f.data = std::move(data);
    f.objects = std::move(objects);
    return f;
}

Frame hello(std::string address) {
    Frame f;
    f.kind = FrameKind::Hello;
    f.address = std::move(address);
    return f;
}

Frame goodbye(status_t status) {
    Frame f;
    f.kind = FrameKind::Goodbye;
    f.status = status;
    return f;
}

Frame ping(FrameKind kind, uint64_t token) {
    Frame f;
    f.kind = kind;
    // Ping and pong have no field of their own for the token; it travels in callId.
    f.callId = token;
    return f;
}

// Compares only the header fields that the wanted kind carries, then data and objects for every
// kind. The ASSERT on the object count leaves this helper before the loop could index past
// got.objects, but it does not stop the calling test.
void expectSameFrame(const Frame& got, const Frame& want) {
    EXPECT_EQ(got.kind, want.kind);
    if (want.kind == FrameKind::Request) {
        EXPECT_EQ(got.callId, want.callId);
        EXPECT_EQ(got.chain, want.chain);
        EXPECT_EQ(got.object, want.object);
        EXPECT_EQ(got.code, want.code);
        EXPECT_EQ(got.flags, want.flags);
    } else if (want.kind == FrameKind::Reply) {
        EXPECT_EQ(got.callId, want.callId);
        EXPECT_EQ(got.status, want.status);
    } else if (want.kind == FrameKind::Hello) {
        EXPECT_EQ(got.address, want.address);
    } else if (want.kind == FrameKind::Ping || want.kind == FrameKind::Pong) {
        EXPECT_EQ(got.callId, want.callId);
    } else {
        EXPECT_EQ(got.status, want.status);
    }
    EXPECT_EQ(got.data, want.data);
    ASSERT_EQ(got.objects.size(), want.objects.size());
    for (size_t i = 0; i < want.objects.size(); ++i) {
        EXPECT_EQ(got.objects[i].address, want.objects[i].address);
        EXPECT_EQ(got.objects[i].id, want.objects[i].id);
    }
}

// The identity is given as pid, uid and start time, and the second argument becomes the 16 hex
// digits at the end. The text is 41 characters long.
const std::string kEndpoint = makeEndpointAddress({4321, 1000, 987654}, 0x0123456789abcdefull);

// Covers all six kinds with edge values: a NUL inside the data (hence the explicit length 3), an
// object with an empty address and id 0, ids of all ones, the lowest status, and 300 data bytes so
// that a count needs its second byte.
std::vector<Frame> sampleFrames() {
    return {
        request(0, 0, 0, ""),
        request(0x0102030405060708ull, INTERFACE_QUERY_CODE, 0xFFFFFFFF, std::string("a\0b", 3),
                {{kEndpoint, 5}, {"", 0}, {kEndpoint, ~0ull}}),
        reply(OK, ""),
        reply(DEAD_OBJECT, "\x01\x02", {{kEndpoint, 1}}),
        reply(INT32_MIN, std::string(300, 'x')),
        hello(""),
        hello(kEndpoint),
        goodbye(PERMISSION_DENIED),
        ping(FrameKind::Ping, 0),
        ping(FrameKind::Pong, ~0ull),
    };
}

TEST(WireTest, GoldenBytes) {
    std::string bytes;
    // The length 0x35 is 53 and leaves out its own four bytes: 33 for kind, call id, chain,
    // object, code and flags, 4 + 1 for the data, 4 for the object count, and 1 + 2 + 8 for the
    // object.
    ASSERT_EQ(encodeFrame(request(0x11, 2, 3, "\xAA", {{"@e", 0x22}}), &bytes), OK);
    EXPECT_EQ(hex(bytes),
              "35000000"                  // length of what follows
              "01"                        // request
              "11100f0e0d0c0b0a"          // call id
              "8877665544332211"          // chain
              "1100000000000000"          // object
              "02000000" "03000000"       // code, flags
              "01000000" "aa"             // parcel bytes
              "01000000" "02" "4065" "2200000000000000");  // one object: "@e", id 0x22
    // The same string is reused without clearing, so this also shows that encodeFrame replaces its
    // contents, where appendFrame further down adds to them. Status -2 is written in two's
    // complement, low byte first: fe ff ff ff.
    ASSERT_EQ(encodeFrame(reply(-2, ""), &bytes), OK);
    EXPECT_EQ(hex(bytes), "15000000" "02" "9900000000000000" "feffffff" "00000000" "00000000");
    ASSERT_EQ(encodeFrame(hello("@e"), &bytes), OK);
    EXPECT_EQ(hex(bytes), "04000000" "03" "02" "4065");
    ASSERT_EQ(encodeFrame(goodbye(-1), &bytes), OK);
    EXPECT_EQ(hex(bytes), "05000000" "04" "ffffffff");
    ASSERT_EQ(encodeFrame(ping(FrameKind::Ping, 0x0102030405060708ull), &bytes), OK);
    EXPECT_EQ(hex(bytes), "09000000" "05" "0807060504030201");
    ASSERT_EQ(encodeFrame(ping(FrameKind::Pong, 0x0102030405060708ull), &bytes), OK);
    EXPECT_EQ(hex(bytes), "09000000" "06" "0807060504030201");
    // Frames follow one another in one buffer, as they do on a channel.
    std::string two;
    ASSERT_EQ(appendFrame(hello("@e"), &two), OK);
    ASSERT_EQ(appendFrame(goodbye(-1), &two), OK);
    EXPECT_EQ(hex(two), "04000000" "03" "02" "4065" "05000000" "04" "ffffffff");
    // The hello frame takes 4 + 4 = 8 bytes, so offset 8 is the start of the goodbye frame, whose
    // payload is one kind byte and a four-byte status.
    EXPECT_EQ(frameLength(two.data() + 8), 5u);
}

TEST(WireTest, RoundTripsByTable) {
    for (const Frame& frame : sampleFrames()) {
        SCOPED_TRACE(hex(frame.data.substr(0, 8)));
        std::string bytes;
        ASSERT_EQ(encodeFrame(frame, &bytes), OK);
        ASSERT_GE(bytes.size(), 4u);
        uint32_t length = 0;
        // Reads from the highest byte down, so it does not depend on the host's byte order. The
        // 300-byte reply has a payload of 1 + 8 + 4 + 4 + 300 + 4 = 321 bytes, stored as 41 01 00
        // 00. The cast to uint8_t keeps a byte above 0x7f from being sign-extended into the higher
        // bits.
        for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
        EXPECT_EQ(length, bytes.size() - 4);
        Frame decoded;
        ASSERT_EQ(decodeFramePayload(bytes.substr(4), &decoded), OK);
        expectSameFrame(decoded, frame);
        std::string again;
        // Encoding the decoded frame again must give identical bytes, which also catches
        // differences in fields that expectSameFrame skips for this kind.
        ASSERT_EQ(encodeFrame(decoded, &again), OK);
        EXPECT_EQ(hex(again), hex(bytes));
    }
}

TEST(WireTest, DecodeRefusesEveryTruncationAndTrailingBytes) {
    for (const Frame& frame : sampleFrames()) {
        std::string bytes;
        ASSERT_EQ(encodeFrame(frame, &bytes), OK);
        const std::string payload = bytes.substr(4);
        // Stops short of the full payload, which is valid. Every variable part is preceded by its
        // count, so any cut leaves some field short: for hello("") the payload is 03 00, and both
        // the empty prefix and the lone 03 must be refused.
        for (size_t length = 0; length < payload.size(); ++length) {
            Frame decoded;
            EXPECT_EQ(decodeFramePayload(payload.substr(0, length), &decoded), BAD_PARCEL)
                << "prefix of " << length << " of " << payload.size();
        }
        Frame decoded;
        // The character '\0' really adds a byte, whereas a "\0" literal would add nothing. A
        // decoder that stopped after the last field without checking that the input is used up
        // would accept both of these.
        EXPECT_EQ(decodeFramePayload(payload + '\0', &decoded), BAD_PARCEL);
        EXPECT_EQ(decodeFramePayload(payload + "tail", &decoded), BAD_PARCEL);
    }
}

TEST(WireTest, DecodeRefusesUnknownKinds) {
    std::string bytes;
    ASSERT_EQ(encodeFrame(reply(OK, "x"), &bytes), OK);
    // Kinds in use are 1 to 6, so 0 and 7 are the nearest neighbours on either side. 0x81 is 1
    // with the top bit set and would pass as a request if that bit were masked off. The rest of
    // the payload stays a well-formed reply.
    for (int kind : {0, 7, 0x81, 0xFF}) {
        std::string payload = bytes.substr(4);
        payload[0] = static_cast<char>(kind);
        Frame decoded;
        EXPECT_EQ(decodeFramePayload(payload, &decoded), BAD_PARCEL) << kind;
    }
}

// Writes the low byte first whatever the host's byte order: 1000 is 0x3e8 and becomes e8 03 00 00.
std::string le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

TEST(WireTest, HugeCountsAreRefusedWithoutAllocating) {
    // Kind, the 64-bit call id as two halves with the low one first, then the status: 13 bytes,
    // after which the data size comes next.
    const std::string replyHead = std::string("\x02", 1) + le32(0x99) + le32(0) + le32(0);
    // The payloads are built before tracking starts, so their own buffers are not measured. In the
    // case of 65 claimed bytes, 64 data bytes and four zeros follow: taking 65 leaves three, too
    // few for the object count.
    const struct {
        const char* what;
        std::string payload;
    } cases[] = {
        {"object count of 16 million", replyHead + le32(0) + le32(0x00FFFFFF) + std::string(40, '\0')},
        {"object count of 4 billion", replyHead + le32(0) + le32(0xFFFFFFFF)},
        // Each entry takes nine bytes at least: 8999 bytes hold 999 of them, never 1000.
        {"object count one past what the bytes hold", replyHead + le32(0) + le32(1000) + std::string(8999, '\0')},
        {"data size of 4 GiB", replyHead + le32(0xFFFFFFF0) + std::string(64, 'd')},
        {"data size just past the bytes", replyHead + le32(65) + std::string(64, 'd') + le32(0)},
        {"address longer than the rest", replyHead + le32(0) + le32(1) + "\xFF" + std::string(20, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Frame decoded;
        // The maximum is reset before tracking goes on and tracking goes off before the checks, so
        // allocations made by gtest's messages do not count.
        gLargest = 0;
        gTracking = true;
        const status_t status = decodeFramePayload(c.payload, &decoded);
        gTracking = false;
        EXPECT_EQ(status, BAD_PARCEL);
        // Leaves room for small allocations, yet reserving 1000 objects, each with at least an
        // eight-byte id, would already exceed it.
        EXPECT_LT(gLargest.load(), 1024u) << "allocated " << gLargest.load() << " bytes";
    }
}

TEST(WireTest, ParcelPartIsBoundedBothWays) {
    // The parcel part of a frame is its byte count, bytes, object count and objects.
    std::string bytes = "untouched";
    // Two four-byte counts plus MAX_TRANSACTION_SIZE - 8 data bytes make a parcel part of exactly
    // the limit. One more data byte must be refused.
    EXPECT_EQ(encodeFrame(reply(OK, std::string(MAX_TRANSACTION_SIZE - 8, 'p')), &bytes), OK);
    Frame decoded;
    EXPECT_EQ(decodeFramePayload(bytes.substr(4), &decoded), OK);
    EXPECT_LE(bytes.size() - 4, MAX_FRAME_PAYLOAD);

    // Refilled so that the next check can show that a refused encode leaves the caller's string as
    // it was.
    bytes = "untouched";
    EXPECT_EQ(encodeFrame(reply(OK, std::string(MAX_TRANSACTION_SIZE - 7, 'p')), &bytes), TOO_LARGE);
    EXPECT_EQ(bytes, "untouched");
    const WireObject object{kEndpoint, 9};
    // One length byte, the address and an eight-byte id: 1 + 41 + 8 = 50 bytes that count against
    // the same limit as the data.
    const size_t objectSize = 1 + kEndpoint.size() + 8;
    EXPECT_EQ(encodeFrame(request(1, 1, 0, std::string(MAX_TRANSACTION_SIZE - 8 - objectSize, 'p'), {object}), &bytes),
              OK);
    EXPECT_EQ(encodeFrame(request(1, 1, 0, std::string(MAX_TRANSACTION_SIZE - 7 - objectSize, 'p'), {object}), &bytes),
              TOO_LARGE);

    // A peer's frame that fits its length limit but carries a parcel one byte too big.
    const std::string oversized = std::string("\x02", 1) + le32(0) + le32(MAX_TRANSACTION_SIZE - 7) +
                                  std::string(MAX_TRANSACTION_SIZE - 7, 'p') + le32(0);
    ASSERT_LE(oversized.size(), MAX_FRAME_PAYLOAD);
    EXPECT_EQ(decodeFramePayload(oversized, &decoded), BAD_PARCEL);

    // The same from a whole reply head (call id, status): a parcel part of exactly the limit is
    // taken, one byte more is not, though both fit the frame's length limit.
    const std::string head = std::string("\x02", 1) + le32(0x99) + le32(0) + le32(0);
    for (const uint32_t over : {0u, 1u}) {
        SCOPED_TRACE(over ? "one byte past the limit" : "at the limit");
        // The 13-byte head is outside the parcel limit, so these payloads are 13 and 14 bytes
        // longer than MAX_TRANSACTION_SIZE.
        const uint32_t dataSize = MAX_TRANSACTION_SIZE - 8 + over;
        const std::string payload = head + le32(dataSize) + std::string(dataSize, 'p') + le32(0);
        ASSERT_LE(payload.size(), MAX_FRAME_PAYLOAD);
        EXPECT_EQ(decodeFramePayload(payload, &decoded), over ? BAD_PARCEL : OK);
    }
}

TEST(WireTest, AddressesLongerThanAnyEndpointAreNotEncoded) {
    std::string bytes;
    // The limit is on length alone: a hundred letters are no endpoint address, yet they encode.
    // The longest real address in the table below has 67 characters.
    EXPECT_EQ(encodeFrame(reply(OK, "", {{std::string(100, 'a'), 1}}), &bytes), OK);
    EXPECT_EQ(encodeFrame(reply(OK, "", {{std::string(101, 'a'), 1}}), &bytes), BAD_VALUE);
}

TEST(WireTest, EndpointAddressesByTable) {
    EXPECT_EQ(makeEndpointAddress({1234, 0, 970381}, 0xabc), "@ipc-ep.1234.0.970381.0000000000000abc");
    EXPECT_EQ(makeEndpointAddress({2147483647u, 4294967294u, ~0ull}, ~0ull),
              "@ipc-ep.2147483647.4294967294.18446744073709551615.ffffffffffffffff");
    const std::string good = "@ipc-ep.1.0.0.0000000000000000";
    // The rows with an embedded NUL pass their length explicitly, or the string would end at the
    // NUL and test something else. Numbers just past a type's range matter because wrapping would
    // make them look valid: 4294967296 as a 32-bit uid would become 0.
    const struct {
        std::string address;
        bool accepted;
    } cases[] = {
        {makeEndpointAddress({1, 0, 0}, 0), true},
        {kEndpoint, true},
        {good, true},
        {"@ipc-ep.2147483647.4294967294.18446744073709551615.ffffffffffffffff", true},
        {"/run/registry.sock", false},
        {"/tmp/" + good, false},
        {good.substr(1), false},
        {"@ipc-ex.1.0.0.0000000000000000", false},
        {"@IPC-EP.1.0.0.0000000000000000", false},
        {"@ipc-ep.1.0.0.000000000000ABCD", false},
        {"@ipc-ep.", false},
        {"@ipc-ep...0.0000000000000000", false},
        {"@ipc-ep.1..0.0000000000000000", false},
        {"@ipc-ep.1.0..0000000000000000", false},
        {"@ipc-ep.1.0.0.", false},
        {"@ipc-ep.1.0.0", false},
        {"@ipc-ep.1.0.0000000000000000", false},  // the form before uid and start time
        {"@ipc-ep.1.0000000000000000", false},
        {"@ipc-ep.1.0.0.000000000000000", false},
        {"@ipc-ep.1.0.0.00000000000000000", false},
        {"@ipc-ep.1.0.0.0.0000000000000000", false},
        {"@ipc-ep.a.0.0.0000000000000000", false},
        {"@ipc-ep.1.-1.0.0000000000000000", false},
        {"@ipc-ep.1.0.+5.0000000000000000", false},
        {"@ipc-ep.1.0.0x5.0000000000000000", false},
        {"@ipc-ep.1.0.0.000000000000000/", false},
        {"@ipc-ep.1.0.0.000000000000000\n", false},
        {std::string("@ipc-ep.1.0.0.000000000000000\0", 30), false},
        {std::string("@ipc-ep.1\0.0.0.0000000000000000", 31), false},
        {"@ipc-ep.1.0.0.0000000000000000 ", false},
        {" @ipc-ep.1.0.0.0000000000000000", false},
        {"", false},
        {"@", false},
        // One spelling for each process: no leading zeros, no process has pid 0, none uid -1.
        {"@ipc-ep.01.0.0.0000000000000000", false},
        {"@ipc-ep.1.00.0.0000000000000000", false},
        {"@ipc-ep.1.0.01.0000000000000000", false},
        {"@ipc-ep.0.0.0.0000000000000000", false},
        {"@ipc-ep.2147483648.0.0.0000000000000000", false},
        {"@ipc-ep.4294967296.0.0.0000000000000000", false},
        {"@ipc-ep.12345678901.0.0.0000000000000000", false},
        {"@ipc-ep.1.4294967295.0.0000000000000000", false},
        {"@ipc-ep.1.4294967296.0.0000000000000000", false},
        {"@ipc-ep.1.0.18446744073709551616.0000000000000000", false},
        {"@ipc-ep.1.0.99999999999999999999.0000000000000000", false},
        {"@ipc-ep.1.0." + std::string(85, '1') + ".0000000000000000", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isEndpointAddress(c.address), c.accepted) << '"' << c.address << '"';
    }
    EXPECT_EQ(endpointIdentity(kEndpoint), (ProcessIdentity{4321, 1000, 987654}));
    EXPECT_EQ(endpointPid(kEndpoint), 4321u);
    EXPECT_EQ(endpointIdentity("/run/registry.sock"), std::nullopt);
    // Zero can stand for "not an endpoint address" because an address with pid 0 is itself
    // refused.
    EXPECT_EQ(endpointPid("/run/registry.sock"), 0u);
}

// The start time /proc gives is field 22 of the stat line, counted after the command's last
// ')': a command may hold spaces and parentheses that would shift a count from the start.
TEST(WireTest, AProcessStartTimeIsReadPastItsCommand) {
    uint64_t self = 0;
    ASSERT_TRUE(processStartTime(::getpid(), &self)) << std::strerror(errno);
    EXPECT_EQ(thisProcess(), (ProcessIdentity{static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::geteuid()), self}));
    // A child whose command reads like fields: its start time is its own, not before ours.
    int ready[2];
    // The pipe tells the parent when the child has renamed itself; reading /proc sooner could
    // still show the old name. The new name is 15 characters, the most Linux keeps for a thread's
    // name.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, ") R 1 2 3 4 5 (", 0, 0, 0);
        const char mark = 'n';
        // The child leaves through _exit so that it does not run the exit handlers or flush the
        // buffers it inherited from the test program.
        if (::write(ready[1], &mark, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char mark = 0;
    // The parent has closed its own write end, so if the child dies before writing, this read
    // returns 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ::close(ready[0]);
    uint64_t theirs = 0;
    // Both readings are taken while the child sits in pause, and checked only after it has been
    // killed and reaped, so a failed check below leaves no process behind.
    const bool read = processStartTime(child, &theirs);
    std::string stat;
    {
        std::ifstream file("/proc/" + std::to_string(child) + "/stat");
        std::getline(file, stat);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(read) << stat;
    ASSERT_NE(stat.find("() R 1 2 3 4 5 ()"), std::string::npos) << stat;
    // Start times are counted in clock ticks, so parent and child may have equal ones.
    EXPECT_GE(theirs, self);
    // Field 22 by hand: the 20th word after the last ')'.
    std::istringstream words(stat.substr(stat.rfind(')') + 1));
    std::string word;
    // The first word after the command is field 3, the state, so reading fields 3 to 22 leaves the
    // 20th word in word.
    for (int field = 3; field <= 22; ++field) words >> word;
    EXPECT_EQ(std::to_string(theirs), word) << stat;
    // Gone, and a pid no process has: not read, never a zero taken for a time.
    uint64_t none = 7;
    // This relies on the waitpid above: a killed child that has not been reaped still has its stat
    // file. The 7 must survive both calls, since a failed read may not write to the output.
    EXPECT_FALSE(processStartTime(child, &none));
    EXPECT_FALSE(processStartTime(0x7fffffff, &none));
    EXPECT_EQ(none, 7u);
}

}  // namespace
}  // namespace platform
