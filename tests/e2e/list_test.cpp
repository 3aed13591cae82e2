// `list` against a real registry daemon and service hosts in other processes, and the tool's
// standard output on every kind of descriptor.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/Harness.h"

namespace e2e {
namespace {

using E2eList = Session;

TEST_F(E2eList, GrowsWithTheRegistryInRegistrationOrder) {
    ASSERT_TRUE(startRegistry());
    // Each step starts one more host and lists again: the table holds every name so far.
    struct Step {
        std::vector<std::string> host;
        int total;
        std::string lines;
    };
    const std::vector<Step> steps = {
        {{}, 0, ""},
        {{"echo", "one", "I.One"}, 1, "0\tone: [I.One]\n"},
        {{"mute", "quiet", "I.Quiet", "blank", "nameless", "echo", "two", "I.Two"},
         4,
         "1\tquiet: []\n2\tnameless: []\n3\ttwo: [I.Two]\n"},
        // U+00E9 and U+2615 are one unit each, U+1F600 two: one '?' for every unit.
        {{"echo", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\xe2\x98\x95.I\xc3\xa9", "echo", "no tab here", "I.\x7f"},
         6,
         "4\tcaf? ??: [?.I?]\n5\tno tab here: [I.\x7f]\n"},
    };
    std::string lines;
    for (const Step& step : steps) {
        if (!step.host.empty()) {
            ASSERT_TRUE(startHost(step.host));
        }
        lines += step.lines;
        expectRun({{"list"}, "Found " + std::to_string(step.total) + " services:\n" + lines, "", 0});
    }
    // Words after "list", options among them, change nothing.
    const std::string full = "Found 6 services:\n" + lines;
    expectRun({{"list", "-h", "check", "one"}, full, "", 0});
    expectRun({{"list", ""}, full, "", 0});
}

TEST_F(E2eList, AServiceWhoseProcessDiedPrintsEmptyBracketsWithoutHanging) {
    ASSERT_TRUE(startRegistry());
    size_t target = 0;
    ASSERT_TRUE(startHost({"echo", "target", "I.Target"}, &target));
    ASSERT_TRUE(startHost({"alias", "alias", "target", "echo", "after", "I.After"}));
    expectRun({{"list"}, "Found 3 services:\n0\ttarget: [I.Target]\n1\talias: [I.Target]\n2\tafter: [I.After]\n",
               "", 0});
    killHost(target);
    // The alias host keeps the name alive; the object behind it is gone with its process.
    const std::string expected = "Found 2 services:\n0\talias: []\n1\tafter: [I.After]\n";
    expectOutcome(dravikUntil({"list"}, expected), {{"list"}, expected, "", 0});
}

TEST_F(E2eList, AThousandServicesFromSeveralProcesses) {
    ASSERT_TRUE(startRegistry());
    constexpr int kHosts = 4, kEach = 250;
    std::string expected = "Found " + std::to_string(kHosts * kEach) + " services:\n";
    for (int host = 0; host < kHosts; ++host) {
        // Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal + a temporary string.
        std::string prefix = "h", interface = "I.Host";
        prefix += std::to_string(host) + ".s";
        interface += std::to_string(host);
        ASSERT_TRUE(startHost({"many", prefix, std::to_string(kEach), interface}));
        for (int i = 0; i < kEach; ++i) {
            expected += std::to_string(host * kEach + i) + "\t" + prefix + std::to_string(i) + ": [" + interface + "]\n";
        }
    }
    const Outcome got = dravik({"list"});
    EXPECT_EQ(got.exitCode(), 0) << got.describe();
    EXPECT_EQ(got.err, "");
    // Compared as a whole, and line by line so that a failure names the first bad line.
    EXPECT_EQ(got.out.size(), expected.size());
    size_t at = 0, line = 0;
    while (at < expected.size()) {
        const size_t end = expected.find('\n', at) + 1;
        ASSERT_EQ(got.out.substr(at, end - at), expected.substr(at, end - at)) << "line " << line;
        at = end;
        ++line;
    }
    EXPECT_EQ(line, static_cast<size_t>(kHosts * kEach + 1));
}

TEST_F(E2eList, ManyListingsAtOnceEachGetTheWholeTable) {
    ASSERT_TRUE(startRegistry());
    std::string expected = "Found 200 services:\n";
    for (int host = 0; host < 2; ++host) {
        std::string prefix = "p";
        prefix += std::to_string(host) + ".";
        ASSERT_TRUE(startHost({"many", prefix, "100", "I.Many"}));
        for (int i = 0; i < 100; ++i) {
            expected += std::to_string(host * 100 + i) + "\t" + prefix + std::to_string(i) + ": [I.Many]\n";
        }
    }
    // Every client has its own connections to the daemon and to both hosts, all open at once.
    std::vector<Child> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(startDravik({"list"}));
    for (Child& client : clients) {
        const Outcome got = client.finish(after(RUN_BOUND));
        EXPECT_EQ(got.exitCode(), 0) << got.describe();
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, expected);
    }
}

using E2eOutput = Session;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a reader of the tool's standard output got, piece by piece, and when.
struct Piece {
    Clock::duration at;
    std::string bytes;
};

std::string describePieces(const std::vector<Piece>& pieces) {
    std::string text;
    for (const Piece& piece : pieces) {
        text += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(piece.at).count()) + " ms: \"" +
                piece.bytes + "\"\n";
    }
    return text;
}

// Reads `fd` (a pipe, a terminal's master side or a file) as the bytes come, until `size`
// bytes are there, the writer is gone or the deadline passes.
std::vector<Piece> readPieces(int fd, bool file, size_t size, Clock::time_point start, Clock::time_point deadline) {
    std::vector<Piece> pieces;
    size_t total = 0;
    while (total < size && Clock::now() < deadline) {
        if (!file) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 5) != 1) continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 && !file) break;  // end of the pipe; EIO once a terminal's last writer left
        if (got <= 0) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        pieces.push_back({Clock::now() - start, std::string(buffer, static_cast<size_t>(got))});
        total += static_cast<size_t>(got);
    }
    return pieces;
}

// On a terminal, a pipe and a file alike, the head of a line reaches the descriptor before the
// service of that line is asked, so a reader sees it while the service takes its time.
TEST_F(E2eOutput, TheHeadOfALineIsOutBeforeItsQueryOnATerminalAPipeAndAFile) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "e", "demo.E", "slow", "s", "demo.S", "1500", "echo", "t", "demo.T"}));
    const std::string head = "Found 3 services:\n0\te: [demo.E]\n1\ts: [";
    const std::string whole = head + "demo.S]\n2\tt: [demo.T]\n";
    enum Kind { Terminal, Pipe, File };
    for (const Kind kind : {Terminal, Pipe, File}) {
        SCOPED_TRACE(kind == Terminal ? "terminal" : kind == Pipe ? "pipe" : "file");
        int readEnd = -1, writeEnd = -1;
        RunOptions options;
        if (kind == Terminal) {
            termios raw{};
            ::cfmakeraw(&raw);  // the bytes as written, without the terminal's "\r\n"
            ASSERT_EQ(::openpty(&readEnd, &writeEnd, nullptr, &raw, nullptr), 0) << std::strerror(errno);
            ::fcntl(readEnd, F_SETFD, FD_CLOEXEC);
            ::fcntl(writeEnd, F_SETFD, FD_CLOEXEC);
            options.out = Sink::descriptor(writeEnd);
        } else if (kind == Pipe) {
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
            readEnd = fds[0];
            writeEnd = fds[1];
            options.out = Sink::descriptor(writeEnd);
        } else {
            const std::string path = folder() + "/out";
            std::ofstream{path};
            readEnd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(readEnd, 0) << std::strerror(errno);
            options.out = Sink::file(path);
        }
        const Clock::time_point start = Clock::now();
        Child tool = startDravik({"list"}, options);
        if (writeEnd >= 0) ::close(writeEnd);
        const std::vector<Piece> pieces = readPieces(readEnd, kind == File, whole.size(), start, after(RUN_BOUND));
        ::close(readEnd);
        const Outcome got = tool.finish(after(RUN_BOUND));

        // The piece that completed the head of the slow service's line ends with it: the
        // reader had it while the service was still on its 1.5 s.
        std::string seen;
        size_t headPiece = pieces.size();
        for (size_t i = 0; i < pieces.size() && headPiece == pieces.size(); ++i) {
            seen += pieces[i].bytes;
            if (seen.size() >= head.size()) headPiece = i;
        }
        EXPECT_EQ(seen, head) << "the reader's pieces:\n" << describePieces(pieces);
        std::string all;
        for (const Piece& piece : pieces) all += piece.bytes;
        EXPECT_EQ(all, whole) << describePieces(pieces);
        if (headPiece + 1 < pieces.size()) {
            EXPECT_GT(pieces[headPiece + 1].at, pieces[headPiece].at);
        }
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.exitCode(), 0) << got.describe();
    }
}

// A run ended by a signal while a service keeps it waiting leaves everything it printed, in
// a file as in a pipe, as a terminal shows it.
TEST_F(E2eOutput, ARunEndedByASignalLeavesWhatItPrinted) {
    const std::string timeout = findSystemProgram("timeout");
    if (timeout.empty()) GTEST_SKIP() << "no timeout program";
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "a", "demo.E", "echo", "b", "demo.E", "slow", "s", "demo.S", "60000", "echo", "z",
                           "demo.E"}));
    const std::string printed = "Found 4 services:\n0\ta: [demo.E]\n1\tb: [demo.E]\n2\ts: [";
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "file" : "pipe");
        const std::string path = folder() + "/listed";
        RunOptions options;
        // Two seconds: the tool is at the slow service in milliseconds, and stays there.
        options.prefix = {timeout, "-s", "INT", "2"};
        if (toFile) options.out = Sink::file(path);
        const Outcome got = dravik({"list"}, options);
        EXPECT_EQ(toFile ? readFile(path) : got.out, printed);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.exitCode(), 124) << "not ended by timeout's signal: " << got.describe();
    }
}

// Standard output that cannot be written, full or closed when the tool started, is said in
// one line and ends the run with status 10, at the first write: a listing asks nobody after
// it (the slow first service would hold a run that did for 20 s).
TEST_F(E2eOutput, OutputThatCannotBeWrittenEndsTheRunAtTheFirstWrite) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"slow", "q", "demo.S", "60000", "echo", "e", "demo.E"}));
    struct Way {
        const char* what;
        Sink out;
        std::vector<int> closed;
        std::string reason;
    };
    const Way ways[] = {
        {"full", Sink::file("/dev/full"), {}, "No space left on device"},
        {"closed", Sink::null(), {STDOUT_FILENO}, "Bad file descriptor"},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        if (way.closed.empty() && ::access("/dev/full", W_OK) != 0) continue;
        const std::string unwritable = "dravik: Unable to write output: " + way.reason + "\n";
        const std::vector<Expected> rows = {
            {{"list"}, "", unwritable, 10},
            {{"check", "e"}, "", unwritable, 10},
            {{"call", "e", "1", "i32", "7"}, "", unwritable, 10},
            {{"-h"}, "", unwritable, 10},
            {{"frob"}, "", "dravik: Unknown command frob\n" + unwritable, 10},
            // Nothing written, nothing to say: no registry is all there is.
            {{"call", "nosuch", "1"}, "", "dravik: Service nosuch does not exist\n", 10},
        };
        for (const Expected& row : rows) {
            RunOptions options;
            options.out = way.out;
            options.spawn.closedFds = way.closed;
            options.env = {"IPC_TIMEOUT_MS=20000"};
            options.bound = 10000ms;
            expectOutcome(dravik(row.args, options), row);
        }
        RunOptions noRegistry;
        noRegistry.out = way.out;
        noRegistry.spawn.closedFds = way.closed;
        noRegistry.env = {"REGISTRY_SOCKET=" + folder() + "/none.sock"};
        expectOutcome(dravik({"list"}, noRegistry), {{"list"}, "", NO_REGISTRY, 20});
    }
}

// A reader that goes away after the first line, as `| head -1` does, with SIGPIPE ignored:
// the next write fails and the listing ends there, without asking the services after it.
TEST_F(E2eOutput, AReaderThatGoesAwayEndsTheListingAtTheNextWrite) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"slow", "s0", "demo.S", "1000", "echo", "e", "demo.E", "slow", "s2", "demo.S", "60000"}));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    RunOptions options;
    options.out = Sink::descriptor(fds[1]);
    options.spawn.ignoredSignals = {SIGPIPE};
    options.env = {"IPC_TIMEOUT_MS=20000"};
    Child tool = startDravik({"list"}, options);
    ::close(fds[1]);
    const std::vector<Piece> pieces = readPieces(fds[0], false, 1, Clock::now(), after(10000ms));
    ::close(fds[0]);
    ASSERT_FALSE(pieces.empty()) << "no first line within 10 s";
    EXPECT_TRUE(pieces[0].bytes.starts_with("Found 3 services:\n")) << describePieces(pieces);
    const Outcome got = tool.finish(after(10000ms));
    EXPECT_FALSE(got.timedOut) << "the listing went on to the services after its reader left";
    EXPECT_EQ(got.err, "dravik: Unable to write output: Broken pipe\n");
    EXPECT_EQ(got.exitCode(), 10) << got.describe();
}

// Standard output and standard error on one pipe come in the order they were written: a
// setting said before the listing, and a registry lost in its middle said after the line that
// was held across the lookup that found it gone. (The order of `call`'s lines is in call_test.)
TEST_F(E2eOutput, BothStreamsOnOnePipeKeepTheirOrder) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"slow", "s", "demo.S", "1000", "echo", "e", "demo.E"}));
    const auto startOnOnePipe = [&](const std::vector<std::string>& env, int* readEnd) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
        RunOptions options;
        options.out = Sink::descriptor(fds[1]);
        options.err = Sink::descriptor(fds[1]);
        options.env = env;
        Child tool = startDravik({"list"}, options);
        ::close(fds[1]);
        *readEnd = fds[0];
        return tool;
    };
    const auto readAll = [](int fd, size_t size) {
        std::string text;
        for (const Piece& piece : readPieces(fd, false, size, Clock::now(), after(RUN_BOUND))) text += piece.bytes;
        return text;
    };

    const std::string trace = folder() + "/no/such/folder/t.pcapng";
    int fd = -1;
    Child tool = startOnOnePipe({"IPC_TRACE=" + trace}, &fd);
    EXPECT_EQ(readAll(fd, SIZE_MAX), "dravik: IPC_TRACE: not tracing to \"" + trace +
                                         "\": No such file or directory\n"
                                         "Found 2 services:\n0\ts: [demo.S]\n1\te: [demo.E]\n");
    ::close(fd);
    Outcome got = tool.finish(after(RUN_BOUND));
    EXPECT_EQ(got.exitCode(), 0) << got.describe();

    // The registry stops while the slow service is being asked; the lookup after it finds
    // the registry silent for 6 s, six times what the slow service takes, so that a loaded
    // machine still has the slow answer in time.
    tool = startOnOnePipe({"IPC_TIMEOUT_MS=6000"}, &fd);
    const std::string head = "Found 2 services:\n0\ts: [";
    std::string both = readAll(fd, head.size());
    EXPECT_EQ(both, head);
    signalRegistry(SIGSTOP);
    both += readAll(fd, SIZE_MAX);
    ::close(fd);
    EXPECT_EQ(both, head + "demo.S]\ndravik: Lost the service manager (status -110)\n");
    got = tool.finish(after(RUN_BOUND));
    EXPECT_EQ(got.exitCode(), 20) << got.describe();
}

}  // namespace
}  // namespace e2e
