// Who may connect to a listener, and what each user's peers may make this process hold:
// connections, bytes of frames not yet whole and bytes of our output they have not read,
// counted per uid and in total over every uid.
//
// Depends on: Channel (the accounts of an accepted one), Settings (ServerOptions). Its lock is
// taken inside a channel's and the call table's, and takes only the write lock of a channel
// inside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>

#include "platform/unix/Channel.h"
#include "platform/unix/Settings.h"

namespace platform {

class PeerPolicy {
public:
    struct Refusal {
        status_t status;
        const char* kind;
        std::string why;
    };

    // Whether a peer with these credentials may connect to a listener with `options`; when it
    // may, the channel is charged one of its user's connection slots and one of the total's.
    std::optional<Refusal> admit(AcceptedChannel& channel, const ServerOptions& options);
    // After a read: charges the bytes the channel holds of frames not yet whole to its user;
    // a refusal when that takes the user past a quota, and the channel is to be cut off.
    std::optional<Refusal> accountPartial(AcceptedChannel& channel, const ServerOptions& options);
    // Output queued for the peer (a positive change) or taken by it (a negative one). Changes
    // may arrive out of order, since each is made after its write lock is let go; their sum is
    // what the channel holds. A refusal when a queued change takes its user past a budget.
    std::optional<Refusal> accountOutput(AcceptedChannel& channel, int64_t change, const ServerOptions& options);
    // Gives back everything the channel held.
    void release(AcceptedChannel& channel);

    // What every user together holds now, for figures and tests.
    struct Totals {
        size_t connections = 0;
        size_t partialBytes = 0;
        int64_t queuedOutput = 0;
    };
    Totals totals();

private:
    std::mutex mLock;
    size_t mUntrustedConnections = 0;  // connections of users not trusted, all together
    std::unordered_map<uid_t, size_t> mConnections;
    std::unordered_map<uid_t, size_t> mPartialBytes;
    std::unordered_map<uid_t, size_t> mIncomplete;
    std::unordered_map<uid_t, int64_t> mQueuedOutput;
    Totals mTotals;
};

}  // namespace platform
