/*
 * Runs parseOptions on lists of words and checks the outcome, the fields filled in and the error
 * text, then follows parsed options into admitsOtherUsers and describeStart. One helper builds the
 * argc and argv of a real start, so each case goes through the whole parser. Options with a value
 * take it as the next word or after an equals sign, and the tables try both forms. A usage error
 * comes with a one-line message; other outcomes leave the message empty.
 */
#include "registryd/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace registryd {
namespace {

struct Outcome {
    Parsed parsed;
    Options options;
    std::string error;
};

Outcome parse(std::vector<std::string> words) {
    words.insert(words.begin(), "registryd");
    // Borrows pointers into words, so it is filled after the program name is inserted, and words
    // must not change until parseOptions has returned.
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    // The null pointer ends argv as it does for main and is not counted in argc: parse({}) passes
    // 1 with two entries.
    argv.push_back(nullptr);
    Outcome out;
    out.parsed = parseOptions(static_cast<int>(words.size()), argv.data(), &out.options, &out.error);
    return out;
}

TEST(RegistrydOptionsTest, Defaults) {
    const Outcome out = parse({});
    ASSERT_EQ(out.parsed, Parsed::Run);
    EXPECT_EQ(out.options.socket, "/run/registry.sock");
    EXPECT_EQ(out.options.mode, 0600u);
    EXPECT_FALSE(out.options.anyUser);
    // Limits of one kind widen from a single uid to the total, such as 256, 2048 and 8192
    // connections or 32, 128 and 256 MiB of names. A changed default also changes the texts
    // expected of describeStart below.
    EXPECT_EQ(out.options.maxConnectionsPerUid, 256u);
    EXPECT_EQ(out.options.maxNamesPerConnection, 10000u);
    EXPECT_EQ(out.options.maxPartialBytesPerUid, 16777216u);
    EXPECT_EQ(out.options.maxIncompleteConnections, 64u);
    EXPECT_EQ(out.options.maxQueuedOutput, 4194304u);
    EXPECT_EQ(out.options.maxConnectionsTrusted, 2048u);
    EXPECT_EQ(out.options.maxConnections, 8192u);
    EXPECT_EQ(out.options.descriptorReserve, 64u);
    EXPECT_EQ(out.options.maxNameBytesPerUid, 32u << 20);
    EXPECT_EQ(out.options.maxNameBytesTrusted, 128u << 20);
    EXPECT_EQ(out.options.maxNameBytes, 256u << 20);
    EXPECT_EQ(out.options.maxPartialBytesTrusted, 64u << 20);
    EXPECT_EQ(out.options.maxPartialBytes, 128u << 20);
    EXPECT_EQ(out.options.maxQueuedBytesPerUid, 16u << 20);
    EXPECT_EQ(out.options.maxQueuedBytesTrusted, 64u << 20);
    EXPECT_EQ(out.options.maxQueuedBytes, 128u << 20);
    EXPECT_EQ(out.options.policy, "");
}

TEST(RegistrydOptionsTest, PolicyTakesAFile) {
    EXPECT_EQ(parse({"--policy", "/etc/registry.policy"}).options.policy, "/etc/registry.policy");
    EXPECT_EQ(parse({"--policy=p"}).options.policy, "p");
    // A missing word and an empty one are both refused, with different messages; an equals sign
    // with nothing behind it counts as empty, not as missing.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } bad[] = {
        {{"--policy"}, "--policy needs a FILE"},
        {{"--policy="}, "--policy needs a FILE, not an empty word"},
        {{"--policy", ""}, "--policy needs a FILE, not an empty word"},
    };
    for (const auto& c : bad) {
        const Outcome out = parse(c.args);
        EXPECT_EQ(out.parsed, Parsed::UsageError) << c.args[0];
        EXPECT_EQ(out.error, c.error);
    }
}

TEST(RegistrydOptionsTest, QuotasTakeDecimalNumbersInEitherForm) {
    const struct {
        const char* option;
        // A pointer to member lets one loop check each option against its own field, so a mix-up
        // between two similar names would show.
        uint64_t Options::*field;
        // The highest value accepted, itself included. The shifts by 40 start from a uint64_t,
        // since shifting a 32-bit value that far is undefined.
        uint64_t max;
    } quotas[] = {
        {"--max-connections-per-uid", &Options::maxConnectionsPerUid, 1u << 20},
        {"--max-names-per-connection", &Options::maxNamesPerConnection, 1u << 24},
        {"--max-partial-bytes-per-uid", &Options::maxPartialBytesPerUid, uint64_t{1} << 40},
        {"--max-incomplete-connections", &Options::maxIncompleteConnections, 1u << 20},
        {"--max-queued-output", &Options::maxQueuedOutput, uint64_t{1} << 40},
        {"--max-connections-trusted", &Options::maxConnectionsTrusted, 1u << 20},
        {"--max-connections", &Options::maxConnections, 1u << 20},
        {"--descriptor-reserve", &Options::descriptorReserve, 1u << 20},
        {"--max-name-bytes-per-uid", &Options::maxNameBytesPerUid, uint64_t{1} << 40},
        {"--max-name-bytes-trusted", &Options::maxNameBytesTrusted, uint64_t{1} << 40},
        {"--max-name-bytes", &Options::maxNameBytes, uint64_t{1} << 40},
        {"--max-partial-bytes-trusted", &Options::maxPartialBytesTrusted, uint64_t{1} << 40},
        {"--max-partial-bytes", &Options::maxPartialBytes, uint64_t{1} << 40},
        {"--max-queued-bytes-per-uid", &Options::maxQueuedBytesPerUid, uint64_t{1} << 40},
        {"--max-queued-bytes-trusted", &Options::maxQueuedBytesTrusted, uint64_t{1} << 40},
        {"--max-queued-bytes", &Options::maxQueuedBytes, uint64_t{1} << 40},
    };
    // Zero, signs, blanks, leading zeros, suffixes and digits outside ASCII are all refused.
    // 18446744073709551616 is 2^64, which wraps to 0 in 64 bits, so overflow has to be detected in
    // the conversion itself and not by a range check on its result.
    const std::vector<std::string> bad = {"",   "0",   "-1",   "+5",  "010", "0x10", "1e3", " 5", "5 ",
                                          "5k", "١٢", "18446744073709551616", "99999999999999999999999"};
    for (const auto& q : quotas) {
        SCOPED_TRACE(q.option);
        for (const std::string& value : {std::string("1"), std::string("7"), std::to_string(q.max)}) {
            for (const bool joined : {false, true}) {
                const Outcome out = joined ? parse({std::string(q.option) + "=" + value}) : parse({q.option, value});
                ASSERT_EQ(out.parsed, Parsed::Run) << value << " " << out.error;
                EXPECT_EQ(out.options.*q.field, std::stoull(value));
            }
        }
        for (const std::string& value : bad) {
            const Outcome out = parse({q.option, value});
            EXPECT_EQ(out.parsed, Parsed::UsageError) << "accepted " << value;
            EXPECT_NE(out.error.find(q.option), std::string::npos) << out.error;
        }
        // One past the limit, such as 1048577 for connections, is refused and not cut down to the
        // limit.
        EXPECT_EQ(parse({q.option, std::to_string(q.max + 1)}).parsed, Parsed::UsageError);
        EXPECT_EQ(parse({std::string(q.option) + "="}).parsed, Parsed::UsageError);
        EXPECT_EQ(parse({q.option}).parsed, Parsed::UsageError) << "a missing number";
    }
}

TEST(RegistrydOptionsTest, ModeTakesOctalDigitsOnly) {
    // Digits are octal with or without a leading zero, so 600 and 0660 both pass, unlike the
    // quotas, where 010 is refused. The range ends at 0777: 01000 and 1777 have a bit above the
    // nine permission bits. Zero is a valid mode. The mode column counts in good rows alone.
    const struct {
        const char* text;
        bool good;
        mode_t mode;
    } cases[] = {
        {"0", true, 0},       {"600", true, 0600},  {"0660", true, 0660}, {"0777", true, 0777},
        {"8", false, 0},      {"9", false, 0},      {"0608", false, 0},   {"0690", false, 0},
        {"01000", false, 0},  {"1777", false, 0},   {"", false, 0},       {"0x1ff", false, 0},
        {"-600", false, 0},   {"+600", false, 0},   {"6 00", false, 0},   {"rw", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Outcome out = parse({"--mode", c.text});
        EXPECT_EQ(out.parsed, c.good ? Parsed::Run : Parsed::UsageError) << out.error;
        if (c.good) {
            EXPECT_EQ(out.options.mode, c.mode);
        }
        EXPECT_EQ(parse({std::string("--mode=") + c.text}).parsed, out.parsed);
    }
}

TEST(RegistrydOptionsTest, WordsAndCombinationsByTable) {
    // Parsing goes on after --version, so an unknown option behind it is still an error. A socket
    // name starting with @ has no file, so --mode is refused with it in either order, and @ alone
    // lacks a name. Long options must be given in full: --max-names does not stand for
    // --max-names-per-connection. Options without a value refuse one, as in --any-user=yes.
    const struct {
        std::vector<std::string> words;
        Parsed parsed;
    } cases[] = {
        {{"--help"}, Parsed::Help},
        {{"--version"}, Parsed::Version},
        {{"--version", "--bogus"}, Parsed::UsageError},
        {{"--any-user"}, Parsed::Run},
        {{"--any-user=yes"}, Parsed::UsageError},
        {{"--help=1"}, Parsed::UsageError},
        {{"--socket"}, Parsed::UsageError},
        {{"--socket", ""}, Parsed::UsageError},
        {{"--socket", "@"}, Parsed::UsageError},
        {{"--socket", "@reg"}, Parsed::Run},
        {{"--socket", "@reg", "--any-user"}, Parsed::Run},
        {{"--socket", "@reg", "--mode", "0600"}, Parsed::UsageError},
        {{"--mode", "0666", "--socket=@reg"}, Parsed::UsageError},
        {{"--socket", "/tmp/r.sock", "--mode", "0666"}, Parsed::Run},
        {{"-h"}, Parsed::Help},
        {{"--socket", "@reg", "-h"}, Parsed::Help},
        {{"-hh"}, Parsed::UsageError},
        {{"-h=1"}, Parsed::UsageError},
        {{"extra"}, Parsed::UsageError},
        {{"--max-names"}, Parsed::UsageError},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& word : c.words) joined += word + " ";
        SCOPED_TRACE(joined);
        const Outcome out = parse(c.words);
        EXPECT_EQ(out.parsed, c.parsed) << out.error;
        // Ties text and outcome together both ways: no usage error without a message, and no
        // message without a usage error.
        EXPECT_EQ(out.parsed == Parsed::UsageError, !out.error.empty());
        // An error is one line, with nothing of the user's input unescaped.
        EXPECT_EQ(out.error.find('\n'), std::string::npos);
    }
}

TEST(RegistrydOptionsTest, AdmissionFollowsOneRule) {
    // For a socket file, one bit for group or others is enough: 0601 & 0077 is 1, while 0700 &
    // 0077 is 0. An abstract socket has no file mode, so --any-user alone decides. That option
    // also admits others when the mode is left at 0600.
    const struct {
        std::vector<std::string> words;
        bool others;
    } cases[] = {
        {{"--socket", "@reg"}, false},
        {{"--socket", "@reg", "--any-user"}, true},
        {{"--socket", "/r.sock"}, false},
        {{"--socket", "/r.sock", "--mode", "0700"}, false},
        {{"--socket", "/r.sock", "--mode", "0660"}, true},
        {{"--socket", "/r.sock", "--mode", "0606"}, true},
        {{"--socket", "/r.sock", "--mode", "0601"}, true},
        {{"--socket", "/r.sock", "--any-user"}, true},
    };
    for (const auto& c : cases) {
        const Outcome out = parse(c.words);
        ASSERT_EQ(out.parsed, Parsed::Run) << out.error;
        EXPECT_EQ(admitsOtherUsers(out.options), c.others) << c.words.back();
    }
}

TEST(RegistrydOptionsTest, StartLineSaysWhereWhomAndTheQuotas) {
    // The second argument is a uid admitted besides root. With 1000 the middle budget is labelled
    // root and uid 1000; with 0, in the next case, the two are one and the label names root once.
    // Byte budgets are printed in full: 33554432 is 32 << 20.
    EXPECT_EQ(describeStart(parse({"--socket", "@reg"}).options, 1000),
              "serving at \"@reg\"; admits uid 1000 and root (abstract socket); budgets a uid/root and uid 1000 "
              "each/total: 256/2048/8192 connections, 33554432/134217728/268435456 bytes of names, "
              "16777216/67108864/134217728 bytes of partial requests, 16777216/67108864/134217728 bytes of unread "
              "replies; 10000 names a connection, 64 incomplete connections a uid");
    EXPECT_EQ(describeStart(parse({"--socket", "/r.sock", "--mode", "660", "--max-names-per-connection=5"}).options, 0),
              "serving at \"/r.sock\" (mode 0660); admits every uid that the mode lets connect; budgets a "
              "uid/root each/total: 256/2048/8192 connections, 33554432/134217728/268435456 bytes of names, "
              "16777216/67108864/134217728 bytes of partial requests, 16777216/67108864/134217728 bytes of unread "
              "replies; 5 names a connection, 64 incomplete connections a uid");
    // A total of 9 lies below the 256 for one uid, and the line shows both as they were set,
    // without evening them out.
    const std::string withPolicy =
        describeStart(parse({"--socket", "/r.sock", "--policy", "/etc/p", "--max-connections=9"}).options, 0);
    EXPECT_NE(withPolicy.find(" 256/2048/9 connections"), std::string::npos) << withPolicy;
    // The policy comes last and its text is 17 characters long; the lines above, with no policy
    // set, end without such a part.
    EXPECT_EQ(withPolicy.substr(withPolicy.size() - 17), "; policy \"/etc/p\"") << withPolicy;
    EXPECT_EQ(describeStart(parse({"--socket", "@reg", "--any-user"}).options, 1000).substr(0, 36),
              "serving at \"@reg\"; admits every uid;");
}

// An activated socket's line shows the mode of the file it was handed, not the default of --mode.
TEST(RegistrydOptionsTest, StartLineOfAnActivatedSocketShowsItsFileMode) {
    // The admission text follows the handed mode by the same rule as for --mode: 0644 & 0077 is
    // 044, so others count as admitted, while 0600 leaves uid 1000 and root.
    const struct {
        mode_t mode;
        const char* start;
    } cases[] = {
        {0644, "serving at \"/run/r.sock\" (mode 0644, activated); admits every uid that the mode lets connect;"},
        {0666, "serving at \"/run/r.sock\" (mode 0666, activated); admits every uid that the mode lets connect;"},
        {0600, "serving at \"/run/r.sock\" (mode 0600, activated); admits uid 1000 and root;"},
    };
    for (const auto& c : cases) {
        // Starts from the defaults and sets the fields by hand, as no option in these tables marks
        // a socket as activated.
        Options options = parse({}).options;
        options.socket = "/run/r.sock";
        options.mode = c.mode;
        options.activated = true;
        const std::string line = describeStart(options, 1000);
        // Compares just the length of the expected head, so the budgets behind it need not be
        // repeated here.
        EXPECT_EQ(line.substr(0, std::string(c.start).size()), c.start) << line;
    }
}

}  // namespace
}  // namespace registryd
