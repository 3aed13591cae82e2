#include "registryd/LogLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace registryd {
namespace {

using namespace std::chrono_literals;

std::string numbered(const char* prefix, int i) {
    std::string text = prefix;
    text += std::to_string(i);
    return text;
}

class LogLimiterTest : public ::testing::Test {
protected:
    // Sets an absolute time since the clock's epoch; it does not advance the current one.
    void at(std::chrono::milliseconds when) { now = std::chrono::steady_clock::time_point(when); }

    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> written;
    std::vector<std::chrono::steady_clock::time_point> writtenAt;
    // Both callbacks use the fields above, so limiter must stay declared after them. It is then
    // destroyed first, and lines it writes on its way out still reach live vectors.
    LogLimiter limiter{[this](const std::string& line) {
                           written.push_back(line);
                           writtenAt.push_back(now);
                       },
                       [this] { return now; }};
};

TEST_F(LogLimiterTest, FirstLineAtOnceTheRestOfTheSecondSummarised) {
    at(0ms);
    limiter.log("refused", "refused pid 1");
    EXPECT_EQ(written, (std::vector<std::string>{"refused pid 1"}));
    for (int i = 2; i <= 5; ++i) {
        at(std::chrono::milliseconds(i * 100));
        limiter.log("refused", "refused pid " + std::to_string(i));
    }
    at(900ms);
    limiter.tick();
    EXPECT_EQ(written.size(), 1u) << "nothing more within the second";
    at(1000ms);
    limiter.tick();
    EXPECT_EQ(written, (std::vector<std::string>{"refused pid 1",
                                                 "refused pid 5 (and 3 more like it in the last second)"}));
    // A second without lines: the next one is written at once again.
    at(2000ms);
    limiter.tick();
    at(2500ms);
    limiter.log("refused", "refused pid 6");
    EXPECT_EQ(written.back(), "refused pid 6");
    EXPECT_EQ(written.size(), 3u);
}

TEST_F(LogLimiterTest, KindsAreCountedApart) {
    at(0ms);
    limiter.log("refused", "r1");
    limiter.log("quota", "q1");
    limiter.log("refused", "r2");
    limiter.log("malformed", "m1");
    EXPECT_EQ(written, (std::vector<std::string>{"r1", "q1", "m1"}));
    at(1000ms);
    limiter.tick();
    EXPECT_EQ(written, (std::vector<std::string>{"r1", "q1", "m1", "r2"})) << "one held line is written as it is";
}

TEST_F(LogLimiterTest, WithoutTicksTheNextLineOfTheKindBringsTheSummaryAndFlushTheRest) {
    at(0ms);
    limiter.log("stalled", "s1");
    at(10ms);
    limiter.log("stalled", "s2");
    at(20ms);
    limiter.log("stalled", "s3");
    at(3500ms);
    // s2 and s3 are still held at 3500 ms. The summary shows s3, counts s2 and gives the time
    // since s1 in whole seconds, 3. It takes the place of s4, which is held in turn until the
    // flush.
    limiter.log("stalled", "s4");
    EXPECT_EQ(written, (std::vector<std::string>{"s1", "s3 (and 1 more like it in the last 3 s)"}));
    limiter.flush();
    EXPECT_EQ(written.back(), "s4");
    EXPECT_EQ(written.size(), 3u);
    limiter.flush();
    EXPECT_EQ(written.size(), 3u) << "nothing is written twice";
}

TEST_F(LogLimiterTest, PendingLinesAreWrittenWhenTheLimiterGoes) {
    std::vector<std::string> lines;
    {
        LogLimiter scoped([&](const std::string& line) { lines.push_back(line); }, [this] { return now; });
        scoped.log("accept", "a1");
        scoped.log("accept", "a2");
        scoped.log("accept", "a3");
    }
    // The clock never left 0 ms, so the destructor writes held lines without waiting for their
    // second to end.
    EXPECT_EQ(lines, (std::vector<std::string>{"a1", "a3 (and 1 more like it in the last second)"}));
}

// A flood of ten thousand lines over ten seconds: at most one line a second, and every line
// accounted for in the summaries.
TEST_F(LogLimiterTest, AFloodWritesAtMostOneLineASecondAndCountsEveryLine) {
    constexpr int kLines = 10000;
    for (int i = 0; i < kLines; ++i) {
        at(std::chrono::milliseconds(i));
        if (i % 100 == 0) limiter.tick();
        limiter.log("malformed", "bad frame");
    }
    at(10000ms);
    limiter.tick();
    limiter.flush();
    ASSERT_GE(written.size(), 10u);
    // One line at 0 ms and one summary at each full second up to 10000 ms make eleven.
    EXPECT_LE(written.size(), 11u);
    uint64_t counted = 0;
    for (const std::string& line : written) {
        counted += 1;
        // A written line stands for itself plus the number after "(and ", whose five characters
        // the 5 skips. The summary at 1000 ms adds 1 and 998, which are its 999 lines.
        if (const size_t at = line.find("(and "); at != std::string::npos) {
            counted += std::strtoull(line.c_str() + at + 5, nullptr, 10);
        }
    }
    EXPECT_EQ(counted, uint64_t{kLines});
    for (size_t i = 1; i < writtenAt.size(); ++i) EXPECT_GE(writtenAt[i] - writtenAt[i - 1], 1000ms) << i;
}

TEST_F(LogLimiterTest, AKindWithARateWritesThatManyASecondThenSummarises) {
    limiter.setRate("register", 3);
    at(0ms);
    bool held = false;
    // log returns true when it held the line. The call has to stand left of the ||, since
    // otherwise r5 to r10 would never be logged once r4 had set held.
    for (int i = 1; i <= 10; ++i) held = limiter.log("register", numbered("r", i)) || held;
    limiter.log("refused", "x1");
    EXPECT_TRUE(limiter.log("refused", "x2")) << "other kinds keep a rate of one";
    EXPECT_TRUE(held);
    EXPECT_EQ(written, (std::vector<std::string>{"r1", "r2", "r3", "x1"}));
    at(500ms);
    EXPECT_TRUE(limiter.tick()) << "lines are held until their second ends";
    at(1000ms);
    // Seven lines were held, r4 to r10, so the summary shows r10 and counts six. Nothing is left
    // after it, hence the false.
    EXPECT_FALSE(limiter.tick());
    // A tick writes the kinds' summaries in the order of their names.
    EXPECT_EQ(written, (std::vector<std::string>{"r1", "r2", "r3", "x1", "x2",
                                                 "r10 (and 6 more like it in the last second)"}));
    // The summary took the first place of the new second: two more go at once, then held.
    at(1100ms);
    EXPECT_FALSE(limiter.log("register", "r11"));
    EXPECT_FALSE(limiter.log("register", "r12"));
    EXPECT_TRUE(limiter.log("register", "r13"));
    // Six lines until the tick, then r11 and r12. With the summary they fill the rate of three, so
    // r13 is not among them.
    EXPECT_EQ(written.size(), 8u);
}

// Whoever ticks is asked to once for each summary: by the first line held for it, whether its
// second began with a tick or with a line that found the last one over.
TEST_F(LogLimiterTest, OnlyTheFirstLineHeldForASummaryAsksForATick) {
    at(0ms);
    EXPECT_FALSE(limiter.log("refused", "a1"));
    EXPECT_TRUE(limiter.log("refused", "a2"));
    for (int i = 3; i <= 6; ++i) EXPECT_FALSE(limiter.log("refused", numbered("a", i))) << i;
    EXPECT_TRUE(limiter.log("quota", "q1") == false && limiter.log("quota", "q2")) << "each kind asks for its own";
    at(1000ms);
    EXPECT_FALSE(limiter.tick());
    EXPECT_TRUE(limiter.log("refused", "a7")) << "the summary took this second's place";
    EXPECT_FALSE(limiter.log("refused", "a8"));
    // No tick: the next line finds the second over, writes the summary, and is held after it.
    at(2100ms);
    EXPECT_TRUE(limiter.log("refused", "a9"));
    EXPECT_FALSE(limiter.log("refused", "a10"));
    EXPECT_EQ(written, (std::vector<std::string>{"a1", "q1", "q2", "a6 (and 4 more like it in the last second)",
                                                 "a8 (and 1 more like it in the last second)"}));
}

}  // namespace
}  // namespace registryd
