// One session of the bridge: the link on a pair of descriptors (its standard input and output,
// or one accepted socket), and the device's registry on the other side. Every device object
// that goes to the workstation is kept here under an id of the session's, handed out once;
// the workstation's calls on an id are made here on the object, with its deadline, side by
// side. Every workstation object that comes over the link gets a stand-in here, an object of
// this process, which the device's peers call at the bridge's endpoint and which passes each
// call to the workstation; the stand-ins last as long as the session, whose end is the
// process's, so the registry drops what was registered through them.
#pragma once

#include <cstddef>
#include <string>

#include "platform/unix/LinkFrame.h"

namespace bridge {

// Objects one session holds for the workstation at most; past it a reply that would hand out
// one more fails with NO_MEMORY.
inline constexpr size_t MAX_SESSION_OBJECTS = 4096;
// Workstation objects one session stands in for at most; past it a request that brings one
// more fails with NO_MEMORY.
inline constexpr size_t MAX_SESSION_PROXIES = platform::MAX_LINK_PROXIES;

// Runs the session until the link ends: 0 when it ended cleanly, 1 when the link broke its
// rules or could not be written, with the reason in `error`.
int runSession(int in, int out, std::string* error);

}  // namespace bridge
