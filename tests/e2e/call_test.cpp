// `call` against real services in another process: what each one received, as the echo service
// reports it, and what the tool says about failures.
#include "tests/e2e/Harness.h"

namespace e2e {
namespace {

using E2eCall = Session;

// The echo's reply to code C with flags 0, rendered: "i32 C, i32 0, token I" and the values.
std::string echoed(const std::string& code, const std::string& values) {
    std::string out = "Result: Parcel(" + code + ", i32 0 (0x00000000), token \"I.Echo\"";
    if (!values.empty()) out += ", " + values;
    return out + ")\n";
}

const std::string kCode1 = "i32 1 (0x00000001)";
const std::string kNoIntent = "i32 -1 (0xffffffff)";
const std::string kZero = "i32 0 (0x00000000)";

TEST_F(E2eCall, SendsWhatTheWordsSayAndReportsEveryOutcome) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "echo", "I.Echo", "mute", "mute", "I.Mute", "blank", "blank", "failing",
                           "failing", "I.Failing", "-1234", "echo", "caf\xc3\xa9", "I.Echo"}));
    size_t crashing = 0;
    ASSERT_TRUE(startHost({"crashing", "crash", "I.Crash"}, &crashing));

    const std::string intentA = "s16 \"A\", " + kNoIntent + ", " + kNoIntent + ", " + kZero + ", " + kNoIntent +
                                ", " + kZero + ", " + kNoIntent;
    const std::vector<Expected> rows = {
        {{"call"}, USAGE, "dravik: No service specified for call\n", 10},
        {{"call", "echo"}, USAGE, "dravik: No code specified for call\n", 10},
        // The value words of a missing service are never read, so their errors go unreported.
        {{"call", "nosuch", "1", "i32"}, "", "dravik: Service nosuch does not exist\n", 10},
        {{"call", "caf\xc3\xa8", "1"}, "", "dravik: Service caf\xc3\xa8 does not exist\n", 10},
        {{"call", "mute", "1", "i32", "2"}, "", "dravik: Service mute does not exist\n", 10},
        {{"call", "blank", "1"}, "", "dravik: Service blank does not exist\n", 10},
        {{"call", "caf\xc3\xa9", "1"}, echoed(kCode1, ""), "", 0},
        {{"call", "echo", "abc"}, echoed(kZero, ""), "", 0},
        {{"call", "echo", "-1"}, echoed("i32 -1 (0xffffffff)", ""), "", 0},
        {{"call", "echo", "12abc"}, echoed("i32 12 (0x0000000c)", ""), "", 0},
        {{"call", "echo", "7", "i32", "7", "s16", "hi", "null", "i32", "abc", "i32", "-5", "s16", ""},
         echoed("i32 7 (0x00000007)",
                "i32 7 (0x00000007), s16 \"hi\", null, " + kZero + ", i32 -5 (0xfffffffb), s16 \"\""),
         "", 0},
        {{"call", "echo", "1", "s16", "caf\xc3\xa9 \"\\\xe2\x98\x95\xf0\x9f\x98\x80"},
         echoed(kCode1, "s16 \"caf\\u00e9 \\\"\\\\\\u2615\\ud83d\\ude00\""), "", 0},
        {{"call", "echo", "1", "intent", "action=A", "data=D", "type=T", "launchFlags=3", "component=C",
          "categories=x,y,z"},
         echoed(kCode1, "s16 \"A\", s16 \"D\", s16 \"T\", i32 3 (0x00000003), s16 \"C\", " + kZero + ", " + kNoIntent),
         "", 0},
        // Words after an intent's pairs are keys without effect: nothing after the record.
        {{"call", "echo", "1", "intent", "action=A", "i32", "5", "null"}, echoed(kCode1, intentA), "", 0},
        // An encoder error: the transaction still goes, with what came before; the usage follows.
        {{"call", "echo", "3", "s16", "hi", "frob", "i32", "2"}, echoed("i32 3 (0x00000003)", "s16 \"hi\"") + USAGE,
         "dravik: unknown option frob\n", 10},
        {{"call", "echo", "3", "i32"}, echoed("i32 3 (0x00000003)", "") + USAGE,
         "dravik: no integer supplied for 'i32'\n", 10},
        {{"call", "echo", "3", "i32", "4", "s16"}, echoed("i32 3 (0x00000003)", "i32 4 (0x00000004)") + USAGE,
         "dravik: no string supplied for 's16'\n", 10},
        {{"call", "echo", "1", "intent", "action=A", ""}, echoed(kCode1, intentA) + USAGE,
         "dravik: unknown option \n", 10},
        // A failing service: its reply is printed, then the status, and the run fails.
        {{"call", "failing", "5", "i32", "1"}, "Result: Parcel(i32 5 (0x00000005), s16 \"failed on purpose\")\n",
         "dravik: Transaction failed with status -1234\n", 10},
        // The status of an encoder error and of the transaction: both said, one exit status.
        {{"call", "failing", "5", "frob"}, "Result: Parcel(i32 5 (0x00000005), s16 \"failed on purpose\")\n" + std::string(USAGE),
         "dravik: unknown option frob\ndravik: Transaction failed with status -1234\n", 10},
        // Its process dies on the call: nothing came back, and the status says the peer is dead.
        {{"call", "crash", "1", "i32", "1"}, "Result: Parcel(empty)\n", "dravik: Transaction failed with status -32\n",
         10},
    };
    for (const Expected& row : rows) expectRun(row);

    int status = 0;
    EXPECT_TRUE(waitHostEnd(crashing, &status)) << "the crashing service's process is still running";
    expectOutcome(dravikUntil({"check", "crash"}, "Service crash: not found\n"),
                  {{"check", "crash"}, "Service crash: not found\n", "", 0});
    expectRun({{"call", "crash", "1"}, "", "dravik: Service crash does not exist\n", 10});
}

// Output held between two waits never comes after a diagnostic that was written later: with
// both streams on one pipe, every line is where the run wrote it.
TEST_F(E2eCall, OutputAndDiagnosticsOnOnePipeKeepTheirOrder) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"failing", "failing", "I.Failing", "-1234"}));
    RunOptions options;
    options.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    const Outcome got = dravik({"call", "failing", "5", "frob"}, options);
    EXPECT_EQ(got.out, "dravik: unknown option frob\n"
                       "Result: Parcel(i32 5 (0x00000005), s16 \"failed on purpose\")\n"
                       "dravik: Transaction failed with status -1234\n" +
                           std::string(USAGE));
    EXPECT_EQ(got.exitCode(), 10) << got.describe();
}

TEST_F(E2eCall, ASlowServiceHoldsUpOnlyItsOwnCaller) {
    ASSERT_TRUE(startRegistry());
    // One host, so the slow answer and the quick ones come from the same process.
    ASSERT_TRUE(startHost({"slow", "slow", "I.Slow", "600000", "echo", "echo", "I.Echo"}));
    Child held = startDravik({"call", "slow", "1"});
    expectRun({{"call", "echo", "1"}, echoed(kCode1, ""), "", 0});
    expectRun({{"check", "slow"}, "Service slow: found\n", "", 0});
    int status = 0;
    EXPECT_FALSE(held.waitExit(Clock::now(), &status)) << "the call to the slow service did not wait for it";
    // TearDown then stops the host while one of its threads is still waiting to answer.
}

}  // namespace
}  // namespace e2e
