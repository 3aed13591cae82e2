// The peer policy alone: accounts of peers that no socket stands behind, so that every bound
// and every return to zero shows in its totals.
#include "platform/unix/PeerPolicy.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>
#include <unistd.h>

namespace platform {
namespace {

constexpr uid_t kStranger = 65534;

PeerCredentials as(uid_t uid) { return PeerCredentials{uid, 4242}; }

ServerOptions smallBudgets() {
    ServerOptions options;
    options.anyUser = true;
    options.maxConnectionsPerUid = 2;
    options.maxConnectionsTrusted = 4;
    options.maxConnectionsTotal = 8;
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
    // A stranger holds at most its own two; strangers together hold less than the half of the
    // total of eight left to them, each its fair part of it: another finds two of the four held
    // and may take a third of the two left, none.
    EXPECT_FALSE(admit(kStranger));
    EXPECT_FALSE(admit(kStranger));
    auto refused = admit(kStranger);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, TOO_MANY_PEERS);
    EXPECT_NE(refused->why.find("has 2 connections already"), std::string::npos) << refused->why;
    accounts.pop_back();
    refused = admit(kStranger + 1);
    ASSERT_TRUE(refused) << "strangers together are held to their share, each to its fair part";
    EXPECT_NE(refused->why.find("fair part"), std::string::npos) << refused->why;
    accounts.pop_back();
    // The trusted fill the four kept for them, but not past it.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(admit(::geteuid())) << i;
    ASSERT_TRUE(admit(::geteuid()));
    accounts.pop_back();
    EXPECT_EQ(policy.totals().connections, 6u);

    // Another user is refused outright where only the trusted are let in.
    ServerOptions closed = options;
    closed.anyUser = false;
    PeerAccount outsider;
    refused = policy.admit(as(kStranger), closed, outsider);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, PERMISSION_DENIED);
    policy.release(outsider);
    EXPECT_EQ(policy.totals().connections, 6u) << "a refused peer held nothing";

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
    // Each refused account gave back all it held as it was refused: only the trusted one's
    // remain, and the stranger's late drain is nobody's.
    PeerPolicy::Totals now = policy.totals();
    EXPECT_EQ(now.connections, 1u);
    EXPECT_EQ(now.partialBytes, 50u);
    EXPECT_EQ(now.queuedOutput, 600);
    EXPECT_EQ(now.untrustedConnections, 0u);
    EXPECT_EQ(now.untrustedPartialBytes, 0u);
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
    if (::geteuid() >= kStranger && ::geteuid() <= kStranger + 2) GTEST_SKIP() << "runs as the stranger it needs";
    const uid_t self = ::geteuid();
    // Totals of 400 (bytes) and 4000 (output) with trusted budgets of 200 and 2000: the
    // strangers' share and what is kept for the trusted are half each.
    ServerOptions options = smallBudgets();
    options.maxPartialBytesPerUid = 300;
    options.maxPartialBytesTrusted = 200;
    options.maxQueuedOutputPerUid = 3000;
    options.maxQueuedOutputTrusted = 2000;
    options.maxConnectionsTotal = 60;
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
        // The strangers' share is theirs whole: each takes its fair part of it as if root held
        // nothing, half for the first and a third of what is left for the second, not a byte more.
        EXPECT_FALSE(row.take(policy, stranger, row.kept / 2)) << "root's use took from the strangers' share";
        EXPECT_FALSE(row.take(policy, another, row.kept / 6));
        // Half frames are charged as what is held now, output as a change: past the part both ways.
        auto refused = row.take(policy, another, row.kept / 6 + 1);
        ASSERT_TRUE(refused) << "past the second stranger's fair part";
        EXPECT_NE(refused->why.find("fair part"), std::string::npos) << refused->why;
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

    // Connections the same: of sixty, with a trusted budget of forty, thirty are kept for the
    // trusted and thirty are the strangers', whatever the trusted hold: each stranger has its
    // own six while its fair part is more, and the third a quarter of the eighteen left, four.
    ServerOptions few = options;
    few.maxConnectionsTrusted = 40;
    PeerPolicy connections;
    std::deque<PeerAccount> accounts;
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(connections.admit(as(0), few, accounts.emplace_back()));
    auto refused = connections.admit(as(0), few, accounts.emplace_back());
    EXPECT_TRUE(refused) << "the trusted together past the thirty kept for them";
    accounts.pop_back();
    for (uid_t uid : {kStranger, kStranger + 1}) {
        for (int i = 0; i < 6; ++i) EXPECT_FALSE(connections.admit(as(uid), few, accounts.emplace_back())) << uid << " " << i;
    }
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(connections.admit(as(kStranger + 2), few, accounts.emplace_back())) << i;
    refused = connections.admit(as(kStranger + 2), few, accounts.emplace_back());
    EXPECT_TRUE(refused) << "the third stranger past its fair part";
    accounts.pop_back();
    for (PeerAccount& account : accounts) connections.release(account);
    EXPECT_EQ(connections.totals().connections, 0u);
    EXPECT_EQ(connections.totals().userEntries, 0u);
}

// A refusal gives back what its connection held in the same step: another connection of the
// user, charged before the refused one is closed, is not refused for bytes about to go. Half
// frames and unread output alike; the close's own release after it gives nothing twice.
TEST(PeerPolicy, ARefusedChargeGivesBackItsConnectionsBytesAtOnce) {
    if (::geteuid() == kStranger) GTEST_SKIP() << "runs as the stranger it needs";
    const ServerOptions options = smallBudgets();
    using Charge = std::function<std::optional<PeerPolicy::Refusal>(PeerPolicy&, PeerAccount&, size_t)>;
    struct Kind {
        const char* what;
        Charge charge;  // half frames are charged what the connection holds, output what it adds
        size_t first, second, other;
    };
    const std::vector<Kind> kinds{
        {"half frames", [&](PeerPolicy& p, PeerAccount& a, size_t held) { return p.chargePartial(a, held, options); },
         60, 120, 50},
        {"unread output",
         [&](PeerPolicy& p, PeerAccount& a, size_t added) {
             return p.chargeOutput(a, static_cast<int64_t>(added), options);
         },
         600, 600, 500},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        PeerPolicy policy;
        PeerAccount refused, other;
        ASSERT_FALSE(policy.admit(as(kStranger), options, refused));
        ASSERT_FALSE(policy.admit(as(kStranger), options, other));
        EXPECT_FALSE(kind.charge(policy, refused, kind.first));
        ASSERT_TRUE(kind.charge(policy, refused, kind.second)) << "past the user's budget";
        const auto next = kind.charge(policy, other, kind.other);
        EXPECT_FALSE(next) << "the refused connection's bytes still counted: " << next->why;
        policy.release(refused);
        policy.release(other);
        EXPECT_EQ(policy.totals().partialBytes, 0u);
        EXPECT_EQ(policy.totals().queuedOutput, 0);
        EXPECT_EQ(policy.totals().connections, 0u);
        EXPECT_EQ(policy.totals().userEntries, 0u);
    }
}

// The fair part, one rule in every total: of what is left to the strangers, one may hold at most
// a part in (others + 2) of what is free or its own already, counting as others only the
// strangers that hold some; the trusted are not counted, and are held only to what is kept for
// them. A table of what some users took first and what one asks next, over connections, half
// frames and unread output alike. Each total is 2000 with a trusted budget of 1000: 1000 left
// to the strangers, 1000 kept for the trusted.
TEST(PeerPolicy, EachStrangerTakesOnlyItsFairPartOfEveryTotal) {
    const uid_t self = ::geteuid();
    if (self >= 60001 && self <= 60005) GTEST_SKIP() << "runs as the strangers it needs";
    constexpr uid_t A = 60001, B = 60002, C = 60003, D = 60004, E = 60005;
    struct Take {
        uid_t uid;
        int64_t amount;  // a negative one gives back
    };
    const char* const fair = "fair part";
    const struct Case {
        const char* what;
        size_t perUid;             // each stranger's own budget
        std::vector<Take> before;  // each allowed
        Take ask;
        bool allowed;
        const char* because = nullptr;  // in the refusal
    } cases[] = {
        {"a lone stranger takes half of what is left to them", 2000, {}, {A, 500}, true},
        {"and not one more", 2000, {}, {A, 501}, false, fair},
        {"in steps no more than at once", 2000, {{A, 300}, {A, 200}}, {A, 1}, false, fair},
        {"the second a third of what the first left", 2000, {{A, 500}}, {B, 166}, true},
        {"and not one more", 2000, {{A, 500}}, {B, 167}, false, fair},
        {"what one holds is in its reach: the first grows no more once another holds", 2000, {{A, 300}, {B, 200}},
         {A, 1}, false, fair},
        {"while the second grows to its part", 2000, {{A, 300}, {B, 200}}, {B, 33}, true},
        {"strangers that hold nothing are not counted", 2000, {{B, 0}, {C, 0}}, {A, 500}, true},
        {"what root holds takes nothing of a stranger's part", 2000, {{0, 1000}}, {A, 500}, true},
        {"nor what our own user holds", 2000, {{self, 1000}}, {A, 500}, true},
        {"beside root the second stranger too", 2000, {{0, 1000}, {A, 500}}, {B, 166}, true},
        {"root is held to what is kept for the trusted, not to a part", 2000, {{A, 500}, {B, 166}}, {0, 1000}, true},
        {"and not past it", 2000, {{A, 500}}, {0, 1001}, false},
        {"a stranger's own budget binds below its part", 100, {}, {A, 101}, false},
        {"once it is given back the next takes half again", 2000, {{A, 500}, {A, -500}}, {B, 500}, true},
        // Four strangers, each held to a budget of a quarter, take all they may, the way a few users
        // fill a total each within its budget: the second finds a third of 750, the third a quarter
        // of 500 (125), the fourth a fifth of 375 (75), and a fifth still finds a sixth of 300.
        {"a fifth after four that took all they might", 250, {{A, 250}, {B, 250}, {C, 125}, {D, 75}}, {E, 50}, true},
        {"and not one more", 250, {{A, 250}, {B, 250}, {C, 125}, {D, 75}}, {E, 51}, false, fair},
        {"the third of them no more than its part", 250, {{A, 250}, {B, 250}}, {C, 126}, false, fair},
    };
    // What one user holds of a total: its accounts (one a connection) and its bytes.
    struct User {
        std::deque<PeerAccount> accounts;
        size_t held = 0;
    };
    using TakeMore = std::function<std::optional<PeerPolicy::Refusal>(PeerPolicy&, uid_t, User&, int64_t,
                                                                      const ServerOptions&)>;
    // A connection for a user whose bytes are counted, admitted under budgets far from the edge.
    auto firstAccount = [](PeerPolicy& policy, uid_t uid, User& user, const ServerOptions& options) -> PeerAccount& {
        if (user.accounts.empty()) {
            EXPECT_FALSE(policy.admit(as(uid), options, user.accounts.emplace_back()));
        }
        return user.accounts.front();
    };
    const struct Total {
        const char* what;
        std::function<void(ServerOptions&, size_t)> set;
        TakeMore take;
    } totals[] = {
        {"connections",
         [](ServerOptions& o, size_t perUid) {
             o.maxConnectionsPerUid = perUid;
             o.maxConnectionsTrusted = 1000;
             o.maxConnectionsTotal = 2000;
         },
         [](PeerPolicy& policy, uid_t uid, User& user, int64_t amount, const ServerOptions& o) {
             std::optional<PeerPolicy::Refusal> refused;
             for (; amount < 0; ++amount) {
                 policy.release(user.accounts.back());
                 user.accounts.pop_back();
             }
             for (int64_t i = 0; i < amount && !refused; ++i) {
                 refused = policy.admit(as(uid), o, user.accounts.emplace_back());
                 if (refused) user.accounts.pop_back();
             }
             return refused;
         }},
        {"half frames",
         [](ServerOptions& o, size_t perUid) {
             o.maxPartialBytesPerUid = perUid;
             o.maxPartialBytesTrusted = 1000;
             o.maxPartialBytesTotal = 2000;
         },
         [&](PeerPolicy& policy, uid_t uid, User& user, int64_t amount, const ServerOptions& o) {
             user.held = static_cast<size_t>(static_cast<int64_t>(user.held) + amount);
             return policy.chargePartial(firstAccount(policy, uid, user, o), user.held, o);
         }},
        {"unread output",
         [](ServerOptions& o, size_t perUid) {
             o.maxQueuedOutputPerUid = perUid;
             o.maxQueuedOutputTrusted = 1000;
             o.maxQueuedOutputTotal = 2000;
         },
         [&](PeerPolicy& policy, uid_t uid, User& user, int64_t amount, const ServerOptions& o) {
             return policy.chargeOutput(firstAccount(policy, uid, user, o), amount, o);
         }},
    };
    for (const Total& total : totals) {
        for (const Case& each : cases) {
            SCOPED_TRACE(std::string(total.what) + ": " + each.what);
            ServerOptions options;
            options.anyUser = true;
            options.maxConnectionsPerUid = 10000;
            options.maxConnectionsTrusted = 10000;
            options.maxConnectionsTotal = 20000;
            total.set(options, each.perUid);
            PeerPolicy policy;
            std::unordered_map<uid_t, User> users;
            for (const Take& take : each.before) {
                const auto refused = total.take(policy, take.uid, users[take.uid], take.amount, options);
                ASSERT_FALSE(refused) << "before: uid " << take.uid << " took " << take.amount << ": " << refused->why;
            }
            const auto refused = total.take(policy, each.ask.uid, users[each.ask.uid], each.ask.amount, options);
            EXPECT_EQ(!refused, each.allowed) << (refused ? refused->why : "allowed");
            if (refused && each.because) {
                EXPECT_NE(refused->why.find(each.because), std::string::npos) << refused->why;
            }
            for (auto& [uid, user] : users) {
                for (PeerAccount& account : user.accounts) policy.release(account);
            }
            const PeerPolicy::Totals left = policy.totals();
            EXPECT_EQ(left.connections + left.partialBytes + static_cast<size_t>(left.queuedOutput) + left.userEntries, 0u);
        }
    }
}

// The connection let go for a newcomer of a user at its count: of that user's alone, those with
// nothing in the books (no frame part-way, none of our output unread), the longest unheard from
// first, the first admitted first among those heard from at once. A stranger heard from long
// before is no candidate for the trusted user, and a released account none at all.
TEST(PeerPolicy, TheConnectionsToLetGoAreTheLongestIdleOfTheUsersOwnWithNothingHeld) {
    if (::geteuid() == kStranger) GTEST_SKIP() << "runs as the stranger it needs";
    const uid_t self = ::geteuid();
    ServerOptions options = smallBudgets();
    options.maxConnectionsTrusted = 8;
    options.maxConnectionsTotal = 16;
    PeerPolicy policy;
    PeerAccount a(1), b(2), c(3), d(4), e(5), stranger(9);
    for (PeerAccount* account : {&a, &b, &c, &d, &e}) ASSERT_FALSE(policy.admit(as(self), options, *account));
    ASSERT_FALSE(policy.admit(as(kStranger), options, stranger));
    using Clock = PeerAccount::Clock;
    auto at = [](int seconds) { return Clock::time_point(std::chrono::seconds(seconds)); };
    stranger.heard(at(1));
    a.heard(at(40));
    b.heard(at(10));
    c.heard(at(20));
    d.heard(at(10));
    e.heard(at(5));
    using Ids = std::vector<uint64_t>;
    EXPECT_EQ(policy.idleFirst(self), (Ids{5, 2, 4, 3, 1}));

    // A frame part-way, our output unread: busy, until it is whole or taken.
    EXPECT_FALSE(policy.chargePartial(b, 50, options));
    EXPECT_FALSE(policy.chargeOutput(c, 100, options));
    EXPECT_EQ(policy.idleFirst(self), (Ids{5, 4, 1}));
    EXPECT_FALSE(policy.chargePartial(b, 0, options));
    EXPECT_FALSE(policy.chargeOutput(c, -100, options));
    EXPECT_EQ(policy.idleFirst(self), (Ids{5, 2, 4, 3, 1}));
    // Heard from again: the longest idle no more.
    e.heard(at(50));
    EXPECT_EQ(policy.idleFirst(self), (Ids{2, 4, 3, 1, 5}));

    // Released, wherever it stood in its user's books: gone from them, and the rest kept.
    policy.release(d);
    policy.release(e);
    policy.release(a);
    EXPECT_EQ(policy.idleFirst(self), (Ids{2, 3}));
    EXPECT_EQ(policy.idleFirst(kStranger), (Ids{9}));
    EXPECT_EQ(policy.idleFirst(kStranger + 1), Ids{});
    for (PeerAccount* account : {&b, &c, &stranger}) policy.release(*account);
    EXPECT_EQ(policy.idleFirst(self), Ids{});
    EXPECT_EQ(policy.totals().userEntries, 0u);
}

// A refusal for a count of connections says whether one of the user's own going would bring it
// back within it: only then may an idle one make room.
TEST(PeerPolicy, ARefusedConnectionIsCrowdedOnlyWhereItsUserHoldsConnections) {
    if (::geteuid() == kStranger || ::geteuid() == kStranger + 1) GTEST_SKIP() << "runs as the stranger it needs";
    PeerPolicy policy;
    ServerOptions options;
    options.anyUser = true;
    options.maxConnectionsPerUid = 3;
    options.maxConnectionsTrusted = 8;
    options.maxConnectionsTotal = 4;
    std::deque<PeerAccount> accounts;
    auto admit = [&](uid_t uid, const ServerOptions& with) {
        auto refused = policy.admit(as(uid), with, accounts.emplace_back());
        if (refused) accounts.pop_back();
        return refused;
    };
    // The trusted alone, with a budget past the total: the whole total of four is theirs, and
    // past it the trusted user holds all four.
    ServerOptions closed = options;
    closed.anyUser = false;
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(admit(::geteuid(), closed));
    auto refused = admit(::geteuid(), closed);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->crowded) << refused->why;
    refused = admit(kStranger, closed);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, PERMISSION_DENIED);
    EXPECT_FALSE(refused->crowded);
    while (!accounts.empty()) {
        policy.release(accounts.back());
        accounts.pop_back();
    }
    // Strangers: of the total of four, two are left to them, and one alone takes half of that.
    // The one that holds its part is crowded; one that holds none, and whose part beside it is
    // none, is refused outright, whatever the other has idle.
    ASSERT_FALSE(admit(kStranger, options));
    refused = admit(kStranger, options);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->crowded) << refused->why;
    refused = admit(kStranger + 1, options);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->crowded) << refused->why;
    for (PeerAccount& account : accounts) policy.release(account);
    EXPECT_EQ(policy.totals().userEntries, 0u);
}

// A half frame is charged the room it holds; room past a quota that its bytes alone would not
// take it past is given back instead of the connection (the caller is told to fit them), and
// the books say what is held then. Rows: per user, the part kept for the trusted, and the fair
// part of a stranger beside another; where the bytes themselves are past, the cut stays.
TEST(PeerPolicy, RoomPastAQuotaThatTheBytesAreWithinIsGivenBackInsteadOfTheConnection) {
    if (::geteuid() == kStranger || ::geteuid() == kStranger + 1) GTEST_SKIP() << "runs as a stranger it needs";
    ServerOptions options = smallBudgets();  // 100 bytes a stranger, 300 the trusted, 400 in all
    options.maxConnectionsTotal = 64;        // room for every connection here
    const struct {
        const char* what;
        uid_t uid;
        size_t before;           // another connection of the same user holds this much room
        size_t beforeFilled;     // which its bytes fill so far
        size_t othersStranger;   // and another stranger this much
        size_t held, fitted;
        bool cut, fit;
    } rows[] = {
        {"within: nothing to fit", kStranger, 0, 0, 0, 90, 60, false, false},
        {"the user's budget, bytes within", kStranger, 30, 30, 0, 90, 60, false, true},
        {"the user's budget, bytes past", kStranger, 30, 30, 0, 90, 80, true, false},
        // The other frame's room that its bytes do not fill counts as given back for the bytes.
        {"the user's budget, bytes within beside room not filled", kStranger, 60, 20, 0, 70, 50, false, true},
        {"the user's budget, bytes past beside room not filled", kStranger, 60, 20, 0, 90, 85, true, false},
        // Where strangers are let in, the trusted together hold at most the 200 kept for them.
        {"the part kept for the trusted, bytes within", ::geteuid(), 100, 100, 0, 150, 90, false, true},
        {"the part kept for the trusted, bytes past", ::geteuid(), 100, 100, 0, 150, 110, true, false},
        {"the fair part, bytes within", kStranger, 0, 0, 60, 60, 40, false, true},
        {"the fair part, bytes past", kStranger, 0, 0, 60, 60, 50, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PeerPolicy policy;
        PeerAccount first, second, stranger;
        ASSERT_FALSE(policy.admit(as(row.uid), options, first));
        ASSERT_FALSE(policy.admit(as(row.uid), options, second));
        ASSERT_FALSE(policy.admit(as(kStranger + 1), options, stranger));
        if (row.before) {
            bool firstFit = false;
            ASSERT_FALSE(policy.chargePartial(first, row.before, options, row.beforeFilled, &firstFit));
            ASSERT_FALSE(firstFit);
        }
        if (row.othersStranger) {
            ASSERT_FALSE(policy.chargePartial(stranger, row.othersStranger, options));
        }
        bool fit = true;
        const auto refused = policy.chargePartial(second, row.held, options, row.fitted, &fit);
        EXPECT_EQ(refused.has_value(), row.cut) << (refused ? refused->why : "kept");
        EXPECT_EQ(fit, row.fit);
        const size_t charged = row.cut ? 0 : (row.fit ? row.fitted : row.held);
        EXPECT_EQ(policy.totals().partialBytes, row.before + row.othersStranger + charged);
        // Without the offer of fitting, room past a quota cuts as ever.
        PeerPolicy plain;
        PeerAccount a, b, c;
        ASSERT_FALSE(plain.admit(as(row.uid), options, a));
        ASSERT_FALSE(plain.admit(as(row.uid), options, b));
        ASSERT_FALSE(plain.admit(as(kStranger + 1), options, c));
        if (row.before) {
            ASSERT_FALSE(plain.chargePartial(a, row.before, options));
        }
        if (row.othersStranger) {
            ASSERT_FALSE(plain.chargePartial(c, row.othersStranger, options));
        }
        EXPECT_EQ(plain.chargePartial(b, row.held, options).has_value(), row.cut || row.fit);
        for (PeerAccount* account : {&first, &second, &stranger}) policy.release(*account);
        EXPECT_EQ(policy.totals().partialBytes, 0u);
        EXPECT_EQ(policy.totals().userEntries, 0u);
    }
}

}  // namespace
}  // namespace platform
