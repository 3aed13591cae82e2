// The peer policy alone: accounts of peers that no socket stands behind, so that every bound
// and every return to zero shows in its totals.
#include "platform/unix/PeerPolicy.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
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

    // Half frames grow and shrink; output is queued and taken, its changes out of order.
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
    EXPECT_EQ(now.untrustedConnections, 2u);
    EXPECT_EQ(now.untrustedPartialBytes, 101u);
    EXPECT_EQ(now.untrustedQueuedOutput, 0);

    // Gone with bytes still held: each account gives back all it held, once.
    for (PeerAccount* account : {&trusted, &other, &stranger, &trusted}) policy.release(*account);
    now = policy.totals();
    EXPECT_EQ(now.connections, 0u);
    EXPECT_EQ(now.partialBytes, 0u);
    EXPECT_EQ(now.queuedOutput, 0);
    EXPECT_EQ(now.untrustedConnections, 0u);
    EXPECT_EQ(now.untrustedPartialBytes, 0u);
    EXPECT_EQ(now.untrustedQueuedOutput, 0);
    EXPECT_EQ(now.userEntries, 0u) << "a user's books are kept after it holds nothing";
    // A charge after the release is nobody's.
    EXPECT_FALSE(policy.chargeOutput(trusted, 10, options));
    EXPECT_EQ(policy.totals().queuedOutput, 0);
}

// The trusted and the rest each have an account of their own in every total: the trusted at the
// whole of what is kept for them leave the strangers their whole share, and the trusted are held
// to what is kept for them where strangers are let in, to the whole total where they are not.
TEST(PeerPolicy, TrustedUseTakesNothingOfTheStrangersShare) {
    if (::geteuid() == kStranger || ::geteuid() == kStranger + 1) GTEST_SKIP() << "runs as the stranger it needs";
    const uid_t self = ::geteuid();
    // Totals of 400 (bytes) and 4000 (output) with trusted budgets of 200 and 2000: the
    // strangers' share and what is kept for the trusted are half each.
    ServerOptions options = smallBudgets();
    options.maxPartialBytesPerUid = 300;
    options.maxPartialBytesTrusted = 200;
    options.maxQueuedOutputPerUid = 3000;
    options.maxQueuedOutputTrusted = 2000;
    options.maxConnectionsTotal = 6;
    options.maxConnectionsPerUid = 6;
    const struct {
        const char* what;
        std::function<std::optional<PeerPolicy::Refusal>(PeerPolicy&, PeerAccount&, size_t)> take;
        size_t kept;  // kept for the trusted, and so the strangers' share too
    } rows[] = {
        {"half frames", [&](PeerPolicy& policy, PeerAccount& account, size_t amount) {
             return policy.chargePartial(account, amount, options);
         }, 200},
        {"unread output", [&](PeerPolicy& policy, PeerAccount& account, size_t amount) {
             return policy.chargeOutput(account, static_cast<int64_t>(amount), options);
         }, 2000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PeerPolicy policy;
        PeerAccount root, mine, stranger, another;
        ASSERT_FALSE(policy.admit(as(0), options, root));
        ASSERT_FALSE(policy.admit(as(self), options, mine));
        ASSERT_FALSE(policy.admit(as(kStranger), options, stranger));
        ASSERT_FALSE(policy.admit(as(kStranger + 1), options, another));
        // Root at the whole of what is kept for the trusted; our own user then has nothing more.
        EXPECT_FALSE(row.take(policy, root, row.kept));
        if (self != 0) {
            EXPECT_TRUE(row.take(policy, mine, 1)) << "the trusted together past what is kept for them";
        }
        // The strangers' whole share is theirs, and not a byte more.
        EXPECT_FALSE(row.take(policy, stranger, row.kept / 2)) << "root's use took from the strangers' share";
        EXPECT_FALSE(row.take(policy, another, row.kept / 2 - 1));
        auto refused = row.take(policy, another, row.kept / 2 + 1);
        ASSERT_TRUE(refused) << "past the strangers' share";
        EXPECT_NE(refused->why.find("users not trusted together have"), std::string::npos) << refused->why;
        for (PeerAccount* account : {&root, &mine, &stranger, &another}) policy.release(*account);
        EXPECT_EQ(policy.totals().userEntries, 0u);
    }

    // A trusted budget of more than half the total: where strangers are let in, the trusted
    // together are held to the half kept for them; where they are not, the whole is theirs.
    ServerOptions open = options;
    open.maxPartialBytesTrusted = 400;
    ServerOptions closed = open;
    closed.anyUser = false;
    for (const ServerOptions* each : {&open, &closed}) {
        SCOPED_TRACE(each->anyUser ? "strangers let in" : "the trusted alone");
        PeerPolicy policy;
        PeerAccount first, second;
        ASSERT_FALSE(policy.admit(as(self), *each, first));
        ASSERT_FALSE(policy.admit(as(self), *each, second));
        EXPECT_FALSE(policy.chargePartial(first, 200, *each));
        const auto refused = policy.chargePartial(second, 150, *each);
        EXPECT_EQ(refused.has_value(), each->anyUser) << (refused ? refused->why : "");
        if (refused) {
            EXPECT_NE(refused->why.find("kept for them"), std::string::npos) << refused->why;
        }
        policy.release(first);
        policy.release(second);
    }

    // Connections the same: of six, with a trusted budget of four, three are kept for the
    // trusted and three are the strangers', whatever the trusted hold.
    ServerOptions few = options;
    few.maxConnectionsTrusted = 4;
    PeerPolicy connections;
    std::deque<PeerAccount> accounts;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(connections.admit(as(0), few, accounts.emplace_back()));
    auto refused = connections.admit(as(0), few, accounts.emplace_back());
    EXPECT_TRUE(refused) << "the trusted together past the three kept for them";
    accounts.pop_back();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(connections.admit(as(kStranger), few, accounts.emplace_back())) << i;
    refused = connections.admit(as(kStranger + 1), few, accounts.emplace_back());
    EXPECT_TRUE(refused) << "the strangers past their share";
    accounts.pop_back();
    for (PeerAccount& account : accounts) connections.release(account);
    EXPECT_EQ(connections.totals().connections, 0u);
    EXPECT_EQ(connections.totals().userEntries, 0u);
}

}  // namespace
}  // namespace platform
