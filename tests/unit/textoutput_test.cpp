#include "platform/base/TextOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

TEST(TextOutputTest, OperatorFormsByTable) {
    const struct {
        const char* what;
        std::function<void(TextOutput&)> write;
        // Expected texts that hold a NUL are built with an explicit length, since a plain literal
        // would end there.
        std::string expected;
    } cases[] = {
        {"c string", [](TextOutput& o) { o << "hello"; }, "hello"},
        {"empty c string", [](TextOutput& o) { o << ""; }, ""},
        {"string8", [](TextOutput& o) { o << String8("a b\n"); }, "a b\n"},
        {"string8 with NUL", [](TextOutput& o) { o << String8(std::string("a\0b", 3)); }, std::string("a\0b", 3)},
        {"unsigned zero", [](TextOutput& o) { o << 0u; }, "0"},
        {"unsigned", [](TextOutput& o) { o << 42u; }, "42"},
        {"unsigned max", [](TextOutput& o) { o << UINT_MAX; }, "4294967295"},
        {"int negative", [](TextOutput& o) { o << -1; }, "-1"},
        {"int min", [](TextOutput& o) { o << INT_MIN; }, "-2147483648"},
        {"int max", [](TextOutput& o) { o << INT_MAX; }, "2147483647"},
        {"chained", [](TextOutput& o) { o << "n=" << 3u << ", " << String8("s") << -7 << "\n"; }, "n=3, s-7\n"},
        {"raw bytes", [](TextOutput& o) { o.writeText("\xff\0x", 3); }, std::string("\xff\0x", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BufferTextOutput out;
        c.write(out);
        EXPECT_EQ(out.text(), c.expected);
    }
}

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    // Setting -1 makes a second call harmless: the destructor runs after explicit closes, and by
    // then the number may belong to another open file.
    void closeRead() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void closeWrite() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

// Reads until end of input, which a pipe gives only once its last write end is closed; until then
// the call blocks.
std::string readAll(int fd, const std::function<void()>& afterEachRead = {}) {
    std::string got;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        if (afterEachRead) afterEachRead();
    }
    return got;
}

// i * 7 alone repeats every 256 bytes, so a lost or doubled block could go unseen. The i / 251
// term shifts each stretch: byte 0 is 0, byte 256 is 1 and byte 4096 is 16.
std::string patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return text;
}

TEST(FdTextOutputTest, WritesEveryByteThroughAPipe) {
    const struct {
        size_t size;
        bool nonBlocking;  // as a descriptor inherited from a parent may be
    } cases[] = {{1, false}, {4096, false}, {size_t{4} << 20, false}, {size_t{4} << 20, true}};
    for (const auto& c : cases) {
        const size_t size = c.size;  // the largest far beyond the pipe buffer
        SCOPED_TRACE(std::to_string(size) + (c.nonBlocking ? " non-blocking" : ""));
        Pipe pipe;
        if (c.nonBlocking) {
            // A full pipe now makes write() fail with EAGAIN instead of blocking, and the stream
            // must still deliver every byte.
            ASSERT_EQ(::fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK), 0);
        }
        const std::string text = patterned(size);
        std::string got;
        std::thread reader([&] { got = readAll(pipe.fds[0]); });
        FdTextOutput(pipe.fds[1]).writeText(text.data(), text.size());
        // Must come before the join: the reader ends only when the write end is closed.
        pipe.closeWrite();
        reader.join();
        EXPECT_EQ(got.size(), text.size());
        EXPECT_TRUE(got == text);
    }
}

TEST(FdTextOutputTest, AFailedWriteIsKeptAndWhatFollowsIsDropped) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    FdTextOutput out(full);
    EXPECT_EQ(out.error(), 0);
    out.writeText("abc", 3);
    EXPECT_EQ(out.error(), ENOSPC);
    out.writeText("def", 3);
    EXPECT_EQ(out.error(), ENOSPC);  // the first failure is the one reported
    ::close(full);

    // A pipe with no reader, with SIGPIPE ignored as a caller may have left it.
    Pipe pipe;
    pipe.closeRead();
    struct sigaction ignore {}, previous {};
    // Under the default action the signal would end the test process before write() could return
    // EPIPE.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    FdTextOutput toNobody(pipe.fds[1]);
    toNobody.writeText("x", 1);
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(toNobody.error(), EPIPE);
    EXPECT_EQ(BufferTextOutput().error(), 0);
}

// A socket that keeps every write apart: each message read is one write(2) of the stream.
std::vector<std::string> messagesOn(int fd) {
    std::vector<std::string> messages;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) break;
        char buffer[8192];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        messages.emplace_back(buffer, static_cast<size_t>(got));
    }
    return messages;
}

// A gathering stream holds what it is given until flush(), and sends it in one write; only
// a block that would overflow goes out before.
TEST(FdTextOutputTest, AGatheringStreamWritesOncePerFlush) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0) << std::strerror(errno);
    FdTextOutput out(pair[0]);
    out.gather();
    out << "Found 2 services:\n" << "0\ta: [";
    EXPECT_EQ(messagesOn(pair[1]), std::vector<std::string>{}) << "written before the flush";
    out.flush();
    EXPECT_EQ(messagesOn(pair[1]), std::vector<std::string>{"Found 2 services:\n0\ta: ["});
    out.flush();
    EXPECT_EQ(messagesOn(pair[1]), std::vector<std::string>{}) << "an empty flush wrote";
    out << "I.A]\n" << "1\tb: [";
    out.flush();
    EXPECT_EQ(messagesOn(pair[1]), std::vector<std::string>{"I.A]\n1\tb: ["});

    // More than a block: what was held goes first, then the text that does not fit, whole.
    const std::string large = patterned(5000);
    out << "held";
    out.writeText(large.data(), large.size());
    EXPECT_EQ(messagesOn(pair[1]), (std::vector<std::string>{"held", large}));
    EXPECT_EQ(out.error(), 0);
    ::close(pair[0]);
    ::close(pair[1]);
}

// A refused stream writes to nothing, whatever holds its number, and says so as a descriptor
// that is not open does.
TEST(FdTextOutputTest, ARefusedStreamFailsAsAClosedDescriptor) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0) << std::strerror(errno);
    for (const bool gathering : {false, true}) {
        SCOPED_TRACE(gathering ? "gathering" : "unbuffered");
        FdTextOutput out(pair[0]);
        if (gathering) out.gather();
        out.refuse();
        EXPECT_EQ(out.error(), 0) << "failed before anything was written";
        out << "text";
        out.flush();
        EXPECT_EQ(out.error(), EBADF);
        EXPECT_EQ(messagesOn(pair[1]), std::vector<std::string>{});
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

// An empty handler and not SIG_IGN, because an ignored signal does not interrupt a blocked
// write().
extern "C" void ignoreSignal(int) {}

// A signal that arrives while the writer is blocked on a full pipe ends write() early, with a
// short count or with EINTR; the stream must carry on from exactly where it was.
TEST(FdTextOutputTest, SurvivesInterruptionsOfABlockedWrite) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: interrupted writes do return early
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;
    const std::string text = patterned(2 << 20);
    pthread_t writerThread{};
    // Set after writerThread, so once the loop below sees true the thread id is ready to use.
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        writerThread = ::pthread_self();
        writing = true;
        FdTextOutput(pipe.fds[1]).writeText(text.data(), text.size());
        writing = false;
        pipe.closeWrite();
    });
    while (!writing) std::this_thread::yield();
    size_t signals = 0;
    const std::string got = readAll(pipe.fds[0], [&] {
        // Signals only while the write is under way. The writer is joined after readAll returns,
        // so its id stays valid here even if it has just finished.
        if (writing) {
            ::pthread_kill(writerThread, SIGUSR1);
            ++signals;
        }
    });
    writer.join();
    ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
    EXPECT_GT(signals, 0u);
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
}

// Points a standard descriptor at a pipe for the length of a scope.
class CapturedFd {
public:
    // The original is duplicated before dup2 replaces it. Closing the pipe's own write end leaves
    // fd as the only one, so putting the original back is what lets readAll reach the end.
    explicit CapturedFd(int fd) : mFd(fd), mSaved(::dup(fd)) {
        EXPECT_GE(mSaved, 0);
        EXPECT_EQ(::dup2(mPipe.fds[1], fd), fd);
        mPipe.closeWrite();
    }
    ~CapturedFd() { restore(); }
    // Restores the descriptor and gives what was written to it meanwhile.
    std::string restore() {
        // Makes the destructor's call do nothing after an explicit one. The pipe is read only from
        // here, so text written during the capture must fit in its buffer.
        if (mSaved < 0) return {};
        ::dup2(mSaved, mFd);
        ::close(mSaved);
        mSaved = -1;
        return readAll(mPipe.fds[0]);
    }

private:
    int mFd;
    int mSaved;
    Pipe mPipe;
};

TEST(StandardStreamsTest, RedirectAndRestore) {
    BufferTextOutput out, err;
    redirectStandardStreams(&out, &err);
    aout << "to out " << 1u;
    aerr << "to err " << -1;
    redirectStandardStreams(nullptr, nullptr);
    EXPECT_EQ(out.text(), "to out 1");
    EXPECT_EQ(err.text(), "to err -1");

    // Restored: the bytes reach descriptors 1 and 2 again, and the buffers get nothing more.
    CapturedFd capturedOut(STDOUT_FILENO);
    CapturedFd capturedErr(STDERR_FILENO);
    aout << "back on stdout\n";
    aerr << "back on stderr\n";
    // Both descriptors are restored before the checks, so that a failure message is printed to the
    // real output and not into a pipe.
    const std::string onStdout = capturedOut.restore();
    const std::string onStderr = capturedErr.restore();
    EXPECT_EQ(onStdout, "back on stdout\n");
    EXPECT_EQ(onStderr, "back on stderr\n");
    EXPECT_EQ(out.text(), "to out 1");
    EXPECT_EQ(err.text(), "to err -1");
}

TEST(StandardStreamsTest, RedirectOneStreamOnly) {
    BufferTextOutput err;
    CapturedFd capturedOut(STDOUT_FILENO);
    // A null pointer leaves that stream on its descriptor, so "out" arrives in the capture while
    // "err" goes to the buffer.
    redirectStandardStreams(nullptr, &err);
    aout << "out";
    aerr << "err";
    redirectStandardStreams(nullptr, nullptr);
    EXPECT_EQ(capturedOut.restore(), "out");
    EXPECT_EQ(err.text(), "err");
}

}  // namespace
}  // namespace platform
