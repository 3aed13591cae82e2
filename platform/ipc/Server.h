// Serves the objects of a table to the peers that connect to one listening socket: a thread
// per connection, so a slow or stalled peer holds up only itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/ipc/ObjectTable.h"
#include "platform/ipc/Socket.h"

namespace platform {

struct ServerOptions {
    // Unix permissions of a filesystem socket.
    mode_t mode = 0600;
    // Peers of other users are refused unless this is set (root is always let in).
    bool anyUser = false;
    size_t maxConnections = 1024;
    // One line for each refused peer or request, without its end of line.
    std::function<void(const std::string&)> log;
    // Called when a connection ends, with the id that its callers carried.
    std::function<void(uint64_t connection)> onDisconnect;
};

class Server {
public:
    static std::unique_ptr<Server> start(const std::string& address, ObjectTable& objects,
                                         ServerOptions options, std::string* error);
    // Serves on a socket that is already bound and listening (handed over by whoever started
    // the process); `options.mode` is not applied, the socket keeps the mode it was made with.
    static std::unique_ptr<Server> adopt(UniqueFd listener, ObjectTable& objects, ServerOptions options,
                                         std::string* error);
    ~Server();

    // Closes the listening socket and every connection, and waits for their threads.
    void stop();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    Server(UniqueFd listener, ObjectTable& objects, ServerOptions options);
    void acceptLoop();
    void serve(uint64_t connection, int fd, PeerCredentials peer);
    void log(const std::string& line);

    UniqueFd mListener;
    ObjectTable& mObjects;
    const ServerOptions mOptions;
    std::thread mAcceptThread;
    std::mutex mStopLock;  // held through stop(), so two callers never join the thread twice

    std::mutex mLock;
    std::condition_variable mIdle;
    std::unordered_map<uint64_t, int> mLive;  // connection id -> its descriptor
    uint64_t mNextConnection = 1;
    bool mStopping = false;
};

// Writes "NAME: LINE\n" to standard error in one write, so lines of several threads never mix.
void logLine(const char* name, const std::string& line);

}  // namespace platform
