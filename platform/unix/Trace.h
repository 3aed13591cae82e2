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
//   A link's frame (platform/unix/LinkFrame.h: a workstation process and dravik-bridge speak
// them over one byte stream) has a header of version 2, 28 bytes: the same 24, then
//   offset 24  u32 frame format      1: a link's
// and its peer is the program at the far end of the stream (ssh, the program of an exec:
// address, the forwarder of a link: socket; for the bridge, what its stream comes from), its
// channel the link's number in the process, counted apart from the connections'. A link's
// frames have kinds of their own, numbered as a connection's are, so a reader that took them
// for a connection's would misread them: version 1 stays for those, byte for byte as ever.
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
// by a pthread_atfork handler, which also holds every lock of every trace across the fork, so
// that the child never inherits one held by a thread it does not have.
//
// Cost. A quiet process (the tool, a host between calls) writes each frame from the thread that
// records it, one write to the kernel under the file's lock, as it goes. The first time a thread
// finds another writing, the trace starts a writer thread of its own, and from then on a thread
// that records copies its frame into the trace's one ring, bounded (below), and goes on: the
// copy is all it does under a lock, one of a few stripes that a thread keeps to itself. The
// writer hands what the ring holds to the kernel, many frames a write; to know that a stretch
// is whole it waits for the copies under way below its end, which takes no lock a recording
// thread would wait for. A place in the ring is taken by one compare-and-swap, so the file has
// the frames in the order they took their places: each channel's in its order, since a
// channel's frames are recorded one after the other under its own locks. The writer sleeps
// while the ring is empty; the first frame after wakes it, and what comes in the millisecond
// after a write goes in the next one.
//   When the writer falls behind (a slow disk), a thread with a frame that does not fit waits
// until it does: a trace keeps every frame, the process slows to the speed of its disk, and the
// ring stays at its size. A frame larger than the ring, and every frame of a forked child (it
// has no writer), is written by its own thread, after all that is waiting before it.
//   The ring is handed to the kernel when the trace closes, when the transport shuts down
// (flush()), and at exit() for a trace still open: a process that ends normally leaves every
// frame it saw. One killed by a signal while its writer runs loses what the writer had not
// written yet: the frames of its last millisecond or so.
//   A process with no trace holds a null pointer, and pays one test of it per frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/uio.h>

#include "platform/unix/Socket.h"

namespace platform {

inline constexpr uint32_t TRACE_LINK_TYPE = 147;  // LINKTYPE_USER0
inline constexpr uint8_t TRACE_VERSION = 1;
inline constexpr size_t TRACE_HEADER_SIZE = 24;
inline constexpr uint8_t TRACE_LINK_VERSION = 2;
inline constexpr size_t TRACE_LINK_HEADER_SIZE = 28;
inline constexpr uint32_t TRACE_FORMAT_LINK = 1;
// What a trace holds of frames not yet written, at most: room for the largest frame's packet,
// and for about two of them.
inline constexpr size_t TRACE_BUFFER_BYTES = size_t{2} << 20;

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
    // The same for a link's frames, marked as a link's. Its caller holds no transport lock.
    void recordLink(Direction direction, const PeerCredentials& peer, uint64_t channel, const char* bytes,
                    size_t length) noexcept;

    // Hands every frame recorded so far to the kernel, on the calling thread, which must hold
    // no transport lock; says what stopped the trace, if anything did.
    void flush() noexcept;

    // Bytes in the file, this process's and those before it in a reopened one, with the frames
    // still in the ring.
    uint64_t size() const;
    bool stopped() const;
    std::string path() const;
    // Starts the writer thread, as two threads recording at once do, and holds it or lets it go:
    // held, it leaves the ring as it is (a disk that does not keep up).
    void holdWriterForTesting(bool hold);

    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

private:
    static constexpr size_t kStripes = 32;
    static constexpr uint64_t kStopped = uint64_t{1} << 63;  // in mHead: no place is taken again
    // Why the trace stopped, until it is said by a caller that holds no transport lock.
    enum class Untold { Nothing, Full, WriteFailed, Forked, ForkedOpenFailed };

    Trace(int fd, std::string pattern, std::string path, uint64_t size, uint64_t maxBytes, Log log);
    static void prepareFork();
    static void afterFork(bool child);
    static void flushAtExit();
    static void* writerMain(void* self);
    void startWriter();
    void followFork();
    void writeUntilClosed();
    bool writeSectionLocked();
    void recordFrames(Direction direction, const PeerCredentials& peer, uint64_t channel, const char* bytes,
                      size_t length, bool link);
    void recordOne(Direction direction, const PeerCredentials& peer, uint64_t channel, const char* frame,
                   size_t length, bool link);
    void copyIn(uint64_t at, const void* bytes, size_t length);
    uint64_t cutLocked();
    bool drainLocked();
    bool drain();
    bool writeRingLocked(uint64_t cut);
    void writeDirect(const ::iovec* parts, int count, size_t total);
    void awaitRoom(size_t total);
    void wakeWriter();
    void tellRoom();
    bool stopAt(uint64_t head, Untold why);
    void stop(Untold why, int error);
    void failed(uint64_t wrote, int error);
    size_t writeAllLocked(::iovec* parts, int count, size_t total);
    void untold(Untold why, uint64_t size, int error, const std::string& what = {}) noexcept;
    void sayPending() noexcept;

    const std::string mPattern;
    const uint64_t mMaxBytes;
    const Log mLog;
    // Made with the writer; not cleared, so that a page of it is the process's only once a frame
    // is copied there.
    std::unique_ptr<char[]> mRing;

    // A place in the ring is taken under one of these, its count odd while its thread takes a
    // place and copies into it: what the writer looks at to cut.
    struct alignas(64) Stripe {
        std::mutex lock;
        std::atomic<uint64_t> copies{0};
    };
    // Odd for as long as it lives, under the stripe's lock.
    struct Copying {
        explicit Copying(std::atomic<uint64_t>& count) : mCount(count), mEnd(count.load(std::memory_order_relaxed) + 2) {
            // Before the place is taken: the compare-and-swap that takes it publishes this too.
            mCount.store(mEnd - 1, std::memory_order_relaxed);
        }
        ~Copying() { mCount.store(mEnd, std::memory_order_release); }
        Copying(const Copying&) = delete;
        Copying& operator=(const Copying&) = delete;
        std::atomic<uint64_t>& mCount;
        const uint64_t mEnd;
    };
    Stripe mStripes[kStripes];
    // Bytes given a place since the trace began (their end, as an offset of the ring that never
    // wraps), with kStopped once it stopped: the one word every frame writes, on a line of its
    // own. The file holds mBase + mHead bytes once the writer has caught up.
    alignas(64) std::atomic<uint64_t> mHead{0};
    // Written once a batch: the bytes handed to the kernel (or dropped after a failed write),
    // and whether the writer was asked for since its last cut.
    alignas(64) std::atomic<uint64_t> mWritten{0};
    std::atomic<bool> mWriterWanted{false};
    // Read by every frame, written seldom.
    alignas(64) std::atomic<uint64_t> mBase;
    std::atomic<uint32_t> mPid;
    // No writer thread (not needed yet, a forked child, or none could be started): each frame is
    // written by the thread that records it.
    std::atomic<bool> mDirect{true};
    std::atomic<bool> mForked{false};  // in a child that has not written a frame yet
    std::atomic<bool> mAnyUntold{false};

    // The file, its path and the writes to it: held by whoever writes, and across a fork.
    mutable std::mutex mFileLock;
    int mFd;
    std::string mPath;
    bool mWriteFailed = false;

    // The writer's sleep and the threads that wait for room, with what they wait on.
    std::mutex mWakeLock;
    std::condition_variable mWriterWake;
    std::condition_variable mRoom;
    int mRoomWaiters = 0;
    bool mClosing = false;
    bool mHeld = false;
    pthread_t mWriter{};
    uint32_t mWriterPid = 0;  // 0: no writer thread
    std::atomic<bool> mWriterTried{false};
    const uint32_t mOpener;  // the process that opened the trace, the only one with a writer

    alignas(64) std::mutex mUntoldLock;
    Untold mUntold = Untold::Nothing;
    uint64_t mUntoldSize = 0;
    int mUntoldErrno = 0;
    std::string mUntoldWhy;
};

}  // namespace platform
