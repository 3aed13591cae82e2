#include "platform/ipc/LocalObject.h"

#include <atomic>
#include <condition_variable>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/ipc/Parcel.h"
#include "platform/base/SignalMask.h"

namespace platform {

namespace {

// One call with a deadline to an object of this process: what its caller and the thread that
// runs it share, kept by whichever of the two is done last.
struct DetachedCall {
    uint32_t code = 0;
    uint32_t flags = 0;
    Parcel request;
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;  // the fields below are under `lock`
    status_t status = OK;
    Parcel reply;
};

std::atomic<size_t> gDetachedCalls{0};

// What is left of `timeout` from `now`, cut at the clock's end rather than wrapped past it.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    return timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
}

}  // namespace

size_t LocalObject::detachedCalls() noexcept { return gDetachedCalls.load(std::memory_order_relaxed); }

CallerIdentity thisProcessAsCaller() { return CallerIdentity{::geteuid(), ::getpid(), 0}; }

status_t LocalObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
    return dispatch(code, data, reply, flags, thisProcessAsCaller());
}

status_t LocalObject::sendTransactionWith(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                          const CallOptions& options) {
    // Without a deadline, or for an object nobody holds a reference to (so that no thread can
    // keep it alive), the call is a function call on the caller's thread.
    if (!options.timeout || options.timeout->count() <= 0 || strongCount() == 0) {
        return dispatch(code, data, reply, flags, thisProcessAsCaller());
    }
    if (data.errorCheck() != OK) return data.errorCheck();
    Parcel scratch;
    if (!reply) reply = &scratch;
    reply->freeData();
    const auto deadline = deadlineAfter(*options.timeout);
    if (gDetachedCalls.fetch_add(1, std::memory_order_relaxed) >= kMaxDetachedCalls) {
        gDetachedCalls.fetch_sub(1, std::memory_order_relaxed);
        return NO_MEMORY;
    }
    std::shared_ptr<DetachedCall> call;
    try {
        call = std::make_shared<DetachedCall>();
        call->code = code;
        call->flags = flags;
        call->request = data;
        StartingPlatformThread masked;
        std::thread([self = sp<LocalObject>(this), call] {
            Parcel answer;
            status_t status;
            // Nobody is below this thread to catch what the handler throws; a thread ended under
            // it (an interpreter that finalizes ends those that come back to it) ends here too.
            try {
                status = self->dispatch(call->code, call->request, &answer, call->flags, thisProcessAsCaller());
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (const std::bad_alloc&) {
                status = NO_MEMORY;
                answer.freeData();
            } catch (...) {
                status = UNKNOWN_ERROR;
                answer.freeData();
            }
            {
                std::lock_guard<std::mutex> guard(call->lock);
                call->done = true;
                call->status = status;
                call->reply = std::move(answer);
            }
            call->answered.notify_one();
            gDetachedCalls.fetch_sub(1, std::memory_order_relaxed);
        }).detach();
    } catch (const std::bad_alloc&) {
        gDetachedCalls.fetch_sub(1, std::memory_order_relaxed);
        return NO_MEMORY;
    } catch (const std::system_error&) {
        // No thread could be had.
        gDetachedCalls.fetch_sub(1, std::memory_order_relaxed);
        return NO_MEMORY;
    }
    std::unique_lock<std::mutex> guard(call->lock);
    if (!call->answered.wait_until(guard, deadline, [&] { return call->done; })) return TIMED_OUT;
    *reply = std::move(call->reply);
    return call->status;
}

status_t LocalObject::dispatch(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                               const CallerIdentity& caller) {
    if (data.errorCheck() != OK) return data.errorCheck();
    Parcel scratch;
    // A caller may pass no reply; handlers still get a real parcel to write to, and its content is
    // dropped on return.
    if (!reply) reply = &scratch;
    reply->freeData();
    status_t status;
    if (code == INTERFACE_QUERY_CODE) {
        status = onInterfaceQuery(reply);
    } else {
        // Reading moves a parcel's cursor, so the handler works on a copy and the caller's parcel
        // keeps its position.
        Parcel request = data;
        request.setDataPosition(0);
        status = onTransact(code, request, reply, flags, caller);
    }
    reply->setDataPosition(0);
    return status;
}

status_t LocalObject::onTransact(uint32_t, Parcel&, Parcel*, uint32_t, const CallerIdentity&) {
    return UNKNOWN_TRANSACTION;
}

status_t LocalObject::onInterfaceQuery(Parcel* reply) { return reply->writeString16(mDescriptor); }

}  // namespace platform
