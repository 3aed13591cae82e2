// `list` against a real registry daemon and service hosts in other processes.
#include "tests/e2e/Harness.h"

namespace e2e {
namespace {

using E2eList = Session;

TEST_F(E2eList, GrowsWithTheRegistryInRegistrationOrder) {
    ASSERT_TRUE(startRegistry());
    // Each step starts one more host and lists again: the table holds every name so far.
    struct Step {
        std::vector<std::string> host;
        int total;
        std::string lines;
    };
    const std::vector<Step> steps = {
        {{}, 0, ""},
        {{"echo", "one", "I.One"}, 1, "0\tone: [I.One]\n"},
        {{"mute", "quiet", "I.Quiet", "blank", "nameless", "echo", "two", "I.Two"},
         4,
         "1\tquiet: []\n2\tnameless: []\n3\ttwo: [I.Two]\n"},
        // U+00E9 and U+2615 are one unit each, U+1F600 two: one '?' for every unit.
        {{"echo", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\xe2\x98\x95.I\xc3\xa9", "echo", "no tab here", "I.\x7f"},
         6,
         "4\tcaf? ??: [?.I?]\n5\tno tab here: [I.\x7f]\n"},
    };
    std::string lines;
    for (const Step& step : steps) {
        if (!step.host.empty()) {
            ASSERT_TRUE(startHost(step.host));
        }
        lines += step.lines;
        expectRun({{"list"}, "Found " + std::to_string(step.total) + " services:\n" + lines, "", 0});
    }
    // Words after "list", options among them, change nothing.
    const std::string full = "Found 6 services:\n" + lines;
    expectRun({{"list", "-h", "check", "one"}, full, "", 0});
    expectRun({{"list", ""}, full, "", 0});
}

TEST_F(E2eList, AServiceWhoseProcessDiedPrintsEmptyBracketsWithoutHanging) {
    ASSERT_TRUE(startRegistry());
    size_t target = 0;
    ASSERT_TRUE(startHost({"echo", "target", "I.Target"}, &target));
    ASSERT_TRUE(startHost({"alias", "alias", "target", "echo", "after", "I.After"}));
    expectRun({{"list"}, "Found 3 services:\n0\ttarget: [I.Target]\n1\talias: [I.Target]\n2\tafter: [I.After]\n",
               "", 0});
    killHost(target);
    // The alias host keeps the name alive; the object behind it is gone with its process.
    const std::string expected = "Found 2 services:\n0\talias: []\n1\tafter: [I.After]\n";
    expectOutcome(dravikUntil({"list"}, expected), {{"list"}, expected, "", 0});
}

TEST_F(E2eList, AThousandServicesFromSeveralProcesses) {
    ASSERT_TRUE(startRegistry());
    constexpr int kHosts = 4, kEach = 250;
    std::string expected = "Found " + std::to_string(kHosts * kEach) + " services:\n";
    for (int host = 0; host < kHosts; ++host) {
        // Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal + a temporary string.
        std::string prefix = "h", interface = "I.Host";
        prefix += std::to_string(host) + ".s";
        interface += std::to_string(host);
        ASSERT_TRUE(startHost({"many", prefix, std::to_string(kEach), interface}));
        for (int i = 0; i < kEach; ++i) {
            expected += std::to_string(host * kEach + i) + "\t" + prefix + std::to_string(i) + ": [" + interface + "]\n";
        }
    }
    const Outcome got = dravik({"list"});
    EXPECT_EQ(got.exitCode(), 0) << got.describe();
    EXPECT_EQ(got.err, "");
    // Compared as a whole, and line by line so that a failure names the first bad line.
    EXPECT_EQ(got.out.size(), expected.size());
    size_t at = 0, line = 0;
    while (at < expected.size()) {
        const size_t end = expected.find('\n', at) + 1;
        ASSERT_EQ(got.out.substr(at, end - at), expected.substr(at, end - at)) << "line " << line;
        at = end;
        ++line;
    }
    EXPECT_EQ(line, static_cast<size_t>(kHosts * kEach + 1));
}

TEST_F(E2eList, ManyListingsAtOnceEachGetTheWholeTable) {
    ASSERT_TRUE(startRegistry());
    std::string expected = "Found 200 services:\n";
    for (int host = 0; host < 2; ++host) {
        std::string prefix = "p";
        prefix += std::to_string(host) + ".";
        ASSERT_TRUE(startHost({"many", prefix, "100", "I.Many"}));
        for (int i = 0; i < 100; ++i) {
            expected += std::to_string(host * 100 + i) + "\t" + prefix + std::to_string(i) + ": [I.Many]\n";
        }
    }
    // Every client has its own connections to the daemon and to both hosts, all open at once.
    std::vector<Child> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(startDravik({"list"}));
    for (Child& client : clients) {
        const Outcome got = client.finish(after(RUN_BOUND));
        EXPECT_EQ(got.exitCode(), 0) << got.describe();
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, expected);
    }
}

}  // namespace
}  // namespace e2e
