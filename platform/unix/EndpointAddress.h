// The form of an endpoint's address, the Unix-socket transport's own part of the wire (the
// frames themselves are the engine's, platform/ipc/Frame.h).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Endpoint addresses that a peer may hand out in a parcel: names in the abstract namespace of
// this platform's own form. Anything else, a filesystem path above all, is refused, so a
// reference from a peer can never point a process at some other socket.
std::string makeEndpointAddress(uint32_t pid, uint64_t nonce);
bool isEndpointAddress(const std::string& address);
// The pid an endpoint address was made for; 0 when it is not one.
uint32_t endpointPid(const std::string& address);

}  // namespace platform
