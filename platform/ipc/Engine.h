// The engine of a process's IPC, the same over any transport: the objects it serves, the calls
// it has in flight, where each frame that arrives goes (the frame router), how a request is run
// (request execution) and how object references travel in parcels. It reaches the transport
// only through the Transport it is given, which supplies what only it knows: how bytes go out,
// how a connection ends, its handler pool, and the form of its addresses.
//
// Depends on: CallTable, Connection, Frame, ObjectTable, Parcel, Transport. Names no socket.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/RefBase.h"
#include "platform/ipc/CallTable.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Frame.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/ObjectTable.h"
#include "platform/ipc/Transport.h"

namespace platform {

class Parcel;

// A peer may have this many of its requests read and unanswered before it is not read any
// more, so a flood of requests costs bounded memory; reading resumes once half are answered.
inline constexpr size_t kMaxInflight = 64;
inline constexpr size_t kResumeInflight = kMaxInflight / 2;

class Engine {
public:
    // `transport` outlives the engine, which only calls it.
    Engine(Transport& transport, std::array<uint64_t, 2> idKey) : mTransport(transport), mCalls(idKey) {}

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    ObjectTable& objects() noexcept { return mObjects; }
    CallTable& calls() noexcept { return mCalls; }

    // A whole frame that arrived on `connection`, in the order it came. A request for the pool
    // goes to `mine` when it is given and empty, for the thread that read it to serve.
    void route(const sp<Connection>& connection, Frame&& frame, Incoming* mine);
    // The object a pool thread served last, kept by that thread: an object that every thread
    // serves (a registry's) then costs no change of its reference count a request, a cache line
    // passed between all their processors. Good while the table's epoch is the one it was
    // found in.
    struct ServedObject {
        uint64_t id = 0;
        uint64_t epoch = 0;
        sp<LocalObject> object;
    };
    // Runs one request and sends its reply; the pool's share is the transport's business.
    void execute(Incoming& item, ServedObject* last = nullptr);
    // Answers a request with a status alone; `counted` as route() counted it.
    void answer(const sp<Connection>& connection, uint64_t callId, status_t status, bool counted = true);
    // One of the peer's requests is answered (or dropped with its peer).
    void answered(const sp<Connection>& connection);

    // References in parcels: each object as its address and id, and back.
    status_t flattenReferences(const Parcel& parcel, Connection* over, std::vector<WireObject>* out);
    status_t unflattenReferences(std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out);

private:
    LocalObject* targetOf(uint64_t id, ServedObject* last, sp<LocalObject>* held);

    Transport& mTransport;
    ObjectTable mObjects;
    CallTable mCalls;
};

// Says why a thing failed for want of memory, with no memory to be had: straight to standard
// error, allocating nothing.
void logWithoutMemory(const char* message) noexcept;

}  // namespace platform
