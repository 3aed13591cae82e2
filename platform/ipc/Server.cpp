/*
 * Accepts peers on a listening socket and answers their requests from an object table. The accept
 * thread checks each peer's user and the connection limit, records the descriptor in mLive and
 * starts a detached thread running serve(), which reads a frame, dispatches it and writes the
 * reply until the stream ends. mLock guards mLive and mStopping, which tie the threads to
 * shutdown. stop() wakes them all, joins the accept thread and then waits until mLive is empty.
 */
#include "platform/ipc/Server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "platform/base/TextOutput.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ProcessState.h"
#include "platform/ipc/Wire.h"

namespace platform {

void logLine(const char* name, const std::string& line) {
    std::string text = std::string(name) + ": " + line + "\n";
    FdTextOutput(STDERR_FILENO).writeText(text.data(), text.size());
}

std::unique_ptr<Server> Server::start(const std::string& address, ObjectTable& objects,
                                      ServerOptions options, std::string* error) {
    UniqueFd listener = listenUnix(address, options.mode, error);
    if (!listener.valid()) return nullptr;
    std::unique_ptr<Server> server(new Server(std::move(listener), objects, std::move(options)));
    // Started only once the object is fully built, since acceptLoop() uses its members at once.
    server->mAcceptThread = std::thread(&Server::acceptLoop, server.get());
    return server;
}

std::unique_ptr<Server> Server::adopt(UniqueFd listener, ObjectTable& objects, ServerOptions options,
                                      std::string* error) {
    if (!listener.valid()) {
        *error = "no listening socket";
        return nullptr;
    }
    std::unique_ptr<Server> server(new Server(std::move(listener), objects, std::move(options)));
    server->mAcceptThread = std::thread(&Server::acceptLoop, server.get());
    return server;
}

Server::Server(UniqueFd listener, ObjectTable& objects, ServerOptions options)
    : mListener(std::move(listener)), mObjects(objects), mOptions(std::move(options)) {}

// The threads hold a plain pointer to this object, so it may not go away before stop() has seen
// them finish.
Server::~Server() { stop(); }

void Server::log(const std::string& line) {
    if (mOptions.log) mOptions.log(line);
}

void Server::stop() {
    std::lock_guard<std::mutex> stopping(mStopLock);
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mStopping) {
            mStopping = true;
            // Wakes the accept and every blocked read; descriptors are closed by their owners.
            ::shutdown(mListener.get(), SHUT_RDWR);
            for (const auto& [id, fd] : mLive) ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Joined before the wait below: only the accept thread adds to mLive, so after this the map
    // can only shrink. On a second call the thread is no longer joinable and the map is already
    // empty.
    if (mAcceptThread.joinable()) mAcceptThread.join();
    std::unique_lock<std::mutex> guard(mLock);
    // The serving threads are detached and cannot be joined. Each removes its own entry as its
    // last step, so an empty map means that none of them will touch this object again.
    mIdle.wait(guard, [this] { return mLive.empty(); });
}

void Server::acceptLoop() {
    for (;;) {
        int fd = ::accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            {
                // stop() makes accept fail by shutting the listener down, so an error is read as a
                // failure only when no stop was asked for.
                std::lock_guard<std::mutex> guard(mLock);
                if (mStopping) return;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log(std::string("cannot accept a peer: ") + std::strerror(errno));
                // Out of descriptors or memory, the waiting peer stays in the queue and accept
                // would fail again at once. The pause keeps the loop from spinning until something
                // is freed.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            log(std::string("stopped accepting: ") + std::strerror(errno));
            return;
        }
        // Closes the descriptor on every path below that turns the peer away.
        UniqueFd owned(fd);
        PeerCredentials peer;
        if (!peerCredentials(fd, &peer)) {
            log(std::string("refused a peer without credentials: ") + std::strerror(errno));
            continue;
        }
        if (!mOptions.anyUser && peer.uid != ::geteuid() && peer.uid != 0) {
            log("refused pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) +
                ": another user");
            continue;
        }
        uint64_t id;
        {
            std::lock_guard<std::mutex> guard(mLock);
            // Tested under the same lock that adds the entry. Either stop() finds this descriptor
            // in mLive and shuts it down, or the loop sees mStopping here and starts no thread.
            if (mStopping) return;
            if (mLive.size() >= mOptions.maxConnections) {
                log("refused pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) +
                    ": " + std::to_string(mLive.size()) + " connections already");
                continue;
            }
            id = mNextConnection++;
            // Recorded before the thread starts, because serve() removes the entry when it ends
            // and that may happen at once.
            mLive.emplace(id, fd);
        }
        try {
            std::thread(&Server::serve, this, id, fd, peer).detach();
            // From here serve() owns the descriptor and closes it; release() only gives up
            // ownership, so it does no harm if the thread has already finished.
            owned.release();
        } catch (const std::system_error& failure) {
            // Out of threads: this peer is turned away, the server keeps serving the others.
            log("refused pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) +
                ": cannot start a thread: " + failure.what());
            std::lock_guard<std::mutex> guard(mLock);
            // mIdle needs no signal here, as stop() joins this thread before it waits.
            mLive.erase(id);
            ::close(owned.release());
        }
    }
}

void Server::serve(uint64_t connection, int fd, PeerCredentials peer) {
    // Connection ids start at 1, which leaves 0 free for callers that did not come through a
    // socket.
    const CallerIdentity caller{peer.uid, peer.pid, connection};
    auto refuse = [&](const std::string& why) {
        log("closed the connection of pid " + std::to_string(peer.pid) + " uid " +
            std::to_string(peer.uid) + ": " + why);
    };
    for (;;) {
        Frame request;
        status_t status = readFrame(fd, &request);
        if (status == DEAD_OBJECT) break;  // the peer went away, an ordinary end
        if (status == TOO_LARGE) {
            refuse("it announced a frame larger than " + std::to_string(MAX_FRAME_PAYLOAD) + " bytes");
            break;
        }
        if (status != OK || request.kind != FrameKind::Request) {
            refuse("malformed frame");
            break;
        }
        std::vector<sp<IBinder>> objects;
        Parcel data;
        if (ProcessState::self().unflatten(request.objects, &objects) != OK ||
            data.setData(std::move(request.data), std::move(objects)) != OK) {
            refuse("malformed parcel");
            break;
        }
        Parcel reply;
        // The strong reference keeps the object alive through the dispatch.
        sp<LocalObject> target = mObjects.find(request.object);
        if (target) {
            status = target->dispatch(request.code, data, &reply, request.flags, caller);
        } else {
            log("refused a transaction from pid " + std::to_string(peer.pid) + " uid " +
                std::to_string(peer.uid) + ": no object " + std::to_string(request.object) + " here");
            // An unknown id is answered rather than punished: the peer gets this status in a
            // normal reply and may go on using the connection.
            status = DEAD_OBJECT;
        }

        Frame answer;
        answer.kind = FrameKind::Reply;
        answer.status = status;
        answer.data = reply.data();
        std::string bytes;
        status_t sent = ProcessState::self().flatten(reply, &answer.objects);
        if (sent == OK) sent = encodeFrame(answer, &bytes);
        if (sent != OK) {
            // The handler's answer cannot travel: say why instead of cutting it.
            answer.status = sent;
            answer.data.clear();
            answer.objects.clear();
            // With data and references removed, the frame holds little more than the status, so
            // the caller gets a reply and the stream stays in step.
            encodeFrame(answer, &bytes);
        }
        if (!sendAll(fd, bytes.data(), bytes.size())) break;
    }
    // Called while the entry is still in mLive, so stop() cannot return before the callback has
    // finished.
    if (mOptions.onDisconnect) mOptions.onDisconnect(connection);
    {
        std::lock_guard<std::mutex> guard(mLock);
        mLive.erase(connection);
        // Closed under the lock so that stop() never shuts down a number already reused.
        ::close(fd);
        // Also under the lock: once it is released, stop() may return and the server be gone.
        mIdle.notify_all();
    }
}

}  // namespace platform
