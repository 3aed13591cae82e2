// Who may connect to a listener, and what each user's peers may make this process hold:
// connections, the room of frames not yet whole and the room of our output they have not read
// (the blocks' size, not the bytes in them), counted per uid and in total over every uid. The trusted users (root and our own) and the rest
// each have an account of their own in every total: the rest are held to their share of it, each
// of them to its fair part of that (Trust.h), and the trusted, where the rest are let in at all,
// to what is kept for them, so that neither kind takes what the other may hold and no user of
// the rest locks out the others.
//
// Each accepted channel holds its own PeerAccount, which only the policy reads or writes: the
// channel tells the policy what it holds, and is told whether that is allowed.
//
// A user at its connection budget locks nobody out, itself included: its newcomer is refused
// only while every one of its connections is busy. The policy keeps each user's accounts, and
// each account when its peer was last heard from (a stamp the reader leaves, nothing more), so
// that the one to let go for the newcomer is found by a walk over that user's accounts when it
// is needed, never by keeping them in order as they speak.
//
// Depends on: Connection (credentials), Settings (ServerOptions), Trust. Its lock is taken
// inside a channel's and the call table's, and takes no other inside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/ipc/Connection.h"
#include "platform/ipc/Status.h"
#include "platform/unix/Settings.h"

namespace platform {

class PeerPolicy;

// What one accepted peer holds in its user's books.
class PeerAccount {
public:
    using Clock = std::chrono::steady_clock;

    // `connection`: the id of the channel it is the account of, by which the transport finds
    // that channel again when it is to be let go for a newcomer.
    explicit PeerAccount(uint64_t connection = 0) noexcept : mConnection(connection) {}
    PeerAccount(const PeerAccount&) = delete;
    PeerAccount& operator=(const PeerAccount&) = delete;

    // The peer was heard from: written by its reader after every read, without a lock.
    void heard(Clock::time_point when) noexcept {
        mHeardAt.store(when.time_since_epoch().count(), std::memory_order_relaxed);
    }

private:
    friend class PeerPolicy;

    const uint64_t mConnection;
    std::atomic<Clock::rep> mHeardAt{0};
    // Its user's admitted accounts, a list through them; under the policy's lock.
    PeerAccount* mPrevOfUser = nullptr;
    PeerAccount* mNextOfUser = nullptr;
    uid_t mUid = 0;
    bool mTrusted = true;  // root or our own user: held to the larger trusted budgets
    // The room of frames not yet whole, and how much of it their bytes fill: written under the
    // policy's lock, read without it to skip the lock when nothing changed.
    std::atomic<size_t> mPartial{0};
    std::atomic<size_t> mFilled{0};
    std::atomic<bool> mIncomplete{false};
    bool mCounted = false;   // holds one of its user's connection slots; under the policy's lock
    bool mReleased = false;  // everything given back; under the policy's lock
    int64_t mOutput = 0;     // queued output charged to its user; under the policy's lock
};

class PeerPolicy {
public:
    struct Refusal {
        status_t status;
        const char* kind;
        std::string why;
        // Refused for a count of connections that one of its own user's going would bring back
        // within: an idle one of them may be let go to make room (idleFirst).
        bool crowded = false;
    };

    // Whether a peer with these credentials may connect to a listener with `options`; when it
    // may, its account is charged one of its user's connection slots and one of the total's.
    std::optional<Refusal> admit(const PeerCredentials& peer, const ServerOptions& options, PeerAccount& account);
    // The connections of `uid` that hold nothing in these books (no frame part-way, none of our
    // output unread), the longest unheard from first (the first admitted first among those heard
    // from at once): those that may be let go, in turn, for a newcomer of the same user. What the
    // books cannot know (a request being served, a call waiting) is the caller's to look at.
    std::vector<uint64_t> idleFirst(uid_t uid);
    // After a read: charges what the peer's frames not yet whole make us hold (`held`: the room
    // they are in) to its user; a refusal when that takes the user past a quota, and the channel
    // is to be cut off. When `fit` is given, `fitted` is what they would hold in room of just
    // their size: should `held` take the user past a quota and `fitted` not, `fitted` is charged
    // instead and *fit is set, and the channel is to hold them so. For that, what the user's
    // other frames do not fill of their room counts as given back.
    std::optional<Refusal> chargePartial(PeerAccount& account, size_t held, const ServerOptions& options,
                                         size_t fitted = 0, bool* fit = nullptr);
    // The room of output queued for the peer grew (a positive change) or was given back (a
    // negative one). Changes may arrive out of order, since each is made after its write lock is
    // let go; their sum is what the channel holds. A refusal when a growth takes its user past a
    // budget.
    std::optional<Refusal> chargeOutput(PeerAccount& account, int64_t change, const ServerOptions& options);
    // Gives back everything the account held; it holds nothing after. A refused charge has
    // done so already, under the same lock as the refusal, so that no other connection of the
    // user is charged meanwhile against bytes about to go; releasing again gives nothing twice.
    void release(PeerAccount& account);

    // What every user together holds now, and of that the users not trusted, and how many
    // entries the books keep by user: for figures and tests.
    struct Totals {
        size_t connections = 0;
        size_t partialBytes = 0;
        int64_t queuedOutput = 0;
        size_t untrustedConnections = 0;
        size_t untrustedPartialBytes = 0;
        int64_t untrustedQueuedOutput = 0;
        size_t userEntries = 0;
    };
    Totals totals();

private:
    void releaseLocked(PeerAccount& account);
    // The account's partial charge set to `now`, of which its bytes fill `filled`, in its
    // user's books and the totals.
    void setPartialLocked(PeerAccount& account, size_t now, size_t filled);
    // Whether the account's growth from `before` to what it is charged now takes its user past
    // a quota, with `incompleteCount` of its connections part-way through a frame; `spare` of
    // what its user holds counted as given back.
    std::optional<Refusal> partialPastLocked(const PeerAccount& account, size_t before, size_t incompleteCount,
                                             const ServerOptions& options, size_t spare);
    Refusal refuseLocked(PeerAccount& account, Refusal refusal);

    std::mutex mLock;
    // What users not trusted hold, all together: their own account, apart from the trusted
    // users', which is the rest of each total.
    size_t mUntrustedConnections = 0;
    size_t mUntrustedPartial = 0;
    int64_t mUntrustedOutput = 0;
    std::unordered_map<uid_t, size_t> mConnections;
    std::unordered_map<uid_t, size_t> mPartialBytes;
    // Of each user's partial room, what their bytes do not fill (as each channel last said).
    std::unordered_map<uid_t, size_t> mPartialSlack;
    std::unordered_map<uid_t, size_t> mIncomplete;
    std::unordered_map<uid_t, int64_t> mQueuedOutput;
    // The first of each user's admitted accounts, in a list through them: an account is in it
    // from its admission to its release, which its channel's end always comes with.
    std::unordered_map<uid_t, PeerAccount*> mAccountsOf;
    Totals mTotals;
};

}  // namespace platform
