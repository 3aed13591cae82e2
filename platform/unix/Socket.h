// Unix domain sockets: the few calls the transport makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>

#include "platform/ipc/Connection.h"
#include "platform/unix/UniqueFd.h"

namespace platform {

// An address is a filesystem path, or "@name" for a name in the abstract namespace (no file,
// gone with its process). Returns an invalid descriptor and sets errno on failure. A listener
// whose backlog is full (a peer that stopped accepting) is waited for at most `timeoutMs`
// (0: for ever); past it errno is EAGAIN.
UniqueFd connectUnix(const std::string& address, int64_t timeoutMs = 0);
// Binds and listens; a filesystem socket gets `mode` before it accepts anyone.
UniqueFd listenUnix(const std::string& address, mode_t mode, std::string* error);

// Both return false on any failure; EINTR is retried. Sending never raises SIGPIPE.
bool sendAll(int fd, const void* bytes, size_t length);
bool receiveAll(int fd, void* bytes, size_t length);

bool peerCredentials(int fd, PeerCredentials* out);

bool setNonBlocking(int fd);

}  // namespace platform
