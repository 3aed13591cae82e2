// The calls this process has in flight: each one's waiter by call id, the innermost waiter of
// each chain, and the ids, drawn so that no peer can guess them.
//
// Depends on: Connection, Frame, IdSource; names no socket. Takes no other lock inside its own,
// and lends it to nobody: what a caller reads or waits for of its Waiter is asked of the table.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <chrono>
#include <condition_variable>
#include <deque>

#include "platform/ipc/Connection.h"
#include "platform/ipc/Frame.h"
#include "platform/ipc/IdSource.h"

namespace platform {

// The chain that the calls of this thread belong to while it serves a request; 0 when it does
// not, and its calls start chains of their own.
inline thread_local uint64_t tCurrentChain = 0;

// Requests of one chain waiting for its thread, past which the peer is answered at once.
inline constexpr size_t kMaxNested = 64;

// A request read from a connection, on its way to whoever serves it.
struct Incoming {
    sp<Connection> channel;
    Frame frame;
    // Counted among the peer's unanswered requests. A request of one of our chains is not: it
    // is served by the thread that waits in the chain, and a pause for it could leave unread
    // the very replies that the chain waits for.
    bool counted = true;
};

// One outgoing call while it is in flight. Its fields below `deadline` are under the call
// table's lock; it is in the table exactly while its call is.
struct Waiter {
    uint64_t callId = 0;
    uint64_t chain = 0;
    Connection* channel = nullptr;
    // Where a wait of the caller's ends at the latest, to look at its peer on the way (a ping
    // halfway to the deadline); the deadline when there is nothing on the way.
    std::chrono::steady_clock::time_point wakeAt{};
    bool hasDeadline = false;
    std::chrono::steady_clock::time_point deadline{};

    bool done = false;
    status_t status = OK;
    Frame reply;
    // Requests of this call's chain that came back over its channel: this thread serves them.
    std::deque<Incoming> nested;
    // The channel's holder handed this waiter the hold: it must read, or let go in turn.
    bool holding = false;
    // While it blocks in a read of its channel in a process that serves, a request of its chain
    // may come over another channel of the same peer: this descriptor ends the wait then.
    int wakeFd = -1;
    std::condition_variable cv;
    Waiter* outer = nullptr;  // the waiter of the same chain that this one's call came out of
};


class CallTable {
public:
    explicit CallTable(std::array<uint64_t, 2> key) : mIds(key) {}

    // Gives the waiter its call id and its chain (the thread's current one, or a new one) and
    // enters it; from now on a reply or a nested request may reach it.
    void enter(Waiter& waiter);
    void leave(Waiter& waiter);

    // A reply from `channel`: handed to the waiter of its call when that call went out on that
    // channel and still waits. False when it is nobody's (its caller gave up).
    bool complete(const Connection* channel, Frame& reply);
    // A request naming a chain: handed to that chain's innermost waiter when it came from the
    // process the chain's call went to (over that channel, or over one it opened to our
    // endpoint); otherwise it is not part of any chain of ours.
    bool joinChain(const sp<Connection>& channel, Frame& request);

    // Every waiter whose call went out on `channel` ends with `status`.
    void failChannel(const Connection* channel, status_t status);
    // Whether a call that went out on `channel` waits for its reply.
    bool waitsOn(const Connection* channel);
    // Every waiter ends with `status`; later entries fail at once.
    void failAll(status_t status);

    // Hands the reading of its channel to `waiter`, which waits for it.
    void giveHold(Waiter& waiter);
    // Takes back a hold handed to `waiter`: true when it had been handed one.
    bool takeHold(Waiter& waiter);

    // What a caller waiting for its reply (ReplyWait) is to do next, seen in one look: a hold it was handed,
    // a request of its chain to serve, or the end of its call (its reply, its failure, or its
    // deadline passed, `late`).
    struct Turn {
        bool holding = false;
        bool finished = false;
        bool late = false;
        status_t result = OK;
        Incoming nested;
    };
    Turn takeTurn(Waiter& waiter);
    // Blocks until the waiter has something to do (see takeTurn) or its wakeAt passes.
    void awaitTurn(Waiter& waiter);
    // For a waiter that reads its channel itself: whether its read should stop for its reply or
    // a request of its chain, and the descriptor that ends its read when either comes over
    // another channel (-1 for none).
    bool answeredOrNested(Waiter& waiter);
    void setWakeFd(Waiter& waiter, int fd);

    // A new chain, for a request that joins none of ours.
    uint64_t newChain() noexcept { return mIds.next(); }

private:
    IdSource mIds;
    std::mutex mLock;
    // Calls in flight, read without the lock: a process with none (a registry) routes every
    // request without taking it.
    std::atomic<size_t> mInFlight{0};
    std::unordered_map<uint64_t, Waiter*> mCalls;
    std::unordered_map<uint64_t, Waiter*> mChains;
    bool mFailed = false;
    status_t mFailure = OK;
};

}  // namespace platform
