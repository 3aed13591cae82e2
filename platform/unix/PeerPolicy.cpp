#include "platform/unix/PeerPolicy.h"

#include <algorithm>

#include "platform/ipc/Trust.h"

namespace platform {

namespace {

void give(std::unordered_map<uid_t, size_t>& counts, uid_t uid, size_t amount) {
    auto it = counts.find(uid);
    if (it == counts.end()) return;
    it->second -= std::min(it->second, amount);
    if (it->second == 0) counts.erase(it);
}

size_t heldBy(const std::unordered_map<uid_t, size_t>& counts, uid_t uid) {
    auto it = counts.find(uid);
    return it == counts.end() ? 0 : it->second;
}

std::string whose(bool trusted) { return trusted ? "its (trusted) user" : "its user"; }

// Which limit of a total applied: the whole of it, or the share left to users not trusted.
std::string pastTheTotal(size_t total, size_t trustedBudget, bool trusted) {
    if (trusted) return "past the total of " + std::to_string(total);
    return "past the " + std::to_string(untrustedShare(total, trustedBudget)) + " of the total of " +
           std::to_string(total) + " left to users not trusted";
}

}  // namespace

std::optional<PeerPolicy::Refusal> PeerPolicy::admit(const PeerCredentials& peer, const ServerOptions& options,
                                                     PeerAccount& account) {
    const uid_t uid = peer.uid;
    account.mUid = uid;
    account.mTrusted = isTrustedUid(uid);
    const bool trusted = account.mTrusted;
    if (!options.anyUser && !trusted) return Refusal{PERMISSION_DENIED, "refused", "another user"};
    std::lock_guard<std::mutex> guard(mLock);
    const size_t held = heldBy(mConnections, uid);
    const size_t budget = trusted ? options.maxConnectionsTrusted : options.maxConnectionsPerUid;
    if (!withinBudget(held, 0, 1, budget, 0, SIZE_MAX, true)) {
        return Refusal{TOO_MANY_PEERS, "quota", whose(trusted) + " has " + std::to_string(held) + " connections already"};
    }
    // Users not trusted are held to their share by what they hold themselves, and everyone to
    // the whole total: a trusted peer's connection never takes an untrusted user's place.
    const bool withinTotal = mTotals.connections < options.maxConnectionsTotal;
    if (!withinTotal || !withinBudget(held, trusted ? mTotals.connections : mUntrustedConnections, 1, SIZE_MAX,
                                      options.maxConnectionsTrusted, options.maxConnectionsTotal, trusted)) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       "every user together has " + std::to_string(mTotals.connections) + " connections, " +
                           (trusted ? "the most there may be" : "the most there may be for users not trusted")};
    }
    ++mConnections[uid];
    ++mTotals.connections;
    if (!trusted) ++mUntrustedConnections;
    account.mCounted = true;
    return std::nullopt;
}

std::optional<PeerPolicy::Refusal> PeerPolicy::chargePartial(PeerAccount& account, size_t held,
                                                             const ServerOptions& options) {
    const uid_t uid = account.mUid;
    const size_t now = held;
    const bool incomplete = now > 0;
    if (now == account.mPartial.load(std::memory_order_relaxed) &&
        incomplete == account.mIncomplete.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(mLock);
    if (account.mReleased) return std::nullopt;
    const size_t before = account.mPartial.load();
    if (now != before) {
        size_t& bytes = mPartialBytes[uid];
        bytes = bytes - std::min(bytes, before) + now;
        mTotals.partialBytes = mTotals.partialBytes - std::min(mTotals.partialBytes, before) + now;
        account.mPartial = now;
        if (bytes == 0) mPartialBytes.erase(uid);
    }
    const size_t total = heldBy(mPartialBytes, uid);
    size_t incompleteCount = 0;
    if (incomplete != account.mIncomplete) {
        account.mIncomplete = incomplete;
        size_t& count = mIncomplete[uid];
        count = incomplete ? count + 1 : count - std::min<size_t>(count, 1);
        incompleteCount = count;
        if (count == 0) mIncomplete.erase(uid);
    } else {
        incompleteCount = heldBy(mIncomplete, uid);
    }
    if (!incomplete || now <= before) return std::nullopt;
    const bool trusted = account.mTrusted;
    // Checked as if the growth were asked for now: what the user held before it, plus it.
    const size_t grown = now - before;
    const size_t budget = trusted ? options.maxPartialBytesTrusted : options.maxPartialBytesPerUid;
    if (!withinBudget(total - grown, 0, grown, budget, 0, SIZE_MAX, true)) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       whose(trusted) + " has more than " + std::to_string(budget) + " bytes of partial frames buffered"};
    }
    if (!withinBudget(0, mTotals.partialBytes - grown, grown, SIZE_MAX, options.maxPartialBytesTrusted,
                      options.maxPartialBytesTotal, trusted)) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       "every user together has " + std::to_string(mTotals.partialBytes) +
                           " bytes of partial frames buffered, " +
                           pastTheTotal(options.maxPartialBytesTotal, options.maxPartialBytesTrusted, trusted)};
    }
    if (!trusted && incompleteCount > options.maxIncompleteConnections) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       "its user has more than " + std::to_string(options.maxIncompleteConnections) +
                           " connections part-way through a frame"};
    }
    return std::nullopt;
}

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
    const int64_t now = held;
    if (now == 0) mQueuedOutput.erase(uid);
    if (change < 0) return std::nullopt;
    // A sum that is negative for a moment (a drain counted before its queueing) holds nothing.
    auto bytes = [](int64_t value) { return static_cast<size_t>(std::max<int64_t>(value, 0)); };
    const bool trusted = account.mTrusted;
    const auto grown = static_cast<size_t>(change);
    const size_t budget = trusted ? options.maxQueuedOutputTrusted : options.maxQueuedOutputPerUid;
    if (bytes(now) > budget) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       whose(trusted) + " leaves more than " + std::to_string(budget) + " bytes of our frames unread"};
    }
    const size_t all = bytes(mTotals.queuedOutput);
    if (!withinBudget(0, all - std::min(all, grown), grown, SIZE_MAX, options.maxQueuedOutputTrusted,
                      options.maxQueuedOutputTotal, trusted)) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       "every user together leaves " + std::to_string(all) + " bytes of our frames unread, " +
                           pastTheTotal(options.maxQueuedOutputTotal, options.maxQueuedOutputTrusted, trusted)};
    }
    return std::nullopt;
}

void PeerPolicy::release(PeerAccount& account) {
    const uid_t uid = account.mUid;
    std::lock_guard<std::mutex> guard(mLock);
    account.mReleased = true;
    if (account.mCounted) {
        give(mConnections, uid, 1);
        mTotals.connections -= std::min<size_t>(mTotals.connections, 1);
        if (!account.mTrusted) mUntrustedConnections -= std::min<size_t>(mUntrustedConnections, 1);
        account.mCounted = false;
    }
    if (const size_t partial = account.mPartial) {
        give(mPartialBytes, uid, partial);
        mTotals.partialBytes -= std::min(mTotals.partialBytes, partial);
        account.mPartial = 0;
    }
    if (account.mIncomplete) {
        give(mIncomplete, uid, 1);
        account.mIncomplete = false;
    }
    if (const int64_t output = account.mOutput) {
        auto it = mQueuedOutput.find(uid);
        if (it != mQueuedOutput.end() && (it->second -= output) == 0) mQueuedOutput.erase(it);
        mTotals.queuedOutput -= output;
        account.mOutput = 0;
    }
}

PeerPolicy::Totals PeerPolicy::totals() {
    std::lock_guard<std::mutex> guard(mLock);
    return mTotals;
}

}  // namespace platform
