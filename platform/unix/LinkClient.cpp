#include "platform/unix/LinkClient.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/LinkFrame.h"
#include "platform/unix/LinkPeer.h"
#include "platform/unix/LinkTrace.h"
#include "platform/unix/Socket.h"
#include "platform/unix/UniqueFd.h"

extern char** environ;

namespace platform {

namespace {

constexpr std::string_view kExec = "exec:";
constexpr std::string_view kSsh = "ssh:";
constexpr std::string_view kLink = "link:";
// How long the program at the far end of a link has to go once the link is closed.
constexpr int kEndWaitMs = 500;

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

class LinkObject;

// The workstation's end of one link: the device objects it holds are LinkObjects on ids of the
// bridge's; the objects of this process it sent are kept under ids of its own, one for each
// object however often it is sent, for the whole session (the bridge keeps its stand-in for each
// as long), at most MAX_LINK_PROXIES of them. The link ends when the last handle on it goes.
class WorkstationLink final : public LinkPeer {
public:
    WorkstationLink(UniqueFd fd, pid_t child, std::chrono::milliseconds timeout)
        : LinkPeer(fd.get(), fd.get(), timeout), mFd(std::move(fd)), mChild(child) {}

    ~WorkstationLink() override {
        // Nothing reads or writes the stream any more: the reader and every serving thread held
        // this end.
        close();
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
        hello.timeoutMs = timeout().count();
        std::optional<Clock::time_point> deadline;
        if (timeout().count() > 0) deadline = Clock::now() + timeout();
        LinkFrame frame;
        status_t status = writeFrame(hello, deadline);
        if (status == OK) status = readFrame(&frame, deadline);
        if (status == OK && (frame.kind != LinkKind::Hello || frame.version != LINK_VERSION)) status = BAD_PARCEL;
        if (status != OK) close();
        return status;
    }

    void addHandle() noexcept { mHandles.fetch_add(1, std::memory_order_relaxed); }
    void dropHandle() {
        if (mHandles.fetch_sub(1, std::memory_order_acq_rel) == 1) close();
    }

protected:
    status_t flatten(const Parcel& parcel, std::vector<uint64_t>* ids) override;
    status_t unflatten(const std::vector<uint64_t>& ids, std::vector<sp<IBinder>>* objects) override;

    status_t serve(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                   int64_t) override {
        sp<LocalObject> target;
        {
            std::lock_guard<std::mutex> guard(mExportLock);
            auto found = mExports.find(object);
            if (found != mExports.end()) target = found->second;
        }
        if (!target) return DEAD_OBJECT;
        // A device peer is known here only as the far end of this link, which ssh let in as
        // this user: it calls as this process's user, from no process of this machine's.
        return target->dispatch(code, data, reply, flags, CallerIdentity{::geteuid(), 0, 0});
    }

    void released(uint64_t object) override {
        sp<LocalObject> gone;
        std::lock_guard<std::mutex> guard(mExportLock);
        auto found = mExports.find(object);
        if (found == mExports.end()) return;
        gone = std::move(found->second);
        mExportIds.erase(gone.get());
        mExports.erase(found);
    }

private:
    UniqueFd mFd;
    const pid_t mChild;
    std::atomic<size_t> mHandles{0};

    std::mutex mExportLock;
    std::unordered_map<uint64_t, sp<LocalObject>> mExports;
    std::unordered_map<const LocalObject*, uint64_t> mExportIds;
    uint64_t mLastExport = 0;
};

class LinkObject final : public IBinder {
public:
    LinkObject(std::shared_ptr<WorkstationLink> link, uint64_t id) : mLink(std::move(link)), mId(id) {
        mLink->addHandle();
    }
    ~LinkObject() override {
        if (mId != 0) mLink->release(mId);
        mLink->dropHandle();
    }

    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override {
        return mLink->call(mId, code, data, reply, flags, {});
    }

    const WorkstationLink* link() const noexcept { return mLink.get(); }
    const std::shared_ptr<WorkstationLink>& sharedLink() const noexcept { return mLink; }
    uint64_t id() const noexcept { return mId; }

protected:
    status_t sendTransactionWith(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 const CallOptions& options) override {
        return mLink->call(mId, code, data, reply, flags, options);
    }

private:
    const std::shared_ptr<WorkstationLink> mLink;
    const uint64_t mId;
};

status_t WorkstationLink::flatten(const Parcel& parcel, std::vector<uint64_t>* ids) {
    ids->clear();
    std::vector<uint64_t> added;
    std::lock_guard<std::mutex> guard(mExportLock);
    const auto refuse = [&](status_t status) {
        // Nothing of a parcel that does not go is kept for it.
        for (uint64_t id : added) {
            mExportIds.erase(mExports[id].get());
            mExports.erase(id);
        }
        ids->clear();
        return status;
    };
    for (const sp<IBinder>& item : parcel.objects()) {
        if (!item) return refuse(BAD_VALUE);
        if (auto* linked = dynamic_cast<LinkObject*>(item.get())) {
            // A handle of another link is an object this bridge does not know.
            if (linked->link() != this) return refuse(BAD_VALUE);
            ids->push_back(linked->id() | LINK_RECEIVERS_OBJECT);
        } else if (LocalObject* local = item->localObject()) {
            auto known = mExportIds.find(local);
            if (known != mExportIds.end()) {
                ids->push_back(known->second);
                continue;
            }
            if (mExports.size() >= MAX_LINK_PROXIES) return refuse(NO_MEMORY);
            const uint64_t id = ++mLastExport;
            mExports.emplace(id, sp<LocalObject>(local));
            mExportIds.emplace(local, id);
            added.push_back(id);
            ids->push_back(id);
            // The device may call it at any time from now on, not only while this end calls.
            serveInBackground();
        } else {
            // A handle on an object of another process here: the device would have to reach it
            // through this process, which serves nothing of the kind.
            return refuse(BAD_VALUE);
        }
    }
    return OK;
}

status_t WorkstationLink::unflatten(const std::vector<uint64_t>& ids, std::vector<sp<IBinder>>* objects) {
    objects->clear();
    objects->reserve(ids.size());
    std::shared_ptr<WorkstationLink> self;
    for (uint64_t id : ids) {
        if (id & LINK_RECEIVERS_OBJECT) {
            std::lock_guard<std::mutex> guard(mExportLock);
            auto found = mExports.find(id & ~LINK_RECEIVERS_OBJECT);
            if (found == mExports.end()) return DEAD_OBJECT;
            objects->push_back(found->second);
            continue;
        }
        if (!self) self = std::static_pointer_cast<WorkstationLink>(shared_from_this());
        objects->push_back(sp<IBinder>(new LinkObject(self, id)));
    }
    return OK;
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
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
        *why = DEAD_OBJECT;
        return nullptr;
    }
    if (child > 0) peer.pid = child;
    auto link = std::make_shared<WorkstationLink>(std::move(fd), child, settings.timeout);
    link->setTrace(LinkTrace(std::move(trace), peer));
    if ((*why = link->start()) != OK) return nullptr;
    sp<IBinder> registry(new LinkObject(link, 0));
    Parcel request, reply;
    *why = registry->sendTransaction(INTERFACE_QUERY_CODE, request, &reply);
    return *why == OK ? registry : nullptr;
}

bool watchLink(const sp<IBinder>& object, std::function<void()> watcher) {
    auto* linked = dynamic_cast<LinkObject*>(object.get());
    if (!linked) return false;
    linked->sharedLink()->watchEnd(std::move(watcher));
    return true;
}

}  // namespace platform
