/*
 * Checks the rules that say which uid may own which names, from rule text to the answer for one
 * name and uid. A policy is parsed from a string against a fixed set of accounts, or loaded from a
 * real file under /tmp; either way a refusal gives an empty optional and a reason. Asking a policy
 * works the other way round: an empty optional means allowed, and text names the rule that denies.
 */
#include "registryd/NamePolicy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace registryd {
namespace {

// The strings have the form of /etc/passwd and /etc/group. Ann (1000) is in vendor by its member
// list, while bob (1001) is in group bob only through the gid field of his own line, since that
// group lists nobody.
const NamePolicy::Accounts kAccounts{
    "root:x:0:0:root:/root:/bin/sh\n"
    "svc:x:500:500::/:/bin/false\n"
    "ann:x:1000:1000::/home/ann:/bin/sh\n"
    "bob:x:1001:1001::/home/bob:/bin/sh\n"
    "nobody:x:65534:65534::/:/bin/false\n",
    "root:x:0:\n"
    "svc:x:500:\n"
    "vendor:x:700:ann\n"
    "bob:x:1001:\n"};

// A text that fails to parse is reported without ending the test; the caller then gets the policy
// of an empty text, so its own checks still run.
NamePolicy parsed(const std::string& text) {
    std::string error;
    std::optional<NamePolicy> policy = NamePolicy::parse(text, "p", kAccounts, &error);
    EXPECT_TRUE(policy) << error;
    return policy ? std::move(*policy) : NamePolicy::parse("", "p", kAccounts, &error).value();
}

TEST(NamePolicyTest, FirstMatchDecidesAndNoMatchIsOpen) {
    const NamePolicy policy = parsed(
        "# names of the system\n"
        "\n"
        "own system.open.* anyone\n"
        "own system.* uid 0\n"
        "  own\tvendor.*  group vendor\n"
        "own svc.main user svc\n");
    EXPECT_EQ(policy.size(), 4u);
    const struct {
        const char* name;
        uid_t uid;
        const char* denied;  // null when allowed
    } cases[] = {
        {"system.late", 0, nullptr},
        {"system.late", 65534, "p:4 reserves it (own system.* uid 0)"},
        {"system.", 1000, "p:4 reserves it (own system.* uid 0)"},
        {"system", 1000, nullptr},
        {"system.open.x", 65534, nullptr},
        {"vendor.a", 1000, nullptr},  // a listed member
        {"vendor.a", 1001, "p:5 reserves it (own vendor.* group vendor)"},
        {"vendor.a", 0, "p:5 reserves it (own vendor.* group vendor)"},
        {"svc.main", 500, nullptr},
        {"svc.main", 0, "p:6 reserves it (own svc.main user svc)"},
        {"svc.main2", 1001, nullptr},  // an exact name is no prefix
        {"other", 65534, nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> denied = policy.check(c.name, c.uid);
        if (c.denied) {
            EXPECT_EQ(denied.value_or("allowed"), c.denied) << c.name << " uid " << c.uid;
        } else {
            EXPECT_FALSE(denied) << c.name << " uid " << c.uid << ": " << *denied;
        }
    }
}

TEST(NamePolicyTest, APrimaryGroupMakesAMember) {
    // Group bob has an empty member list, so uid 1001 can pass only by the primary gid of its
    // passwd line.
    const NamePolicy policy = parsed("own b.* group bob\n");
    EXPECT_FALSE(policy.check("b.x", 1001));
    EXPECT_TRUE(policy.check("b.x", 1000));
}

TEST(NamePolicyTest, EveryWrongLineIsReportedWithItsFileAndLine) {
    // The first and last texts have lines before the wrong one, to show that good and blank lines
    // are counted. The uid 4294967295 is refused although it fits 32 bits, being what -1 becomes
    // in an unsigned 32-bit uid.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"own a.* uid 0\nallow a.* uid 0\n", "f:2: unknown rule \"allow\" (expected \"own PATTERN WHO\")"},
        {"own a.*\n", "f:1: \"own\" needs a PATTERN and WHO (uid N, user NAME, group NAME or anyone)"},
        {"own a.* uid\n", "f:1: uid needs a value"},
        {"own a.* uid -1\n", "f:1: a uid is a decimal number below 4294967295, not \"-1\""},
        {"own a.* uid 4294967295\n", "f:1: a uid is a decimal number below 4294967295, not \"4294967295\""},
        {"own a.* uid 007\n", "f:1: a uid is a decimal number below 4294967295, not \"007\""},
        {"own a.* user nosuch\n", "f:1: no user \"nosuch\""},
        {"own a.* group nosuch\n", "f:1: no group \"nosuch\""},
        {"own a.* someone x\n", "f:1: unknown owner \"someone\" (expected uid N, user NAME, group NAME or anyone)"},
        {"own a.* anyone extra\n", "f:1: more than a rule on one line, from \"extra\""},
        {"own a.* uid 0 1\n", "f:1: more than a rule on one line, from \"1\""},
        {"own *.a uid 0\n", "f:1: a \"*\" only ends a pattern, in \"*.a\""},
        {"\n\n\nown a\x01 uid 0\n", "f:4: a control character in the line"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(NamePolicy::parse(c.text, "f", kAccounts, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(NamePolicyTest, LoadReadsAFileAndSaysWhyItCannot) {
    char path[] = "/tmp/name-policy-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // The first line ends in CR LF, and the carriage return must not become part of the uid. The
    // second rule's bare star fits every name, so uid 5 is denied "x".
    const std::string text = "own system.* uid 0\r\nown * uid 0\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    std::string error;
    std::optional<NamePolicy> policy = NamePolicy::load(path, &error);
    ASSERT_TRUE(policy) << error;
    EXPECT_EQ(policy->check("x", 5).value_or(""), std::string(path) + ":2 reserves it (own * uid 0)");
    ::unlink(path);
    EXPECT_FALSE(NamePolicy::load(path, &error));
    EXPECT_EQ(error, std::string(path) + ": cannot open: No such file or directory");
}

// What a SIGHUP may catch instead of a policy: a file swapped for a FIFO or a device (read at
// once as no bytes), a file rewritten in place and caught between its truncation and its first
// write, a file with an error. Each is refused, so the caller keeps the policy in force; a file
// that says on purpose that nothing is reserved is taken.
TEST(NamePolicyTest, LoadRefusesAFileThatWouldLiftTheRulesInForceByAccident) {
    char folder[] = "/tmp/name-policy-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/names.policy";
    const std::string shown = "\"" + path + "\"";
    std::string error;
    const NamePolicy twoRules = parsed("own system.* uid 0\nown vendor.* uid 700\n");
    // A policy with no rules differs from a null one, but an empty file is taken after either: it
    // has no rules to lift.
    const NamePolicy none = parsed("");
    enum class Make { File, Fifo, Folder };
    const struct {
        const char* what;
        Make make;
        const char* text;
        const NamePolicy* inForce;  // null: the start, with no policy before it
        std::string error;          // empty: taken
        size_t rules;
    } cases[] = {
        {"a FIFO at the start", Make::Fifo, "", nullptr, shown + " is a FIFO, not a regular file", 0},
        {"a FIFO on a reload", Make::Fifo, "", &twoRules, shown + " is a FIFO, not a regular file", 0},
        {"a folder", Make::Folder, "", &twoRules, shown + " is a directory, not a regular file", 0},
        {"empty after rules", Make::File, "", &twoRules,
         shown + " is empty, and the policy in force has 2 rules (a file that reserves nothing on purpose says so in a comment)",
         0},
        {"blank after rules", Make::File, " \n\t\n", &twoRules,
         shown + " is empty, and the policy in force has 2 rules (a file that reserves nothing on purpose says so in a comment)",
         0},
        {"unparsable", Make::File, "own system.* uid 0\nown vendor.*\n", &twoRules,
         path + ":2: \"own\" needs a PATTERN and WHO (uid N, user NAME, group NAME or anyone)", 0},
        {"empty at the start", Make::File, "", nullptr, "", 0},
        {"empty after none", Make::File, "", &none, "", 0},
        {"a comment after rules", Make::File, "# nothing is reserved\n", &twoRules, "", 0},
        {"good", Make::File, "own other.* uid 5\n", &twoRules, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
        // Whatever the case before left at the path is gone by now: unlink removes a file or FIFO,
        // rmdir a folder, and a call that does not fit just fails. Nobody writes to the FIFO, so a
        // load that waited for a writer would hang here.
        if (c.make == Make::Fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (c.make == Make::Folder) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        } else {
            // The temporary stream is closed at the end of this statement, so the text is in the
            // file before load opens it.
            std::ofstream(path, std::ios::trunc) << c.text;
        }
        std::optional<NamePolicy> policy = NamePolicy::load(path, &error, c.inForce);
        if (c.error.empty()) {
            ASSERT_TRUE(policy) << error;
            EXPECT_EQ(policy->size(), c.rules);
        } else {
            EXPECT_FALSE(policy);
            EXPECT_EQ(error, c.error);
        }
    }
    // A device is no file either, whatever it reads as.
    EXPECT_FALSE(NamePolicy::load("/dev/null", &error, nullptr));
    // With no policy in force an empty file would be taken, so this refusal can only come from the
    // kind of file.
    EXPECT_EQ(error, "\"/dev/null\" is a character device, not a regular file");
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace registryd
