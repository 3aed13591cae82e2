// The platform's settings: those of a process, and those of each socket it listens on.
//
// Depends on: nothing of the transport.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

inline constexpr uint64_t DEFAULT_TRACE_MAX_BYTES = uint64_t{64} << 20;

// The platform's settings for one process.
struct IpcSettings {
    // Every transaction's deadline; zero for none.
    std::chrono::milliseconds timeout{25000};
    // A peer that holds a partial frame, or leaves our frames unread, this long is cut off.
    std::chrono::milliseconds stallLimit{30000};
    // Handler threads at most; they start as they are needed and are given back a second after
    // the load no longer needs them.
    size_t maxThreads = 16;
    // Set by a process whose handlers all return without waiting for anything, not for another
    // process, a lock held long or a deadline (a registry). Its pool then starts one thread for
    // each of up to maxThreads epoll instances, each thread waiting in its own while it has channels, and a
    // channel whose thread serves waits for that one request to end. Elsewhere two threads wait
    // in each instance, and a spare is moved over within a few milliseconds should a handler
    // take long.
    bool handlersNeverWait = false;
    // Lets the endpoint serve peers of any user; by default only this user and root.
    bool anyUser = false;
    // One log line, without its end of line; `kind` is a short word for rate limits.
    std::function<void(std::string_view kind, const std::string& line)> log;
    // Where every frame is recorded (Trace.h), `%p` for the pid; empty for no trace. The file
    // stops growing before it passes traceMaxBytes.
    std::string tracePath;
    uint64_t traceMaxBytes = DEFAULT_TRACE_MAX_BYTES;

    // IPC_TIMEOUT_MS, when set to a whole number of milliseconds, gives the timeout (capped at
    // MAX_IPC_TIMEOUT); IPC_TRACE gives the trace's path and IPC_TRACE_MAX_BYTES, a whole
    // positive number of bytes, its bound. A value that is not understood is logged once and
    // the default applies.
    static IpcSettings fromEnvironment();
};

inline constexpr const char* IPC_TIMEOUT_VARIABLE = "IPC_TIMEOUT_MS";
inline constexpr const char* IPC_TRACE_VARIABLE = "IPC_TRACE";
inline constexpr const char* IPC_TRACE_MAX_BYTES_VARIABLE = "IPC_TRACE_MAX_BYTES";
// Ten years: far below what the clock and a socket's timeout hold, far above any real deadline.
inline constexpr std::chrono::milliseconds MAX_IPC_TIMEOUT{int64_t{10} * 365 * 24 * 3600 * 1000};

inline constexpr size_t DEFAULT_MAX_QUEUED_OUTPUT = size_t{4} << 20;
// Budgets that apply unless a server sets its own: far above what any legitimate peer holds
// (a registry of 10,000 services keeps a few MiB), far below what exhausts a small device.
inline constexpr size_t DEFAULT_CONNECTIONS_TRUSTED = 2048;
inline constexpr size_t DEFAULT_CONNECTIONS_TOTAL = 8192;
inline constexpr size_t DEFAULT_BYTES_TRUSTED = size_t{64} << 20;
inline constexpr size_t DEFAULT_BYTES_TOTAL = size_t{128} << 20;
inline constexpr size_t DEFAULT_QUEUED_OUTPUT_PER_UID = size_t{16} << 20;
inline constexpr size_t DEFAULT_DESCRIPTOR_RESERVE = 64;

// How a listening socket admits and bounds its peers.
struct ServerOptions {
    // Unix permissions of a filesystem socket.
    mode_t mode = 0600;
    // Peers of other users are refused unless this is set (root is always let in).
    bool anyUser = false;
    // Quotas for peers other than root and this process's own user, who are trusted.
    size_t maxConnectionsPerUid = SIZE_MAX;
    size_t maxPartialBytesPerUid = SIZE_MAX;
    // Connections of one user that are part-way through a frame.
    size_t maxIncompleteConnections = SIZE_MAX;
    // Root and this process's own user have budgets of their own, larger but never none, and
    // every user together has one total: no number of users, trusted or not, exhausts the
    // process. Users other than the trusted two leave room in each total for one trusted
    // user's budget (at most half the total), so that root is served whatever they hold, and
    // each of them holds only its fair part of the rest (Trust.h), so that none of them locks
    // out the others; the trusted, counted apart, hold no more than that room together where
    // others are let in, so that the others are served whatever root holds.
    size_t maxConnectionsTrusted = DEFAULT_CONNECTIONS_TRUSTED;
    size_t maxConnectionsTotal = DEFAULT_CONNECTIONS_TOTAL;
    // Descriptors that connections never take, at most half the process's limit (raised to its
    // hard limit as serving starts): the total is lowered to the limit less them, so that the
    // process can always turn a peer away with a goodbye, connect out and open its own files.
    size_t descriptorReserve = DEFAULT_DESCRIPTOR_RESERVE;
    size_t maxPartialBytesTrusted = DEFAULT_BYTES_TRUSTED;
    size_t maxPartialBytesTotal = DEFAULT_BYTES_TOTAL;
    // Our frames queued and unread, summed over a user's connections, counted as the room they
    // are queued in (as partial frames are counted as the room they are read into); past a
    // budget the connection that would take it there is cut off.
    size_t maxQueuedOutputPerUid = DEFAULT_QUEUED_OUTPUT_PER_UID;
    size_t maxQueuedOutputTrusted = DEFAULT_BYTES_TRUSTED;
    size_t maxQueuedOutputTotal = DEFAULT_BYTES_TOTAL;
    // Bytes of our frames queued for one peer that it has not read; past it, the peer is not
    // read until it drains.
    size_t maxQueuedOutput = DEFAULT_MAX_QUEUED_OUTPUT;
    // Handler threads one user other than root and our own may hold at once, over all its
    // processes, and one process of root or of our own user; 0 for half the pool.
    size_t maxThreadsPerPeer = 0;
    // Overrides the process's log for this socket's peers.
    std::function<void(std::string_view kind, const std::string& line)> log;
    // Called when a connection ends, with the id that its callers carried.
    std::function<void(uint64_t connection)> onDisconnect;
    // Whether a connection holds something of the owner's that its end would undo (a registry's
    // names): an idle one is let go to make room for another of its user, but never one of these.
    std::function<bool(uint64_t connection)> keepsConnection;
};

// What a process's endpoint allows the peers of each other user it admits (with anyUser).
inline constexpr size_t ENDPOINT_CONNECTIONS_PER_UID = 256;
inline constexpr size_t ENDPOINT_PARTIAL_BYTES_PER_UID = size_t{16} << 20;
inline constexpr size_t ENDPOINT_INCOMPLETE_CONNECTIONS = 64;

}  // namespace platform
