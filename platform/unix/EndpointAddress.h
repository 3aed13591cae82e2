// The form of an endpoint's address, the Unix-socket transport's own part of the wire (the
// frames themselves are the engine's, platform/ipc/Frame.h), and the identity of the process an
// address is made for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

// What pins a process beyond its pid, which the kernel hands out again once the process is gone:
// its effective uid, and its start time in clock ticks since boot (field 22 of /proc/PID/stat),
// which no later process of the same pid can have.
struct ProcessIdentity {
    uint32_t pid = 0;
    uint32_t uid = 0;
    uint64_t startTime = 0;

    bool operator==(const ProcessIdentity&) const = default;
};

// This process as its endpoint's address names it. startTime is 0 when /proc cannot be read;
// whoever connects then refuses the address, as it cannot tell this process from a later one.
ProcessIdentity thisProcess();
// The start time of `pid` as /proc says it now; false (errno set) when it cannot be read or
// parsed, a process gone or hidden above all.
bool processStartTime(pid_t pid, uint64_t* ticks);

// Endpoint addresses that a peer may hand out in a parcel: names in the abstract namespace of
// this platform's own form, "@ipc-ep.PID.UID.START.NONCE" (decimal without leading zeros, then
// 16 lowercase hex digits). Anything else, a filesystem path above all, is refused, so a
// reference from a peer can never point a process at some other socket; and each process has
// exactly one spelling, so an address compares as a string.
std::string makeEndpointAddress(const ProcessIdentity& process, uint64_t nonce);
bool isEndpointAddress(const std::string& address);
// The process an endpoint address was made for; nothing when it is not one.
std::optional<ProcessIdentity> endpointIdentity(const std::string& address);
// The pid an endpoint address was made for; 0 when it is not one.
uint32_t endpointPid(const std::string& address);

}  // namespace platform
