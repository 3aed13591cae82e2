#include "platform/unix/LinkClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/unix/LinkFrame.h"
#include "platform/unix/LinkTrace.h"
#include "platform/unix/Socket.h"
#include "platform/unix/UniqueFd.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kExec = "exec:";
constexpr std::string_view kSsh = "ssh:";
constexpr std::string_view kLink = "link:";
// How long the program at the far end of a link has to go once the link is closed.
constexpr int kEndWaitMs = 500;

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Milliseconds left until `deadline` for poll(), -1 for none; 0 once it passed.
int pollWait(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

class LinkSession : public RefBase {
public:
    LinkSession(UniqueFd fd, pid_t child, std::chrono::milliseconds timeout, LinkTrace trace)
        : mFd(std::move(fd)), mChild(child), mTimeout(timeout), mTrace(std::move(trace)) {
        if (mTrace.tracing()) mReader.watch([this](const char* bytes, size_t length) { mTrace.received(bytes, length); });
    }

    ~LinkSession() override {
        mFd.reset();
        if (mChild <= 0) return;
        // The far end sees the stream end and goes, which is waited for as it happens; one that
        // does not is not waited for long.
        if (::waitpid(mChild, nullptr, WNOHANG) != 0) return;
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, mChild, 0));
        if (ended >= 0) {
            pollfd gone{ended, POLLIN, 0};
            while (::poll(&gone, 1, kEndWaitMs) < 0 && errno == EINTR) {
            }
            ::close(ended);
        } else {
            for (int i = 0; i < kEndWaitMs && ::waitpid(mChild, nullptr, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (::waitpid(mChild, nullptr, WNOHANG) != 0) return;
        ::kill(mChild, SIGKILL);
        while (::waitpid(mChild, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // Says hello and waits for the bridge's: the link is up.
    status_t start() {
        LinkFrame hello;
        hello.kind = LinkKind::Hello;
        hello.version = LINK_VERSION;
        hello.timeoutMs = mTimeout.count();
        std::string bytes;
        appendLinkFrame(hello, &bytes);
        std::optional<Clock::time_point> deadline;
        if (mTimeout.count() > 0) deadline = Clock::now() + mTimeout;
        std::lock_guard<std::mutex> guard(mLock);
        if (status_t status = writeAll(bytes, deadline); status != OK) return fail(status);
        LinkFrame frame;
        if (status_t status = readFrame(&frame, deadline); status != OK) return fail(status);
        if (frame.kind != LinkKind::Hello || frame.version != LINK_VERSION) return fail(BAD_PARCEL);
        return OK;
    }

    status_t call(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                  const CallOptions& options);

    // The workstation holds `object` no more: the bridge is told with the next call.
    void release(uint64_t object) {
        if (object == 0) return;
        LinkFrame frame;
        frame.kind = LinkKind::Release;
        frame.object = object;
        std::lock_guard<std::mutex> guard(mLock);
        if (!mDead) appendLinkFrame(frame, &mReleases);
    }

private:
    status_t fail(status_t status) {
        // A stream cut in the middle of a frame, or one that said what we do not understand,
        // is of no more use.
        mDead = true;
        ::shutdown(mFd.get(), SHUT_RDWR);
        return status;
    }

    status_t writeAll(const std::string& bytes, const std::optional<Clock::time_point>& deadline) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t sent = ::send(mFd.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                at += static_cast<size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd ready{mFd.get(), POLLOUT, 0};
                const int wait = pollWait(deadline);
                if (wait == 0) return TIMED_OUT;
                if (::poll(&ready, 1, wait) < 0 && errno != EINTR) return DEAD_OBJECT;
                continue;
            }
            return DEAD_OBJECT;
        }
        mTrace.sent(bytes.data(), bytes.size());
        return OK;
    }

    status_t readFrame(LinkFrame* frame, const std::optional<Clock::time_point>& deadline) {
        for (;;) {
            const status_t status = mReader.next(frame);
            if (status != NOT_ENOUGH_DATA) return status;
            pollfd ready{mFd.get(), POLLIN, 0};
            const int wait = pollWait(deadline);
            if (wait == 0) return TIMED_OUT;
            const int got = ::poll(&ready, 1, wait);
            if (got < 0 && errno != EINTR) return DEAD_OBJECT;
            if (got <= 0) continue;
            char buffer[65536];
            const ssize_t read = ::recv(mFd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (read > 0) {
                mReader.append(buffer, static_cast<size_t>(read));
            } else if (read == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                return DEAD_OBJECT;
            }
        }
    }

    UniqueFd mFd;
    const pid_t mChild;
    const std::chrono::milliseconds mTimeout;
    const LinkTrace mTrace;

    std::mutex mLock;  // one call on the link at a time
    bool mDead = false;
    uint64_t mLastCall = 0;
    std::string mReleases;
    LinkReader mReader;
};

class LinkObject final : public IBinder {
public:
    LinkObject(sp<LinkSession> session, uint64_t id) : mSession(std::move(session)), mId(id) {}
    ~LinkObject() override { mSession->release(mId); }

    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override {
        return mSession->call(mId, code, data, reply, flags, {});
    }

    const LinkSession* session() const noexcept { return mSession.get(); }
    uint64_t id() const noexcept { return mId; }

protected:
    status_t sendTransactionWith(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 const CallOptions& options) override {
        return mSession->call(mId, code, data, reply, flags, options);
    }

private:
    const sp<LinkSession> mSession;
    const uint64_t mId;
};

status_t LinkSession::call(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                           const CallOptions& options) {
    Parcel scratch;
    if (!reply) reply = &scratch;
    reply->freeData();
    if (data.errorCheck() != OK) return data.errorCheck();

    LinkFrame request;
    request.kind = LinkKind::Call;
    request.object = object;
    request.code = code;
    request.flags = flags;
    request.data = data.data();
    // Only the bridge's own objects cross back; an object of this process would have to be
    // served on the device, which this link does not do.
    for (const sp<IBinder>& item : data.objects()) {
        auto* linked = dynamic_cast<LinkObject*>(item.get());
        if (!linked || linked->session() != this) return BAD_VALUE;
        request.objects.push_back(linked->id());
    }
    const std::chrono::milliseconds timeout =
        std::min(options.timeout.value_or(mTimeout), MAX_IPC_TIMEOUT);
    if (options.timeout) request.timeoutMs = std::max<int64_t>(0, timeout.count());
    // The bridge answers at the call's deadline at the latest; the link has as long again to
    // bring that answer before the call is given up here.
    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Clock::now() + 2 * timeout;

    LinkFrame answer;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mDead) return DEAD_OBJECT;
        request.callId = ++mLastCall;
        std::string frame;
        // Refused before anything is taken: the releases waiting stay for the next call.
        if (status_t status = appendLinkFrame(request, &frame); status != OK) return status;
        std::string bytes = std::move(mReleases);
        mReleases.clear();
        bytes += frame;
        if (status_t status = writeAll(bytes, deadline); status != OK) return fail(status);
        for (;;) {
            const status_t status = readFrame(&answer, deadline);
            // A link that brought nothing in time is left as it is: a late answer is dropped by
            // its call id, and the next call is tried as if nothing happened.
            if (status == TIMED_OUT) return TIMED_OUT;
            if (status != OK) return fail(status);
            if (answer.kind != LinkKind::Reply) return fail(BAD_PARCEL);
            if (answer.callId == request.callId) break;
            if (answer.callId > request.callId) return fail(BAD_PARCEL);
        }
    }
    std::vector<sp<IBinder>> objects;
    objects.reserve(answer.objects.size());
    for (uint64_t id : answer.objects) objects.push_back(sp<IBinder>(new LinkObject(sp<LinkSession>(this), id)));
    if (reply->setData(std::move(answer.data), std::move(objects)) != OK) return BAD_PARCEL;
    return answer.status;
}

// Runs `argv` with its standard input and output on one end of a socket pair and its standard
// error on /dev/null (the tool's standard error is its user's, byte for byte); the other end
// is ours.
status_t runLinkProgram(const std::vector<std::string>& argv, bool searchPath, UniqueFd* ours, pid_t* child) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return DEAD_OBJECT;
    UniqueFd mine(pair[0]), theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return NO_MEMORY;
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    pid_t pid = -1;
    const int error = searchPath ? ::posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ)
                                 : ::posix_spawn(&pid, words[0], &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return DEAD_OBJECT;
    *ours = std::move(mine);
    *child = pid;
    return OK;
}

}  // namespace

bool isLinkAddress(const std::string& address) {
    // The local path's cost: a look at the first byte, which no socket path of ours starts
    // with these letters' way.
    if (address.empty() || (address[0] != 'e' && address[0] != 's' && address[0] != 'l')) return false;
    return startsWith(address, kExec) || startsWith(address, kSsh) || startsWith(address, kLink);
}

sp<IBinder> linkRegistryAt(const std::string& address, const IpcSettings& settings, status_t* why,
                           std::shared_ptr<Trace> trace) {
    status_t ignored = OK;
    if (!why) why = &ignored;
    UniqueFd fd;
    pid_t child = -1;
    // The peer a trace names: the program at the far end, which runs as this user (a socket
    // pair's own credentials would name this process), or whoever serves the socket.
    PeerCredentials peer{::getuid(), 0};
    if (startsWith(address, kExec)) {
        *why = runLinkProgram({address.substr(kExec.size())}, false, &fd, &child);
    } else if (startsWith(address, kSsh)) {
        *why = runLinkProgram({"ssh", "-o", "BatchMode=yes", "--", address.substr(kSsh.size()), "dravik-bridge"},
                              true, &fd, &child);
    } else if (startsWith(address, kLink)) {
        fd = connectUnix(address.substr(kLink.size()), settings.timeout.count());
        *why = fd.valid() ? OK : DEAD_OBJECT;
        // Only this user's own forwarder, or root's, is believed to be the bridge.
        if (*why == OK && (!peerCredentials(fd.get(), &peer) || (peer.uid != ::getuid() && peer.uid != 0))) {
            *why = PERMISSION_DENIED;
        }
    } else {
        *why = BAD_VALUE;
    }
    if (*why != OK) return nullptr;
    if (child > 0) peer.pid = child;
    sp<LinkSession> session(new LinkSession(std::move(fd), child, settings.timeout, LinkTrace(std::move(trace), peer)));
    if ((*why = session->start()) != OK) return nullptr;
    sp<IBinder> registry(new LinkObject(session, 0));
    Parcel request, reply;
    *why = registry->sendTransaction(INTERFACE_QUERY_CODE, request, &reply);
    return *why == OK ? registry : nullptr;
}

}  // namespace platform
