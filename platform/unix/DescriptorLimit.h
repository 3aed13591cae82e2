// The descriptors a serving process may hold. As it starts to serve its soft limit is raised to
// the hard one, and of that limit a reserve is kept that its peers' connections never take: room
// to turn a peer away with a goodbye, to connect out, and for what its own work opens.
//
// Depends on: nothing of the transport.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct DescriptorLimit {
    uint64_t limit = 0;  // the soft limit in force; UINT64_MAX for none
    std::string said;    // what it is and how it came: "descriptor limit 1024 (raised from 128)"
};

// Raises the soft RLIMIT_NOFILE to the hard one when it is lower; the limit that applies then.
// One that cannot be read is taken as 1024, and said so.
DescriptorLimit raiseDescriptorLimit();

// What a listener keeps of a limit: `reserve` descriptors, never more than half the limit so
// that a small one still serves, and connections in the rest, at most `maxConnections`.
struct DescriptorBudget {
    uint64_t reserve = 0;
    uint64_t connections = 0;
};
DescriptorBudget budgetDescriptors(uint64_t limit, uint64_t reserve, uint64_t maxConnections);

// The start line of a process that serves: "descriptor limit 1024 (raised from 128): at most
// 960 connections, 64 descriptors kept in reserve".
std::string describeDescriptors(const DescriptorLimit& limit, const DescriptorBudget& budget);

}  // namespace platform
