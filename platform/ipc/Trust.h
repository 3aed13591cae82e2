// Who is trusted, root and this process's own user, and what of a total is left to everyone
// else: the trusted are held to the larger budgets meant for the system's own processes, and
// users not trusted leave room for one trusted user's budget (never more than half the total).
#pragma once

#include <algorithm>
#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

namespace platform {

inline bool isTrustedUid(uid_t uid, uid_t self) noexcept { return uid == 0 || uid == self; }
inline bool isTrustedUid(uid_t uid) noexcept { return isTrustedUid(uid, ::geteuid()); }

// The part of `total` that users not trusted may hold between them.
inline size_t untrustedShare(size_t total, size_t trustedBudget) noexcept {
    return total - std::min(trustedBudget, total / 2);
}

// Whether a user that holds `held` of a resource, among `totalHeld` held by every user, may
// take `amount` more under a per-user `budget` and the `total`.
inline bool withinBudget(size_t held, size_t totalHeld, size_t amount, size_t budget, size_t trustedBudget,
                         size_t total, bool trusted) noexcept {
    const size_t limit = trusted ? total : untrustedShare(total, trustedBudget);
    return amount <= budget && held <= budget - amount && amount <= limit && totalHeld <= limit - amount;
}

}  // namespace platform
