// A process's record of every frame it sends or receives, in a pcapng file that packet tools
// read; tools/wireshark/dravik.lua decodes it.
//
// The file: a section header block, one interface description block (link type USER0, 147, no
// snap length, the default microsecond timestamps), then one enhanced packet block per frame,
// its direction in the epb_flags option (1 inbound, 2 outbound). A reopened trace (below) adds a
// new section, header and interface again, as pcapng allows. Each packet is this header, then the
// frame exactly as on the wire (its u32 length first; platform/ipc/Frame.h). All little-endian:
//   offset 0   u8  version           1
//   offset 1   u8  direction         1 received, 2 sent (as in epb_flags)
//   offset 2   u16 header length     24; a reader skips what a later version adds
//   offset 4   u32 pid               of the process that wrote the trace
//   offset 8   u32 peer pid          from the socket's credentials
//   offset 12  u32 peer uid
//   offset 16  u64 channel id        the writer's id for the connection, one per peer process
// A frame the writer could not decode is recorded all the same, as it came.
//
// Who may write where. The file is made with mode 0600, O_EXCL and O_NOFOLLOW, in a folder
// reached through no symbolic link at all (a link planted on the way by a user who may write to
// a folder above would take root's trace where it points): an existing file, or a link, is never
// written to, with one exception: the trace this very process made (same pid, same file), which
// a second IpcProcess of the process shares while the first lives and appends a section to
// after. `%p` in the path stands for the pid, `%%` for a `%`.
//
// A forked child writes no frame into its parent's file: at its first frame it makes its own
// when the path has `%p`, and stops tracing, with one line, when it has not. The fork is marked
// by a pthread_atfork handler, which also holds every trace's lock across the fork so that the
// child never inherits one held by a thread it does not have.
//
// Cost. Each frame is one writev to the kernel under the trace's own lock, the last in the
// transport's order (TransportParts.h): no buffer to flush, so a process killed at any point
// leaves every frame it saw, and nothing is allocated per frame. A process with no trace holds
// a null pointer, and pays one test of it per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/uio.h>

#include "platform/unix/Socket.h"

namespace platform {

inline constexpr uint32_t TRACE_LINK_TYPE = 147;  // LINKTYPE_USER0
inline constexpr uint8_t TRACE_VERSION = 1;
inline constexpr size_t TRACE_HEADER_SIZE = 24;

class Trace : public std::enable_shared_from_this<Trace> {
public:
    enum class Direction : uint8_t { Received = 1, Sent = 2 };
    using Log = std::function<void(const std::string& line)>;

    // The trace at `pattern` (with `%p` expanded), or null after one line to `log` when it
    // cannot be opened. Stops, with one line, before the file would pass `maxBytes`.
    static std::shared_ptr<Trace> open(const std::string& pattern, uint64_t maxBytes, Log log);
    // `pattern` with `%p` as `pid` and `%%` as `%`; any other `%` stays as it is.
    static std::string expandPath(const std::string& pattern, uint32_t pid);
    // Makes open() walk the path a folder at a time, as it does on a kernel without openat2.
    static void walkPathsForTesting(bool walk);

    // Records each whole frame in `bytes` (one or more, each with its length word; a tail too
    // short for its length is recorded as far as it goes). `mayLog` is false for a caller that
    // holds a transport lock: a line it causes is said by the next caller that may, or at close.
    void record(Direction direction, const PeerCredentials& peer, uint64_t channel, const char* bytes,
                size_t length, bool mayLog) noexcept;

    // Bytes in the file, this process's and those before it in a reopened one.
    uint64_t size() const;
    bool stopped() const;
    std::string path() const;

    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

private:
    Trace(int fd, std::string pattern, std::string path, uint64_t size, uint64_t maxBytes, Log log);
    static void prepareFork();
    static void afterFork(bool child);
    void followFork();
    bool writeSectionLocked();
    void recordOneLocked(Direction direction, const PeerCredentials& peer, uint64_t channel, const char* frame,
                         size_t length);
    bool writeAllLocked(::iovec* parts, int count, size_t total);
    void sayPending() noexcept;

    const std::string mPattern;
    const uint64_t mMaxBytes;
    const Log mLog;
    mutable std::mutex mLock;
    // The file and its writer's pid: a forked child's own once it wrote a frame.
    int mFd;
    std::string mPath;
    uint32_t mPid;
    uint64_t mSize;
    bool mStopped = false;
    bool mForked = false;  // in a child that has not written a frame yet
    // Why the trace stopped, until it is said by a caller that holds no transport lock.
    enum class Untold { Nothing, Full, WriteFailed, Forked, ForkedOpenFailed } mUntold = Untold::Nothing;
    int mUntoldErrno = 0;
    std::string mUntoldWhy;
};

}  // namespace platform
