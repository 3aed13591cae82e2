#include "platform/base/TextOutput.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace platform {

TextOutput& operator<<(TextOutput& out, const char* text) {
    out.writeText(text, std::strlen(text));
    return out;
}

TextOutput& operator<<(TextOutput& out, const String8& text) {
    out.writeText(text.data(), text.size());
    return out;
}

TextOutput& operator<<(TextOutput& out, unsigned int value) {
    char digits[16];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.writeText(digits, static_cast<size_t>(result.ptr - digits));
    return out;
}

TextOutput& operator<<(TextOutput& out, int value) {
    // A 32-bit int needs at most 11 characters, as in -2147483648, so the conversion cannot run
    // out of room.
    char digits[16];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.writeText(digits, static_cast<size_t>(result.ptr - digits));
    return out;
}

void FdTextOutput::writeText(const char* bytes, size_t length) {
    if (mError != 0) return;
    if (!mGathering) {
        writeOut(bytes, length);
        return;
    }
    if (mHeld + length > sizeof mBuffer) {
        flush();
        if (length >= sizeof mBuffer) {
            writeOut(bytes, length);
            return;
        }
    }
    std::memcpy(mBuffer + mHeld, bytes, length);
    mHeld += length;
}

void FdTextOutput::flush() {
    if (mHeld == 0) return;
    const size_t held = mHeld;
    // Reset before the write, so text that fails to go out is dropped and not sent again by a
    // later flush.
    mHeld = 0;
    if (mError == 0) writeOut(mBuffer, held);
}

void FdTextOutput::writeOut(const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t written = ::write(mFd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            // A descriptor left non-blocking by whoever handed it over: wait until it drains.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{mFd, POLLOUT, 0};
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            // This is the errno of write, or that of poll when the wait itself failed.
            mError = errno;
            return;
        }
        // write may take only a part: after 4096 of 10000 bytes the loop goes on with the other
        // 5904.
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

namespace {

// Set once, by a program of one thread; read by log lines of any thread.
std::atomic<bool> gOutputGathered{false};

FdTextOutput& standardOutput();

}  // namespace

void logLine(const char* name, const std::string& line) {
    std::string text = std::string(name) + ": " + line + "\n";
    if (gOutputGathered) standardOutput().flush();
    FdTextOutput(STDERR_FILENO).writeText(text.data(), text.size());
}

namespace {

// Forwards to a target that a host may swap; standard output and error by default.
class SwitchableTextOutput final : public TextOutput {
public:
    SwitchableTextOutput(FdTextOutput& fallback, TextOutput* before = nullptr)
        : mFallback(fallback), mTarget(&fallback), mBefore(before) {}
    void writeText(const char* bytes, size_t length) override {
        // A diagnostic never overtakes the output that came before it.
        if (mBefore && gOutputGathered) mBefore->flush();
        mTarget->writeText(bytes, length);
    }
    int error() const noexcept override { return mTarget->error(); }
    void flush() override { mTarget->flush(); }
    void point(TextOutput* target) {
        mTarget = target ? target : &mFallback;
        if (!target) mFallback.clearError();
    }

private:
    FdTextOutput& mFallback;
    TextOutput* mTarget;
    TextOutput* mBefore;
};

// Function-local statics: usable from any other static initialiser, never destroyed before use.
FdTextOutput& standardOutput() {
    static FdTextOutput stream(STDOUT_FILENO);
    return stream;
}
FdTextOutput& standardError() {
    static FdTextOutput stream(STDERR_FILENO);
    return stream;
}
SwitchableTextOutput& outSwitch() {
    static SwitchableTextOutput stream(standardOutput());
    return stream;
}
SwitchableTextOutput& errSwitch() {
    // Calling outSwitch() here builds it first, so the pointer is valid whichever stream is used
    // first.
    static SwitchableTextOutput stream(standardError(), &outSwitch());
    return stream;
}

}  // namespace

TextOutput& aout = outSwitch();
TextOutput& aerr = errSwitch();

void gatherStandardOutput() {
    standardOutput().gather();
    gOutputGathered = true;
}

// Reaches only the current target: during a redirection, text held for the descriptor stays in its
// buffer.
void flushStandardOutput() { outSwitch().flush(); }

void refuseStandardOutput() { standardOutput().refuse(); }

void redirectStandardStreams(TextOutput* out, TextOutput* err) {
    // Only the pointers are kept, so a target must live until it is replaced.
    outSwitch().point(out);
    errSwitch().point(err);
}

}  // namespace platform
