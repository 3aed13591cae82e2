#include "platform/unix/Trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/openat2.h>
#include <new>
#include <pthread.h>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"

namespace platform {

namespace {

constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kInterfaceBlock = 1;
constexpr uint32_t kEnhancedPacketBlock = 6;
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionIfName = 2;
constexpr uint16_t kOptionEpbFlags = 2;
constexpr size_t kPacketFixed = 28;  // block type and length, interface, time, two lengths
// Four bytes each for the flags option's header, its value, the closing option and the repeated
// block length.
constexpr size_t kPacketTail = 16;   // epb_flags, the end of options, the length again

// The low byte goes first whatever the machine's own order, so the byte-order magic lands in the
// file as 4D 3C 2B 1A and tells readers how to take the other numbers.
void put16(unsigned char* at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
void put64(unsigned char* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
// Rounds up to a multiple of four, as blocks and options require: 5 gives 8, and 8 stays 8.
size_t padded(size_t size) { return (size + 3) & ~size_t{3}; }

std::string shown(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < 200; ++i) {
        const char c = text[i];
        out += (c >= 0x20 && c < 0x7f && c != '"') ? c : '?';
    }
    return out + "\"";
}

// The files this process made, so that a second IpcProcess of it shares the one trace rather
// than being refused it as somebody else's. Each keeps a descriptor of its own for the life of
// the process: that keeps the file's inode from being given to another file, which a device and
// inode number alone could not tell from ours.
struct Made {
    // A forked child inherits this list; the pid keeps it from taking its parent's files for its
    // own.
    uint32_t pid;
    int pinned;
    dev_t dev;
    ino_t ino;
    // Weak, so the list does not keep a trace alive after its last user; the entry stays and the
    // file can be continued.
    std::weak_ptr<Trace> live;
};
std::mutex gMadeLock;
std::vector<Made>& madeTraces() {
    static std::vector<Made> made;
    return made;
}
// The traces whose locks a fork in progress holds, from its prepare handler to the others.
std::vector<std::shared_ptr<Trace>>& forkingTraces() {
    static std::vector<std::shared_ptr<Trace>> forking;
    return forking;
}

std::atomic<bool> gWalkOnly{false};

// The stripe of the ring a thread takes its places under: its own, while no more threads
// record than there are stripes.
std::atomic<uint32_t> gNextStripe{0};
thread_local const uint32_t tStripe = gNextStripe.fetch_add(1, std::memory_order_relaxed);

constexpr uint64_t kRingMask = TRACE_BUFFER_BYTES - 1;
// How long the writer lets frames gather after a write, while they keep coming: its wake-ups
// and writes a second under load, at most about one in this.
constexpr std::chrono::microseconds kGather{1000};
static_assert((TRACE_BUFFER_BYTES & kRingMask) == 0, "the ring's size is a power of two");
static_assert(TRACE_BUFFER_BYTES >= kPacketFixed + TRACE_HEADER_SIZE + 4 + MAX_FRAME_PAYLOAD + 3 + kPacketTail,
              "the largest frame fits in the ring");

constexpr const char* kThroughLink = "a folder on its path is a symbolic link";

// The folder of the last part of `path`, opened (O_PATH) through no symbolic link at all, and
// that last part in `base`; -1 with errno (ELOOP for a link) when it cannot be. The kernel checks
// the whole path where it can; else it is walked from / (or from here) a folder at a time, each
// opened without following a link and asked, by its descriptor, what it is.
int openFolderOf(const std::string& path, std::string* base) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    base->assign(path, slash == std::string::npos ? 0 : slash + 1);
    if (base->empty()) base->push_back('.');
    if (!gWalkOnly.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        long fd;
        do {
            fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        // Not there (before 5.6), or refused by a filter that does not know it.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    }
    int at = ::open(folder[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t from = 0;
    while (at >= 0 && from < folder.size()) {
        const size_t end = std::min(folder.find('/', from), folder.size());
        if (end > from) {
            const int next = ::openat(at, folder.substr(from, end - from).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            int error = next < 0 ? errno : 0;
            struct stat info{};
            if (next >= 0 && ::fstat(next, &info) != 0) error = errno;
            else if (next >= 0 && S_ISLNK(info.st_mode)) error = ELOOP;
            else if (next >= 0 && !S_ISDIR(info.st_mode)) error = ENOTDIR;
            ::close(at);
            at = next;
            if (error != 0) {
                if (next >= 0) ::close(next);
                errno = error;
                return -1;
            }
        }
        from = end + 1;
    }
    return at;
}

// What stands in the way, when openFolderOf() fails with `error`.
std::string whyNot(int error) {
    return error == ELOOP ? kThroughLink : std::strerror(error);
}

// A new trace file `base` in `folder` (as openFolderOf() gives them); -1 with `why` set when it
// cannot be made, or when something is there already.
int createTrace(int folder, const std::string& base, std::string* why) {
    int fd;
    do {
        fd = ::openat(folder, base.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *why = errno == EEXIST || errno == ELOOP ? "it exists and is not a trace of this process" : std::strerror(errno);
    }
    return fd;
}

}  // namespace

void Trace::walkPathsForTesting(bool walk) { gWalkOnly.store(walk, std::memory_order_relaxed); }

// With pid 42, "/tmp/%p%%x%" becomes "/tmp/42%x%": a percent sign before any other character, or
// at the end, is kept as it is.
std::string Trace::expandPath(const std::string& pattern, uint32_t pid) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'p') {
            out += std::to_string(pid);
            ++i;
        } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::shared_ptr<Trace> Trace::open(const std::string& pattern, uint64_t maxBytes, Log log) {
    const auto pid = static_cast<uint32_t>(::getpid());
    const std::string path = expandPath(pattern, pid);
    auto refuse = [&](const std::string& why) {
        if (log) log("IPC_TRACE: not tracing to " + shown(path) + ": " + why);
        return nullptr;
    };
    std::lock_guard<std::mutex> guard(gMadeLock);
    std::vector<Made>& made = madeTraces();
    static bool forksFollowed = false;
    if (!forksFollowed) {
        forksFollowed = ::pthread_atfork([] { prepareFork(); }, [] { afterFork(false); }, [] { afterFork(true); }) == 0;
        // After the list of traces is made, so that it is still there when this runs.
        std::atexit(flushAtExit);
    }
    std::string base;
    const UniqueFd folder(openFolderOf(path, &base));
    if (!folder.valid()) return refuse(whyNot(errno));
    struct stat before{};
    Made* ours = nullptr;
    int fd = -1;
    if (::fstatat(folder.get(), base.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
        for (Made& entry : made) {
            if (entry.pid == pid && entry.pinned >= 0 && entry.dev == before.st_dev && entry.ino == before.st_ino) {
                ours = &entry;
            }
        }
        if (!ours) return refuse("it exists and is not a trace of this process");
        if (std::shared_ptr<Trace> live = ours->live.lock()) return live;
        fd = ::fcntl(ours->pinned, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return refuse(std::strerror(errno));
    } else {
        std::string why;
        fd = createTrace(folder.get(), base, &why);
        if (fd < 0) return refuse(why);
    }
    struct stat now{};
    if (::fstat(fd, &now) != 0) {
        const int error = errno;
        ::close(fd);
        return refuse(std::strerror(error));
    }
    std::shared_ptr<Trace> trace;
    try {
        trace.reset(new Trace(fd, pattern, path, static_cast<uint64_t>(now.st_size), maxBytes, std::move(log)));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return refuse(std::strerror(ENOMEM));
    }
    {
        std::lock_guard<std::mutex> writing(trace->mFileLock);
        if (!trace->writeSectionLocked()) {
            const int error = errno;
            return refuse(std::strerror(error));
        }
    }
    if (ours) {
        ours->live = trace;
    } else {
        // Without a descriptor to pin it, the file is not shared later; it is still listed, so
        // that a fork holds its locks and exit() writes it out.
        made.push_back(Made{pid, ::fcntl(fd, F_DUPFD_CLOEXEC, 0), now.st_dev, now.st_ino, trace});
    }
    return trace;
}

// Once, in the process that opened the trace: a forked child has its parent's copy of what the
// writer waits on, not the writer, and writes each frame itself.
void Trace::startWriter() {
    if (mWriterTried.exchange(true) || mOpener != static_cast<uint32_t>(::getpid())) return;
    // Made only now: a process that never needs the writer never holds its ring.
    mRing.reset(new (std::nothrow) char[TRACE_BUFFER_BYTES]);
    if (!mRing) return;
    // The writer takes no signal meant for the process: it inherits a mask of every one.
    sigset_t all, was;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &was);
    const bool started = ::pthread_create(&mWriter, nullptr, &Trace::writerMain, this) == 0;
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (!started) return;
    ::pthread_setname_np(mWriter, "ipc-trace");
    mWriterPid = mPid.load(std::memory_order_relaxed);
    mDirect.store(false, std::memory_order_release);
}

void* Trace::writerMain(void* self) {
    static_cast<Trace*>(self)->writeUntilClosed();
    return nullptr;
}

void Trace::writeUntilClosed() {
    std::unique_lock<std::mutex> guard(mWakeLock);
    for (;;) {
        // Woken by the first frame after it went idle (the wish), by a thread that waits for
        // room, or to close; the ring itself is looked at too, so that no frame waits on a wake
        // that a wish made before it stood for.
        const auto waiting = [this] {
            return (mHead.load() & ~kStopped) != mWritten.load(std::memory_order_relaxed);
        };
        mWriterWake.wait(guard, [&] { return mClosing || (!mHeld && (mWriterWanted.load() || waiting())); });
        if (mClosing) return;
        mWriterWanted.store(false);
        guard.unlock();
        // What stops the trace here is said by the next frame that may say it, as if it had.
        const bool wrote = drain();
        guard.lock();
        if (wrote) {
            // What comes in the next moment goes in one write, and wakes nobody: the writer is
            // as good as asked for. A thread that waits for room ends the pause.
            mWriterWanted.store(true);
            mWriterWake.wait_for(guard, kGather, [this] { return mClosing || mRoomWaiters > 0; });
        }
    }
}

void Trace::prepareFork() {
    gMadeLock.lock();
    std::vector<std::shared_ptr<Trace>>& forking = forkingTraces();
    try {
        forking.reserve(madeTraces().size());
        for (Made& entry : madeTraces()) {
            if (std::shared_ptr<Trace> live = entry.live.lock()) forking.push_back(std::move(live));
        }
    } catch (...) {
        // No memory to list them all: those listed are held, the rest are not.
    }
    // The child gets no lock held by a thread it does not have, and a ring with no copy in it.
    for (const std::shared_ptr<Trace>& trace : forking) {
        trace->mFileLock.lock();
        for (Stripe& stripe : trace->mStripes) stripe.lock.lock();
        trace->mWakeLock.lock();
        trace->mUntoldLock.lock();
    }
}

void Trace::afterFork(bool child) {
    std::vector<std::shared_ptr<Trace>> forking = std::move(forkingTraces());
    forkingTraces().clear();
    for (const std::shared_ptr<Trace>& trace : forking) {
        if (child) trace->mForked.store(true);
        trace->mUntoldLock.unlock();
        trace->mWakeLock.unlock();
        for (Stripe& stripe : trace->mStripes) stripe.lock.unlock();
        trace->mFileLock.unlock();
    }
    if (child) {
        // The parent's files are not the child's to share.
        const auto pid = static_cast<uint32_t>(::getpid());
        std::vector<Made>& made = madeTraces();
        for (const Made& entry : made) {
            if (entry.pid != pid && entry.pinned >= 0) ::close(entry.pinned);
        }
        std::erase_if(made, [pid](const Made& entry) { return entry.pid != pid; });
    }
    gMadeLock.unlock();
    // A trace let go here, its last holder gone meanwhile, closes outside the locks.
}

void Trace::flushAtExit() {
    std::vector<std::shared_ptr<Trace>> live;
    {
        std::lock_guard<std::mutex> guard(gMadeLock);
        try {
            for (Made& entry : madeTraces()) {
                if (std::shared_ptr<Trace> trace = entry.live.lock()) live.push_back(std::move(trace));
            }
        } catch (...) {
            // No memory at exit: those listed are written out.
        }
    }
    for (const std::shared_ptr<Trace>& trace : live) trace->flush();
}

// In a child, at its first frame: its own file in place of its parent's, or no trace. What the
// ring holds is the parent's, for the parent's writer to write: the child starts it empty.
void Trace::followFork() {
    std::lock_guard<std::mutex> made(gMadeLock);
    std::lock_guard<std::mutex> guard(mFileLock);
    if (!mForked.load()) return;  // another thread of the child came first
    for (Stripe& stripe : mStripes) stripe.lock.lock();
    mForked.store(false);
    mDirect.store(true);
    ::close(mFd);
    mFd = -1;
    mHead.store(kStopped);
    mWritten.store(0);
    mPid.store(static_cast<uint32_t>(::getpid()));
    try {
        if (expandPath(mPattern, 1) == expandPath(mPattern, 2)) {
            untold(Untold::Forked, 0, 0);
        } else {
            mPath = expandPath(mPattern, mPid.load());
            std::string base, why;
            const UniqueFd folder(openFolderOf(mPath, &base));
            const int fd = folder.valid() ? createTrace(folder.get(), base, &why) : -1;
            struct stat now{};
            if (!folder.valid()) why = whyNot(errno);
            if (fd >= 0 && ::fstat(fd, &now) != 0) {
                why = std::strerror(errno);
                ::close(fd);
            } else if (fd >= 0) {
                mFd = fd;
                mWriteFailed = false;  // the parent's file failed, if any did, not this one
                mBase.store(static_cast<uint64_t>(now.st_size));
                if (!writeSectionLocked()) {
                    mWriteFailed = true;
                    untold(Untold::WriteFailed, mBase.load(), errno);
                } else {
                    mHead.store(0);
                    madeTraces().push_back(
                        Made{mPid.load(), ::fcntl(fd, F_DUPFD_CLOEXEC, 0), now.st_dev, now.st_ino, weak_from_this()});
                }
                for (Stripe& stripe : mStripes) stripe.lock.unlock();
                return;
            }
            untold(Untold::ForkedOpenFailed, 0, 0, why);
        }
    } catch (...) {
        // No memory for a path: the child does not trace.
    }
    for (Stripe& stripe : mStripes) stripe.lock.unlock();
}

Trace::Trace(int fd, std::string pattern, std::string path, uint64_t size, uint64_t maxBytes, Log log)
    : mPattern(std::move(pattern)),
      mMaxBytes(maxBytes),
      mLog(std::move(log)),
      mBase(size),
      mPid(static_cast<uint32_t>(::getpid())),
      mFd(fd),
      mPath(std::move(path)),
      mOpener(mPid.load()) {}

Trace::~Trace() {
    if (mWriterPid != 0 && mWriterPid == static_cast<uint32_t>(::getpid())) {
        {
            std::lock_guard<std::mutex> guard(mWakeLock);
            mClosing = true;
        }
        mWriterWake.notify_one();
        ::pthread_join(mWriter, nullptr);
    }
    // A forked child's copy of a ring that is its parent's is not written, nor is its file.
    if (!mForked.load()) drain();
    sayPending();
    if (mFd >= 0) ::close(mFd);
}

std::string Trace::path() const {
    std::lock_guard<std::mutex> guard(mFileLock);
    return mPath;
}

uint64_t Trace::size() const { return mBase.load() + (mHead.load() & ~kStopped); }

bool Trace::stopped() const { return (mHead.load() & kStopped) != 0; }

void Trace::holdWriterForTesting(bool hold) {
    startWriter();
    {
        std::lock_guard<std::mutex> guard(mWakeLock);
        mHeld = hold;
    }
    mWriterWake.notify_one();
}

bool Trace::writeSectionLocked() {
    // The headers go whatever the limit, so that even a trace stopped at once opens as one.
    unsigned char section[28];
    put32(section, kSectionHeaderBlock);
    put32(section + 4, sizeof section);
    put32(section + 8, kByteOrderMagic);
    put16(section + 12, 1);  // version 1.0
    put16(section + 14, 0);
    put64(section + 16, UINT64_MAX);  // section length not known
    put32(section + 24, sizeof section);

    // The interface is named for the process, as a capture's is for its device.
    const std::string name = "ipc pid " + std::to_string(mPid.load());
    const size_t optionBytes = 4 + padded(name.size()) + 4;
    std::vector<unsigned char> interface(20 + optionBytes, 0);
    put32(interface.data(), kInterfaceBlock);
    put32(interface.data() + 4, static_cast<uint32_t>(interface.size()));
    put16(interface.data() + 8, static_cast<uint16_t>(TRACE_LINK_TYPE));
    put16(interface.data() + 10, 0);
    put32(interface.data() + 12, 0);  // no snap length: every frame whole
    put16(interface.data() + 16, kOptionIfName);
    put16(interface.data() + 18, static_cast<uint16_t>(name.size()));
    std::memcpy(interface.data() + 20, name.data(), name.size());
    put16(interface.data() + 20 + padded(name.size()), kOptionEnd);
    put32(interface.data() + interface.size() - 4, static_cast<uint32_t>(interface.size()));

    iovec parts[2] = {{section, sizeof section}, {interface.data(), interface.size()}};
    const size_t total = sizeof section + interface.size();
    const size_t wrote = writeAllLocked(parts, 2, total);
    mBase.fetch_add(wrote);
    return wrote == total;
}

// What it wrote, all of `total` unless a write failed (errno says why).
size_t Trace::writeAllLocked(iovec* parts, int count, size_t total) {
    size_t done = 0;
    while (done < total) {
        const ssize_t wrote = ::writev(mFd, parts, count);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return done;
        }
        if (wrote == 0) {
            errno = EIO;
            return done;
        }
        done += static_cast<size_t>(wrote);
        // A short write (a full disk, a signal) goes on from where it stopped.
        auto left = static_cast<size_t>(wrote);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return done;
}

void Trace::record(Direction direction, const PeerCredentials& peer, uint64_t channel, const char* bytes,
                   size_t length, bool mayLog) noexcept {
    recordFrames(direction, peer, channel, bytes, length, false);
    if (mayLog) sayPending();
}

void Trace::recordLink(Direction direction, const PeerCredentials& peer, uint64_t channel, const char* bytes,
                       size_t length) noexcept {
    recordFrames(direction, peer, channel, bytes, length, true);
    sayPending();
}

void Trace::recordFrames(Direction direction, const PeerCredentials& peer, uint64_t channel, const char* bytes,
                         size_t length, bool link) {
    // Once in the life of a forked child: its frames are not its parent's.
    if (mForked.load(std::memory_order_relaxed)) followFork();
    size_t at = 0;
    // A link's frames start with their length as a connection's do.
    while (at < length && !stopped()) {
        size_t frame = length - at;
        if (frame >= 4) {
            const uint32_t announced = frameLength(bytes + at);
            if (announced <= frame - 4) frame = 4 + size_t{announced};
        }
        recordOne(direction, peer, channel, bytes + at, frame, link);
        at += frame;
    }
}

void Trace::recordOne(Direction direction, const PeerCredentials& peer, uint64_t channel, const char* frame,
                      size_t length, bool link) {
    const size_t headerSize = link ? TRACE_LINK_HEADER_SIZE : TRACE_HEADER_SIZE;
    const size_t captured = headerSize + length;
    const size_t total = kPacketFixed + padded(captured) + kPacketTail;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t micros = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;

    unsigned char head[kPacketFixed + TRACE_LINK_HEADER_SIZE];
    put32(head, kEnhancedPacketBlock);
    put32(head + 4, static_cast<uint32_t>(total));
    put32(head + 8, 0);  // the one interface
    put32(head + 12, static_cast<uint32_t>(micros >> 32));
    put32(head + 16, static_cast<uint32_t>(micros & 0xFFFFFFFFu));
    put32(head + 20, static_cast<uint32_t>(captured));
    put32(head + 24, static_cast<uint32_t>(captured));
    unsigned char* ours = head + kPacketFixed;
    ours[0] = link ? TRACE_LINK_VERSION : TRACE_VERSION;
    ours[1] = static_cast<unsigned char>(direction);
    put16(ours + 2, static_cast<uint16_t>(headerSize));
    put32(ours + 4, mPid.load(std::memory_order_relaxed));
    put32(ours + 8, static_cast<uint32_t>(peer.pid));
    put32(ours + 12, static_cast<uint32_t>(peer.uid));
    put64(ours + 16, channel);
    if (link) put32(ours + 24, TRACE_FORMAT_LINK);
    const size_t headBytes = kPacketFixed + headerSize;

    unsigned char tail[3 + kPacketTail] = {};
    const size_t padding = padded(captured) - captured;
    unsigned char* options = tail + padding;
    put16(options, kOptionEpbFlags);
    put16(options + 2, 4);
    put32(options + 4, static_cast<uint32_t>(direction));  // inbound 1, outbound 2: ours agree
    put16(options + 8, kOptionEnd);
    put16(options + 10, 0);
    put32(options + 12, static_cast<uint32_t>(total));

    if (captured > UINT32_MAX) {
        // No block can say its length: the trace stops as if full.
        stop(Untold::Full, 0);
        return;
    }
    const iovec parts[3] = {{head, headBytes}, {const_cast<char*>(frame), length}, {tail, padding + kPacketTail}};
    if (total > TRACE_BUFFER_BYTES || mDirect.load(std::memory_order_acquire)) {
        writeDirect(parts, 3, total);
        return;
    }
    Stripe& stripe = mStripes[tStripe % kStripes];
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(stripe.lock);
            Copying copying(stripe.copies);
            uint64_t taken = mHead.load();
            bool room = true;
            for (;;) {
                if ((taken & kStopped) != 0) return;
                if (mBase.load(std::memory_order_relaxed) + taken + total > mMaxBytes) {
                    if (stopAt(taken, Untold::Full)) return;
                    taken = mHead.load();
                    continue;
                }
                if (taken + total - mWritten.load(std::memory_order_acquire) > TRACE_BUFFER_BYTES) {
                    room = false;
                    break;
                }
                if (mHead.compare_exchange_weak(taken, taken + total)) break;
            }
            if (room) {
                copyIn(taken, head, headBytes);
                copyIn(taken + headBytes, frame, length);
                copyIn(taken + headBytes + length, tail, padding + kPacketTail);
                break;
            }
        }
        awaitRoom(total);
    }
    // Read mostly: one frame in a batch finds the writer's wish not made yet.
    if (!mWriterWanted.load(std::memory_order_relaxed) && !mWriterWanted.exchange(true)) wakeWriter();
}

void Trace::copyIn(uint64_t at, const void* bytes, size_t length) {
    const size_t from = at & kRingMask;
    const size_t first = std::min(length, TRACE_BUFFER_BYTES - from);
    std::memcpy(mRing.get() + from, bytes, first);
    if (first < length) std::memcpy(mRing.get(), static_cast<const char*>(bytes) + first, length - first);
}

void Trace::wakeWriter() {
    // Taken and let go, so that a writer that found nothing to do is asleep before the wake.
    { std::lock_guard<std::mutex> guard(mWakeLock); }
    mWriterWake.notify_one();
}

void Trace::awaitRoom(size_t total) {
    mWriterWanted.store(true);
    std::unique_lock<std::mutex> guard(mWakeLock);
    mWriterWake.notify_one();
    ++mRoomWaiters;
    mRoom.wait(guard, [&] {
        const uint64_t taken = mHead.load();
        return (taken & kStopped) != 0 || mDirect.load() ||
               taken + total - mWritten.load() <= TRACE_BUFFER_BYTES;
    });
    --mRoomWaiters;
}

void Trace::tellRoom() {
    std::lock_guard<std::mutex> guard(mWakeLock);
    if (mRoomWaiters > 0) mRoom.notify_all();
}

// Where the ring's whole part ends. A place below it was taken after its stripe's count went
// odd, so a stripe seen even has no copy under way there; one seen odd is waited for, briefly,
// then on its lock, which its thread holds until the copy is done. No thread that records
// waits for the writer.
uint64_t Trace::cutLocked() {
    const uint64_t cut = mHead.load() & ~kStopped;
    for (Stripe& stripe : mStripes) {
        const uint64_t seen = stripe.copies.load(std::memory_order_acquire);
        if ((seen & 1) == 0) continue;
        for (int spin = 0; spin < 64 && stripe.copies.load(std::memory_order_acquire) == seen; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (stripe.copies.load(std::memory_order_acquire) == seen) {
            stripe.lock.lock();
            stripe.lock.unlock();
        }
    }
    return cut;
}

bool Trace::drain() {
    std::lock_guard<std::mutex> guard(mFileLock);
    return drainLocked();
}

void Trace::flush() noexcept {
    if (!mForked.load()) drain();
    sayPending();
}

bool Trace::drainLocked() {
    const bool any = writeRingLocked(cutLocked());
    if (any) tellRoom();
    return any;
}

// Hands the ring's bytes up to `cut`, all of them whole, to the kernel; false when there were
// none.
bool Trace::writeRingLocked(uint64_t cut) {
    const uint64_t from = mWritten.load(std::memory_order_relaxed);
    if (cut == from) return false;
    if (!mWriteFailed && mFd >= 0) {
        const size_t start = from & kRingMask;
        const size_t length = cut - from;
        const size_t first = std::min(length, TRACE_BUFFER_BYTES - start);
        iovec parts[2] = {{mRing.get() + start, first}, {mRing.get(), length - first}};
        const size_t wrote = writeAllLocked(parts, first < length ? 2 : 1, length);
        if (wrote < length) failed(from + wrote, errno);
    }
    // After a failed write what is left is dropped, so that nobody waits for room for ever.
    mWritten.store(cut, std::memory_order_release);
    return true;
}

// A frame written by its own thread, after all that waits in the ring: every stripe is held,
// so that no place is taken meanwhile.
void Trace::writeDirect(const iovec* given, int count, size_t total) {
    {
        std::unique_lock<std::mutex> guard(mFileLock, std::try_to_lock);
        if (!guard.owns_lock()) {
            // Another thread writes: frames come faster than one at a time, and from here the
            // trace's own writer takes them.
            startWriter();
            guard.lock();
        }
        for (Stripe& stripe : mStripes) stripe.lock.lock();
        const uint64_t taken = mHead.load();
        writeRingLocked(taken & ~kStopped);
        if ((taken & kStopped) == 0 && mBase.load() + taken + total > mMaxBytes) {
            stopAt(taken, Untold::Full);
        } else if ((taken & kStopped) == 0) {
            iovec parts[3];
            std::copy(given, given + count, parts);
            mHead.store(taken + total);
            const size_t wrote = mWriteFailed ? total : writeAllLocked(parts, count, total);
            if (wrote < total) failed(taken + wrote, errno);
            mWritten.store(taken + total, std::memory_order_release);
        }
        for (Stripe& stripe : mStripes) stripe.lock.unlock();
    }
    tellRoom();
}

// The trace stops after a write that failed with `error`, `wrote` bytes past the base in.
void Trace::failed(uint64_t wrote, int error) {
    mWriteFailed = true;
    mHead.fetch_or(kStopped);
    untold(Untold::WriteFailed, mBase.load() + wrote, error);
}

void Trace::stop(Untold why, int error) {
    const uint64_t was = mHead.fetch_or(kStopped);
    if ((was & kStopped) == 0) untold(why, mBase.load() + was, error);
}

// Stops the trace where `head` was, for `why`; false when another place was taken meanwhile.
// Said by the next caller that may, with the size the file has once the ring is written.
bool Trace::stopAt(uint64_t head, Untold why) {
    if (!mHead.compare_exchange_strong(head, head | kStopped)) return (head & kStopped) != 0;
    untold(why, mBase.load() + head, 0);
    return true;
}

void Trace::untold(Untold why, uint64_t size, int error, const std::string& what) noexcept {
    std::lock_guard<std::mutex> guard(mUntoldLock);
    if (mUntold != Untold::Nothing) return;  // the first reason is the one said
    try {
        mUntoldWhy = what;
    } catch (...) {
        // No memory for the reason: the line says none.
    }
    mUntold = why;
    mUntoldSize = size;
    mUntoldErrno = error;
    mAnyUntold.store(true);
}

void Trace::sayPending() noexcept {
    if (!mAnyUntold.load(std::memory_order_relaxed)) return;
    Untold untold;
    int error;
    uint64_t size;
    std::string path, why;
    uint32_t pid;
    try {
        {
            std::lock_guard<std::mutex> guard(mFileLock);
            path = mPath;
        }
        std::lock_guard<std::mutex> guard(mUntoldLock);
        untold = mUntold;
        if (untold == Untold::Nothing || !mLog) return;
        error = mUntoldErrno;
        size = mUntoldSize;
        why = mUntoldWhy;
        pid = mPid.load();
        mUntold = Untold::Nothing;
        mAnyUntold.store(false);
    } catch (...) {
        return;  // no memory for the copies: the next caller says it
    }
    try {
        if (untold == Untold::Forked) {
            mLog("IPC_TRACE: trace " + shown(path) + " stopped in pid " + std::to_string(pid) +
                 ", a child of the process it traces: its path has no %p");
        } else if (untold == Untold::ForkedOpenFailed) {
            mLog("IPC_TRACE: not tracing to " + shown(path) + ": " + why);
        } else if (untold == Untold::Full) {
            mLog("IPC_TRACE: trace " + shown(path) + " stopped at " + std::to_string(size) +
                 " bytes: the next frame would pass IPC_TRACE_MAX_BYTES=" + std::to_string(mMaxBytes));
        } else {
            mLog("IPC_TRACE: trace " + shown(path) + " stopped at " + std::to_string(size) +
                 " bytes: " + std::strerror(error));
        }
    } catch (...) {
        // No memory for the line: the trace has stopped all the same.
    }
}

}  // namespace platform
