// What the engine asks of whatever carries its frames: how bytes go out, how a connection ends,
// the handler pool, and the form of its addresses. The engine knows nothing else of it, so a
// fake stands in for the whole transport in the engine's own tests.
//
// Depends on: CallTable (a request on its way to the pool), Connection. Names no socket.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/RefBase.h"
#include "platform/ipc/CallTable.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/IBinder.h"

namespace platform {

class Transport {
public:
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
    // The peer may now hold objects of ours (the registry keeps our names): its connection
    // stays while this process does.
    virtual void pin(Connection& connection) = 0;
    // Where this process serves its objects, opened the first time one leaves it; empty before.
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

protected:
    ~Transport() = default;
};

}  // namespace platform
