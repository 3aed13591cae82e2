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
    // Total 4000, of which others may hold 4000 - min(3000, 2000) = 2000: three users of three
    // names each reach it at the eighth name.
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
    EXPECT_EQ(taken, static_cast<int>(2000 / nameCost(String16("u3001.0"))));
    EXPECT_LE(others, 2000u);
    // Root still registers, up to its own budget of 3000 within the total.
    const CallerIdentity root{0, 1, 99};
    int rootTaken = 0;
    while (rootTaken < 100 && registry.addService(nameOf("r.", rootTaken), anObject(), root) == OK) ++rootTaken;
    EXPECT_GT(rootTaken, 0);
    EXPECT_LE(registry.bytesHeldBy(0), 3000u);
    EXPECT_LE(registry.bytesHeld(), 4000u);
    EXPECT_EQ(static_cast<size_t>(rootTaken), (4000 - others) / nameCost(String16("r.0")))
        << "the total, not root's budget of 3000, stops it";
    // The registry's own uid is trusted as root is, with a budget of its own.
    const CallerIdentity self{::geteuid(), 2, 100};
    if (::geteuid() != 0) {
        EXPECT_EQ(registry.addService(String16("s.0"), anObject(), self), QUOTA_EXCEEDED);
    }
    // This process itself (connection 0) is charged nothing.
    EXPECT_EQ(registry.addService(String16("local"), anObject()), OK);
}

}  // namespace
}  // namespace platform
