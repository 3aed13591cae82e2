// Who is trusted, root and this process's own user, and what of a total is left to everyone
// else: the trusted are held to the larger budgets meant for the system's own processes, and
// users not trusted leave room for one trusted user's budget (never more than half the total).
// Of what is left to them, each user not trusted may hold only its fair part, so that however
// many of them come, the next still finds room.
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

// The most that one user not trusted may hold of its kind's share, when `reach` of the share is
// free or its own already and `others` other users not trusted hold some: one part in
// others + 2, so that what stays free is at least as much again for each of them and for one
// more to come. n users that each take all they may leave share/(n+1) free (random orders of
// charges and returns left no less in simulation), so a newcomer may take share/((n+1)(n+2)):
// a little less with each user, never nothing. A lone user holds up to half of the share.
inline size_t fairPart(size_t reach, size_t others) noexcept { return reach / (others + 2); }

// How many users not trusted other than `uid` hold some of a total kept by user in `holders` (a
// map by uid, with no entry for a user that holds nothing): the trusted are root and `self`.
template <typename ByUid>
size_t otherUntrustedHolders(const ByUid& holders, uid_t uid, uid_t self) {
    size_t apart = holders.count(uid);
    if (uid != 0) apart += holders.count(0);
    if (self != 0 && self != uid) apart += holders.count(self);
    return holders.size() - apart;
}

// Whether a user that holds `held` of a resource, among `totalHeld` held by every user, may
// take `amount` more under a per-user `budget` and the `total`.
inline bool withinBudget(size_t held, size_t totalHeld, size_t amount, size_t budget, size_t trustedBudget,
                         size_t total, bool trusted) noexcept {
    const size_t limit = trusted ? total : untrustedShare(total, trustedBudget);
    return amount <= budget && held <= budget - amount && amount <= limit && totalHeld <= limit - amount;
}

}  // namespace platform
