/*
 * Counts what peers hold of this process, by user and in total (connections, bytes of partial
 * frames, output not yet read), and refuses the peer that goes past a limit. An account enters
 * through admit(), which checks first and counts only on success; the two charge methods book a
 * change first, check growth under the same lock, and on refusal release the whole account. Users
 * not trusted are also summed apart, so that their share can be held against the same total. An
 * entry that reaches zero leaves its map, because the number of users found in a map decides each
 * one's fair part.
 */
#include "platform/unix/PeerPolicy.h"

#include <algorithm>

#include "platform/ipc/Trust.h"

namespace platform {

namespace {

// Takes an amount back from a user's count. The subtraction is capped at what is there, so a count
// of 3 less 5 becomes 0 and does not wrap to a huge number. A user without an entry is left
// without one.
void give(std::unordered_map<uid_t, size_t>& counts, uid_t uid, size_t amount) {
    auto it = counts.find(uid);
    if (it == counts.end()) return;
    it->second -= std::min(it->second, amount);
    if (it->second == 0) counts.erase(it);
}

// Looks with find() and not with [], which would leave a zero entry behind for a user that holds
// nothing and so make it look like a holder.
size_t heldBy(const std::unordered_map<uid_t, size_t>& counts, uid_t uid) {
    auto it = counts.find(uid);
    return it == counts.end() ? 0 : it->second;
}

std::string whose(bool trusted) { return trusted ? "its (trusted) user" : "its user"; }

// Which part of a total a peer would take past with `amount` more, when every user holds `all`
// of it and the users not trusted `untrusted` of that: each kind is counted in its own account,
// the users not trusted held to their share and, where they are let in too, the trusted to what
// is kept for them, so that neither kind ever takes what the other may hold; and everyone to the
// whole. A user not trusted that holds `held` of it, beside `others` such users that hold some,
// is held to its fair part of their share as well.
enum class Past { Nothing, Total, Share, Fair, Kept };

// The users not trusted other than `uid` that hold some of a total kept by user.
template <typename ByUid>
size_t othersIn(const ByUid& holders, uid_t uid) {
    return otherUntrustedHolders(holders, uid, ::geteuid());
}

// Here `all` and `untrusted` are the sums before `amount` is added. With a total of 100 and a
// share of 60, users not trusted who hold 55 and ask 10 more are past the share, since 55 is over
// 60 - 10. If all hold 90 and 55 of that is not trusted, a trusted user asking 10 fits the total,
// but 35 is over the 40 - 10 still kept, which is refused when others are let in.
Past pastItsPart(size_t all, size_t untrusted, size_t amount, size_t total, size_t trustedBudget, bool trusted,
                 bool othersLetIn, size_t held = 0, size_t others = 0) {
    const size_t share = untrustedShare(total, trustedBudget);
    // The amount is compared alone first, so that `share - amount` cannot wrap below zero; the
    // tests against the total and the kept part do the same.
    if (!trusted && (amount > share || untrusted > share - amount)) return Past::Share;
    // What is divided is the free rest of the share plus what this user already holds. With a
    // share of 60, 40 of it taken and 10 of those by this user, 20 + 10 = 30 goes to fairPart().
    // The test above has made sure that `untrusted` is within the share, so the difference cannot
    // wrap.
    if (!trusted && held + amount > fairPart(share - untrusted + std::min(held, untrusted), others)) return Past::Fair;
    if (amount > total || all > total - amount) return Past::Total;
    const size_t kept = total - share;
    const size_t trustedHeld = all - std::min(all, untrusted);
    if (trusted && othersLetIn && (amount > kept || trustedHeld > kept - amount)) return Past::Kept;
    return Past::Nothing;
}

// What a refusal for a total says: who holds how much of `what`, past which part.
std::string pastWhat(Past past, size_t all, size_t untrusted, const std::string& what, size_t total,
                     size_t trustedBudget, size_t others = 0) {
    // Must be worked out from the same total and trusted budget as the check was, or the message
    // would name another limit than the one that refused.
    const size_t share = untrustedShare(total, trustedBudget);
    switch (past) {
        case Past::Fair:
            return "its user would have more than its fair part of the " + std::to_string(share) + " " + what +
                   " that users not trusted may have, beside " + std::to_string(others) +
                   " other such users that have some (together they have " + std::to_string(untrusted) + ")";
        case Past::Share:
            return "users not trusted together have " + std::to_string(untrusted) + " " + what + ", past the " +
                   std::to_string(share) + " of the total of " + std::to_string(total) + " left to them";
        case Past::Kept:
            return "the trusted users together have " + std::to_string(all - std::min(all, untrusted)) + " " + what +
                   ", past the " + std::to_string(total - share) + " of the total of " + std::to_string(total) +
                   " kept for them";
        case Past::Total:
        case Past::Nothing:
            break;
    }
    // Reached for the whole total. Callers come here only after a check that found something, so
    // Nothing has no text of its own.
    return "every user together has " + std::to_string(all) + " " + what + ", past the total of " +
           std::to_string(total);
}

}  // namespace

// A refusal here leaves every count as it was and `mCounted` unset, so a later release of the
// account takes nothing away from its user. The user and its trust are written to the account even
// then.
std::optional<PeerPolicy::Refusal> PeerPolicy::admit(const PeerCredentials& peer, const ServerOptions& options,
                                                     PeerAccount& account) {
    const uid_t uid = peer.uid;
    account.mUid = uid;
    account.mTrusted = isTrustedUid(uid);
    const bool trusted = account.mTrusted;
    // Decided before the lock is taken, as it needs none of the shared counts.
    if (!options.anyUser && !trusted) return Refusal{PERMISSION_DENIED, "refused", "another user"};
    std::lock_guard<std::mutex> guard(mLock);
    const size_t held = heldBy(mConnections, uid);
    const size_t budget = trusted ? options.maxConnectionsTrusted : options.maxConnectionsPerUid;
    // Whatever the count it is past, one of the user's own going brings it back within it.
    const bool crowded = held > 0;
    if (!withinBudget(held, 0, 1, budget, 0, SIZE_MAX, true)) {
        return Refusal{TOO_MANY_PEERS, "quota", whose(trusted) + " has " + std::to_string(held) + " connections already",
                       crowded};
    }
    // Zero for a trusted user, for whom the fair part is not tested.
    const size_t others = trusted ? 0 : othersIn(mConnections, uid);
    const Past past = pastItsPart(mTotals.connections, mUntrustedConnections, 1, options.maxConnectionsTotal,
                                  options.maxConnectionsTrusted, trusted, options.anyUser, held, others);
    if (past != Past::Nothing) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       pastWhat(past, mTotals.connections, mUntrustedConnections, "connections",
                                options.maxConnectionsTotal, options.maxConnectionsTrusted, others),
                       crowded};
    }
    // From here on nothing can refuse. These counts, the flag and the list entry belong together:
    // releaseLocked() undoes all of them when it finds the flag set.
    ++mConnections[uid];
    ++mTotals.connections;
    if (!trusted) ++mUntrustedConnections;
    account.mCounted = true;
    // First in its user's list; heard from now, so that a newcomer is never the longest idle.
    account.heard(PeerAccount::Clock::now());
    // The list runs through the accounts themselves, so an account must stay at its address until
    // it is released. For a user's first connection [] makes a null head, and the new account then
    // has no neighbour to link back.
    PeerAccount*& first = mAccountsOf[uid];
    account.mPrevOfUser = nullptr;
    account.mNextOfUser = first;
    if (first) first->mPrevOfUser = &account;
    first = &account;
    return std::nullopt;
}

// Gives the user's connections that wait for nothing, longest idle first: those part-way through a
// frame or with output still queued are left out. The list is a snapshot; once the lock is let go,
// a connection in it may become busy or end.
std::vector<uint64_t> PeerPolicy::idleFirst(uid_t uid) {
    // A copy of the time each peer was last heard from. Sorting by the live atomics would let a
    // value change between two comparisons, and std::sort needs an order that holds still.
    struct Idle {
        PeerAccount::Clock::rep heardAt;
        uint64_t connection;
    };
    std::vector<Idle> idle;
    {
        std::lock_guard<std::mutex> guard(mLock);
        auto found = mAccountsOf.find(uid);
        if (found == mAccountsOf.end()) return {};
        // Accounts are unlinked under this same lock, so each one reached here is still in the
        // list.
        for (const PeerAccount* account = found->second; account; account = account->mNextOfUser) {
            if (account->mPartial.load(std::memory_order_relaxed) != 0 || account->mIncomplete.load() ||
                account->mOutput != 0) {
                continue;
            }
            idle.push_back({account->mHeardAt.load(std::memory_order_relaxed), account->mConnection});
        }
    }
    // Equal times fall back to the connection number, so the order is the same for the same state.
    std::sort(idle.begin(), idle.end(), [](const Idle& a, const Idle& b) {
        return a.heardAt != b.heardAt ? a.heardAt < b.heardAt : a.connection < b.connection;
    });
    std::vector<uint64_t> connections;
    connections.reserve(idle.size());
    for (const Idle& entry : idle) connections.push_back(entry.connection);
    return connections;
}

// Sets the account to `held` bytes, an absolute figure and not a change. With `fit` given,
// `fitted` says how many of them the peer's bytes really fill; without it all count as filled.
// When `fit` comes back true, the account stands at the filled bytes only and no longer at `held`,
// so the caller's buffer has to follow.
std::optional<PeerPolicy::Refusal> PeerPolicy::chargePartial(PeerAccount& account, size_t held,
                                                             const ServerOptions& options, size_t fitted, bool* fit) {
    if (fit) *fit = false;
    const size_t now = held;
    const size_t filled = fit ? std::min(fitted, held) : held;
    const bool incomplete = now > 0;
    // The usual case of no change is settled without the lock.
    if (now == account.mPartial.load(std::memory_order_relaxed) &&
        filled == account.mFilled.load(std::memory_order_relaxed) &&
        incomplete == account.mIncomplete.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(mLock);
    // A refused or released account has given everything back; charging it again would leave
    // counts that nobody takes away.
    if (account.mReleased) return std::nullopt;
    const size_t before = account.mPartial.load();
    // Booked before the check, so the helpers below see sums with the growth in them. A refusal
    // takes it out again by releasing the account.
    setPartialLocked(account, now, filled);
    size_t incompleteCount = 0;
    if (incomplete != account.mIncomplete) {
        account.mIncomplete = incomplete;
        size_t& count = mIncomplete[account.mUid];
        count = incomplete ? count + 1 : count - std::min<size_t>(count, 1);
        // Copied before the erase, which ends the life of the entry that `count` refers to.
        incompleteCount = count;
        if (count == 0) mIncomplete.erase(account.mUid);
    } else {
        incompleteCount = heldBy(mIncomplete, account.mUid);
    }
    // Only growth is refused. A peer that finishes a frame or gives room back passes even while
    // its user is over a limit.
    if (!incomplete || now <= before) return std::nullopt;
    std::optional<Refusal> refusal = partialPastLocked(account, before, incompleteCount, options, 0);
    if (refusal && fit) {
        // Room the peer's bytes do not fill is ours to give back: held to just them, they may
        // be within what its user may have. So is the room its user's other frames do not fill,
        // which each gives back as soon as its peer pauses (Channel::rest): counted so, a user
        // is not cut for room its frames arriving side by side hold for a moment.
        setPartialLocked(account, filled, filled);
        // Say 4096 bytes are held, 100 are filled and the account stood at 0. The first try asks
        // for 4096; this one asks for 100. The account's own slack went to zero just above, so the
        // slack still noted for the user is that of its other connections. If the filled bytes are
        // no more than what was charged before, nothing has grown and there is nothing to refuse.
        refusal = filled <= before ? std::nullopt
                                   : partialPastLocked(account, before, incompleteCount, options,
                                                       heldBy(mPartialSlack, account.mUid));
        if (!refusal) *fit = filled < now;
    }
    if (refusal) return refuseLocked(account, std::move(*refusal));
    return std::nullopt;
}

// Moves the account, its user's sums and the totals together, so they agree whenever the lock is
// let go. Slack is the room charged but not filled: 4096 held with 1000 filled leaves 3096.
void PeerPolicy::setPartialLocked(PeerAccount& account, size_t now, size_t filled) {
    const uid_t uid = account.mUid;
    const size_t before = account.mPartial.load();
    // Read before `mFilled` and `mPartial` are overwritten, as it is the part this account has in
    // the user's slack so far.
    const size_t slackBefore = before - std::min(before, account.mFilled.load());
    const size_t slack = now - std::min(now, filled);
    account.mFilled = filled;
    // Comes before the early return below, since bytes can fill room already charged: from 1000 to
    // 4096 filled of the same 4096, the slack drops to 0 while the charge stays.
    if (slack != slackBefore) {
        size_t& spare = mPartialSlack[uid];
        spare = spare - std::min(spare, slackBefore) + slack;
        if (spare == 0) mPartialSlack.erase(uid);
    }
    if (now == before) return;
    size_t& bytes = mPartialBytes[uid];
    bytes = bytes - std::min(bytes, before) + now;
    mTotals.partialBytes = mTotals.partialBytes - std::min(mTotals.partialBytes, before) + now;
    if (!account.mTrusted) mUntrustedPartial = mUntrustedPartial - std::min(mUntrustedPartial, before) + now;
    account.mPartial = now;
    if (bytes == 0) mPartialBytes.erase(uid);
}

// Checks a growth that is already booked. The account must stand above `before`, which both calls
// in chargePartial() see to, or the difference below would wrap. `spare` is room of this user's to
// overlook.
std::optional<PeerPolicy::Refusal> PeerPolicy::partialPastLocked(const PeerAccount& account, size_t before,
                                                                 size_t incompleteCount, const ServerOptions& options,
                                                                 size_t spare) {
    const uid_t uid = account.mUid;
    const bool trusted = account.mTrusted;
    const size_t total = heldBy(mPartialBytes, uid) - std::min(heldBy(mPartialBytes, uid), spare);
    // Checked as if the growth were asked for now: what the user held before it, plus it.
    const size_t grown = std::min(account.mPartial.load() - before, total);
    const size_t all = mTotals.partialBytes - std::min(mTotals.partialBytes, spare);
    // The spare room is this one user's, so it comes off the sum of the users not trusted only
    // when the user is one of them.
    const size_t untrustedAll = trusted ? mUntrustedPartial : mUntrustedPartial - std::min(mUntrustedPartial, spare);
    const size_t budget = trusted ? options.maxPartialBytesTrusted : options.maxPartialBytesPerUid;
    if (!withinBudget(total - grown, 0, grown, budget, 0, SIZE_MAX, true)) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       whose(trusted) + " has more than " + std::to_string(budget) + " bytes of partial frames buffered"};
    }
    // Growth is taken out of the sums again, because pastItsPart() adds it itself. If a user
    // stands at 3000 after growing by 1000, it is checked as holding 2000 and asking 1000.
    const size_t untrusted = untrustedAll - (trusted ? 0 : std::min(untrustedAll, grown));
    const size_t others = trusted ? 0 : othersIn(mPartialBytes, uid);
    const Past past = pastItsPart(all - std::min(all, grown), untrusted, grown, options.maxPartialBytesTotal,
                                  options.maxPartialBytesTrusted, trusted, options.anyUser, total - grown, others);
    if (past != Past::Nothing) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       pastWhat(past, all, untrustedAll, "bytes of partial frames buffered",
                                options.maxPartialBytesTotal, options.maxPartialBytesTrusted, others)};
    }
    // The count already includes this connection, so a user may have exactly the maximum and is
    // refused at one more. Trusted users have no such limit.
    if (!trusted && incompleteCount > options.maxIncompleteConnections) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       "its user has more than " + std::to_string(options.maxIncompleteConnections) +
                           " connections part-way through a frame"};
    }
    return std::nullopt;
}

// Unlike the partial bytes this is a change, positive as frames are queued and negative as they
// drain. The sums are signed so that the two may be counted in either order.
std::optional<PeerPolicy::Refusal> PeerPolicy::chargeOutput(PeerAccount& account, int64_t change,
                                                            const ServerOptions& options) {
    if (change == 0) return std::nullopt;
    const uid_t uid = account.mUid;
    std::lock_guard<std::mutex> guard(mLock);
    if (account.mReleased) return std::nullopt;
    account.mOutput += change;
    int64_t& held = mQueuedOutput[uid];
    held += change;
    mTotals.queuedOutput += change;
    if (!account.mTrusted) mUntrustedOutput += change;
    // Copied because the erase below ends the entry that `held` refers to. Only an exact zero is
    // erased: a negative sum must stay until the queueing that belongs to it is counted.
    const int64_t now = held;
    if (now == 0) mQueuedOutput.erase(uid);
    // Draining is never refused, only booked.
    if (change < 0) return std::nullopt;
    // A sum that is negative for a moment (a drain counted before its queueing) holds nothing.
    auto bytes = [](int64_t value) { return static_cast<size_t>(std::max<int64_t>(value, 0)); };
    const bool trusted = account.mTrusted;
    const auto grown = static_cast<size_t>(change);
    const size_t budget = trusted ? options.maxQueuedOutputTrusted : options.maxQueuedOutputPerUid;
    if (bytes(now) > budget) {
        return refuseLocked(account, Refusal{TOO_MANY_PEERS, "quota",
                       whose(trusted) + " leaves more than " + std::to_string(budget) + " bytes of our frames unread"});
    }
    const size_t all = bytes(mTotals.queuedOutput);
    const size_t untrusted = bytes(mUntrustedOutput);
    const size_t others = trusted ? 0 : othersIn(mQueuedOutput, uid);
    // The sums have the growth in them, so it is taken off for the check. With 900 queued by all
    // and 200 of it new, the question is 200 more on top of 700.
    const Past past = pastItsPart(all - std::min(all, grown), trusted ? untrusted : untrusted - std::min(untrusted, grown),
                                  grown, options.maxQueuedOutputTotal, options.maxQueuedOutputTrusted, trusted,
                                  options.anyUser, bytes(now) - std::min(bytes(now), grown), others);
    if (past != Past::Nothing) {
        return refuseLocked(account, Refusal{TOO_MANY_PEERS, "quota",
                       pastWhat(past, all, untrusted, "bytes of our frames unread", options.maxQueuedOutputTotal,
                                options.maxQueuedOutputTrusted, others)});
    }
    return std::nullopt;
}

void PeerPolicy::release(PeerAccount& account) {
    std::lock_guard<std::mutex> guard(mLock);
    releaseLocked(account);
}

// Gives back all the account holds before the caller has acted on the refusal, so that other peers
// are not refused for room of a connection about to go.
PeerPolicy::Refusal PeerPolicy::refuseLocked(PeerAccount& account, Refusal refusal) {
    releaseLocked(account);
    return refusal;
}

// May run twice for one account, after a refusal and again when the connection ends: each part is
// cleared as it is given back, so the second run finds nothing. `mReleased` stays set and makes
// later charges do nothing.
void PeerPolicy::releaseLocked(PeerAccount& account) {
    const uid_t uid = account.mUid;
    account.mReleased = true;
    if (account.mCounted) {
        if (account.mPrevOfUser) {
            // An account in the middle is bypassed by the one before it. The first one hands the
            // head to its next, and the only one takes the user's entry with it, so the map never
            // keeps an empty list.
            account.mPrevOfUser->mNextOfUser = account.mNextOfUser;
        } else if (auto first = mAccountsOf.find(uid); first != mAccountsOf.end() && first->second == &account) {
            if (account.mNextOfUser) {
                first->second = account.mNextOfUser;
            } else {
                mAccountsOf.erase(first);
            }
        }
        if (account.mNextOfUser) account.mNextOfUser->mPrevOfUser = account.mPrevOfUser;
        account.mPrevOfUser = account.mNextOfUser = nullptr;
        give(mConnections, uid, 1);
        mTotals.connections -= std::min<size_t>(mTotals.connections, 1);
        if (!account.mTrusted) mUntrustedConnections -= std::min<size_t>(mUntrustedConnections, 1);
        account.mCounted = false;
    }
    // Has to come before the filled and partial figures are cleared, since the slack is their
    // difference.
    if (const size_t slack = account.mPartial - std::min(account.mPartial.load(), account.mFilled.load())) {
        give(mPartialSlack, uid, slack);
    }
    account.mFilled = 0;
    if (const size_t partial = account.mPartial) {
        give(mPartialBytes, uid, partial);
        mTotals.partialBytes -= std::min(mTotals.partialBytes, partial);
        if (!account.mTrusted) mUntrustedPartial -= std::min(mUntrustedPartial, partial);
        account.mPartial = 0;
    }
    if (account.mIncomplete) {
        give(mIncomplete, uid, 1);
        account.mIncomplete = false;
    }
    if (const int64_t output = account.mOutput) {
        auto it = mQueuedOutput.find(uid);
        // The account's output may be negative here, and subtracting it then raises the sum: an
        // account at -50 brings its user from -50 back to 0, and the entry goes.
        if (it != mQueuedOutput.end() && (it->second -= output) == 0) mQueuedOutput.erase(it);
        mTotals.queuedOutput -= output;
        if (!account.mTrusted) mUntrustedOutput -= output;
        account.mOutput = 0;
    }
}

// All figures are read under one lock and so belong to the same moment.
PeerPolicy::Totals PeerPolicy::totals() {
    std::lock_guard<std::mutex> guard(mLock);
    Totals totals = mTotals;
    totals.untrustedConnections = mUntrustedConnections;
    totals.untrustedPartialBytes = mUntrustedPartial;
    totals.untrustedQueuedOutput = mUntrustedOutput;
    // Counts map entries and not users: a user with one quiet connection adds two, one for its
    // connection count and one for its list of accounts.
    totals.userEntries = mConnections.size() + mPartialBytes.size() + mPartialSlack.size() + mIncomplete.size() +
                         mQueuedOutput.size() + mAccountsOf.size();
    return totals;
}

}  // namespace platform
