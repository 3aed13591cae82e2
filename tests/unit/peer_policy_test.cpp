// The peer policy alone: accounts of peers that no socket stands behind, so that every bound
// and every return to zero shows in its totals.
#include "platform/unix/PeerPolicy.h"

#include <gtest/gtest.h>

#include <deque>
#include <unistd.h>

namespace platform {
namespace {

constexpr uid_t kStranger = 65534;

PeerCredentials as(uid_t uid) { return PeerCredentials{uid, 4242}; }

ServerOptions smallBudgets() {
    ServerOptions options;
    options.anyUser = true;
    options.maxConnectionsPerUid = 2;
    options.maxConnectionsTrusted = 3;
    options.maxConnectionsTotal = 4;
    options.maxPartialBytesPerUid = 100;
    options.maxPartialBytesTrusted = 300;
    options.maxPartialBytesTotal = 400;
    options.maxQueuedOutputPerUid = 1000;
    options.maxQueuedOutputTrusted = 3000;
    options.maxQueuedOutputTotal = 4000;
    return options;
}

TEST(PeerPolicy, ConnectionsAreBoundedPerUserAndTheStrangersShare) {
    if (::geteuid() == kStranger) GTEST_SKIP() << "runs as the stranger it needs";
    PeerPolicy policy;
    const ServerOptions options = smallBudgets();
    std::deque<PeerAccount> accounts;
    auto admit = [&](uid_t uid) { return policy.admit(as(uid), options, accounts.emplace_back()); };
    // A stranger holds at most its own two, and strangers together half of the total of four,
    // so that a trusted user's budget is always left.
    EXPECT_FALSE(admit(kStranger));
    EXPECT_FALSE(admit(kStranger));
    auto refused = admit(kStranger);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, TOO_MANY_PEERS);
    accounts.pop_back();
    refused = admit(kStranger + 1);
    ASSERT_TRUE(refused) << "strangers together are held to their share";
    accounts.pop_back();
    // The trusted fill the rest of the total, but not past it.
    EXPECT_FALSE(admit(::geteuid()));
    EXPECT_FALSE(admit(::geteuid()));
    ASSERT_TRUE(admit(::geteuid()));
    accounts.pop_back();
    EXPECT_EQ(policy.totals().connections, 4u);

    // Another user is refused outright where only the trusted are let in.
    ServerOptions closed = options;
    closed.anyUser = false;
    PeerAccount outsider;
    refused = policy.admit(as(kStranger), closed, outsider);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, PERMISSION_DENIED);
    policy.release(outsider);
    EXPECT_EQ(policy.totals().connections, 4u) << "a refused peer held nothing";

    for (PeerAccount& account : accounts) policy.release(account);
    EXPECT_EQ(policy.totals().connections, 0u);
}

TEST(PeerPolicy, EveryAccountReturnsToNothingAfterAMixedWorkload) {
    if (::geteuid() == kStranger) GTEST_SKIP() << "runs as the stranger it needs";
    PeerPolicy policy;
    const ServerOptions options = smallBudgets();
    PeerAccount trusted, stranger, other;
    ASSERT_FALSE(policy.admit(as(::geteuid()), options, trusted));
    ASSERT_FALSE(policy.admit(as(kStranger), options, stranger));
    ASSERT_FALSE(policy.admit(as(kStranger + 1), options, other));

    // Half frames grow and shrink; output is queued and taken, its changes out of order. (The
    // trusted hold little here: what they hold counts against the strangers' share too.)
    EXPECT_FALSE(policy.chargePartial(trusted, 50, options));
    EXPECT_FALSE(policy.chargePartial(stranger, 60, options));
    EXPECT_FALSE(policy.chargePartial(stranger, 90, options));
    auto refused = policy.chargePartial(other, 101, options);
    ASSERT_TRUE(refused) << "past a stranger's own budget";
    EXPECT_EQ(refused->status, TOO_MANY_PEERS);
    EXPECT_FALSE(policy.chargePartial(stranger, 0, options));
    EXPECT_FALSE(policy.chargeOutput(trusted, -500, options));
    EXPECT_FALSE(policy.chargeOutput(trusted, 1100, options));
    EXPECT_FALSE(policy.chargeOutput(stranger, 900, options));
    EXPECT_TRUE(policy.chargeOutput(stranger, 200, options)) << "past a stranger's own output budget";
    EXPECT_FALSE(policy.chargeOutput(stranger, -1100, options));
    PeerPolicy::Totals now = policy.totals();
    EXPECT_EQ(now.connections, 3u);
    EXPECT_EQ(now.partialBytes, 50u + 101u);
    EXPECT_EQ(now.queuedOutput, 600);

    // Gone with bytes still held: each account gives back all it held, once.
    for (PeerAccount* account : {&trusted, &other, &stranger, &trusted}) policy.release(*account);
    now = policy.totals();
    EXPECT_EQ(now.connections, 0u);
    EXPECT_EQ(now.partialBytes, 0u);
    EXPECT_EQ(now.queuedOutput, 0);
    // A charge after the release is nobody's.
    EXPECT_FALSE(policy.chargeOutput(trusted, 10, options));
    EXPECT_EQ(policy.totals().queuedOutput, 0);
}

}  // namespace
}  // namespace platform
