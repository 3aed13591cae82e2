// Socket activation: the service manager binds the registry's socket and starts the daemon with
// it already listening on descriptor 3, told by LISTEN_PID and LISTEN_FDS.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/unix/Socket.h"

namespace registryd {

struct ActivatedSocket {
    platform::UniqueFd listener;
    // The address it is bound to, for messages: a path, or "@NAME" in the abstract namespace.
    std::string address;
    // Whether peers of other users are let in, from the socket file's mode: any group or other
    // bit admits them. An abstract socket has no mode and admits only this user and root.
    bool anyUser = false;
    // The permission bits of the socket file; 0 for an abstract socket, which has none.
    mode_t mode = 0;
};

enum class Activation {
    None,   // not started by socket activation (no LISTEN_PID, or it names another process)
    Taken,  // the socket is in `out`
    Failed, // started that way, but the descriptors handed over are unusable; `error` says why
};

// Reads and then unsets LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES (so no child inherits them),
// and takes descriptor 3 when exactly one listening Unix stream socket was handed to this process.
Activation takeActivatedSocket(ActivatedSocket* out, std::string* error);

}  // namespace registryd
