// servicehost's command line: every operand is checked as its usage text says, and a word that
// is taken is taken exactly as given.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "servicehost/CommandLine.h"

namespace servicekit {
namespace {

// What one run of the parser gave. Each parse starts from a new one, so nothing carries over from
// an earlier line.
struct Parsed {
    bool ok = false;
    HostCommandLine line;
    std::string error;
};

// The program name goes first, so the words under test start at index 1, as in main. No null
// pointer follows the last word: the count is the only bound. The pointers borrow from words,
// often a temporary, so the result must keep its own copy of the text.
Parsed parse(const std::vector<std::string>& words) {
    std::vector<const char*> argv{"servicehost"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    Parsed out;
    out.ok = parseHostCommandLine(static_cast<int>(argv.size()), argv.data(), &out.line, &out.error);
    return out;
}

// Quotes each word for the trace of a failing row, so that empty words and spaces at the edges can
// be seen.
std::string show(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += " '" + word + "'";
    return out;
}

// Builds the expected service. The defaults stand for operands the kind does not take; status,
// delay and count come in that order, so the 1 of a many row follows two zeros.
ServiceEntry entry(ServiceKind kind, std::string name, std::string interface, std::string target = {},
                   int32_t status = 0, uint32_t delayMs = 0, uint32_t count = 0) {
    ServiceEntry e;
    e.kind = kind;
    e.name = std::move(name);
    e.interface = std::move(interface);
    e.target = std::move(target);
    e.status = status;
    e.delayMs = delayMs;
    e.count = count;
    return e;
}

// Compares the unused fields too, so a number stored in the wrong field fails both where it is
// missing and where it landed. No check stops the others, so one run shows them all.
void expectEntry(const ServiceEntry& got, const ServiceEntry& want) {
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.interface, want.interface);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.delayMs, want.delayMs);
    EXPECT_EQ(got.count, want.count);
}

struct Accepted {
    std::vector<std::string> words;
    ServiceEntry want;
};

TEST(ServicehostCommandLine, EachKindTakesItsOperands) {
    const std::vector<Accepted> rows = {
        {{"echo", "e", "I.E"}, entry(ServiceKind::Echo, "e", "I.E")},
        {{"mute", "m", "I.M"}, entry(ServiceKind::Mute, "m", "I.M")},
        {{"blank", "b"}, entry(ServiceKind::Blank, "b", "")},
        {{"failing", "f", "I.F", "7"}, entry(ServiceKind::Failing, "f", "I.F", "", 7)},
        {{"failing", "f", "I.F", "-1"}, entry(ServiceKind::Failing, "f", "I.F", "", -1)},
        {{"failing", "f", "I.F", "2147483647"}, entry(ServiceKind::Failing, "f", "I.F", "", INT32_MAX)},
        {{"failing", "f", "I.F", "-2147483648"}, entry(ServiceKind::Failing, "f", "I.F", "", INT32_MIN)},
        {{"failing", "f", "I.F", "007"}, entry(ServiceKind::Failing, "f", "I.F", "", 7)},
        {{"slow", "s", "I.S", "0"}, entry(ServiceKind::Slow, "s", "I.S", "", 0, 0)},
        {{"slow", "s", "I.S", "3600000"}, entry(ServiceKind::Slow, "s", "I.S", "", 0, 3600000)},
        {{"crashing", "c", "I.C"}, entry(ServiceKind::Crashing, "c", "I.C")},
        {{"many", "p", "1", "I.P"}, entry(ServiceKind::Many, "p", "I.P", "", 0, 0, 1)},
        {{"many", "p", "1000000", "I.P"}, entry(ServiceKind::Many, "p", "I.P", "", 0, 0, 1000000)},
        {{"alias", "a", "target"}, entry(ServiceKind::Alias, "a", "", "target")},
        {{"throwing", "t", "I.T"}, entry(ServiceKind::Throwing, "t", "I.T")},
        {{"bounce", "b", "I.B"}, entry(ServiceKind::Bounce, "b", "I.B")},
        // A name is any text, taken as it is: spaces, an option's shape, a kind word, non-ASCII,
        // the empty word (the registry, not the host, decides which names it takes).
        {{"echo", "a name: with spaces", "I"}, entry(ServiceKind::Echo, "a name: with spaces", "I")},
        {{"echo", "--socket", "I"}, entry(ServiceKind::Echo, "--socket", "I")},
        {{"echo", "echo", "echo"}, entry(ServiceKind::Echo, "echo", "echo")},
        {{"echo", "h\xc3\xa9\xe2\x98\x95\xf0\x9f\x98\x80", "I.\xc3\xa9"},
         entry(ServiceKind::Echo, "h\xc3\xa9\xe2\x98\x95\xf0\x9f\x98\x80", "I.\xc3\xa9")},
        {{"echo", "", ""}, entry(ServiceKind::Echo, "", "")},
        {{"alias", "\xc3\xa9", "\xf0\x9f\x98\x80"}, entry(ServiceKind::Alias, "\xc3\xa9", "", "\xf0\x9f\x98\x80")},
    };
    for (const Accepted& row : rows) {
        SCOPED_TRACE(show(row.words));
        const Parsed got = parse(row.words);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.error, "");
        // Guards the index below. Being fatal, it leaves the whole test, so the rows after a
        // miscounted one do not run.
        ASSERT_EQ(got.line.services.size(), 1u);
        expectEntry(got.line.services[0], row.want);
    }
}

TEST(ServicehostCommandLine, OptionsComeBeforeTheServicesAndServicesKeepTheirOrder) {
    Parsed got = parse({"--any-user", "--socket", "/tmp/r.sock", "echo", "a", "I", "failing", "-5", "I", "-5",
                        "blank", "--any-user"});
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(got.line.anyUser);
    EXPECT_FALSE(got.line.help);
    EXPECT_EQ(got.line.socket, "/tmp/r.sock");
    ASSERT_EQ(got.line.services.size(), 3u);
    expectEntry(got.line.services[0], entry(ServiceKind::Echo, "a", "I"));
    expectEntry(got.line.services[1], entry(ServiceKind::Failing, "-5", "I", "", -5));
    expectEntry(got.line.services[2], entry(ServiceKind::Blank, "--any-user", ""));

    // The joined form of the option, with -- as the end of the options. The flag is false again
    // because the new result replaces the old one whole.
    got = parse({"--socket=@abstract", "--", "echo", "a", "I"});
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_FALSE(got.line.anyUser);
    EXPECT_EQ(got.line.socket, "@abstract");
    ASSERT_EQ(got.line.services.size(), 1u);

    // Both spellings, and --version further down, succeed with no service on the line, where
    // otherwise an empty list is refused with "no services given".
    for (const char* help : {"--help", "-h"}) {
        got = parse({help});
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_TRUE(got.line.help) << help;
        EXPECT_TRUE(got.line.services.empty());
    }
    got = parse({"--version"});
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(got.line.version);
    EXPECT_FALSE(got.line.help);
}

// Printable characters of any script, and DEL, stay allowed beside the controls refused below.
TEST(ServicehostCommandLine, AnInterfaceMayHoldAnyPrintableCharacter) {
    // U+0080 to U+009F are controls too, so C2 A0 is the first character past them and must pass,
    // while C2 9B is refused in the table below. One literal is split before "break" because its b
    // would be read as another hex digit of the escape.
    for (const char* interface : {"caf\xc3\xa9", "no\xc2\xa0" "break", "\xc2\xa1", " ~", "I.\x7f", "\xf0\x9f\x99\x82"}) {
        const Parsed got = parse({"echo", "a", interface});
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.line.services[0].interface, interface);
    }
}

TEST(ServicehostCommandLine, TheUsageTextListsEveryOption) {
    const std::string usage = SERVICEHOST_USAGE;
    for (const char* option : {"--socket PATH", "--any-user", "--version", "-h, --help"}) {
        // The line break and two spaces tie the match to the start of an entry, and the space
        // behind keeps a longer word from matching.
        EXPECT_NE(usage.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    }
}

struct Refused {
    std::vector<std::string> words;
    std::string error;
};

TEST(ServicehostCommandLine, EveryOperandOutsideItsRangeIsAUsageError) {
    const std::string status = "failing: STATUS must be a non-zero decimal number in the 32-bit range, not ";
    const std::string ms = "slow: MS must be a decimal number from 0 to 3600000, not ";
    const std::string count = "many: COUNT must be a decimal number from 1 to 1000000, not ";
    const std::vector<Refused> rows = {
        {{}, "no services given"},
        {{"--any-user"}, "no services given"},
        {{"--socket"}, "--socket needs a PATH"},
        {{"--socket", ""}, "--socket needs a PATH, not an empty word"},
        {{"--socket=", "echo", "a", "I"}, "--socket needs a PATH, not an empty word"},
        {{"--sock", "x", "echo", "a", "I"}, "unknown option \"--sock\""},
        {{"-", "echo", "a", "I"}, "unknown option \"-\""},
        {{"ECHO", "a", "I"}, "unknown kind of service \"ECHO\""},
        {{"echo", "a", "I", "extra"}, "unknown kind of service \"extra\""},
        {{"echo", "a"}, "echo needs 2 operands: echo NAME INTERFACE"},
        {{"blank"}, "blank needs 1 operand: blank NAME"},
        {{"failing", "f", "I"}, "failing needs 3 operands: failing NAME INTERFACE STATUS"},
        {{"throwing", "t"}, "throwing needs 2 operands: throwing NAME INTERFACE"},
        {{"bounce", "b"}, "bounce needs 2 operands: bounce NAME INTERFACE"},
        {{"failing", "f", "I", "0"}, status + "\"0\""},
        {{"failing", "f", "I", "-0"}, status + "\"-0\""},
        {{"failing", "f", "I", "000"}, status + "\"000\""},
        {{"failing", "f", "I", ""}, status + "\"\""},
        {{"failing", "f", "I", "-"}, status + "\"-\""},
        {{"failing", "f", "I", "+1"}, status + "\"+1\""},
        {{"failing", "f", "I", " 1"}, status + "\" 1\""},
        {{"failing", "f", "I", "1 "}, status + "\"1 \""},
        {{"failing", "f", "I", "0x10"}, status + "\"0x10\""},
        {{"failing", "f", "I", "2147483648"}, status + "\"2147483648\""},
        {{"failing", "f", "I", "-2147483649"}, status + "\"-2147483649\""},
        {{"failing", "f", "I", "99999999999999999999999"}, status + "\"99999999999999999999999\""},
        {{"slow", "s", "I", "-1"}, ms + "\"-1\""},
        {{"slow", "s", "I", "3600001"}, ms + "\"3600001\""},
        {{"slow", "s", "I", ""}, ms + "\"\""},
        {{"slow", "s", "I", "1.5"}, ms + "\"1.5\""},
        {{"many", "p", "0", "I"}, count + "\"0\""},
        {{"many", "p", "1000001", "I"}, count + "\"1000001\""},
        {{"many", "p", "-1", "I"}, count + "\"-1\""},
        {{"many", "p", "I", "3"}, count + "\"I\""},
        // Bytes that are not UTF-8 would reach the registry as U+FFFD: another name than given.
        {{"echo", "a\xff", "I"}, "echo: NAME must be valid UTF-8, not \"a\\xff\""},
        {{"echo", "a", "I\xc3"}, "echo: INTERFACE must be valid UTF-8, not \"I\\xc3\""},
        {{"blank", "\xc0\xaf"}, "blank: NAME must be valid UTF-8, not \"\\xc0\\xaf\""},
        {{"mute", "\xed\xa0\x80", "I"}, "mute: NAME must be valid UTF-8, not \"\\xed\\xa0\\x80\""},
        {{"alias", "a", "\xf4\x90\x80\x80"}, "alias: TARGET must be valid UTF-8, not \"\\xf4\\x90\\x80\\x80\""},
        {{"many", "p\x80", "2", "I"}, "many: PREFIX must be valid UTF-8, not \"p\\x80\""},
        {{"many", "p", "2", "\xfe"}, "many: INTERFACE must be valid UTF-8, not \"\\xfe\""},
        {{"failing", "f", "\xe2\x98", "1"}, "failing: INTERFACE must be valid UTF-8, not \"\\xe2\\x98\""},
        {{"slow", "s", "\x80", "1"}, "slow: INTERFACE must be valid UTF-8, not \"\\x80\""},
        {{"throwing", "t\xff", "I"}, "throwing: NAME must be valid UTF-8, not \"t\\xff\""},
        {{"bounce", "b", "\xff"}, "bounce: INTERFACE must be valid UTF-8, not \"\\xff\""},
        // dravik list prints an interface as it is: no escape sequence may reach a terminal.
        {{"echo", "e", "I\x1b[2J"}, "echo: INTERFACE must hold no control characters, not \"I\\x1b[2J\""},
        {{"mute", "m", "a\nb"}, "mute: INTERFACE must hold no control characters, not \"a\\x0ab\""},
        {{"slow", "s", "\x01", "1"}, "slow: INTERFACE must hold no control characters, not \"\\x01\""},
        {{"many", "p", "2", "\t"}, "many: INTERFACE must hold no control characters, not \"\\x09\""},
        {{"failing", "f", "I\xc2\x9b", "1"},
         "failing: INTERFACE must hold no control characters, not \"I\\xc2\\x9b\""},
        // A bad service after a good one still refuses the whole line.
        {{"echo", "a", "I", "slow", "s", "I", "x"}, ms + "\"x\""},
    };
    for (const Refused& row : rows) {
        SCOPED_TRACE(show(row.words));
        const Parsed got = parse(row.words);
        // The parsed line is not looked at after a refusal, so nothing here says what it then
        // holds.
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, row.error);
    }
}

TEST(ServicehostCommandLine, TheUsageTextNamesEveryKind) {
    const std::string usage = SERVICEHOST_USAGE;
    for (const char* shape : {"echo NAME INTERFACE", "mute NAME INTERFACE", "blank NAME",
                              "failing NAME INTERFACE STATUS", "slow NAME INTERFACE MS", "crashing NAME INTERFACE",
                              "many PREFIX COUNT INTERFACE", "alias NAME TARGET", "throwing NAME INTERFACE",
                              "bounce NAME INTERFACE"}) {
        EXPECT_NE(usage.find(std::string("\n  ") + shape + " "), std::string::npos) << shape;
        // Each shape the usage shows is accepted with that many operands.
        std::vector<std::string> words;
        std::string word;
        // Splits the shape at spaces. The closing NUL counts as a separator as well, so the last
        // word is stored before the loop ends: slow NAME INTERFACE MS becomes slow, NAME,
        // INTERFACE, 0.
        for (const char* c = shape;; ++c) {
            if (*c == ' ' || *c == '\0') {
                // Placeholders for numbers need a value inside their range: STATUS gets 1 because
                // 0 is refused, while MS may be 0. The others, like NAME, are valid text as they
                // stand.
                words.push_back(word == "STATUS" ? "1" : word == "MS" ? "0" : word == "COUNT" ? "2" : word);
                word.clear();
                if (*c == '\0') break;
            } else {
                word.push_back(*c);
            }
        }
        // Ties the usage text to the parser: a shape with an operand too few is refused for
        // missing operands, and in one with an operand too many the extra word is taken as an
        // unknown kind.
        const Parsed got = parse(words);
        EXPECT_TRUE(got.ok) << shape << ": " << got.error;
    }
}

}  // namespace
}  // namespace servicekit
