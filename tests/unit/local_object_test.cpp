/*
 * Exercises a LocalObject called inside its own process, through small subclasses whose handlers
 * record, refuse, block or throw. The first tests send a transaction and compare the status, the
 * reply and what the handler saw. The deadline tests add a timeout, which moves the handler to
 * another thread, so they watch it through a mutex, a condition variable and atomics. They also
 * share one process-wide count, LocalObject::detachedCalls(), and wait for it to fall to zero
 * after their deadline calls, since a handler still running would upset the counts that follow.
 */
#include "platform/ipc/LocalObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"

namespace platform {
namespace {

// Records what its handler saw and answers with the code and the first value it could read.
class Recorder : public LocalObject {
public:
    Recorder() : LocalObject(String16("test.IRecorder")) {}

    // The request is kept as text and the position as a number, so an entry can be checked after
    // the handler's parcel is gone.
    struct Seen {
        uint32_t code;
        uint32_t flags;
        size_t position;
        std::string request;
        CallerIdentity caller;
    };
    // One entry per handler run, in order; empty means that no call got as far as onTransact.
    std::vector<Seen> seen;

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                        const CallerIdentity& caller) override {
        // Taken before anything is read, so position and text show the parcel as it was delivered.
        seen.push_back({code, flags, data.dataPosition(), data.toString(), caller});
        // There is no null check here although one test passes a null reply, so the handler must
        // be given a parcel of its own even then.
        reply->writeInt32(static_cast<int32_t>(code));
        int32_t first = 0;
        // Reading moves only the handler's copy.
        if (data.readInt32(&first) == OK) reply->writeInt32(first);
        // Code 7 fails after the reply is written, which lets a test see that a failing status and
        // its reply both reach the caller.
        return code == 7 ? BAD_VALUE : OK;
    }
};

// Misbehaves on the query on purpose, as a service may.
class Mute : public LocalObject {
public:
    Mute() : LocalObject(String16("test.IMute")) {}

protected:
    // Writes an answer and then fails, so the test can tell that both the text and the status of
    // an override are passed on unchanged.
    status_t onInterfaceQuery(Parcel* reply) override {
        reply->writeString16(String16("ignored"));
        return PERMISSION_DENIED;
    }
};

TEST(LocalObjectTest, FrameworkAnswersTheInterfaceQuery) {
    const sp<Recorder> object = make<Recorder>();
    // The answer must be the same whether the request is empty or carries a value the query has no
    // use for.
    for (bool withRequestData : {false, true}) {
        Parcel request, reply;
        if (withRequestData) request.writeInt32(1);
        reply.writeInt32(99);  // a reply comes back holding only the answer
        EXPECT_EQ(object->sendTransaction(INTERFACE_QUERY_CODE, request, &reply), OK);
        EXPECT_EQ(reply.toString(), "Parcel(s16 \"test.IRecorder\")");
        EXPECT_EQ(reply.dataPosition(), 0u);
        EXPECT_EQ(reply.readString16(), object->descriptor());
    }
    // Recorder logs each onTransact, so an empty log shows that the query was answered without it.
    EXPECT_TRUE(object->seen.empty());

    // Even an object that overrides nothing at all answers it.
    const sp<LocalObject> plain = make<LocalObject>(String16("test.IPlain"));
    Parcel request, reply;
    EXPECT_EQ(plain->sendTransaction(INTERFACE_QUERY_CODE, request, &reply), OK);
    EXPECT_EQ(reply.readString16(), String16("test.IPlain"));
}

TEST(LocalObjectTest, InterfaceQueryCanBeOverridden) {
    const sp<Mute> object = make<Mute>();
    Parcel request, reply;
    EXPECT_EQ(object->sendTransaction(INTERFACE_QUERY_CODE, request, &reply), PERMISSION_DENIED);
    EXPECT_EQ(reply.readString16(), String16("ignored"));
}

TEST(LocalObjectTest, OtherCodesReachTheHandler) {
    const sp<Recorder> object = make<Recorder>();
    // The two codes beside the query's show that only the exact value is intercepted. 0xFFFFFFFF
    // goes into the reply as int32 -1 and is cast back below to the same code.
    const uint32_t codes[] = {0, 1, 7, INTERFACE_QUERY_CODE - 1, INTERFACE_QUERY_CODE + 1, 0xFFFFFFFF};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        Parcel request, reply;
        request.writeInt32(-3);
        const status_t status = object->sendTransaction(code, request, &reply, 0x10);
        EXPECT_EQ(status, code == 7 ? BAD_VALUE : OK);
        // Must stop the test on failure, because back() on an empty vector is undefined.
        ASSERT_FALSE(object->seen.empty());
        EXPECT_EQ(object->seen.back().code, code);
        EXPECT_EQ(object->seen.back().flags, 0x10u);
        int32_t echoedCode = 0, first = 0;
        ASSERT_EQ(reply.readInt32(&echoedCode), OK);
        ASSERT_EQ(reply.readInt32(&first), OK);
        EXPECT_EQ(static_cast<uint32_t>(echoedCode), code);
        EXPECT_EQ(first, -3);
    }
    EXPECT_EQ(object->seen.size(), std::size(codes));
}

TEST(LocalObjectTest, DefaultHandlerGivesUnknownTransaction) {
    const sp<LocalObject> plain = make<LocalObject>(String16("test.IPlain"));
    Parcel request, reply;
    request.writeInt32(1);
    EXPECT_EQ(plain->sendTransaction(1, request, &reply), UNKNOWN_TRANSACTION);
    EXPECT_EQ(reply.dataSize(), 0u);
    // The same answer is due when the caller wants no reply at all.
    EXPECT_EQ(plain->sendTransaction(2, request, nullptr), UNKNOWN_TRANSACTION);
}

TEST(LocalObjectTest, HandlerGetsACopyFromTheStartAndTheCallersParcelStays) {
    const sp<Recorder> object = make<Recorder>();
    Parcel request;
    request.writeInt32(11);
    request.writeInt32(22);
    int32_t skipped;
    ASSERT_EQ(request.readInt32(&skipped), OK);  // the caller has read into its own parcel
    Parcel reply;
    ASSERT_EQ(object->sendTransaction(5, request, &reply), OK);
    ASSERT_EQ(object->seen.size(), 1u);
    EXPECT_EQ(object->seen[0].position, 0u);
    EXPECT_EQ(object->seen[0].request, "Parcel(i32 11 (0x0000000b), i32 22 (0x00000016))");
    // Reading one int32 moved the caller's position to 5, one byte more than the value's own four.
    // It is still there after the call, so the handler's reads did not touch this parcel.
    EXPECT_EQ(request.dataPosition(), 5u);
    EXPECT_EQ(reply.toString(), "Parcel(i32 5 (0x00000005), i32 11 (0x0000000b))");
    EXPECT_EQ(reply.dataPosition(), 0u);
}

TEST(LocalObjectTest, NullReplyAndCallerInThisProcess) {
    const sp<Recorder> object = make<Recorder>();
    Parcel request;
    EXPECT_EQ(object->sendTransaction(3, request, nullptr), OK);
    ASSERT_EQ(object->seen.size(), 1u);
    // The identity filled in for a local call carries the effective uid, not the real one, and
    // connection 0.
    EXPECT_EQ(object->seen[0].caller.uid, ::geteuid());
    EXPECT_EQ(object->seen[0].caller.pid, ::getpid());
    EXPECT_EQ(object->seen[0].caller.connection, 0u);

    // A caller named by the transport reaches the handler as given.
    Parcel reply;
    // Unlike sendTransaction, dispatch takes the identity as an argument, so the numbers are made
    // up to differ from this process's own.
    EXPECT_EQ(object->dispatch(4, request, &reply, 0, CallerIdentity{123, 456, 9}), OK);
    ASSERT_EQ(object->seen.size(), 2u);
    EXPECT_EQ(object->seen[1].caller.uid, 123u);
    EXPECT_EQ(object->seen[1].caller.pid, 456);
    EXPECT_EQ(object->seen[1].caller.connection, 9u);
}

TEST(LocalObjectTest, IsItsOwnLocalObject) {
    const sp<Recorder> object = make<Recorder>();
    const sp<IBinder> handle = object;
    EXPECT_EQ(handle->localObject(), object.get());
    EXPECT_EQ(asRemoteObject(handle), nullptr);
}

using namespace std::chrono_literals;
// Bounds both a held handler and the tests' own waits, so a broken test fails after 10 s instead
// of hanging.
constexpr auto kPatience = 10s;

enum GateCode : uint32_t { QUICK = 1, HOLD, FAIL, THROW, THROW_ALLOC };

// Answers where its handler ran; HOLD waits until the test lets it go.
class Gate : public LocalObject {
public:
    // The counter belongs to the test and must outlive the object; null means that nobody counts.
    explicit Gate(std::atomic<int>* destroyed = nullptr) : LocalObject(String16("test.IGate")), mDestroyed(destroyed) {}
    ~Gate() override {
        if (mDestroyed) ++*mDestroyed;
    }

    // Guards ranOn, held, finished and open, which the test and handler threads both use.
    std::mutex lock;
    std::condition_variable changed;
    std::thread::id ranOn;
    int held = 0;      // HOLD calls that came in
    int finished = 0;  // and went out
    // Never set back to false: after release() a later HOLD passes straight through, which the
    // last test relies on.
    bool open = false;

    void release() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
    // The predicate runs with the lock held, so it may read the fields but must not lock again or
    // call release(). The result is false if it still does not hold after 10 s.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kPatience, done);
    }

protected:
    status_t onTransact(uint32_t code, Parcel&, Parcel* reply, uint32_t, const CallerIdentity&) override {
        {
            // This scope has to end before the switch, because HOLD takes the same non-recursive
            // mutex.
            std::lock_guard<std::mutex> guard(lock);
            ranOn = std::this_thread::get_id();
        }
        switch (code) {
            case QUICK:
                return reply->writeInt32(7);
            case HOLD: {
                std::unique_lock<std::mutex> guard(lock);
                ++held;
                changed.notify_all();
                // Waiting gives up the lock, so many HOLD calls can be parked here at once. The
                // result is ignored: without a release the handler still goes on after 10 s and
                // its thread can end.
                changed.wait_for(guard, kPatience, [this] { return open; });
                ++finished;
                changed.notify_all();
                return reply->writeInt32(8);
            }
            case FAIL:
                reply->writeInt32(9);
                return -1234;
            case THROW:
                // Written before the throw so that the test can see a half-made reply dropped: the
                // caller gets an empty parcel.
                reply->writeInt32(10);
                throw std::runtime_error("on purpose");
            case THROW_ALLOC:
                throw std::bad_alloc();
        }
        return UNKNOWN_TRANSACTION;
    }

private:
    std::atomic<int>* const mDestroyed;
};

// Polls every millisecond, for conditions such as detachedCalls() that signal no condition
// variable.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct DeadlineCase {
    const char* name;
    std::optional<std::chrono::milliseconds> timeout;
    uint32_t code;
    status_t status;
    const char* reply;
    // Not checked for the interface query, which never enters Gate's onTransact and so leaves
    // ranOn unset.
    bool onCallersThread;
};

TEST(LocalObjectDeadlineTest, ACallWithADeadlineRunsOnAThreadOfItsOwnAndAnswersAsWithout) {
    const DeadlineCase cases[] = {
        {"no options", std::nullopt, QUICK, OK, "Parcel(i32 7 (0x00000007))", true},
        {"no deadline", 0ms, QUICK, OK, "Parcel(i32 7 (0x00000007))", true},
        {"less than none", -5ms, QUICK, OK, "Parcel(i32 7 (0x00000007))", true},
        {"a deadline it meets", 10s, QUICK, OK, "Parcel(i32 7 (0x00000007))", false},
        {"a status with its reply", 10s, FAIL, -1234, "Parcel(i32 9 (0x00000009))", false},
        {"a handler that throws", 10s, THROW, UNKNOWN_ERROR, "Parcel(empty)", false},
        {"out of memory", 10s, THROW_ALLOC, NO_MEMORY, "Parcel(empty)", false},
        {"the interface query", 10s, INTERFACE_QUERY_CODE, OK, "Parcel(s16 \"test.IGate\")", false},
    };
    for (const DeadlineCase& each : cases) {
        SCOPED_TRACE(each.name);
        // A new gate for each row, so ranOn can only come from this row's call.
        const sp<Gate> gate = make<Gate>();
        Parcel request, reply;
        reply.writeInt32(99);  // a caller's leftovers never look like an answer
        CallOptions options;
        options.timeout = each.timeout;
        EXPECT_EQ(gate->sendTransaction(each.code, request, &reply, 0, options), each.status);
        EXPECT_EQ(reply.toString(), each.reply);
        EXPECT_EQ(reply.dataPosition(), 0u);
        if (each.code != INTERFACE_QUERY_CODE) {
            std::lock_guard<std::mutex> guard(gate->lock);
            EXPECT_EQ(gate->ranOn == std::this_thread::get_id(), each.onCallersThread);
        }
        // Polled because the handler's thread may still be winding up when its answer has already
        // arrived.
        EXPECT_TRUE(eventually([] { return LocalObject::detachedCalls() == 0; }));
    }
    // An object no reference holds, which no thread could keep alive, answers on the caller's.
    Gate unheld;
    Parcel reply;
    EXPECT_EQ(unheld.sendTransaction(QUICK, Parcel(), &reply, 0, CallOptions{10s}), OK);
    EXPECT_EQ(unheld.ranOn, std::this_thread::get_id());
}

TEST(LocalObjectDeadlineTest, PastItsDeadlineTheCallerGetsTimedOutAndTheHandlerRunsOn) {
    std::atomic<int> destroyed{0};
    sp<Gate> gate = make<Gate>(&destroyed);
    Parcel request, reply;
    reply.writeInt32(99);
    const auto start = std::chrono::steady_clock::now();
    sp<IBinder> handle = gate;
    EXPECT_EQ(handle->sendTransaction(HOLD, request, &reply, 0, CallOptions{150ms}), TIMED_OUT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);  // the handler holds it for 10 s unless let go
    EXPECT_EQ(reply.dataSize(), 0u);
    // The deadline may pass before the new thread has reached HOLD, so wait for it before
    // counting.
    ASSERT_TRUE(gate->waitFor([&] { return gate->held == 1; }));
    EXPECT_EQ(LocalObject::detachedCalls(), 1u);
    // The caller lets go of the object: the handler's thread keeps it until it returns.
    Gate* const raw = gate.get();
    gate.clear();
    handle.clear();
    EXPECT_EQ(destroyed.load(), 0);
    {
        std::lock_guard<std::mutex> guard(raw->lock);
        EXPECT_EQ(raw->finished, 0);
    }
    // The handler may now return and destroy the object, so raw is not used again; only the test's
    // own counter is.
    raw->release();
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }));
    EXPECT_TRUE(eventually([] { return LocalObject::detachedCalls() == 0; }));
}

TEST(LocalObjectDeadlineTest, HandlersPastTheirCallersDeadlineAreBoundedAndCountedBackToZero) {
    const sp<Gate> gate = make<Gate>();
    // Each caller gives up after 1 ms while its handler stays parked in HOLD, so the detached
    // calls add up to the bound. The checks up to release() must come within the handlers' 10 s,
    // or the count starts to fall by itself.
    for (size_t index = 0; index < LocalObject::kMaxDetachedCalls; ++index) {
        ASSERT_EQ(gate->sendTransaction(HOLD, Parcel(), nullptr, 0, CallOptions{1ms}), TIMED_OUT) << index;
    }
    EXPECT_EQ(LocalObject::detachedCalls(), LocalObject::kMaxDetachedCalls);
    // One more fails at once, before any thread starts, and so does it with a long deadline.
    EXPECT_EQ(gate->sendTransaction(QUICK, Parcel(), nullptr, 0, CallOptions{10s}), NO_MEMORY);
    // Calls without a deadline never count.
    EXPECT_EQ(gate->sendTransaction(QUICK, Parcel(), nullptr), OK);
    gate->release();
    // The QUICK call above does not touch finished, so the number must match the parked handlers
    // exactly.
    ASSERT_TRUE(gate->waitFor([&] { return gate->finished == static_cast<int>(LocalObject::kMaxDetachedCalls); }));
    EXPECT_TRUE(eventually([] { return LocalObject::detachedCalls() == 0; }));
    Parcel reply;
    // The gate is open, so HOLD answers at once with 8, showing that calls with a deadline are
    // accepted again after the bound was reached.
    EXPECT_EQ(gate->sendTransaction(HOLD, Parcel(), &reply, 0, CallOptions{10s}), OK);
    EXPECT_EQ(reply.toString(), "Parcel(i32 8 (0x00000008))");
}

}  // namespace
}  // namespace platform
