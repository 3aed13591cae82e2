#include "platform/ipc/CallTable.h"

#include <cassert>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

void wake(Waiter& waiter) {
    waiter.cv.notify_one();
    if (waiter.wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(waiter.wakeFd, &one, sizeof one);
    }
}

}  // namespace

bool samePeer(const Connection& a, const Connection& b) {
    if (&a == &b) return true;
    static const pid_t self = ::getpid();
    if (a.peer().pid != self) return a.peer().pid == b.peer().pid && a.peer().uid == b.peer().uid;
    // Peers inside this very process (processes of one test, say) share its pid: a chain may
    // come back from any of them that said where it serves, never from an anonymous connection.
    return b.peer().pid == self && !a.address().empty() && !b.address().empty();
}

void CallTable::enter(Waiter& waiter) {
    const uint64_t callId = mIds.next();
    const uint64_t chain = tCurrentChain != 0 ? tCurrentChain : mIds.next();
    std::lock_guard<std::mutex> guard(mLock);
    waiter.callId = callId;
    waiter.chain = chain;
    if (mFailed) {
        waiter.done = true;
        waiter.status = mFailure;
        return;
    }
    mCalls[callId] = &waiter;
    mInFlight.store(mCalls.size(), std::memory_order_release);
    auto [found, fresh] = mChains.try_emplace(chain, &waiter);
    if (!fresh) {
        waiter.outer = found->second;
        found->second = &waiter;
    }
}

void CallTable::leave(Waiter& waiter) {
    std::lock_guard<std::mutex> guard(mLock);
    auto call = mCalls.find(waiter.callId);
    if (call == mCalls.end() || call->second != &waiter) return;
    mCalls.erase(call);
    mInFlight.store(mCalls.size(), std::memory_order_release);
    auto chain = mChains.find(waiter.chain);
    assert(chain != mChains.end() && chain->second == &waiter);
    if (chain == mChains.end()) return;
    if (waiter.outer) {
        chain->second = waiter.outer;
    } else {
        mChains.erase(chain);
    }
}

bool CallTable::complete(const Connection* channel, Frame& reply) {
    std::lock_guard<std::mutex> guard(mLock);
    auto found = mCalls.find(reply.callId);
    // A reply from any other channel than the call's own is not the call's.
    if (found == mCalls.end() || found->second->channel != channel || found->second->done) return false;
    Waiter* waiter = found->second;
    waiter->reply = std::move(reply);
    waiter->done = true;
    waiter->cv.notify_one();
    return true;
}

bool CallTable::joinChain(const sp<Connection>& channel, Frame& request) {
    // Nothing of ours in flight, no chain to join. A call entered meanwhile cannot be the one
    // this request belongs to: that call's request was sent after entering it.
    if (mInFlight.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> guard(mLock);
    auto found = mChains.find(request.chain);
    if (found == mChains.end() || found->second->done) return false;
    // Only the process the chain's call went to can know the chain: its request may come back
    // over that channel or over one to our endpoint, never from a third process.
    if (!samePeer(*found->second->channel, *channel)) return false;
    Waiter* waiter = found->second;
    if (waiter->nested.size() >= kMaxNested) return false;
    waiter->nested.push_back(Incoming{channel, std::move(request), false});
    // Read over another channel than the waiter reads: it is woken from its read.
    if (channel.get() != waiter->channel) {
        wake(*waiter);
    } else {
        waiter->cv.notify_one();
    }
    return true;
}

void CallTable::failChannel(const Connection* channel, status_t status) {
    std::lock_guard<std::mutex> guard(mLock);
    for (auto& [id, waiter] : mCalls) {
        if (waiter->channel == channel && !waiter->done) {
            waiter->done = true;
            waiter->status = status;
            wake(*waiter);
        }
    }
}

bool CallTable::waitsOn(const Connection* channel) {
    if (mInFlight.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> guard(mLock);
    for (const auto& [id, waiter] : mCalls) {
        if (waiter->channel == channel && !waiter->done) return true;
    }
    return false;
}

void CallTable::failAll(status_t status) {
    std::lock_guard<std::mutex> guard(mLock);
    mFailed = true;
    mFailure = status;
    for (auto& [id, waiter] : mCalls) {
        if (!waiter->done) {
            waiter->done = true;
            waiter->status = status;
        }
        wake(*waiter);
    }
}

void CallTable::giveHold(Waiter& waiter) {
    std::lock_guard<std::mutex> guard(mLock);
    waiter.holding = true;
    waiter.cv.notify_one();
}

bool CallTable::takeHold(Waiter& waiter) {
    std::lock_guard<std::mutex> guard(mLock);
    return std::exchange(waiter.holding, false);
}

CallTable::Turn CallTable::takeTurn(Waiter& waiter) {
    Turn turn;
    std::lock_guard<std::mutex> guard(mLock);
    turn.holding = std::exchange(waiter.holding, false);
    turn.late = waiter.hasDeadline && std::chrono::steady_clock::now() >= waiter.deadline;
    if (!waiter.nested.empty()) {
        turn.nested = std::move(waiter.nested.front());
        waiter.nested.pop_front();
    } else if (waiter.done) {
        turn.finished = true;
        turn.result = waiter.status;
    } else if (turn.late) {
        turn.finished = true;
        turn.result = TIMED_OUT;
    }
    return turn;
}

void CallTable::awaitTurn(Waiter& waiter) {
    std::unique_lock<std::mutex> guard(mLock);
    auto ready = [&] { return waiter.done || waiter.holding || !waiter.nested.empty(); };
    if (waiter.hasDeadline) {
        waiter.cv.wait_until(guard, waiter.wakeAt, ready);
    } else {
        waiter.cv.wait(guard, ready);
    }
}

bool CallTable::answeredOrNested(Waiter& waiter) {
    std::lock_guard<std::mutex> guard(mLock);
    return waiter.done || !waiter.nested.empty();
}

void CallTable::setWakeFd(Waiter& waiter, int fd) {
    std::lock_guard<std::mutex> guard(mLock);
    waiter.wakeFd = fd;
}

}  // namespace platform
