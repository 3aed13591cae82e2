// The engine of a process's IPC, the same over any transport: the objects it serves, the calls
// it has in flight, where each frame that arrives goes (the frame router), how a request is run
// (request execution) and how object references travel in parcels. A transport derives from it
// and supplies what only it knows: how bytes go out, how a connection ends, its handler pool,
// and the form of its addresses.
//
// Depends on: CallTable, Connection, Frame, ObjectTable, Parcel. Names no socket.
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

namespace platform {

class Parcel;

// A peer may have this many of its requests read and unanswered before it is not read any
// more, so a flood of requests costs bounded memory; reading resumes once half are answered.
inline constexpr size_t kMaxInflight = 64;
inline constexpr size_t kResumeInflight = kMaxInflight / 2;

class Engine : public RefBase {
protected:
    explicit Engine(std::array<uint64_t, 2> idKey) : mCalls(idKey) {}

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
    LocalObject* targetOf(uint64_t id, ServedObject* last, sp<LocalObject>* held);
    // Answers a request with a status alone; `counted` as route() counted it.
    void answer(const sp<Connection>& connection, uint64_t callId, status_t status, bool counted = true);
    // One of the peer's requests is answered (or dropped with its peer).
    void answered(const sp<Connection>& connection);

    // References in parcels: each object as its address and id, and back.
    status_t flattenReferences(const Parcel& parcel, Connection* over, std::vector<WireObject>* out);
    status_t unflattenReferences(std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out);

    // What the transport supplies.
    virtual status_t sendBytes(const sp<Connection>& connection, std::string& bytes) = 0;
    // `kind` and `why` are for whoever keeps the log of the peer's connection, if anyone.
    virtual void closeConnection(const sp<Connection>& connection, status_t status, std::string_view kind,
                                 const std::string& why) = 0;
    // A handler pool runs: requests can be served here.
    virtual bool serving() const noexcept = 0;
    virtual void submit(Incoming&& item, Incoming* mine) = 0;
    // The peer may be read again.
    virtual void resume(const sp<Connection>& connection) = 0;
    // The connection has ended and nothing of it runs any more.
    virtual void disconnected(const sp<Connection>& connection) = 0;
    // The peer says where it serves: the transport decides whether to believe it.
    virtual void announced(const sp<Connection>& connection, std::string address) = 0;
    // Where this process serves its objects, opened the first time one leaves it.
    virtual const std::string& ownAddress() const noexcept = 0;
    virtual status_t openOwnAddress() = 0;
    // Whether a peer may hand out `address` as an object's; a handle on object `id` there.
    virtual bool isObjectAddress(const std::string& address) const = 0;
    virtual sp<IBinder> handleFor(const std::string& address, uint64_t id) = 0;
    // The address and id of a handle this transport made; false for anything else.
    virtual bool referenceOf(IBinder& object, std::string* address, uint64_t* id) = 0;
    // A log line about a peer, to whoever keeps the log for its connection.
    virtual void logAbout(const Connection& connection, std::string_view kind, const std::string& line) = 0;
    // The peer called an object that is not here, and was answered so. The transport says
    // whether anyone is told more.
    virtual void refused(const Connection& connection, const std::string& line) = 0;

    ObjectTable mObjects;
    CallTable mCalls;
};

// Says why a thing failed for want of memory, with no memory to be had: straight to standard
// error, allocating nothing.
void logWithoutMemory(const char* message) noexcept;

}  // namespace platform
