/*
 * Raises the soft descriptor limit to the hard one, splits the outcome into a reserve and
 * connections, and words both for a start line. A failed system call does not stop it: the text
 * tells of it and a usable number is still returned.
 */
#include "platform/unix/DescriptorLimit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>

namespace platform {

DescriptorLimit raiseDescriptorLimit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) {
        return {1024, std::string("cannot read the descriptor limit: ") + std::strerror(errno) + "; taking 1024"};
    }
    const rlim_t before = now.rlim_cur;
    std::string how;
    if (now.rlim_cur < now.rlim_max) {
        rlimit raised = now;
        raised.rlim_cur = now.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            now = raised;
            how = " (raised from " + std::to_string(before) + ")";
        } else {
            how = " (cannot raise it to " + std::to_string(now.rlim_max) + ": " + std::strerror(errno) + ")";
        }
    }
    const bool unlimited = now.rlim_cur == RLIM_INFINITY;
    return {unlimited ? UINT64_MAX : static_cast<uint64_t>(now.rlim_cur),
            "descriptor limit " + (unlimited ? std::string("unlimited") : std::to_string(now.rlim_cur)) + how};
}

DescriptorBudget budgetDescriptors(uint64_t limit, uint64_t reserve, uint64_t maxConnections) {
    DescriptorBudget budget;
    budget.reserve = std::min(reserve, limit / 2);
    // Cannot wrap, as the reserve is at most half the limit: with a large maxConnections and a
    // reserve of 64 asked, a limit of 100 gives 50 and 50, and a limit of 1 gives 0 and 1.
    budget.connections = std::min(maxConnections, limit - budget.reserve);
    return budget;
}

std::string describeDescriptors(const DescriptorLimit& limit, const DescriptorBudget& budget) {
    return limit.said + ": at most " + std::to_string(budget.connections) + " connections, " +
           std::to_string(budget.reserve) + " descriptors kept in reserve";
}

}  // namespace platform
