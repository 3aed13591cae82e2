// Raw transactions: the integer conversion, the splitting of pairs, the value encoder and call.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "call/ValueEncoder.h"
#include "tests/unit/ToolHarness.h"

namespace dravik::test {
namespace {

using platform::INTERFACE_QUERY_CODE;
using Values = std::vector<std::string>;

// Held as a std::string so that rows can join it with + to a literal on its left, as in the
// expected output of a call that both sends its request and prints the usage text.
const std::string kUsage = USAGE;
// An interface token in the spelling valuesOf gives it. The name must match the descriptor the
// tests give their EchoObject foo, because call writes the name the service reports at the head of
// the request.
const std::string kToken = "token \"org.example.IFoo\"";
// The record of a bare "intent": action, data, type, launch flags, component, 0, -1.
const Values kDefaultIntent = {"i32 -1", "i32 -1", "i32 -1", "i32 0", "i32 -1", "i32 0", "i32 -1"};

// Expected values of an intent record, in the order they are written. A null text stands for an
// absent field and becomes i32 -1, while an empty text would become an empty s16, so the two stay
// distinct. Flags have no absent form and are 0 by default. For example, intent("A", nullptr,
// nullptr, 3, nullptr) gives s16 "A", i32 -1, i32 -1, i32 3, i32 -1, i32 0, i32 -1.
Values intent(const char* action, const char* data, const char* type, int flags, const char* component) {
    const auto optional = [](const char* text) {
        return text ? "s16 \"" + std::string(text) + "\"" : std::string("i32 -1");
    };
    return {optional(action), optional(data), optional(type), "i32 " + std::to_string(flags),
            optional(component), "i32 0", "i32 -1"};
}

// Takes its first list by value and appends to that copy, so shared lists such as kDefaultIntent
// or a row's values are left as they were.
Values concat(Values a, const Values& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The result points into the strings of `words`, so `words` must outlive it and must not be
// resized or changed while it is in use. The closing null makes the vector one longer than the
// word count, which is why callers pass words.size() as the count and not argv.size().
std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// Every input here fits an int once read, since atoi has no defined result beyond that range; the
// out-of-range inputs have fixed expectations in the next test. Text without leading digits, such
// as "abc" or "--1", reads as 0, and reading stops at the first character that is no digit, so
// "0x10" is also 0.
TEST(Integer, ReadsLikeAtoiWhereAtoiIsDefined) {
    for (const char* text : {"0", "7", "-5", "+42", "  12", "\t\n\v\f\r 9", "12abc", "1 2", "abc", "",
                             "-", "+", " ", "0x10", "--1", "+-1", "-0", "007", "2147483647", "-2147483648"}) {
        // The quotes make inputs of blanks, or of nothing at all, visible in a failure message.
        SCOPED_TRACE(std::string("'") + text + "'");
        EXPECT_EQ(toInt32(text), std::atoi(text));
    }
}

// The value is cut to its low 32 bits and read as signed: 4294967298 is 2^32 + 2 and gives 2,
// while 2147483648 is 0x80000000 and gives INT32_MIN. Saturated values are cut the same way:
// LLONG_MAX ends in 32 one bits and gives -1, LLONG_MIN ends in 32 zero bits and gives 0.
TEST(Integer, OutOfRangeKeepsTheLowBits) {
    const struct {
        const char* text;
        int32_t value;
    } rows[] = {
        {"2147483648", INT32_MIN},
        {"-2147483649", INT32_MAX},
        {"4294967295", -1},
        {"4294967296", 0},
        {"4294967298", 2},
        {"-4294967295", 1},
        // Beyond 64 bits the conversion saturates first: LLONG_MAX and LLONG_MIN.
        {"99999999999999999999999", -1},
        {"-99999999999999999999999", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(toInt32(row.text), row.value);
    }
    // The input overflows even 64 bits, where the C library's conversions report the failure
    // through errno. A caller of toInt32 must find errno as it was before the call.
    errno = 1234;
    toInt32("99999999999999999999999");
    EXPECT_EQ(errno, 1234);
}

// Every token strtok_r finds in a private copy of the word, up to `limit` of them.
std::vector<std::string> strtokTokens(const char* word, const char* delimiters, size_t limit) {
    // strtok_r overwrites delimiters with null characters in the text it walks, so it needs a
    // writable copy.
    std::string copy = word;
    std::vector<std::string> tokens;
    char* save = nullptr;
    // The limit is tested after a token has been found, so one token past the limit may be looked
    // up and dropped. With "a=b=c" and a limit of 1, "b" is found but only "a" is returned.
    for (char* token = strtok_r(copy.data(), delimiters, &save); token && tokens.size() < limit;
         token = strtok_r(nullptr, delimiters, &save)) {
        tokens.emplace_back(token);
    }
    return tokens;
}

// The counterpart of strtokTokens for the tool's own splitter. The same `rest` goes into every
// call, and nextToken has to move it past what it returned, or the loop would collect the first
// token again until the limit.
std::vector<std::string> nextTokens(const char* word, char delimiter, size_t limit) {
    std::string_view rest(word);
    std::vector<std::string> tokens;
    while (tokens.size() < limit) {
        const std::optional<std::string_view> token = nextToken(rest, delimiter);
        if (!token) break;
        tokens.emplace_back(*token);
    }
    return tokens;
}

// Runs of delimiters count as one, and those at either end yield no empty token: "==a==b==c=="
// splits into a, b and c. Each word is split by both delimiters, so "a,b" is also tried as a word
// that holds no '=' and comes back whole.
TEST(Splitting, MatchesStrtokR) {
    for (const char* word : {"", "=", "===", "a", "a=", "=a", "a=b", "a==b", "a=b=c", "==a==b==c==",
                             "action=", "=x", "key=value=", "a,b", ",a,,b,", ",,,"}) {
        SCOPED_TRACE(std::string("'") + word + "'");
        // No word has more than three tokens, so a limit of 10 takes them all, while 1 and 2 check
        // stopping early.
        for (size_t limit : {size_t{1}, size_t{2}, size_t{10}}) {
            EXPECT_EQ(nextTokens(word, '=', limit), strtokTokens(word, "=", limit));
            EXPECT_EQ(nextTokens(word, ',', limit), strtokTokens(word, ",", limit));
        }
    }
}

TEST(Intent, CategoriesAreSplitIntoAListOfAnyLength) {
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> categories;
    } rows[] = {
        {{"categories=a,b"}, {"a", "b"}},
        {{"categories=,a,,b,"}, {"a", "b"}},
        {{"categories=,,"}, {}},
        {{"categories"}, {}},
        {{"categories=a=b,c"}, {"a"}},  // the value is the second run of the pair only
        {{"categories=x", "categories=y,z"}, {"y", "z"}},
    };
    // Copied, not referenced, because argvOf needs words it can hand out as writable.
    for (auto row : rows) {
        SCOPED_TRACE(row.words[0]);
        std::vector<char*> argv = argvOf(row.words);
        // The cursor is an index into argv that the reader advances. Ending at the word count
        // shows that each pair was consumed, including those whose list came out empty.
        int cursor = 0;
        const IntentRecord record = readIntentPairs(static_cast<int>(row.words.size()), argv.data(), cursor);
        EXPECT_EQ(std::vector<std::string>(record.categories.begin(), record.categories.end()), row.categories);
        EXPECT_EQ(cursor, static_cast<int>(row.words.size()));
    }

    // One single word with 100000 entries, c0 to c99999, to show that the list has no fixed
    // capacity. The comma after the last entry must not add an empty one, so the count is exact.
    std::string many = "categories=";
    for (int i = 0; i < 100000; ++i) {
        many += 'c';
        many += std::to_string(i);
        many += ',';
    }
    std::vector<std::string> words = {many};
    std::vector<char*> argv = argvOf(words);
    int cursor = 0;
    const IntentRecord record = readIntentPairs(1, argv.data(), cursor);
    ASSERT_EQ(record.categories.size(), 100000u);
    EXPECT_EQ(record.categories.back(), "c99999");
    // Not carried: the record written is the default one.
    Parcel parcel;
    EXPECT_EQ(writeIntentRecord(parcel, record), platform::OK);
    EXPECT_EQ(valuesOf(parcel), kDefaultIntent);
}

// Absence is decided by the optional alone. A default string_view has a null data pointer and
// still counts as present, so it is written as an empty string and not as -1.
TEST(Encoder, OptionalString) {
    Parcel parcel;
    writeOptionalString(parcel, std::nullopt);
    writeOptionalString(parcel, std::string_view());
    writeOptionalString(parcel, std::string_view("A"));
    EXPECT_EQ(valuesOf(parcel), (Values{"i32 -1", "s16 \"\"", "s16 \"A\""}));
}

// One command tail and what encoding it must give. The rows run twice over: through encodeValues
// directly, and behind "call foo 7" through the whole tool.
struct EncoderRow {
    std::vector<std::string> words;
    Values values;  // after the token
    std::string err;
    // Also decides whether the usage text is expected: both tests take a nonzero status to mean
    // that it is shown.
    int status;
    // An unknown word is not consumed, so the cursor stays on it: "i32 1 frob i32 2" ends at 2. A
    // type word that lacks its value is consumed, so a lone "i32" ends at 1.
    int cursor;  // where the encoder leaves it, as an index into `words`
};

// Must stay below kDefaultIntent, which rows copy: objects at namespace scope in one source file
// are initialised in the order they are defined. Once "intent" is read, following words are taken
// as pairs, even "i32" and "5", until one yields no key, such as "" or "===", which is then
// reported as unknown. A later pair replaces an earlier one, and a key without a value resets its
// field, so "action=A action" ends as the default record.
const std::vector<EncoderRow> kEncoderRows = {
    {{"i32", "7", "s16", "hi", "null"}, {"i32 7", "s16 \"hi\"", "null"}, "", 0, 5},
    {{"i32", "abc"}, {"i32 0"}, "", 0, 2},
    {{"i32", "-5"}, {"i32 -5"}, "", 0, 2},
    {{"i32", " +42xyz"}, {"i32 42"}, "", 0, 2},
    {{"i32", "4294967295"}, {"i32 -1"}, "", 0, 2},
    {{"s16", ""}, {"s16 \"\""}, "", 0, 2},
    {{"s16", "caf\xE9"}, {"s16 \"caf\xEF\xBF\xBD\""}, "", 0, 2},
    {{"null", "null"}, {"null", "null"}, "", 0, 2},
    {{"intent"}, kDefaultIntent, "", 0, 1},
    {{"intent", "action=A", "data=D", "type=T", "launchFlags=3", "component=C"},
     intent("A", "D", "T", 3, "C"), "", 0, 6},
    {{"intent", "action"}, kDefaultIntent, "", 0, 2},
    {{"intent", "action="}, kDefaultIntent, "", 0, 2},
    {{"intent", "action=a=b"}, intent("a", nullptr, nullptr, 0, nullptr), "", 0, 2},
    {{"intent", "action==x"}, intent("x", nullptr, nullptr, 0, nullptr), "", 0, 2},
    {{"intent", "=x"}, kDefaultIntent, "", 0, 2},
    {{"intent", "foo=bar", "Action=A"}, kDefaultIntent, "", 0, 3},
    {{"intent", "action=A", "action=B"}, intent("B", nullptr, nullptr, 0, nullptr), "", 0, 3},
    {{"intent", "action=A", "action"}, kDefaultIntent, "", 0, 3},
    {{"intent", "data=caf\xE9"}, intent(nullptr, "caf\xEF\xBF\xBD", nullptr, 0, nullptr), "", 0, 2},
    {{"intent", "launchFlags=0x10"}, kDefaultIntent, "", 0, 2},
    {{"intent", "launchFlags=-1"}, intent(nullptr, nullptr, nullptr, -1, nullptr), "", 0, 2},
    {{"intent", "launchFlags=7=9"}, intent(nullptr, nullptr, nullptr, 7, nullptr), "", 0, 2},
    {{"intent", "launchFlags=4294967298"}, intent(nullptr, nullptr, nullptr, 2, nullptr), "", 0, 2},
    {{"intent", "launchFlags"}, kDefaultIntent, "", 0, 2},
    {{"intent", "launchFlags=3", "launchFlags"}, kDefaultIntent, "", 0, 3},
    {{"intent", "categories=a,b", "action=A"}, intent("A", nullptr, nullptr, 0, nullptr), "", 0, 3},
    {{"intent", "action=A", "i32", "5", "s16", "null"}, intent("A", nullptr, nullptr, 0, nullptr), "", 0, 6},
    {{"i32", "1", "intent", "type=T"}, concat({"i32 1"}, intent(nullptr, nullptr, "T", 0, nullptr)), "", 0, 4},
    {{"intent", "action=A", ""}, intent("A", nullptr, nullptr, 0, nullptr), "dravik: unknown option \n", 10, 2},
    {{"intent", "action=A", "===", "i32", "1"}, intent("A", nullptr, nullptr, 0, nullptr),
     "dravik: unknown option ===\n", 10, 2},
    {{"i32", "1", "frob", "i32", "2"}, {"i32 1"}, "dravik: unknown option frob\n", 10, 2},
    {{"I32", "1"}, {}, "dravik: unknown option I32\n", 10, 0},
    {{""}, {}, "dravik: unknown option \n", 10, 0},
    {{"i32"}, {}, "dravik: no integer supplied for 'i32'\n", 10, 1},
    {{"s16", "hi", "s16"}, {"s16 \"hi\""}, "dravik: no string supplied for 's16'\n", 10, 3},
};

TEST(Encoder, TableOnItsOwn) {
    for (EncoderRow row : kEncoderRows) {
        SCOPED_TRACE(describe(row.words));
        std::vector<char*> argv = argvOf(row.words);
        RecordingOutput err;
        // `err` lives for one row only, so the streams must be put back before the iteration ends,
        // or they would keep pointing at a destroyed object.
        platform::redirectStandardStreams(nullptr, &err);
        Parcel parcel;
        RunState state;
        // Encoding stops at the first bad word but keeps what it had already written, so rows with
        // an error status may still expect values.
        encodeValues(static_cast<int>(row.words.size()), argv.data(), parcel, state);
        platform::redirectStandardStreams(nullptr, nullptr);

        EXPECT_EQ(valuesOf(parcel), row.values);
        EXPECT_EQ(err.text(), row.err);
        EXPECT_EQ(state.exitStatus, row.status);
        EXPECT_EQ(state.showUsage, row.status != 0);
        EXPECT_EQ(state.cursor, row.cursor);
    }
}

// The same rows seen from the service's side. The interface query that call makes first is
// answered without reaching EchoObject's handler, so exactly one request is recorded for each run.
TEST(Encoder, TableThroughCall) {
    const sp<EchoObject> foo = make<EchoObject>("org.example.IFoo");
    const sp<platform::ServiceRegistry> registry = registryOf({{"foo", foo}});
    for (const EncoderRow& row : kEncoderRows) {
        SCOPED_TRACE(describe(row.words));
        // The second round shows state that a run left behind in the process, such as a cursor or
        // exit status that was not reset.
        for (int round = 0; round < 2; ++round) {
            // Clearing keeps the count, and received[0], to this run alone.
            foo->received.clear();
            const RunResult result = runTool(registry, concat({"call", "foo", "7"}, row.words));
            // The transaction goes out also after an error, with what came before it.
            ASSERT_EQ(foo->received.size(), 1u);
            const Transaction& sent = foo->received[0];
            EXPECT_EQ(sent.code, 7u);
            EXPECT_EQ(sent.flags, 0u);
            EXPECT_EQ(sent.values, concat({kToken}, row.values));
            EXPECT_EQ(result.err, row.err);
            EXPECT_EQ(result.status, row.status);
            // The echo answers with the request, so the result line is its rendering.
            EXPECT_EQ(result.out, "Result: " + sent.request.toString() + "\n" + (row.status ? kUsage : ""));
        }
    }
}

// A whole command line and its effects, both on the streams and on the service foo.
struct CallRow {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    // Empty where foo must not be reached at all. The code is unsigned here, so "-1" on the
    // command line is expected as 0xFFFFFFFF.
    std::vector<std::pair<uint32_t, Values>> fooGot;  // code and values of each call foo received
};

// The rows fix the order of the checks. Missing words are reported before any lookup, so "call
// nosuch" complains about the code and not the service. The service is then resolved, and only
// after that are the value words read. Usage text follows a malformed command line, but neither an
// unknown service nor a failed transaction brings it on by itself.
TEST(Call, Table) {
    const sp<EchoObject> foo = make<EchoObject>("org.example.IFoo");
    const sp<MuteObject> mute = make<MuteObject>();
    const sp<BlankObject> blank = make<BlankObject>();
    const sp<platform::ServiceRegistry> registry =
        registryOf({{"foo", foo},
                    {"mute", mute},
                    {"blank", blank},
                    {"failing", make<FailingObject>()},
                    {"failingabove", make<FailingObject>(7)},
                    {"plain", make<platform::LocalObject>(String16("org.example.IPlain"))}});
    // The echo of a request that carries no values. These lines use Parcel's own rendering, which
    // differs from valuesOf: integers also appear in hexadecimal, so -5 is shown with 0xfffffffb,
    // and a replacement character is escaped.
    const std::string tokenOnly = "Result: Parcel(token \"org.example.IFoo\")\n";
    // FailingObject writes this string before it returns its error, so seeing it shows that the
    // reply is printed even when the transaction fails.
    const std::string refused = "Result: Parcel(s16 \"refused\")\n";

    const std::vector<CallRow> rows = {
        {{"call"}, kUsage, "dravik: No service specified for call\n", 10, {}},
        {{"call", "foo"}, kUsage, "dravik: No code specified for call\n", 10, {}},
        {{"call", "nosuch"}, kUsage, "dravik: No code specified for call\n", 10, {}},
        {{"call", "foo", "3"}, tokenOnly, "", 0, {{3, {kToken}}}},
        {{"call", "foo", "3", "i32", "-5"},
         "Result: Parcel(token \"org.example.IFoo\", i32 -5 (0xfffffffb))\n", "", 0,
         {{3, {kToken, "i32 -5"}}}},
        {{"call", "foo", "3", "null", "s16", "caf\xE9"},
         "Result: Parcel(token \"org.example.IFoo\", null, s16 \"caf\\ufffd\")\n", "", 0,
         {{3, {kToken, "null", "s16 \"caf\xEF\xBF\xBD\""}}}},
        {{"call", "foo", "abc"}, tokenOnly, "", 0, {{0, {kToken}}}},
        {{"call", "foo", "-1"}, tokenOnly, "", 0, {{0xFFFFFFFFu, {kToken}}}},
        {{"call", "foo", "4294967298"}, tokenOnly, "", 0, {{2, {kToken}}}},
        {{"call", "foo", " +12x"}, tokenOnly, "", 0, {{12, {kToken}}}},
        // Value words are not read for a service that is not there, so their errors go unsaid.
        {{"call", "nosuch", "3", "i32", "1"}, "", "dravik: Service nosuch does not exist\n", 10, {}},
        {{"call", "nosuch", "3", "frob"}, "", "dravik: Service nosuch does not exist\n", 10, {}},
        {{"call", "caf\xE9", "1"}, "", "dravik: Service caf\xE9 does not exist\n", 10, {}},
        {{"call", "-h", "1"}, "", "dravik: Service -h does not exist\n", 10, {}},
        {{"call", "mute", "3", "i32", "1"}, "", "dravik: Service mute does not exist\n", 10, {}},
        {{"call", "blank", "3"}, "", "dravik: Service blank does not exist\n", 10, {}},
        {{"call", "foo", "3", "i32"}, tokenOnly + kUsage, "dravik: no integer supplied for 'i32'\n", 10,
         {{3, {kToken}}}},
        {{"call", "foo", "3", "s16", "hi", "frob"},
         "Result: Parcel(token \"org.example.IFoo\", s16 \"hi\")\n" + kUsage, "dravik: unknown option frob\n",
         10, {{3, {kToken, "s16 \"hi\""}}}},
        {{"call", "foo", "3", "i32", "1", "frob", "i32", "2"},
         "Result: Parcel(token \"org.example.IFoo\", i32 1 (0x00000001))\n" + kUsage,
         "dravik: unknown option frob\n", 10, {{3, {kToken, "i32 1"}}}},
        // Words after an intent are pairs without effect.
        {{"call", "foo", "3", "intent", "action=A", "i32", "5"},
         "Result: Parcel(token \"org.example.IFoo\", s16 \"A\", i32 -1 (0xffffffff), i32 -1 (0xffffffff), "
         "i32 0 (0x00000000), i32 -1 (0xffffffff), i32 0 (0x00000000), i32 -1 (0xffffffff))\n",
         "", 0, {{3, concat({kToken}, intent("A", nullptr, nullptr, 0, nullptr))}}},
        // A failed transaction: the reply as it came, then the status, and no usage text.
        {{"call", "failing", "5", "i32", "1"}, refused, "dravik: Transaction failed with status -22\n", 10, {}},
        {{"call", "plain", "5"}, "Result: Parcel(empty)\n",
         "dravik: Transaction failed with status " + std::to_string(platform::UNKNOWN_TRANSACTION) + "\n", 10, {}},
        {{"call", "failingabove", "5"}, refused, "dravik: Transaction failed with status 7\n", 10, {}},
        {{"call", "failing", "5", "frob"}, refused + kUsage,
         "dravik: unknown option frob\ndravik: Transaction failed with status -22\n", 10, {}},
    };
    for (const CallRow& row : rows) {
        SCOPED_TRACE(describe(row.args));
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("run " + std::to_string(round + 1));
            foo->received.clear();
            const RunResult result = runTool(registry, row.args);
            EXPECT_EQ(result.out, row.out);
            EXPECT_EQ(result.err, row.err);
            EXPECT_EQ(result.status, row.status);
            // Rebuilt as pairs so that one comparison covers the number of calls, their order,
            // their codes and their values.
            std::vector<std::pair<uint32_t, Values>> got;
            for (const Transaction& sent : foo->received) {
                EXPECT_EQ(sent.flags, 0u);
                got.emplace_back(sent.code, sent.values);
            }
            EXPECT_EQ(got, row.fooGot);
            // These two are not cleared between rows, so the check covers every row run so far. A
            // refused interface query, or an empty name in answer to it, must end the call before
            // a request is sent.
            EXPECT_TRUE(mute->received.empty());
            EXPECT_TRUE(blank->received.empty());
        }
    }
}

// The recorders stand in front of the objects because the query never shows in EchoObject's own
// list. Two transactions are expected for foo: the query, which carries no token or values, then
// code 3 with the token that the answer made possible.
TEST(Call, AsksForTheInterfaceFirstWithAnEmptyRequest) {
    const sp<RecordingBinder> foo = make<RecordingBinder>(make<EchoObject>("org.example.IFoo"));
    const sp<RecordingBinder> mute = make<RecordingBinder>(make<MuteObject>());
    const sp<platform::ServiceRegistry> registry = registryOf({{"foo", foo}, {"mute", mute}});

    EXPECT_EQ(runTool(registry, {"call", "foo", "3", "i32", "7"}).status, 0);
    // An assertion that ends the test on failure, since the lines below index into the list.
    ASSERT_EQ(foo->seen.size(), 2u);
    EXPECT_EQ(foo->seen[0].code, INTERFACE_QUERY_CODE);
    EXPECT_EQ(foo->seen[0].values, Values{});
    EXPECT_EQ(foo->seen[1].code, 3u);
    EXPECT_EQ(foo->seen[1].values, (Values{kToken, "i32 7"}));

    // A service that does not answer the query gets nothing more.
    EXPECT_EQ(runTool(registry, {"call", "mute", "3", "i32", "7"}).status, 10);
    // The query alone: the string that MuteObject puts in its reply must not be taken for an
    // interface name, because the status was an error.
    ASSERT_EQ(mute->seen.size(), 1u);
    EXPECT_EQ(mute->seen[0].code, INTERFACE_QUERY_CODE);
}

}  // namespace
}  // namespace dravik::test
