// The read-only commands: the interface query, the display form of names, and list.
#include <cerrno>
#include <cstring>

#include "registry/DisplayString.h"
#include "registry/InterfaceQuery.h"
#include "tests/unit/ToolHarness.h"

namespace dravik::test {
namespace {

using platform::INTERFACE_QUERY_CODE;

// Builds a name straight from UTF-16 units, so a row can hold a NUL or a surrogate pair without a
// UTF-8 conversion coming in between.
String16 units(std::u16string text) { return String16(std::move(text)); }

// ASCII passes unchanged, control characters included, a NUL is dropped, and each unit from 0x80
// up becomes one question mark. The count goes by units, not characters: U+00E9 is one unit and
// gives one mark, while a character past U+FFFF is a surrogate pair and gives two.
TEST(DisplayString, Table) {
    const struct {
        std::u16string in;
        std::string out;
    } rows[] = {
        {u"", ""},
        {u"org.example.IFoo", "org.example.IFoo"},
        {u"tab\there", "tab\there"},
        {std::u16string(u"a\0b", 3), "ab"},
        {std::u16string(u"\0", 1), ""},
        {u"\x01\x7f", "\x01\x7f"},
        {u"\x80", "?"},
        {u"caf\u00e9", "caf?"},
        {u"\u0436.IFoo", "?.IFoo"},
        {u"\uFFFD", "?"},
        {u"\U0001F600!", "?" "?!"},  // two units outside ASCII, two marks
    };
    for (const auto& row : rows) {
        const String16 source = units(row.in);
        EXPECT_EQ(toDisplayString(source).bytes(), row.out);
        // Checks that the units went into the name as the row gives them. Without this, a String16
        // that lost the NUL by itself would make the NUL rows pass.
        EXPECT_EQ(source.units(), row.in);
    }
}

// Answers the query with more than the name, to show that only the first string counts.
class TalkativeObject final : public platform::LocalObject {
public:
    TalkativeObject() : LocalObject(String16("unused")) {}

protected:
    status_t onInterfaceQuery(Parcel* reply) override {
        reply->writeString16(String16("org.example.IFirst"));
        reply->writeString16(String16("org.example.ISecond"));
        return platform::OK;
    }
};

// Answers the query successfully but with no string at the head of the reply.
class NumberObject final : public platform::LocalObject {
public:
    NumberObject() : LocalObject(String16("unused")) {}

protected:
    // The string after the number is well formed, but reading starts at the head of the reply,
    // where a number stands. The name must come out empty, not as org.example.ILate.
    status_t onInterfaceQuery(Parcel* reply) override {
        reply->writeInt32(7);
        reply->writeString16(String16("org.example.ILate"));
        return platform::OK;
    }
};

TEST(InterfaceQuery, NullReferenceGivesEmptyName) {
    EXPECT_TRUE(queryInterfaceName(nullptr).isEmpty());
}

// Each object is wrapped in a recorder, so one row checks both the name that comes back and the
// transaction that fetched it. An object that gives no usable name yields an empty one, and the
// caller cannot tell the reasons apart.
TEST(InterfaceQuery, Answers) {
    const struct {
        const char* what;
        sp<platform::IBinder> object;
        std::u16string name;
    } rows[] = {
        {"echo", make<EchoObject>("org.example.IFoo"), u"org.example.IFoo"},
        {"non-ASCII", make<EchoObject>("org.\xD0\xB6.IFoo"), u"org.\u0436.IFoo"},
        {"mute, with a string in its reply", make<MuteObject>(), u""},
        {"blank", make<BlankObject>(), u""},
        {"two strings", make<TalkativeObject>(), u"org.example.IFirst"},
        {"no string first", make<NumberObject>(), u""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const sp<RecordingBinder> recorder = make<RecordingBinder>(row.object);
        EXPECT_EQ(queryInterfaceName(recorder).units(), row.name);
        // One transaction: the query code, flags 0, and an empty request (no token either).
        ASSERT_EQ(recorder->seen.size(), 1u);
        EXPECT_EQ(recorder->seen[0].code, INTERFACE_QUERY_CODE);
        EXPECT_EQ(recorder->seen[0].flags, 0u);
        EXPECT_EQ(recorder->seen[0].values, std::vector<std::string>{});
    }
}

TEST(List, Table) {
    // FixedServiceManager lists its entries as they are given, so an entry may have a null object
    // behind it. A ServiceRegistry cannot be brought to that state through addService, which
    // refuses a null service.
    const auto fixed = [](std::vector<std::pair<std::string, sp<platform::IBinder>>> entries) {
        sp<FixedServiceManager> registry = make<FixedServiceManager>();
        registry->entries = std::move(entries);
        return registry;
    };
    // The header counts the names listed, also those that give no interface name, and says
    // "services" even for one. Name and interface both go through the display form: U+00E9 gives
    // one mark, and U+1F600, being two units, gives two.
    const struct {
        const char* what;
        sp<platform::ServiceManager> registry;
        std::string out;
    } rows[] = {
        {"empty", registryOf({}), "Found 0 services:\n"},
        {"one", registryOf({{"foo", make<EchoObject>("org.example.IFoo")}}),
         "Found 1 services:\n0\tfoo: [org.example.IFoo]\n"},
        {"registration order, not sorted; mute and blank with empty brackets",
         registryOf({{"zeta", make<EchoObject>("org.example.IZeta")},
                     {"mute", make<MuteObject>()},
                     {"alpha", make<EchoObject>("org.example.IAlpha")},
                     {"blank", make<BlankObject>()}}),
         "Found 4 services:\n"
         "0\tzeta: [org.example.IZeta]\n"
         "1\tmute: []\n"
         "2\talpha: [org.example.IAlpha]\n"
         "3\tblank: []\n"},
        {"non-ASCII name and interface",
         registryOf({{"caf\xC3\xA9", make<EchoObject>("org.\xD0\xB6.I\xF0\x9F\x98\x80")}}),
         "Found 1 services:\n0\tcaf?: [org.?.I??]\n"},
        {"a listed name that no longer resolves",
         fixed({{"gone", nullptr}, {"foo", make<EchoObject>("org.example.IFoo")}}),
         "Found 2 services:\n0\tgone: []\n1\tfoo: [org.example.IFoo]\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        expectRow(row.registry, Row{{"list"}, row.out, "", 0});
        // Arguments after list change nothing, even when they look like an option or another
        // command, so the same output is expected.
        expectRow(row.registry, Row{{"list", "frob", "-h", "check"}, row.out, "", 0});
    }
}

// A registry that fails part-way through a command is reported as lost, never taken for an
// empty or partial answer: what was written stays, one line says why, and the run ends as
// without a registry.
TEST(LostServiceManager, Table) {
    // With lookupsAnswered at 1 and two entries, list prints the header and the line for foo, then
    // the lookup of bar fails. The header still says 2 services, since it was written before the
    // loss. With 0 the first lookup fails, so check and call write nothing to standard output.
    const struct {
        const char* what;
        std::vector<std::string> args;
        platform::status_t listFailure;
        int lookupsAnswered;
        std::string out;
        std::string err;
    } rows[] = {
        {"list: the listing fails", {"list"}, platform::TIMED_OUT, -1, "", "dravik: Lost the service manager (status -110)\n"},
        {"list: a lookup after the first fails", {"list"}, platform::OK, 1,
         "Found 2 services:\n0\tfoo: [org.example.IFoo]\n", "dravik: Lost the service manager (status -32)\n"},
        {"check", {"check", "foo"}, platform::OK, 0, "", "dravik: Lost the service manager (status -32)\n"},
        {"call: the lookup fails; no usage text", {"call", "foo", "1", "i32"}, platform::OK, 0, "",
         "dravik: Lost the service manager (status -32)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each run gets a registry of its own, and the second must end just as the first did: a
        // loss may leave nothing behind in the process that changes a later run.
        for (int round = 0; round < 2; ++round) {
            sp<FixedServiceManager> registry = make<FixedServiceManager>();
            registry->entries = {{"foo", make<EchoObject>("org.example.IFoo")}, {"bar", make<EchoObject>("org.example.IBar")}};
            registry->listFailure = row.listFailure;
            registry->lookupsAnswered = row.lookupsAnswered;
            const RunResult result = runTool(registry, row.args);
            EXPECT_EQ(result.out, row.out);
            EXPECT_EQ(result.err, row.err);
            EXPECT_EQ(result.status, 20);
        }
    }
    // Absence is still an answer: a name that is not registered is no failure.
    sp<FixedServiceManager> registry = make<FixedServiceManager>();
    // check reports absence on standard output and ends with 0, because it did answer the
    // question. call cannot go on without the service, so it writes to standard error and ends
    // with 10.
    expectRow(registry, Row{{"check", "nosuch"}, "Service nosuch: not found\n", "", 0});
    expectRow(registry, Row{{"call", "nosuch", "1"}, "", "dravik: Service nosuch does not exist\n", 10});
}

TEST(List, ManyServicesNumberedInOrder) {
    sp<platform::ServiceRegistry> registry = make<platform::ServiceRegistry>();
    std::string expected = "Found 1000 services:\n";
    for (int i = 0; i < 1000; ++i) {
        // Names run downwards, so service999 gets index 0 and service0 gets index 999. A listing
        // sorted by name would differ from the first line on.
        const std::string name = "service" + std::to_string(999 - i);
        registry->addService(String16(name.c_str()), make<EchoObject>(("I" + name).c_str()));
        expected += std::to_string(i) + "\t" + name + ": [I" + name + "]\n";
    }
    expectRow(registry, Row{{"list"}, expected, "", 0});
}

TEST(List, EachServiceGetsOneEmptyQueryAndNothingElse) {
    const sp<EchoObject> foo = make<EchoObject>("org.example.IFoo");
    const sp<RecordingBinder> fooRecorder = make<RecordingBinder>(foo);
    const sp<RecordingBinder> muteRecorder = make<RecordingBinder>(make<MuteObject>());
    const RunResult result = runTool(registryOf({{"foo", fooRecorder}, {"mute", muteRecorder}}), {"list"});
    EXPECT_EQ(result.status, 0);
    for (const sp<RecordingBinder>& recorder : {fooRecorder, muteRecorder}) {
        ASSERT_EQ(recorder->seen.size(), 1u);
        EXPECT_EQ(recorder->seen[0].code, INTERFACE_QUERY_CODE);
        EXPECT_EQ(recorder->seen[0].flags, 0u);
        EXPECT_EQ(recorder->seen[0].values, std::vector<std::string>{});
    }
    // foo has noted no call although its recorder saw the query, so list asks for the name and
    // does not touch the service otherwise.
    EXPECT_TRUE(foo->received.empty());
}

// Notes what the tool had written to standard output when its interface query came in, and
// how much of it had been flushed.
class WatchingObject final : public platform::LocalObject {
public:
    explicit WatchingObject(const char* descriptor) : LocalObject(String16(descriptor)) {}
    std::vector<std::string> outputAtQuery;
    std::vector<std::string> flushedAtQuery;

protected:
    // The two snapshots are taken before the base class answers, so they hold the output as it was
    // when the query arrived. Outside a run there is no live output, and the marker text makes a
    // comparison with expected output fail.
    status_t onInterfaceQuery(Parcel* reply) override {
        outputAtQuery.push_back(liveStandardOutput ? liveStandardOutput->text() : "(not running)");
        flushedAtQuery.push_back(liveStandardOutput ? liveStandardOutput->flushedText() : "(not running)");
        return LocalObject::onInterfaceQuery(reply);
    }
};

// Before each query all that was written is flushed; what each flush sends is what a
// gathering descriptor writes at once: the end of one line with the head of the next.
TEST(List, EverythingWrittenIsFlushedBeforeEachQueryInOneWriteALine) {
    const sp<WatchingObject> first = make<WatchingObject>("org.example.IFirst");
    const sp<WatchingObject> second = make<WatchingObject>("org.example.ISecond");
    const RunResult result = runTool(registryOf({{"first", first}, {"second", second}}), {"list"});

    // The index and the name go out before the service is asked, so a service that does not answer
    // can be seen at the end of the output.
    const std::vector<std::string> atFirst{"Found 2 services:\n0\tfirst: ["};
    const std::vector<std::string> atSecond{"Found 2 services:\n0\tfirst: [org.example.IFirst]\n1\tsecond: ["};
    EXPECT_EQ(first->outputAtQuery, atFirst);
    EXPECT_EQ(first->flushedAtQuery, atFirst);
    EXPECT_EQ(second->outputAtQuery, atSecond);
    EXPECT_EQ(second->flushedAtQuery, atSecond);
    // Two services give three flushes: one before each query, and one at the end for the last
    // interface name and its line end.
    const std::vector<std::string> flushes = {"Found 2 services:\n0\tfirst: [", "org.example.IFirst]\n1\tsecond: [",
                                              "org.example.ISecond]\n"};
    EXPECT_EQ(result.outFlushes, flushes);
    EXPECT_EQ(result.status, 0);
}

// Output that cannot be written ends the listing at the write that failed: nobody reads what
// would follow, so nothing more is looked up or asked, and the run says why with status 10.
TEST(List, AFailedWriteEndsTheListingAtOnce) {
    // For each service the order is lookup, flush, query. In the second row flush 0 succeeds and a
    // is queried; then b is looked up and flush 1 fails, which makes two lookups and one query.
    // Service c is looked up only in the last row.
    const struct {
        size_t failingFlush;
        int error;
        int lookups;
        size_t queries;
        std::string out;
    } rows[] = {
        {0, ENOSPC, 1, 0, ""},
        {1, EPIPE, 2, 1, "Found 3 services:\n0\ta: ["},
        {2, EIO, 3, 2, "Found 3 services:\n0\ta: [org.example.IA]\n1\tb: ["},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("failing at flush " + std::to_string(row.failingFlush));
        const sp<RecordingBinder> a = make<RecordingBinder>(make<EchoObject>("org.example.IA"));
        const sp<RecordingBinder> b = make<RecordingBinder>(make<EchoObject>("org.example.IB"));
        const sp<RecordingBinder> c = make<RecordingBinder>(make<EchoObject>("org.example.IC"));
        sp<FixedServiceManager> registry = make<FixedServiceManager>();
        registry->entries = {{"a", a}, {"b", b}, {"c", c}};
        const OutputFailure failure{row.failingFlush, row.error};
        const RunResult result = runTool(registry, {"list"}, &failure);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, std::string("dravik: Unable to write output: ") + std::strerror(row.error) + "\n");
        EXPECT_EQ(result.status, 10);
        EXPECT_EQ(registry->lookups, row.lookups);
        EXPECT_EQ(a->seen.size() + b->seen.size() + c->seen.size(), row.queries);
    }
}

}  // namespace
}  // namespace dravik::test
