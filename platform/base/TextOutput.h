// Text streams. aout and aerr are the process's standard output and standard error; a host that
// runs the tool inside its own process (a unit test) can point them elsewhere.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/String8.h"

namespace platform {

class TextOutput {
public:
    virtual ~TextOutput() = default;
    // Writes every byte, as given, before returning.
    virtual void writeText(const char* bytes, size_t length) = 0;
    // The errno of the first write that failed, 0 while none has. After a failure the stream
    // drops what it is given, so the failure is reported once, not one write at a time.
    virtual int error() const noexcept { return 0; }
    // Writes out what a gathering stream holds, in one write; the others hold nothing.
    virtual void flush() {}
};

TextOutput& operator<<(TextOutput& out, const char* text);
TextOutput& operator<<(TextOutput& out, const String8& text);
TextOutput& operator<<(TextOutput& out, unsigned int value);
TextOutput& operator<<(TextOutput& out, int value);

// Writes to a file descriptor; short writes and EINTR are retried. Unbuffered unless told
// otherwise, so that nothing sits in a buffer while a call blocks.
class FdTextOutput final : public TextOutput {
public:
    explicit FdTextOutput(int fd) : mFd(fd) {}
    void writeText(const char* bytes, size_t length) override;
    int error() const noexcept override { return mError; }
    void clearError() noexcept { mError = 0; }
    void flush() override;
    // From now on text is held until flush(), or until a block is full, whatever the
    // descriptor is: its writer says when what it has must be out, and it goes in one write.
    void gather() noexcept { mGathering = true; }
    // Nothing reaches the descriptor any more: every write fails with EBADF, as one to a
    // descriptor that is not open does.
    void refuse() noexcept { mFd = -1; }

private:
    void writeOut(const char* bytes, size_t length);

    int mFd;
    int mError = 0;
    bool mGathering = false;
    size_t mHeld = 0;
    char mBuffer[4096];
};

// Collects everything written to it.
class BufferTextOutput final : public TextOutput {
public:
    void writeText(const char* bytes, size_t length) override { mText.append(bytes, length); }
    const std::string& text() const noexcept { return mText; }
    void clear() noexcept { mText.clear(); }

private:
    std::string mText;
};

extern TextOutput& aout;
extern TextOutput& aerr;

// Writes "NAME: LINE\n" to standard error in one write, so lines of several threads never mix:
// the log line of a daemon or a service.
void logLine(const char* name, const std::string& line);

// For a program of one thread (the tool): standard output, a terminal, a pipe or a file alike,
// is held until aout.flush() or flushStandardOutput(), and written out in one write then,
// before anything goes to standard error, or when a block is full.
void gatherStandardOutput();
void flushStandardOutput();
// Standard output was closed when the program started (guardStandardDescriptors() put
// /dev/null in its place): it is reported as any output that cannot be written, at its first
// write, and nothing goes to whatever holds descriptor 1 now.
void refuseStandardOutput();

// Points aout and aerr at other streams; null restores standard output or standard error (and
// forgets their failures). The streams must outlive their use.
void redirectStandardStreams(TextOutput* out, TextOutput* err);

}  // namespace platform
