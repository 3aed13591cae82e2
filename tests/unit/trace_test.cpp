// The trace: every frame recorded as a pcapng packet, read back here by a reader of the format
// written from its definition, and the rules of who may write where.
#include "platform/unix/Trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/LocalObject.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/Settings.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"

namespace platform {
namespace {

// Small little-endian readers feed a strict block parser, which turns a finished trace file into
// counts, an interface name and a packet list that the tests compare with what they recorded. The
// fixture gives each test a private folder and collects the log lines, so a test can check both
// the bytes on disk and what was said about them. The tests drop their trace references before
// parsing, so that they read a closed file. The last test takes its frames from a real call
// between two transports instead of calling record() itself.
uint32_t get32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
// Both bytes pass through unsigned char first: a plain char of 0x80 or more could be negative, and
// its sign bits would spill over the other byte.
uint16_t get16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint64_t get64(const std::string& b, size_t at) { return get32(b, at) | static_cast<uint64_t>(get32(b, at + 4)) << 32; }

// One enhanced packet block, reduced to what the tests compare. The flags stay 0 if the block
// carries no flags option, which no expected direction matches, so a missing option shows up as a
// failure.
struct Packet {
    uint32_t flags = 0;
    uint64_t micros = 0;
    std::string data;  // our header and the frame
};

// Totals over the whole file. Sections and interfaces are counted rather than assumed to be one,
// because a trace reopened by its process gains another of each.
struct File {
    int sections = 0;
    int interfaces = 0;
    uint32_t linkType = 0;
    std::string interfaceName;
    std::vector<Packet> packets;
};

// Reads a whole pcapng file, failing the test on anything out of form.
File readPcapng(const std::string& path) {
    File file;
    std::string bytes;
    // A file that cannot be opened leaves the buffer empty and gives a File with zero counts; the
    // callers notice through their own checks on sections or packets.
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes.append(chunk, got);
        std::fclose(in);
    }
    size_t at = 0;
    while (at < bytes.size()) {
        // Twelve bytes is the smallest block: type, length and the length repeated at the end.
        EXPECT_GE(bytes.size() - at, 12u) << "a block cut at " << at;
        if (bytes.size() - at < 12) break;
        const uint32_t type = get32(bytes, at);
        const uint32_t length = get32(bytes, at + 4);
        EXPECT_EQ(length % 4, 0u);
        EXPECT_LE(length, bytes.size() - at);
        // The expectations above only report and go on, so the same limits are tested again here.
        // Without the break, a length of 0 would loop forever and one too large would read past
        // the buffer.
        if (length < 12 || length > bytes.size() - at) break;
        EXPECT_EQ(get32(bytes, at + length - 4), length) << "trailing length of the block at " << at;
        if (type == 0x0A0D0D0A) {
            ++file.sections;
            // The byte-order magic, read as little-endian, has this value only if the section was
            // written little-endian, which the rest of this reader relies on.
            EXPECT_EQ(get32(bytes, at + 8), 0x1A2B3C4Du);
            EXPECT_EQ(get16(bytes, at + 12), 1);
        } else if (type == 1) {
            ++file.interfaces;
            file.linkType = get16(bytes, at + 8);
            // A snap length of 0 means no limit, so no packet may have been cut to fit.
            EXPECT_EQ(get32(bytes, at + 12), 0u) << "snap length";
            // Only the first option is looked at: code 2 is the interface name, with its size at
            // 18 and its text from 20. A name placed after another option would be left empty
            // here.
            if (get16(bytes, at + 16) == 2) file.interfaceName = bytes.substr(at + 20, get16(bytes, at + 18));
        } else if (type == 6) {
            Packet packet;
            EXPECT_EQ(get32(bytes, at + 8), 0u);
            // The format stores the high half of the timestamp first, although each half is
            // little-endian, so get64 would swap them.
            packet.micros = static_cast<uint64_t>(get32(bytes, at + 12)) << 32 | get32(bytes, at + 16);
            const uint32_t captured = get32(bytes, at + 20);
            // The captured and original lengths must agree, which shows that the frame was
            // recorded whole.
            EXPECT_EQ(get32(bytes, at + 24), captured);
            packet.data = bytes.substr(at + 28, captured);
            // Options start after the data padded to four bytes: 37 captured bytes take up 40,
            // while 40 stay 40.
            size_t option = at + 28 + ((captured + 3) & ~3u);
            // The last four bytes of the block are the trailing length, so an option header must
            // fit before them.
            while (option + 4 <= at + length - 4) {
                const uint16_t code = get16(bytes, option);
                const uint16_t size = get16(bytes, option + 2);
                if (code == 0) break;
                if (code == 2 && size == 4) packet.flags = get32(bytes, option + 4);
                // The size leaves out the padding, so a 5-byte value moves the cursor by 4 + 8 =
                // 12.
                option += 4 + ((size + 3u) & ~3u);
            }
            file.packets.push_back(std::move(packet));
        } else {
            ADD_FAILURE() << "unexpected block type " << type;
        }
        at += length;
    }
    return file;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/trace_test.XXXXXX";
        // mkdtemp writes the chosen name into the array it is given, which is why the pattern is a
        // local array and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mDir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + mDir + "'").c_str()); }

    std::string mDir;
    std::vector<std::string> mLines;
    // The callback holds a pointer to the fixture, so a Trace made with it must not outlive the
    // test.
    Trace::Log log() {
        return [this](const std::string& line) { mLines.push_back(line); };
    }
};

// Builds the wire bytes of a small request, length word included. The chain has eight different
// bytes, so a swapped or shortened field would not go unnoticed in a byte comparison.
std::string requestFrame(uint64_t callId, uint32_t code) {
    Frame frame;
    frame.kind = FrameKind::Request;
    frame.callId = callId;
    frame.chain = 0x1122334455667788ull;
    frame.object = 3;
    frame.code = code;
    Parcel parcel;
    parcel.writeInt32(7);
    frame.data = parcel.data();
    std::string bytes;
    EXPECT_EQ(encodeFrame(frame, &bytes), OK);
    return bytes;
}

TEST_F(TraceTest, EveryFrameIsAPacketWithItsHeaderAndTheWireBytes) {
    const std::string path = mDir + "/t.pcapng";
    const std::string request = requestFrame(41, 1);
    Frame hello;
    hello.kind = FrameKind::Hello;
    hello.address = makeEndpointAddress({77, 0, 1234}, 5);
    std::string two;
    ASSERT_EQ(appendFrame(hello, &two), OK);
    two += request;
    const std::string reply = [] {
        Frame frame;
        frame.kind = FrameKind::Reply;
        frame.callId = 41;
        frame.status = NAME_NOT_FOUND;
        std::string bytes;
        encodeFrame(frame, &bytes);
        return bytes;
    }();
    {
        auto trace = Trace::open(path, DEFAULT_TRACE_MAX_BYTES, log());
        ASSERT_NE(trace, nullptr);
        // A hello and a request in one write are two packets; a tail shorter than its length
        // word announces is kept as it is, for the dissector to flag.
        trace->record(Trace::Direction::Sent, PeerCredentials{1001, 4242}, 9, two.data(), two.size(), true);
        trace->record(Trace::Direction::Received, PeerCredentials{1001, 4242}, 9, reply.data(), reply.size(), true);
        trace->record(Trace::Direction::Received, PeerCredentials{0, 1}, 10, "\x40\0\0\0\x02", 5, true);
    }
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const File file = readPcapng(path);
    EXPECT_EQ(file.sections, 1);
    EXPECT_EQ(file.interfaces, 1);
    EXPECT_EQ(file.linkType, 147u);
    EXPECT_EQ(file.interfaceName, "ipc pid " + std::to_string(::getpid()));
    ASSERT_EQ(file.packets.size(), 4u);
    const std::string helloBytes = two.substr(0, two.size() - request.size());
    struct Row {
        uint8_t direction;
        uint32_t peerPid, peerUid;
        uint64_t channel;
        std::string frame;
    };
    const Row rows[] = {
        {2, 4242, 1001, 9, helloBytes},
        {2, 4242, 1001, 9, request},
        {1, 4242, 1001, 9, reply},
        {1, 1, 0, 10, std::string("\x40\0\0\0\x02", 5)},
    };
    uint64_t lastMicros = 0;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Packet& packet = file.packets[i];
        ASSERT_EQ(packet.data.size(), TRACE_HEADER_SIZE + rows[i].frame.size());
        EXPECT_EQ(packet.flags, rows[i].direction);
        EXPECT_EQ(static_cast<uint8_t>(packet.data[0]), TRACE_VERSION);
        EXPECT_EQ(static_cast<uint8_t>(packet.data[1]), rows[i].direction);
        EXPECT_EQ(get16(packet.data, 2), TRACE_HEADER_SIZE);
        EXPECT_EQ(get32(packet.data, 4), static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(get32(packet.data, 8), rows[i].peerPid);
        EXPECT_EQ(get32(packet.data, 12), rows[i].peerUid);
        EXPECT_EQ(get64(packet.data, 16), rows[i].channel);
        EXPECT_EQ(packet.data.substr(TRACE_HEADER_SIZE), rows[i].frame);
        EXPECT_GE(packet.micros, lastMicros);
        lastMicros = packet.micros;
    }
    EXPECT_TRUE(mLines.empty());
}

// A link's frames are marked by a header of their own; a connection's beside them keep theirs,
// byte for byte, so that no reader takes one for the other.
TEST_F(TraceTest, ALinksFramesAreMarkedAndAConnectionsKeepTheirHeader) {
    const std::string path = mDir + "/t.pcapng";
    const std::string request = requestFrame(41, 1);
    // Two link frames in one write, as a workstation sends its releases before a call: a
    // release of object 6, and a hello of version 1 with a deadline of 300 ms.
    const std::string links = std::string("\x09\0\0\0\x04\x06\0\0\0\0\0\0\0", 13) +
                              std::string("\x0d\0\0\0\x01\x01\0\0\0\x2c\x01\0\0\0\0\0\0", 17);
    {
        auto trace = Trace::open(path, DEFAULT_TRACE_MAX_BYTES, log());
        ASSERT_NE(trace, nullptr);
        trace->recordLink(Trace::Direction::Sent, PeerCredentials{1001, 4242}, 3, links.data(), links.size());
        trace->record(Trace::Direction::Sent, PeerCredentials{1001, 4243}, 3, request.data(), request.size(), true);
        trace->recordLink(Trace::Direction::Received, PeerCredentials{1001, 4242}, 3, links.data() + 13, 17);
    }
    const File file = readPcapng(path);
    ASSERT_EQ(file.packets.size(), 4u);
    struct Row {
        bool link;
        uint8_t direction;
        uint32_t peerPid;
        std::string frame;
    };
    const Row rows[] = {
        {true, 2, 4242, links.substr(0, 13)},
        {true, 2, 4242, links.substr(13)},
        {false, 2, 4243, request},
        {true, 1, 4242, links.substr(13)},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Packet& packet = file.packets[i];
        const size_t header = rows[i].link ? TRACE_LINK_HEADER_SIZE : TRACE_HEADER_SIZE;
        ASSERT_EQ(packet.data.size(), header + rows[i].frame.size());
        EXPECT_EQ(packet.flags, rows[i].direction);
        EXPECT_EQ(static_cast<uint8_t>(packet.data[0]), rows[i].link ? 2 : 1);
        EXPECT_EQ(static_cast<uint8_t>(packet.data[1]), rows[i].direction);
        EXPECT_EQ(get16(packet.data, 2), header);
        EXPECT_EQ(get32(packet.data, 4), static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(get32(packet.data, 8), rows[i].peerPid);
        EXPECT_EQ(get32(packet.data, 12), 1001u);
        EXPECT_EQ(get64(packet.data, 16), 3u);
        if (rows[i].link) {
            EXPECT_EQ(get32(packet.data, 24), TRACE_FORMAT_LINK);
        }
        EXPECT_EQ(packet.data.substr(header), rows[i].frame);
    }
    EXPECT_TRUE(mLines.empty());
}

// The pattern is read once from left to right: "%%p" gives "%p" because the pair is used up first
// and its result is not expanded again. An unknown letter or a lone percent sign at the end stays
// as written.
TEST_F(TraceTest, PercentPStandsForThePid) {
    struct Case {
        const char* pattern;
        const char* expanded;
    } cases[] = {
        {"t.%p.pcapng", "t.123.pcapng"}, {"%p%p", "123123"}, {"100%%", "100%"},
        {"a%q%", "a%q%"},                {"plain", "plain"}, {"%%p", "%p"},
    };
    for (const Case& c : cases) EXPECT_EQ(Trace::expandPath(c.pattern, 123), c.expanded) << c.pattern;
}

TEST_F(TraceTest, AFileOrLinkThatIsNotOursIsNeverWritten) {
    const std::string existing = mDir + "/existing";
    const std::string target = mDir + "/target";
    const std::string link = mDir + "/link";
    for (const std::string& path : {existing, target}) {
        FILE* out = std::fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("keep me", out);
        std::fclose(out);
    }
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The target of this link does not exist, so opening it for creation in the ordinary way would
    // make a file elsewhere.
    ASSERT_EQ(::symlink((mDir + "/nowhere").c_str(), (mDir + "/dangling").c_str()), 0);
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {existing, "it exists and is not a trace of this process"},
        {link, "it exists and is not a trace of this process"},
        {mDir + "/dangling", "it exists and is not a trace of this process"},
        {mDir + "/no/such/folder", "No such file or directory"},
    };
    for (const auto& c : cases) {
        mLines.clear();
        EXPECT_EQ(Trace::open(c.path, DEFAULT_TRACE_MAX_BYTES, log()), nullptr) << c.path;
        // Exactly one line is required before it is indexed, so a refusal is neither silent nor
        // repeated.
        ASSERT_EQ(mLines.size(), 1u) << c.path;
        EXPECT_EQ(mLines[0], "IPC_TRACE: not tracing to \"" + c.path + "\": " + c.why);
    }
    for (const std::string& path : {existing, target}) {
        FILE* in = std::fopen(path.c_str(), "r");
        // Zero-filled and longer than the text, so the 7 bytes read are still terminated for the
        // string comparison, and anything appended would raise the count.
        char text[32] = {};
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(std::fread(text, 1, sizeof text, in), 7u);
        std::fclose(in);
        EXPECT_STREQ(text, "keep me");
    }
    struct stat info{};
    // lstat looks at the name itself; it must still be absent, since creating it would mean that
    // the open went through the link.
    EXPECT_NE(::lstat((mDir + "/nowhere").c_str(), &info), 0) << "a dangling link was followed";
}

// The files in a folder, by name.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A folder link planted on the way (by a user who may write to a folder above) would make the
// trace land where the link points: no link anywhere in the path is followed, with the kernel's
// own check and with the walk that stands in for it on a kernel without one.
TEST_F(TraceTest, NoSymbolicLinkAnywhereInThePathIsFollowed) {
    const std::string real = mDir + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((real + "/deeper").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), (mDir + "/planted").c_str()), 0);
    ASSERT_EQ(::symlink("real", (mDir + "/relative").c_str()), 0);
    const std::string why = "a folder on its path is a symbolic link";
    const struct {
        std::string path;
        std::string why;  // empty: traced
    } cases[] = {
        {mDir + "/planted/t", why},
        {mDir + "/relative/deeper/t", why},
        {mDir + "/planted/../real/t", why},
        {mDir + "/real/deeper/t", ""},
        {mDir + "/real//deeper/../t2", ""},
    };
    for (const bool walk : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + (walk ? " (walked)" : ""));
            std::system(("rm -f '" + real + "/t' '" + real + "/t2' '" + real + "/deeper/t'").c_str());
            mLines.clear();
            Trace::walkPathsForTesting(walk);
            std::shared_ptr<Trace> trace = Trace::open(c.path, DEFAULT_TRACE_MAX_BYTES, log());
            Trace::walkPathsForTesting(false);
            if (c.why.empty()) {
                EXPECT_NE(trace, nullptr);
                EXPECT_TRUE(mLines.empty()) << mLines[0];
                struct stat info{};
                EXPECT_EQ(::lstat(c.path.c_str(), &info), 0);
                continue;
            }
            EXPECT_EQ(trace, nullptr);
            ASSERT_EQ(mLines.size(), 1u);
            EXPECT_EQ(mLines[0], "IPC_TRACE: not tracing to \"" + c.path + "\": " + c.why);
            EXPECT_EQ(filesIn(real), (std::vector<std::string>{"deeper"})) << "a trace was made where the link points";
            EXPECT_TRUE(filesIn(real + "/deeper").empty()) << "a trace was made where the link points";
        }
    }
}

// A frame a forked child records is the child's: it goes to the child's own file when the path
// has %p, under the child's pid, and the trace stops in the child otherwise; the parent's file
// has the parent's frames alone, those its writer had not written yet at the fork too. A fork
// while another thread writes a frame leaves the child a trace it can write, not a lock held for
// ever. Each with the frames written by the thread that records them, and by the writer thread.
TEST_F(TraceTest, AForkedChildNeverWritesIntoItsParentsTrace) {
    const std::string frame = requestFrame(1, 2);
    for (const bool perPid : {true, false}) for (const bool throughWriter : {false, true}) {
        SCOPED_TRACE(std::string(perPid ? "t.%p" : "single") + (throughWriter ? ", through the writer" : ""));
        const std::string pattern = mDir + (perPid ? "/t.%p" : "/single");
        const std::string mine = Trace::expandPath(pattern, static_cast<uint32_t>(::getpid()));
        std::shared_ptr<Trace> trace = Trace::open(pattern, DEFAULT_TRACE_MAX_BYTES, log());
        ASSERT_NE(trace, nullptr);
        if (throughWriter) trace->holdWriterForTesting(false);
        trace->record(Trace::Direction::Sent, {}, 1, frame.data(), frame.size(), true);
        // Another thread writes frames all along, so that some forks come while it holds the
        // trace's lock.
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread writer([&] {
            while (!stop.load()) {
                trace->record(Trace::Direction::Received, {}, 2, frame.data(), frame.size(), false);
                ++written;
            }
        });
        while (written.load() < 10) std::this_thread::yield();
        std::vector<pid_t> children;
        for (int i = 0; i < 20; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::alarm(10);  // a child stuck on a lock its parent's thread held ends here
                mLines.clear();
                trace->record(Trace::Direction::Sent, {}, 3, frame.data(), frame.size(), true);
                trace->record(Trace::Direction::Sent, {}, 3, frame.data(), frame.size(), true);
                if (perPid) ::_exit(!trace->stopped() && mLines.empty() ? 0 : 1);
                const std::string said = "IPC_TRACE: trace \"" + mine + "\" stopped in pid " + std::to_string(::getpid()) +
                                         ", a child of the process it traces: its path has no %p";
                ::_exit(trace->stopped() && mLines.size() == 1 && mLines[0] == said ? 0 : 2);
            }
            ASSERT_GT(child, 0);
            children.push_back(child);
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child << " status " << status;
        }
        stop = true;
        writer.join();
        EXPECT_FALSE(trace->stopped());
        const uint64_t size = trace->size();
        trace.reset();
        const File parents = readPcapng(mine);
        EXPECT_EQ(parents.sections, 1);
        EXPECT_EQ(parents.packets.size(), 1u + static_cast<size_t>(written.load()));
        for (const Packet& packet : parents.packets) {
            ASSERT_GE(packet.data.size(), TRACE_HEADER_SIZE);
            EXPECT_EQ(get32(packet.data, 4), static_cast<uint32_t>(::getpid()));
            EXPECT_NE(get64(packet.data, 16), 3u) << "a child's frame in the parent's trace";
        }
        struct stat info{};
        ASSERT_EQ(::stat(mine.c_str(), &info), 0);
        EXPECT_EQ(static_cast<uint64_t>(info.st_size), size);
        std::vector<std::string> expected{mine.substr(mDir.size() + 1)};
        for (pid_t child : children) {
            if (!perPid) break;
            const std::string theirs = Trace::expandPath(pattern, static_cast<uint32_t>(child));
            expected.push_back(theirs.substr(mDir.size() + 1));
            SCOPED_TRACE(theirs);
            const File file = readPcapng(theirs);
            EXPECT_EQ(file.sections, 1);
            EXPECT_EQ(file.interfaceName, "ipc pid " + std::to_string(child));
            ASSERT_EQ(file.packets.size(), 2u);
            for (const Packet& packet : file.packets) {
                EXPECT_EQ(get32(packet.data, 4), static_cast<uint32_t>(child));
                EXPECT_EQ(get64(packet.data, 16), 3u);
            }
            ASSERT_EQ(::stat(theirs.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(filesIn(mDir), expected);
        std::system(("rm -f '" + mDir + "'/*").c_str());
    }
    EXPECT_TRUE(mLines.empty());
}

TEST_F(TraceTest, TheSameProcessSharesItsTraceAndAppendsASectionOnceItWasClosed) {
    const std::string path = mDir + "/t.%p";
    const std::string frame = requestFrame(1, 2);
    auto first = Trace::open(path, DEFAULT_TRACE_MAX_BYTES, log());
    auto second = Trace::open(path, DEFAULT_TRACE_MAX_BYTES, log());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    first->record(Trace::Direction::Sent, {}, 1, frame.data(), frame.size(), true);
    // Both references have to go: while either is held the trace stays open, and the next open
    // would share it instead of adding a section.
    first.reset();
    second.reset();
    auto again = Trace::open(path, DEFAULT_TRACE_MAX_BYTES, log());
    ASSERT_NE(again, nullptr);
    again->record(Trace::Direction::Received, {}, 2, frame.data(), frame.size(), true);
    // The trace reports the path with the pid filled in, which is also the name needed to read the
    // file back.
    const std::string expanded = Trace::expandPath(path, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(again->path(), expanded);
    again.reset();
    const File file = readPcapng(expanded);
    // Each opening writes its own section header and interface, and the earlier packets stay in
    // front of the new ones.
    EXPECT_EQ(file.sections, 2);
    EXPECT_EQ(file.interfaces, 2);
    ASSERT_EQ(file.packets.size(), 2u);
    EXPECT_EQ(file.packets[0].flags, 2u);
    EXPECT_EQ(file.packets[1].flags, 1u);
    EXPECT_TRUE(mLines.empty());
}

TEST_F(TraceTest, StopsBeforeTheBoundWithOneLineSaidOnlyWhereItMayBe) {
    const std::string path = mDir + "/t";
    const std::string frame = requestFrame(1, 2);
    // The headers and three packets fit; the fourth would pass the bound.
    const size_t packet = 28 + ((TRACE_HEADER_SIZE + frame.size() + 3) & ~size_t{3}) + 16;
    // A bound of 1 still gives a trace, used here only to measure its headers through size()
    // before any packet is recorded.
    auto trace = Trace::open(path, 1, log());
    ASSERT_NE(trace, nullptr);
    const uint64_t headers = trace->size();
    trace.reset();
    // Removed so that the next open starts an empty file; otherwise it would append a second
    // section and the sizes below would be off by one set of headers.
    std::system(("rm -f '" + path + "'").c_str());
    // The spare half packet puts the bound clearly between three packets and four, so the test
    // does not depend on how an exact fit is treated.
    const uint64_t bound = headers + 3 * packet + packet / 2;
    trace = Trace::open(path, bound, log());
    ASSERT_NE(trace, nullptr);
    for (int i = 0; i < 3; ++i) trace->record(Trace::Direction::Sent, {}, 1, frame.data(), frame.size(), false);
    EXPECT_FALSE(trace->stopped());
    // The last argument says whether a line may be logged now. With false the trace stops but
    // keeps its message for later.
    trace->record(Trace::Direction::Sent, {}, 1, frame.data(), frame.size(), false);
    EXPECT_TRUE(trace->stopped());
    EXPECT_TRUE(mLines.empty()) << "said under a transport lock";
    // The first call that may speak delivers the kept message and the second adds nothing, hence
    // exactly one line.
    trace->record(Trace::Direction::Received, {}, 1, frame.data(), frame.size(), true);
    trace->record(Trace::Direction::Received, {}, 1, frame.data(), frame.size(), true);
    ASSERT_EQ(mLines.size(), 1u);
    EXPECT_EQ(mLines[0], "IPC_TRACE: trace \"" + path + "\" stopped at " + std::to_string(headers + 3 * packet) +
                             " bytes: the next frame would pass IPC_TRACE_MAX_BYTES=" + std::to_string(bound));
    trace.reset();
    EXPECT_EQ(mLines.size(), 1u);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The size matches to the byte, so nothing of the refused packet was written.
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), headers + 3 * packet);
    EXPECT_EQ(readPcapng(path).packets.size(), 3u);
}

// A frame of `size` bytes, its length word first, that names its place in its channel.
std::string numberedFrame(uint64_t number, size_t size) {
    std::string bytes(std::max<size_t>(size, 12), '\0');
    const auto length = static_cast<uint32_t>(bytes.size() - 4);
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    for (int i = 0; i < 8; ++i) bytes[4 + static_cast<size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
    for (size_t i = 12; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (number + i) % 26);
    return bytes;
}

// Every packet of `file` checked against the frames its channel should hold, in their order:
// channel c's n-th frame is expected(c, n). The count of each channel's, up to the first that
// is not as expected.
std::vector<uint64_t> checkNumbered(const File& file, size_t channels,
                                    const std::function<std::string(uint64_t, uint64_t)>& expected) {
    std::vector<uint64_t> next(channels, 0);
    for (const Packet& packet : file.packets) {
        if (packet.data.size() < TRACE_HEADER_SIZE + 12 || get64(packet.data, 16) >= channels) {
            ADD_FAILURE() << "a packet of no channel of the test";
            break;
        }
        const uint64_t channel = get64(packet.data, 16);
        const uint64_t number = get64(packet.data, TRACE_HEADER_SIZE + 4);
        if (number != next[channel] || packet.data.compare(TRACE_HEADER_SIZE, std::string::npos,
                                                           expected(channel, number)) != 0) {
            ADD_FAILURE() << "channel " << channel << ": frame " << number << " where " << next[channel]
                          << " was due, or its bytes are not the frame's";
            break;
        }
        next[channel] = number + 1;
    }
    return next;
}

// Many threads record frames for many channels at once, a channel's frames one after the other
// from whichever thread takes its lock (as a reply goes out from another thread than the one
// that read its request), sizes mixed so that frames wrap round the writer's buffer and a few
// pass its size: every frame is in the file, each channel's in order. The writer thread starts
// part of the way through, if no two threads met before, while others write their own frames.
TEST_F(TraceTest, EveryFrameOfManyThreadsLandsInItsChannelsOrder) {
    const std::string path = mDir + "/t";
    auto trace = Trace::open(path, uint64_t{1} << 40, log());
    ASSERT_NE(trace, nullptr);
    constexpr int kThreads = 16;
    constexpr size_t kChannels = 24;
    constexpr int kFramesEach = 4000;
    // A few frames larger than the writer's buffer: a tail that announces more than follows is
    // recorded as it is, whole, however long.
    const auto frameOf = [](uint64_t channel, uint64_t number) {
        if (channel == 5 && number % 500 == 7) {
            std::string frame = numberedFrame(number, TRACE_BUFFER_BYTES + 4096);
            frame[3] = '\x7f';  // announces more than follows
            return frame;
        }
        return numberedFrame(number, 12 + (channel * 131 + number * 37) % (number % 50 == 0 ? 70000 : 600));
    };
    struct Channel {
        std::mutex lock;
        uint64_t next = 0;
    };
    std::vector<Channel> channels(kChannels);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            uint64_t pick = static_cast<uint64_t>(t) * 7919;
            for (int i = 0; i < kFramesEach; ++i) {
                if (t == 0 && i == kFramesEach / 4) trace->holdWriterForTesting(false);
                pick = pick * 6364136223846793005ull + 1442695040888963407ull;
                const uint64_t id = (pick >> 33) % kChannels;
                std::lock_guard<std::mutex> guard(channels[id].lock);
                const std::string frame = frameOf(id, channels[id].next++);
                trace->record(i % 2 ? Trace::Direction::Sent : Trace::Direction::Received, PeerCredentials{1, 2}, id,
                              frame.data(), frame.size(), i % 3 == 0);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(trace->stopped());
    const uint64_t size = trace->size();
    trace.reset();
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), size);
    const File file = readPcapng(path);
    ASSERT_EQ(file.packets.size(), static_cast<size_t>(kThreads) * kFramesEach);
    const std::vector<uint64_t> counts = checkNumbered(file, kChannels, frameOf);
    for (size_t c = 0; c < kChannels; ++c) EXPECT_EQ(counts[c], channels[c].next) << "channel " << c;
    const size_t largeOnes = static_cast<size_t>(std::count_if(
        file.packets.begin(), file.packets.end(), [](const Packet& p) { return p.data.size() > TRACE_BUFFER_BYTES; }));
    EXPECT_GT(largeOnes, 0u);
    EXPECT_TRUE(mLines.empty());
}

// A writer that falls behind (here held, as by a disk that does not keep up) makes a thread
// with a frame that does not fit wait: the frames waiting never pass the writer's buffer,
// none is dropped, and they all land, in order, once the writer goes on, or when flushed.
TEST_F(TraceTest, AWriterBehindMakesTheRecorderWaitWithinItsBoundAndLosesNothing) {
    const std::string path = mDir + "/t";
    auto trace = Trace::open(path, uint64_t{1} << 40, log());
    ASSERT_NE(trace, nullptr);
    const uint64_t headers = trace->size();
    constexpr size_t kFrameSize = 1000;
    const size_t packet = 28 + ((TRACE_HEADER_SIZE + kFrameSize + 3) & ~size_t{3}) + 16;
    const size_t fits = TRACE_BUFFER_BYTES / packet;
    const size_t total = 3 * fits + 17;
    trace->holdWriterForTesting(true);
    std::atomic<size_t> recorded{0};
    std::thread recorder([&] {
        for (size_t i = 0; i < total; ++i) {
            const std::string frame = numberedFrame(i, kFrameSize);
            trace->record(Trace::Direction::Sent, {}, 0, frame.data(), frame.size(), false);
            recorded.store(i + 1);
        }
    });
    const auto waitFor = [&](size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (recorded.load() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    waitFor(fits);
    // Time for a recorder that does not wait to pass the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorded.load(), fits) << "frames waiting past the writer's buffer";
    EXPECT_EQ(trace->size(), headers + fits * packet);
    // Handed to the kernel by the thread that asks, held writer or not; the recorder goes on.
    trace->flush();
    waitFor(2 * fits);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorded.load(), 2 * fits);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), headers + fits * packet);
    trace->holdWriterForTesting(false);
    recorder.join();
    EXPECT_EQ(recorded.load(), total);
    trace.reset();
    const std::vector<uint64_t> counts =
        checkNumbered(readPcapng(path), 1, [](uint64_t, uint64_t number) { return numberedFrame(number, kFrameSize); });
    EXPECT_EQ(counts[0], total);
    EXPECT_TRUE(mLines.empty());
}

// A write that fails (here past a limit of the file's size, as on a full disk) stops the trace
// where it failed, with one line that says how far the file got; the thread that records, and
// one that waits for room behind a writer that fails, go on untraced.
TEST_F(TraceTest, AWriteThatFailsStopsTheTraceWithOneLine) {
    const std::string path = mDir + "/t";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        std::signal(SIGXFSZ, SIG_IGN);
        std::vector<std::string> lines;
        auto trace = Trace::open(path, uint64_t{1} << 40, [&](const std::string& line) { lines.push_back(line); });
        if (!trace) ::_exit(3);
        const std::string frame = numberedFrame(0, 1000);
        const uint64_t headers = trace->size();
        const rlimit limit{headers + 10000, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
        // The writer held until the ring is full, so that the thread waits for room when the
        // write fails.
        trace->holdWriterForTesting(true);
        std::thread recorder([&] {
            for (size_t i = 0; i < 2 * TRACE_BUFFER_BYTES / frame.size() && !trace->stopped(); ++i) {
                trace->record(Trace::Direction::Sent, {}, 0, frame.data(), frame.size(), false);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (trace->size() - headers + 2 * frame.size() < TRACE_BUFFER_BYTES &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        trace->holdWriterForTesting(false);
        recorder.join();
        if (!lines.empty()) ::_exit(8);  // said where it may not be
        trace->flush();
        if (!trace->stopped()) ::_exit(5);
        trace.reset();
        struct stat info{};
        if (::stat(path.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_size) != limit.rlim_cur) ::_exit(6);
        const std::string said = "IPC_TRACE: trace \"" + path + "\" stopped at " + std::to_string(info.st_size) +
                                 " bytes: " + std::strerror(EFBIG);
        ::_exit(lines.size() == 1 && lines[0] == said ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Kept from a global, as by a process that never lets go of it: only exit() writes it out.
std::shared_ptr<Trace>* gOpenAtExit = nullptr;

// A process that ends with exit() while its trace is still open (its writer held, so that every
// frame is still in memory then) leaves every frame it recorded in the file.
TEST_F(TraceTest, NothingRecordedIsLostAtExit) {
    const std::string pattern = mDir + "/t.%p";
    constexpr int kThreads = 4;
    constexpr int kFramesEach = 500;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        // A trace of the child's own, with its own writer: not one inherited from a parent.
        gOpenAtExit = new std::shared_ptr<Trace>(Trace::open(pattern, uint64_t{1} << 40, nullptr));
        Trace* trace = gOpenAtExit->get();
        if (!trace) ::_exit(3);
        trace->holdWriterForTesting(true);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([trace, t] {
                for (int i = 0; i < kFramesEach; ++i) {
                    const std::string frame = numberedFrame(static_cast<uint64_t>(i), 40 + static_cast<size_t>(i % 90));
                    trace->record(Trace::Direction::Received, {}, static_cast<uint64_t>(t), frame.data(), frame.size(),
                                  true);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const File file = readPcapng(Trace::expandPath(pattern, static_cast<uint32_t>(child)));
    EXPECT_EQ(file.sections, 1);
    const std::vector<uint64_t> counts =
        checkNumbered(file, kThreads, [](uint64_t, uint64_t number) { return numberedFrame(number, 40 + number % 90); });
    EXPECT_EQ(counts, std::vector<uint64_t>(kThreads, kFramesEach));
}

TEST_F(TraceTest, SettingsComeFromTheEnvironment) {
    // A null pointer means that the variable is unset. Zero, trailing letters and a minus sign all
    // fall back to the default bound, while a number too large for 64 bits becomes the largest
    // one.
    struct Case {
        const char* trace;
        const char* max;
        std::string path;
        uint64_t bound;
    } cases[] = {
        {nullptr, nullptr, "", DEFAULT_TRACE_MAX_BYTES},
        {"t.%p", nullptr, "t.%p", DEFAULT_TRACE_MAX_BYTES},
        {"t", "4096", "t", 4096},
        {"t", "0", "t", DEFAULT_TRACE_MAX_BYTES},
        {"t", "1k", "t", DEFAULT_TRACE_MAX_BYTES},
        {"t", "-5", "t", DEFAULT_TRACE_MAX_BYTES},
        {"t", "99999999999999999999999", "t", UINT64_MAX},
    };
    for (const Case& c : cases) {
        // Each row sets or clears both variables, so no value carries over from the row before or
        // from the environment the test was started in.
        if (c.trace) ::setenv(IPC_TRACE_VARIABLE, c.trace, 1); else ::unsetenv(IPC_TRACE_VARIABLE);
        if (c.max) ::setenv(IPC_TRACE_MAX_BYTES_VARIABLE, c.max, 1); else ::unsetenv(IPC_TRACE_MAX_BYTES_VARIABLE);
        const IpcSettings settings = IpcSettings::fromEnvironment();
        EXPECT_EQ(settings.tracePath, c.path) << (c.max ? c.max : "-");
        EXPECT_EQ(settings.traceMaxBytes, c.bound) << (c.max ? c.max : "-");
    }
    ::unsetenv(IPC_TRACE_VARIABLE);
    ::unsetenv(IPC_TRACE_MAX_BYTES_VARIABLE);
}

// Two processes' worth of transport in one: a call and its reply, each seen by both sides.
class Echo : public LocalObject {
public:
    Echo() : LocalObject(String16("demo.IEcho")) {}

protected:
    // Answers any code with its argument plus one, so 41 comes back as 42 and cannot be mistaken
    // for the request echoed. An argument that cannot be read returns its own status and no value.
    status_t onTransact(uint32_t, Parcel& data, Parcel* reply, uint32_t, const CallerIdentity&) override {
        int32_t value = 0;
        if (status_t status = data.readInt32(&value); status != OK) return status;
        return reply->writeInt32(value + 1);
    }
};

TEST_F(TraceTest, ATransportWithATraceRecordsBothSidesOfACall) {
    IpcSettings settings;
    settings.tracePath = mDir + "/both";
    settings.log = [this](std::string_view, const std::string& line) { mLines.push_back(line); };
    sp<IpcProcess> server = IpcProcess::create(settings);
    ASSERT_NE(server->trace(), nullptr);
    server->publishAt(1, make<Echo>());
    const std::string address = "@trace-test." + std::to_string(::getpid());
    std::string error;
    ASSERT_EQ(server->serve(address, ServerOptions{}, &error), OK) << error;
    {
        sp<IpcProcess> client = IpcProcess::create(settings);
        EXPECT_EQ(client->trace(), server->trace()) << "one process, one trace";
        sp<IBinder> remote = client->remoteObject(address, 1);
        Parcel request, reply;
        request.writeInt32(41);
        ASSERT_EQ(remote->sendTransaction(5, request, &reply), OK);
        int32_t answer = 0;
        ASSERT_EQ(reply.readInt32(&answer), OK);
        EXPECT_EQ(answer, 42);
        client->shutdown();
    }
    server->shutdown();
    server = nullptr;
    const File file = readPcapng(settings.tracePath);
    // Client: request out, reply in. Server: request in, reply out. The client serves nothing,
    // so it says no hello.
    std::vector<std::pair<uint32_t, uint8_t>> seen;  // direction, frame kind
    for (const Packet& packet : file.packets) {
        ASSERT_GT(packet.data.size(), TRACE_HEADER_SIZE + 4);
        Frame frame;
        ASSERT_EQ(decodeFramePayload(packet.data.data() + TRACE_HEADER_SIZE + 4,
                                     packet.data.size() - TRACE_HEADER_SIZE - 4, &frame),
                  OK);
        EXPECT_EQ(get32(packet.data, 8), static_cast<uint32_t>(::getpid())) << "the peer is this process";
        if (frame.kind == FrameKind::Request) {
            EXPECT_EQ(frame.code, 5u);
        }
        seen.emplace_back(packet.flags, static_cast<uint8_t>(frame.kind));
    }
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<uint32_t, uint8_t>> expected = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(mLines.empty());
}

}  // namespace
}  // namespace platform
