// The event loop's one timer: it fires for the earliest deadline of any kind, gives back only
// the kinds that are due, and stays armed for the rest.
#include "platform/unix/Deadlines.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/timerfd.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

bool fires(const Deadlines& deadlines, int withinMs) {
    pollfd ready{deadlines.timer().get(), POLLIN, 0};
    return ::poll(&ready, 1, withinMs) == 1;
}

std::chrono::nanoseconds armedFor(const Deadlines& deadlines) {
    itimerspec left{};
    ::timerfd_gettime(deadlines.timer().get(), &left);
    return std::chrono::seconds(left.it_value.tv_sec) + std::chrono::nanoseconds(left.it_value.tv_nsec);
}

TEST(Deadlines, TheTimerFiresForTheEarliestAndStaysArmedForTheRest) {
    Deadlines deadlines;
    deadlines.arm(Deadlines::Housekeeping, Clock::now());
    EXPECT_FALSE(deadlines.timer().valid()) << "nothing is armed before the event loop is made";
    ASSERT_TRUE(deadlines.open());
    EXPECT_EQ(armedFor(deadlines), 0ns);

    deadlines.arm(Deadlines::Housekeeping, Clock::now() + 600s);
    deadlines.arm(Deadlines::Housekeeping, Clock::now() + 900s);  // later: changes nothing
    deadlines.arm(Deadlines::Starvation, Clock::now() + 2ms);
    ASSERT_TRUE(fires(deadlines, 10000));
    Deadlines::Due due = deadlines.take(Clock::now());
    EXPECT_TRUE(due[Deadlines::Starvation]);
    EXPECT_FALSE(due[Deadlines::Housekeeping]);
    // Armed again for the housekeeping deadline, the earlier of the two asked for.
    EXPECT_GT(armedFor(deadlines), 500s);
    EXPECT_LE(armedFor(deadlines), 600s);

    // A deadline already passed fires at once.
    deadlines.arm(Deadlines::Housekeeping, Clock::now() - 1s);
    ASSERT_TRUE(fires(deadlines, 10000));
    due = deadlines.take(Clock::now());
    EXPECT_TRUE(due[Deadlines::Housekeeping]);
    EXPECT_FALSE(due[Deadlines::Starvation]);
    EXPECT_EQ(armedFor(deadlines), 0ns) << "nothing left to fire for";
}

}  // namespace
}  // namespace platform
