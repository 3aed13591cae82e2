// The registry's accounting of names in bytes: each user's budget, the trusted users' own, and
// the total over all.
#include "platform/ipc/ServiceRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace platform {
namespace {

sp<IBinder> anObject() { return make<LocalObject>(String16("test.IService")); }

String16 nameOf(const char* prefix, int i) {
    std::string text = prefix;
    text += std::to_string(i);
    return String16(text.c_str());
}

// Budgets of a few names each: a short name costs a little over 256 bytes.
NameBudgets small() { return NameBudgets{1000, 3000, 4000}; }

TEST(NameBudgetTest, AUserIsRefusedAtItsBudgetAndOthersAreServedBesideIt) {
    ServiceRegistry registry;
    registry.setNameBudgets(small());
    const CallerIdentity a{2001, 10, 1}, a2{2001, 11, 2}, b{2002, 20, 3};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(registry.addService(nameOf("a.", i), anObject(), a), OK) << i;
    EXPECT_EQ(registry.bytesHeldBy(2001), 3 * nameCost(String16("a.0")));
    // The fourth would take uid 2001 past 1000 bytes, over whichever of its connections.
    std::string why;
    EXPECT_EQ(registry.addService(String16("a.3"), anObject(), a2, &why), QUOTA_EXCEEDED);
    EXPECT_EQ(why, "refused \"a.3\" from pid 11 uid 2001: its user holds " + std::to_string(3 * nameCost(String16("a.0"))) +
                       " bytes of names, and this one would take it past its 1000");
    EXPECT_EQ(registry.addService(String16("a.3"), anObject(), a), QUOTA_EXCEEDED);
    // Registering a held name again costs nothing more.
    EXPECT_EQ(registry.addService(String16("a.0"), anObject(), a), OK);
    EXPECT_EQ(registry.addService(String16("b.0"), anObject(), b), OK);
    EXPECT_EQ(registry.lookupService(String16("a.3")), nullptr);
    // Its names gone, the user has its budget back.
    EXPECT_EQ(registry.dropConnection(1), 3u);
    EXPECT_EQ(registry.bytesHeldBy(2001), 0u);
    EXPECT_EQ(registry.addService(String16("a.3"), anObject(), a2), OK);
    EXPECT_EQ(registry.bytesHeld(), 2 * nameCost(String16("a.3")));
}

TEST(NameBudgetTest, LongNamesCostTheirBytes) {
    ServiceRegistry registry;
    registry.setNameBudgets(NameBudgets{4 * (NAME_ENTRY_BYTES + 2048), SIZE_MAX / 4, SIZE_MAX / 2});
    const CallerIdentity a{2001, 10, 1};
    for (int i = 0; i < 4; ++i) {
        std::u16string units(1020, u'x');
        units += nameOf("", 1000 + i).units();
        ASSERT_EQ(registry.addService(String16(units), anObject(), a), OK) << i;
    }
    EXPECT_EQ(registry.addService(String16(std::u16string(1024, u'y')), anObject(), a), QUOTA_EXCEEDED);
    EXPECT_EQ(registry.addService(String16("short"), anObject(), a), QUOTA_EXCEEDED);
}

TEST(NameBudgetTest, OthersTogetherLeaveRoomForATrustedUserAndTrustedUsersHaveBudgetsToo) {
    ServiceRegistry registry;
    registry.setNameBudgets(small());
    // Total 4000, of which others may hold 4000 - min(3000, 2000) = 2000, each its fair part of
    // it: names of 270 bytes, three users of three names each.
    int taken = 0;
    for (uid_t uid = 3001; uid <= 3003; ++uid) {
        for (int i = 0; i < 3; ++i) {
            const CallerIdentity caller{uid, static_cast<pid_t>(uid), uid};
            std::u16string name = nameOf("u", static_cast<int>(uid)).units();
            name += nameOf(".", i).units();
            if (registry.addService(String16(name), anObject(), caller) == OK) {
                ++taken;
            }
        }
    }
    const size_t others = registry.bytesHeld();
    // 3001 takes its three (810, its budget's worth); 3002 may then hold a third of the 1190 left,
    // one name; 3003 a quarter of the 920 left, less than a name. Where the three could fill the
    // share, the first two now leave room for others.
    ASSERT_EQ(nameCost(String16("u3001.0")), 270u);
    EXPECT_EQ(taken, 4);
    EXPECT_EQ(others, 4 * 270u);
    // Root still registers, up to what is kept for the trusted, whatever the others hold.
    const CallerIdentity root{0, 1, 99};
    int rootTaken = 0;
    while (rootTaken < 100 && registry.addService(nameOf("r.", rootTaken), anObject(), root) == OK) ++rootTaken;
    EXPECT_GT(rootTaken, 0);
    EXPECT_LE(registry.bytesHeldBy(0), 3000u);
    EXPECT_LE(registry.bytesHeld(), 4000u);
    EXPECT_EQ(static_cast<size_t>(rootTaken), 2000 / nameCost(String16("r.0")))
        << "what is kept for the trusted, not root's budget of 3000 nor the total, stops it";
    // The registry's own uid is trusted as root is, with a budget of its own.
    const CallerIdentity self{::geteuid(), 2, 100};
    if (::geteuid() != 0) {
        EXPECT_EQ(registry.addService(String16("s.0"), anObject(), self), QUOTA_EXCEEDED);
    }
    // This process itself (connection 0) is charged nothing.
    EXPECT_EQ(registry.addService(String16("local"), anObject()), OK);
}

// Root's names are counted in the trusted users' own account: root at the whole of what is kept
// for the trusted leaves the users not trusted their whole share, and the trusted together are
// held to what is kept for them, so that no name of theirs takes the others' room.
TEST(NameBudgetTest, RootsNamesTakeNothingOfWhatOtherUsersMayHold) {
    ServiceRegistry registry;
    // Of 4000, 2000 are kept for the trusted and 2000 left to the rest; root's own budget of 3000
    // is more than is kept for it.
    registry.setNameBudgets(NameBudgets{1000, 3000, 4000});
    const CallerIdentity root{0, 1, 99};
    const size_t cost = nameCost(String16("r.00"));
    int rootTaken = 0;
    while (rootTaken < 100 && registry.addService(nameOf("r.", 10 + rootTaken), anObject(), root) == OK) ++rootTaken;
    EXPECT_EQ(static_cast<size_t>(rootTaken), 2000 / cost) << "the trusted past what is kept for them";
    // Another user still registers what its own budget allows, root's names notwithstanding.
    const CallerIdentity stranger{2001, 10, 1};
    std::string why;
    EXPECT_EQ(registry.addService(String16("s.0"), anObject(), stranger, &why), OK) << why;
    EXPECT_EQ(registry.addService(String16("s.1"), anObject(), stranger, &why), OK) << why;
    EXPECT_EQ(registry.bytesHeldBy(2001), 2 * nameCost(String16("s.0")));
    // And root, at what is kept for it, is refused whatever the rest hold.
    EXPECT_EQ(registry.addService(String16("r.last"), anObject(), root, &why), QUOTA_EXCEEDED);
    EXPECT_NE(why.find("kept for them"), std::string::npos) << why;
    EXPECT_EQ(registry.dropConnection(99), static_cast<size_t>(rootTaken));
    EXPECT_EQ(registry.dropConnection(1), 2u);
    EXPECT_EQ(registry.bytesHeld(), 0u);
}

// Users that each stay within their own budget do not together lock another out: five users
// register names of 700 characters over two connections each until refused, and a sixth still
// registers one. Budgets of a thousandth of the daemon's: 32 KiB a user, 128 KiB left to them.
TEST(NameBudgetTest, UsersWithinTheirBudgetsLeaveTheNextUserRoomForItsName) {
    ServiceRegistry registry;
    registry.setNameBudgets(NameBudgets{32 << 10, 128 << 10, 256 << 10});
    auto longName = [](uid_t uid, int connection, int i) {
        std::string text = "long." + std::to_string(uid) + "." + std::to_string(connection) + "." + std::to_string(i) + ".";
        text.resize(700, 'x');
        return String16(text.c_str());
    };
    uint64_t connection = 1;
    size_t first = 0;
    for (uid_t uid = 65534; uid > 65529; --uid) {
        size_t mine = 0;
        for (int c = 0; c < 2; ++c, ++connection) {
            const CallerIdentity caller{uid, static_cast<pid_t>(uid), connection};
            while (registry.addService(longName(uid, c, static_cast<int>(mine)), anObject(), caller) == OK) ++mine;
        }
        if (uid == 65534) first = mine;
        EXPECT_GT(mine, 0u) << "uid " << uid << " found no room";
    }
    EXPECT_EQ(first, (size_t{32} << 10) / nameCost(longName(0, 0, 0))) << "a lone user is held to its budget alone";
    const CallerIdentity sixth{65529, 65529, connection};
    std::string why;
    EXPECT_EQ(registry.addService(longName(65529, 0, 0), anObject(), sixth, &why), OK) << why;
    // Root is served beside them all.
    EXPECT_EQ(registry.addService(String16("root.name"), anObject(), CallerIdentity{0, 1, connection + 1}), OK);
    // Every name given back, each account is as new: a lone user takes its whole budget again.
    for (uint64_t each = 1; each <= connection + 1; ++each) registry.dropConnection(each);
    EXPECT_EQ(registry.bytesHeld(), 0u);
    size_t again = 0;
    const CallerIdentity lone{65528, 65528, connection + 2};
    while (registry.addService(longName(65528, 0, static_cast<int>(again)), anObject(), lone) == OK) ++again;
    EXPECT_EQ(again, first) << "what the users not trusted held was not all given back";
}

}  // namespace
}  // namespace platform
