/*
 * Tests a registry of named services at three levels: ServiceRegistry called directly,
 * RegistryObject fed with parcels as a peer would send them, and the client that serviceManagerFor
 * puts over such an object. Names belong to the connection that registered them, while their bytes
 * are charged to its uid, so the tests follow both accounts as names come and go. Log lines are
 * gathered through callbacks, and listings are walked by 64-bit positions that must advance from
 * page to page. The default service manager is process-wide state, which its test installs, clears
 * and then steers through an environment variable.
 */
#include "platform/ipc/ServiceRegistry.h"
#include "platform/unix/IpcProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/ipc/Parcel.h"

namespace platform {
namespace {

// The fields are uid, pid and connection number, in that order. Both callers share uid 1000, so
// where one is refused what the other holds, a difference of uid cannot be the reason.
const CallerIdentity kFirst{1000, 100, 1};
const CallerIdentity kSecond{1000, 200, 2};

// Every call makes a new object, so comparing pointers tells which registration a lookup found,
// even when the descriptors are the same.
sp<IBinder> anObject(const char* descriptor = "test.IService") {
    return make<LocalObject>(String16(descriptor));
}

// Turns names into std::string, which can be compared with a plain list and which a failed check
// prints as text.
std::vector<std::string> utf8(const Vector<String16>& names) {
    std::vector<std::string> out;
    for (const String16& name : names) out.push_back(name.toUtf8());
    return out;
}

using Names = std::vector<std::string>;

// zeta comes first although it sorts after the others, so a sorted listing would fail. The pair
// alpha and Alpha also shows that case makes two different names.
TEST(ServiceRegistryTest, KeepsRegistrationOrder) {
    ServiceRegistry registry;
    for (const char* name : {"zeta", "alpha", "mid", "Alpha"}) {
        ASSERT_EQ(registry.addService(String16(name), anObject(), kFirst), OK);
    }
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"zeta", "alpha", "mid", "Alpha"}));
}

TEST(ServiceRegistryTest, LookupFindsExactlyTheRegisteredName) {
    ServiceRegistry registry;
    const sp<IBinder> object = anObject();
    ASSERT_EQ(registry.addService(String16("svc"), object, kFirst), OK);
    EXPECT_EQ(registry.lookupService(String16("svc")).get(), object.get());
    // The near misses differ by case, by a trailing space and by a lost last letter. The empty
    // name, which cannot be registered, is looked up like the others and gives null.
    for (const char* other : {"Svc", "svc ", "sv", ""}) {
        EXPECT_EQ(registry.lookupService(String16(other)), nullptr) << other;
    }
}

TEST(ServiceRegistryTest, ReRegistrationBySameConnectionKeepsTheSlot) {
    ServiceRegistry registry;
    const sp<IBinder> replacement = anObject();
    ASSERT_EQ(registry.addService(String16("a"), anObject(), kFirst), OK);
    ASSERT_EQ(registry.addService(String16("b"), anObject(), kFirst), OK);
    ASSERT_EQ(registry.addService(String16("c"), anObject(), kFirst), OK);
    // The second registration of b swaps the object behind the name but leaves its place between a
    // and c. It succeeds instead of giving ALREADY_EXISTS because the connection is the same.
    EXPECT_EQ(registry.addService(String16("b"), replacement, kFirst), OK);
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"a", "b", "c"}));
    EXPECT_EQ(registry.lookupService(String16("b")).get(), replacement.get());
    // Registering again is not a second name: dropping gives back each name once.
    EXPECT_EQ(registry.dropConnection(kFirst.connection), 3u);
    EXPECT_TRUE(registry.listServiceNames().isEmpty());
}

// A name belongs to the connection that registered it, never to a pid: peers in another pid
// namespace all look like pid 0, and a process may hold two connections.
TEST(ServiceRegistryTest, OwnershipFollowsTheConnectionWhateverThePids) {
    // In the first row only the connection differs, and the name is still refused. Uid 0 gets no
    // exception for taking over a held name either, though UnregisterByTable lets it remove one.
    const struct {
        const char* what;
        CallerIdentity holder, other;
    } cases[] = {
        {"same pid, another connection", {1000, 100, 1}, {1000, 100, 2}},
        {"both pid 0 from another pid namespace", {1000, 0, 1}, {1001, 0, 2}},
        {"root on another connection", {1000, 100, 1}, {0, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRegistry registry;
        const sp<IBinder> held = anObject();
        ASSERT_EQ(registry.addService(String16("taken"), held, c.holder), OK);
        EXPECT_EQ(registry.addService(String16("taken"), anObject(), c.other), ALREADY_EXISTS);
        EXPECT_EQ(registry.lookupService(String16("taken")).get(), held.get());
        // The other connection going away costs the holder nothing.
        EXPECT_EQ(registry.dropConnection(c.other.connection), 0u);
        EXPECT_EQ(registry.lookupService(String16("taken")).get(), held.get());
    }
}

TEST(ServiceRegistryTest, AnotherProcessCannotTakeAName) {
    ServiceRegistry registry;
    const sp<IBinder> held = anObject();
    ASSERT_EQ(registry.addService(String16("taken"), held, kFirst), OK);
    std::string refusal;
    // The last argument is optional and receives the reason as text. The text names pid and uid of
    // both sides, not the connection numbers that decided the matter.
    EXPECT_EQ(registry.addService(String16("taken"), anObject(), kSecond, &refusal), ALREADY_EXISTS);
    EXPECT_EQ(refusal, "refused \"taken\" from pid 200 uid 1000: held by pid 100 uid 1000");
    EXPECT_EQ(registry.lookupService(String16("taken")).get(), held.get());
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"taken"}));
    // Once the holder's process is gone the name is free again.
    EXPECT_EQ(registry.dropConnection(kFirst.connection), 1u);
    // The call that failed above succeeds here, because dropping the holder's connection took the
    // entry out.
    EXPECT_EQ(registry.addService(String16("taken"), anObject(), kSecond), OK);
}

TEST(ServiceRegistryTest, NameLengthsAndNullServiceByTable) {
    // The limit is 1024 bytes of UTF-8, not 1024 units. U+00E9 takes two bytes in one unit, so 512
    // of them fill it exactly; one more makes 1026 bytes in 513 units, which is refused although
    // the unit count is about half the limit.
    std::string eAcute512;
    for (int i = 0; i < 512; ++i) eAcute512 += "\xC3\xA9";
    const struct {
        const char* what;
        std::string name;
        bool withObject;
        status_t expected;
    } cases[] = {
        {"empty", "", true, BAD_VALUE},
        {"one byte", "x", true, OK},
        {"1024 bytes", std::string(1024, 'n'), true, OK},
        {"1025 bytes", std::string(1025, 'n'), true, BAD_VALUE},
        {"1024 bytes in 512 units", eAcute512, true, OK},
        {"1026 bytes in 513 units", eAcute512 + "\xC3\xA9", true, BAD_VALUE},
        {"non-ascii", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, OK},
        {"spaces and colons", "a name: with spaces", true, OK},
        {"null service", "nothing behind", false, BAD_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRegistry registry;
        const String16 name(c.name.data(), c.name.size());
        std::string refusal;
        EXPECT_EQ(registry.addService(name, c.withObject ? anObject() : nullptr, kFirst, &refusal), c.expected);
        if (c.expected == OK) {
            EXPECT_EQ(utf8(registry.listServiceNames()), (Names{c.name}));
            EXPECT_NE(registry.lookupService(name), nullptr);
            EXPECT_TRUE(refusal.empty());
        } else {
            // A refusal leaves nothing in the listing and comes with a reason, also for a bad name
            // or a null service, where there is no holder to point at.
            EXPECT_TRUE(registry.listServiceNames().isEmpty());
            EXPECT_FALSE(refusal.empty());
        }
    }
}

// Names that would break a line of a listing or of a log, or are not text at all.
TEST(ServiceRegistryTest, NamesWithControlsOrBrokenTextAreRefused) {
    // Takes the units as they are, so a row can hold text that is not valid UTF-16, such as half
    // of a surrogate pair.
    auto units = [](std::u16string text) { return String16(std::move(text)); };
    std::u16string threeByte341(341, u'\u20AC');  // 1023 bytes
    // Units below U+0020 and U+007F are refused as controls, while the space and U+0080 pass.
    // Surrogates pass as a high one followed by a low one, not alone or reversed. The last rows
    // start from 341 times 3, which is 1023 bytes: one more byte makes 1024 and fits, three more
    // make 1026 and four make 1027, which do not.
    const struct {
        const char* what;
        String16 name;
        status_t expected;
    } cases[] = {
        {"a forged listing line", String16("x\n1\tforged"), BAD_VALUE},
        {"NUL inside", units(std::u16string(u"a\0b", 3)), BAD_VALUE},
        {"tab", String16("a\tb"), BAD_VALUE},
        {"carriage return", String16("a\rb"), BAD_VALUE},
        {"escape", String16("\x1B[2J"), BAD_VALUE},
        {"U+001F", units(u"a\u001F"), BAD_VALUE},
        {"DEL", String16("a\x7F"), BAD_VALUE},
        {"a lone high surrogate", units(u"a\xD800"), BAD_VALUE},
        {"a lone low surrogate", units(u"\xDC00z"), BAD_VALUE},
        {"surrogates the wrong way round", units(u"\xDC00\xD800"), BAD_VALUE},
        {"space", String16("a b"), OK},
        {"U+0080, past the controls", units(u"a\u0080"), OK},
        {"a surrogate pair", units(u"\xD83D\xDE00"), OK},
        {"1023 bytes of three-byte characters", units(threeByte341), OK},
        {"1023 bytes and one more three-byte character", units(threeByte341 + u'\u20AC'), BAD_VALUE},
        {"1023 bytes and a one-byte character", units(threeByte341 + u'x'), OK},
        {"1023 bytes and a four-byte character", units(threeByte341 + u"\xD83D\xDE00"), BAD_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRegistry registry;
        std::vector<std::string> logged;
        registry.setLog([&](std::string_view, const std::string& line) { logged.push_back(line); });
        std::string refusal;
        EXPECT_EQ(registry.addService(c.name, anObject(), kFirst, &refusal), c.expected);
        EXPECT_EQ(registry.listServiceNames().size(), c.expected == OK ? 1u : 0u);
        // An accepted name and a refused one both log a single line. The assertion also guards the
        // reads of logged[0] below.
        ASSERT_EQ(logged.size(), 1u);
        // However hostile the name, its log line is one printable line.
        for (char ch : logged[0]) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << logged[0];
        // A refused caller and the log are given the same words.
        if (c.expected != OK) {
            EXPECT_EQ(logged[0], refusal);
        }
    }
}

TEST(ServiceRegistryTest, NamesPerConnectionQuota) {
    ServiceRegistry registry;
    EXPECT_EQ(registry.maxNamesPerConnection(), 10000u);
    // The limit counts the names a connection holds at one time, so a, b and c fill it and d is
    // the first to be refused.
    registry.setMaxNamesPerConnection(3);
    std::vector<std::pair<std::string, std::string>> logged;
    registry.setLog([&](std::string_view kind, const std::string& line) { logged.emplace_back(kind, line); });
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(registry.addService(String16(name), anObject(), kFirst), OK);
    logged.clear();
    EXPECT_EQ(registry.addService(String16("d"), anObject(), kFirst), QUOTA_EXCEEDED);
    // Pins the number itself, so that renumbering the constant does not go unnoticed.
    EXPECT_EQ(QUOTA_EXCEEDED, -122);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, "quota");
    EXPECT_EQ(logged[0].second,
              "refused \"d\" from pid 100 uid 1000: its connection holds 3 names, the most one connection may hold");
    // A refused name is nobody's: not found, and free for its connection once it has room.
    sp<IBinder> found = anObject();
    // found starts as a live object, so the null check that follows shows that a failed lookup
    // overwrites it. This form of lookupService tells absence by its status as well.
    EXPECT_EQ(registry.lookupService(String16("d"), &found), NAME_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    // A name it holds may be registered again; other connections and this process have their own room.
    EXPECT_EQ(registry.addService(String16("b"), anObject(), kFirst), OK);
    EXPECT_EQ(registry.addService(String16("e"), anObject(), kSecond), OK);
    // Registrations without a caller come from this process and have no connection to count
    // against: five go through although the limit is 3.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(registry.addService(String16(("in-process " + std::to_string(i)).c_str()), anObject()), OK);
    }
    // Dropped names make room again.
    EXPECT_EQ(registry.dropConnection(kFirst.connection), 3u);
    EXPECT_EQ(registry.addService(String16("d"), anObject(), kFirst), OK);
    EXPECT_EQ(registry.lookupService(String16("a")), nullptr);
}

TEST(ServiceRegistryTest, LogsEveryRegistrationAndEveryDropWithPidAndUid) {
    ServiceRegistry registry;
    std::vector<std::pair<std::string, std::string>> logged;
    registry.setLog([&](std::string_view kind, const std::string& line) { logged.emplace_back(kind, line); });
    ASSERT_EQ(registry.addService(String16("caf\xC3\xA9"), anObject(), kFirst), OK);
    ASSERT_EQ(registry.addService(String16("b"), anObject(), kSecond), OK);
    // Repeats the first name over the same connection. The log line says "again", and the drop
    // below returns 1, not 2.
    ASSERT_EQ(registry.addService(String16("caf\xC3\xA9"), anObject(), kFirst), OK);
    EXPECT_EQ(registry.dropConnection(kFirst.connection), 1u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"register", "registered \"caf\\u00e9\" for pid 100 uid 1000"},
        {"register", "registered \"b\" for pid 200 uid 1000"},
        {"register", "registered \"caf\\u00e9\" again for pid 100 uid 1000"},
        {"drop", "dropped \"caf\\u00e9\" of pid 100 uid 1000: its connection ended"},
    };
    EXPECT_EQ(logged, expected);
}

// A disconnect drops the names of its connection and leaves every other name where it was,
// however many there are and however they interleave.
TEST(ServiceRegistryTest, DropOfOneConnectionAmongManyKeepsTheRest) {
    ServiceRegistry registry;
    Names kept;
    // The remainder of i by 30 gives the pid, and one more gives the connection. Connection 7
    // therefore gets n6, n36, n66 and so on, 100 names spread evenly through the 3000, while n7
    // belongs to connection 8 and must stay.
    for (uint64_t i = 0; i < 3000; ++i) {
        const CallerIdentity caller{1000, static_cast<pid_t>(i % 30), i % 30 + 1};
        const std::string name = std::string("n").append(std::to_string(i));
        ASSERT_EQ(registry.addService(String16(name.c_str()), anObject(), caller), OK);
        if (caller.connection != 7) kept.push_back(name);
    }
    EXPECT_EQ(registry.dropConnection(7), 100u);
    EXPECT_EQ(utf8(registry.listServiceNames()), kept);
    EXPECT_EQ(registry.dropConnection(7), 0u);
    EXPECT_EQ(registry.lookupService(String16("n6")), nullptr);
    EXPECT_NE(registry.lookupService(String16("n7")), nullptr);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Compilers tell of a sanitizer in two ways: by predefined macros such as these, or through
// __has_feature.
#define DRAVIK_NO_MALLINFO 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The question is nested in an #if of its own, because a compiler without __has_feature could not
// parse the call inside one combined condition.
#define DRAVIK_NO_MALLINFO 1
#endif
#endif

// What the registry costs a name, beyond the name itself, and that dropped names give it back.
// Counted by the C library's allocator, which a sanitizer replaces.
TEST(ServiceRegistryTest, MemoryPerNameAndGivenBack) {
#if defined(DRAVIK_NO_MALLINFO) || !defined(__GLIBC__)
    // Without glibc, or under a sanitizer, there is no count from mallinfo2 that reflects what the
    // registry allocates, so the limits below would mean nothing.
    GTEST_SKIP() << "needs the C library's own allocator";
#else
    constexpr size_t kNames = 100000;
    // All names are built before the first reading, so that the test's own strings are not counted
    // as a cost of the registry.
    std::vector<String16> names;
    names.reserve(kNames);
    size_t nameBytes = 0;
    for (size_t i = 0; i < kNames; ++i) {
        // 24 characters: past the small-string buffer, so each name costs the registry a block.
        char text[32];
        // Twelve characters of prefix and twelve digits make the 24. With the closing NUL that is
        // 25 bytes, which fits the buffer.
        std::snprintf(text, sizeof text, "svc.example.%012zu", i);
        names.emplace_back(text);
        nameBytes += std::strlen(text);
    }
    // One object serves all the names, so the cost of creating objects does not enter the figure.
    const sp<IBinder> service = anObject();
    const CallerIdentity caller{1000, 100, 5};
    auto registry = std::make_unique<ServiceRegistry>();
    // A registry starts with a limit of 10000 names, so without this the 10001st registration
    // would be refused and the assertion in the loop below would end the test.
    registry->setMaxNamesPerConnection(kNames);
    // uordblks is the number of bytes the allocator has handed out and not got back. It is read
    // after the registry exists, so that only the growth caused by names is measured.
    const size_t before = ::mallinfo2().uordblks;
    for (const String16& name : names) ASSERT_EQ(registry->addService(name, service, caller), OK);
    const size_t held = ::mallinfo2().uordblks - before;
    // The 24 bytes of each name's text are taken off, which leaves what the registry adds around
    // it. At the limit of 256 bytes a name, 100000 names may cost 25600000 bytes beyond their
    // text.
    const double perName = static_cast<double>(held - nameBytes) / kNames;
    RecordProperty("bytes_per_name_beyond_the_name", std::to_string(perName));
    EXPECT_LE(perName, 256.0) << held << " bytes for " << kNames << " names of " << nameBytes / kNames << " bytes";

    ASSERT_EQ(registry->dropConnection(caller.connection), kNames);
    // Read while the registry is still alive, so that memory its destructor would free counts as
    // kept. The check below takes 0 when the figure fell under the baseline, since the difference
    // of two size_t values would otherwise wrap to a huge number.
    const size_t after = ::mallinfo2().uordblks;
    // What stays is the fixed part of an empty registry, not a trace of every name.
    EXPECT_LT(after > before ? after - before : 0, size_t{64} << 10) << "bytes kept after dropping every name";
#endif
}

// The uid of the process behind a reference decides who may register it.
class ForeignObject : public IBinder {
public:
    // The class derives from IBinder directly, not from LocalObject, and so plays the remote
    // reference in the rows below where local is false. The test does not need its transactions to
    // do anything.
    status_t sendTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

TEST(RegistryObjectServerTest, AReferenceIsRegisteredOnlyByTheProcessThatServesItOrRoot) {
    const uid_t self = ::geteuid();
    // Root's remote reference and a call over connection 0 are accepted without asking who serves
    // the object. A peer with another uid is refused a local object outright, since the registry's
    // own process serves it. For a remote one the answer in servedByCaller decides, and sharing
    // the uid of the serving process does not help.
    const struct {
        const char* what;
        bool servedByCaller;  // what the transport says of a remote reference
        bool local;
        uid_t caller;
        uint64_t connection;
        status_t expected;
    } cases[] = {
        {"served by the registrant's own process", true, false, 1000, 1, OK},
        {"served by another process, even of the registrant's uid", false, false, 1000, 1, PERMISSION_DENIED},
        {"root registers a reference it does not serve", false, false, 0, 1, OK},
        {"an object of the registry's own process, by a peer", false, true, 1000, 1, PERMISSION_DENIED},
        {"an object of the registry's own process, from inside it", false, true, self, 0, OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> refused;
        int asked = 0;
        const sp<ServiceRegistry> registry = make<ServiceRegistry>();
        const sp<RegistryObject> object = make<RegistryObject>(
            registry,
            [&](std::string_view kind, const std::string& line) {
                // Accepted registrations are logged as well, under the kind "register", so only
                // the refusals are gathered here.
                if (kind == "refused") refused.push_back(line);
            },
            [&](const sp<IBinder>&, const CallerIdentity& caller) {
                // Counts the questions, so that a row decided without the transport can be told
                // from one that asked it.
                ++asked;
                EXPECT_EQ(caller.connection, c.connection);
                return c.servedByCaller;
            });
        const sp<IBinder> service = c.local ? anObject() : sp<IBinder>(make<ForeignObject>());
        Parcel request, reply;
        request.writeString16(String16("svc"));
        request.writeStrongBinder(service);
        const CallerIdentity caller{c.caller, 100, c.connection};
        EXPECT_EQ(object->dispatch(REGISTRY_ADD, request, &reply, 0, caller), c.expected);
        EXPECT_EQ(registry->lookupService(String16("svc")).get(), c.expected == OK ? service.get() : nullptr);
        EXPECT_EQ(refused.size(), c.expected == OK ? 0u : 1u);
        // The whole chain of || is the condition: no question for a local object, for root or for
        // connection 0, and one question otherwise.
        EXPECT_EQ(asked, c.local || c.caller == 0 || c.connection == 0 ? 0 : 1);
    }
}

// Two connections and the registry's own process register in turn, so the names to drop are not
// next to each other. Dropping the first connection takes a1 and a2 and leaves b1, inproc and b2
// in their old order.
TEST(ServiceRegistryTest, DropConnectionDropsExactlyItsNames) {
    ServiceRegistry registry;
    ASSERT_EQ(registry.addService(String16("a1"), anObject(), kFirst), OK);
    ASSERT_EQ(registry.addService(String16("b1"), anObject(), kSecond), OK);
    ASSERT_EQ(registry.addService(String16("inproc"), anObject()), OK);  // this process, no connection
    ASSERT_EQ(registry.addService(String16("a2"), anObject(), kFirst), OK);
    ASSERT_EQ(registry.addService(String16("b2"), anObject(), kSecond), OK);
    EXPECT_EQ(registry.dropConnection(kFirst.connection), 2u);
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"b1", "inproc", "b2"}));
    EXPECT_EQ(registry.lookupService(String16("a1")), nullptr);
    EXPECT_EQ(registry.dropConnection(kFirst.connection), 0u);
    EXPECT_EQ(registry.dropConnection(0), 0u);  // in-process registrations have no connection to lose
    // A connection number that was never used is no error; it holds 0 names.
    EXPECT_EQ(registry.dropConnection(99), 0u);
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"b1", "inproc", "b2"}));
}

// When the rules change, a name whose holder they now deny is dropped, with one line naming the
// holder and the rule, and its rightful owner can register it; the holder's other names, other
// users' names and this process's own names stay, and what the dropped names cost is given back.
TEST(ServiceRegistryTest, DropDeniedDropsTheNamesTheRulesNowDenyToTheirHolder) {
    ServiceRegistry registry;
    std::vector<std::pair<std::string, std::string>> logged;
    registry.setLog([&](std::string_view kind, const std::string& line) { logged.emplace_back(kind, line); });
    // "locked." names are for uid 7 once `locked` is set.
    bool locked = false;
    // The check returns a reason to deny the name to the caller, or nullopt to allow it. It
    // captures locked by reference, so setting that flag later changes the rules without
    // installing a new check.
    registry.setOwnershipCheck([&](const String16& name, const CallerIdentity& caller) -> std::optional<std::string> {
        if (locked && name.toUtf8().starts_with("locked.") && caller.uid != 7) return "reserved for uid 7";
        return std::nullopt;
    });
    const CallerIdentity squatter{1000, 100, 1};
    const CallerIdentity owner{7, 200, 2};
    ASSERT_EQ(registry.addService(String16("locked.a"), anObject(), squatter), OK);
    ASSERT_EQ(registry.addService(String16("open.a"), anObject(), squatter), OK);
    ASSERT_EQ(registry.addService(String16("locked.b"), anObject(), owner), OK);
    ASSERT_EQ(registry.addService(String16("locked.c"), anObject(), squatter), OK);
    // This name carries the reserved prefix too, and stays below because dropDenied leaves the
    // names of this process alone.
    ASSERT_EQ(registry.addService(String16("locked.inproc"), anObject()), OK);  // this process
    EXPECT_EQ(registry.dropDenied(), 0u) << "nothing is denied yet";
    // The owner's uid fits the coming rule, but the squatter holds the name, and registering does
    // not take it away from a holder.
    EXPECT_EQ(registry.addService(String16("locked.a"), anObject(), owner), ALREADY_EXISTS);

    locked = true;
    logged.clear();
    // locked.a and locked.c go, because uid 1000 holds them. locked.b has the same prefix but is
    // held by uid 7, and open.a is outside the rule.
    EXPECT_EQ(registry.dropDenied(), 2u);
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"open.a", "locked.b", "locked.inproc"}));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"drop", "dropped \"locked.a\" of pid 100 uid 1000: reserved for uid 7"},
        {"drop", "dropped \"locked.c\" of pid 100 uid 1000: reserved for uid 7"},
    };
    EXPECT_EQ(logged, expected);
    // Of the three names uid 1000 registered, only the cost of open.a is still charged to it.
    EXPECT_EQ(registry.bytesHeldBy(1000), nameCost(String16("open.a")));
    EXPECT_EQ(registry.addService(String16("locked.a"), anObject(), owner), OK);
    EXPECT_EQ(registry.dropDenied(), 0u);
    // The squatter's connection still holds its other name, and its end drops just that.
    EXPECT_EQ(registry.dropConnection(squatter.connection), 1u);
    // locked.a now comes last: it was dropped and then registered anew, unlike a repeated
    // registration, which keeps its place.
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"locked.b", "locked.inproc", "locked.a"}));
    EXPECT_EQ(registry.bytesHeldBy(1000), 0u);
}

// A registration checked by the rules of before a reload, and made after the reload's walk over
// the names, would hold a name the new rules forbid: it is checked again and refused.
TEST(ServiceRegistryTest, ARegistrationCheckedBeforeARuleChangeIsCheckedAgain) {
    ServiceRegistry registry;
    bool locked = false;
    int checks = 0;
    // The check is called from addService and itself calls dropDenied on the same registry. That
    // works only if addService runs the check without holding a lock that dropDenied would wait
    // for.
    registry.setOwnershipCheck([&](const String16& name, const CallerIdentity&) -> std::optional<std::string> {
        ++checks;
        // Must come before the test for "late". The walk started below calls this check again, for
        // early, and is answered here with a denial.
        if (locked) return "reserved";
        if (name.toUtf8() == "late") {
            // The reload comes between this check and the registration it allows.
            locked = true;
            EXPECT_EQ(registry.dropDenied(), 1u);
        }
        return std::nullopt;
    });
    ASSERT_EQ(registry.addService(String16("early"), anObject(), kFirst), OK);
    EXPECT_EQ(registry.addService(String16("late"), anObject(), kFirst), PERMISSION_DENIED);
    EXPECT_EQ(checks, 4);  // early; late; early again in the walk; late again
    // early was dropped in the walk and late was refused at its second check, so neither a name
    // nor a charge is left.
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.bytesHeldBy(kFirst.uid), 0u);
}

// A name leaves on the request of the connection that holds it, of root, or of this process,
// which holds the registry; anyone else is refused and the name stays, charged as it was.
TEST(ServiceRegistryTest, UnregisterByTable) {
    const CallerIdentity holder{1000, 100, 1};
    // Pid and uid give no right to remove a name: the same pid over connection 2 and the same uid
    // over connection 3 are both refused. A name that is not registered gives NAME_NOT_FOUND to
    // each caller tried, ahead of the question whether that caller may remove it.
    const struct {
        const char* what;
        const char* name;
        std::optional<CallerIdentity> by;  // none: this process, through the ServiceManager interface
        status_t expected;
    } cases[] = {
        {"its own connection", "held", holder, OK},
        {"the same pid over another connection", "held", CallerIdentity{1000, 100, 2}, PERMISSION_DENIED},
        {"another process of its uid", "held", CallerIdentity{1000, 200, 3}, PERMISSION_DENIED},
        {"another uid", "held", CallerIdentity{1001, 300, 4}, PERMISSION_DENIED},
        {"root over another connection", "held", CallerIdentity{0, 400, 5}, OK},
        {"this process", "held", std::nullopt, OK},
        {"a name nobody holds", "other", holder, NAME_NOT_FOUND},
        {"a name nobody holds, asked by root", "other", CallerIdentity{0, 400, 5}, NAME_NOT_FOUND},
        {"a name nobody holds, asked by another uid", "other", CallerIdentity{1001, 300, 4}, NAME_NOT_FOUND},
        {"a name nobody could hold", "", holder, NAME_NOT_FOUND},
        {"the name in another case", "Held", holder, NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRegistry registry;
        const sp<IBinder> held = anObject();
        ASSERT_EQ(registry.addService(String16("held"), held, holder), OK);
        ASSERT_EQ(registry.addService(String16("kept"), anObject(), holder), OK);
        // Both names are charged to uid 1000 before the attempt. A refused attempt must leave this
        // sum as it is.
        const size_t charged = registry.bytesHeldBy(holder.uid);
        ASSERT_EQ(charged, nameCost(String16("held")) + nameCost(String16("kept")));
        const String16 name(c.name);
        // Without a caller the request is made as this process, which may remove a name that a
        // connection holds.
        EXPECT_EQ(c.by ? registry.unregisterService(name, *c.by) : registry.unregisterService(name), c.expected);
        const bool gone = c.expected == OK;
        EXPECT_EQ(registry.lookupService(String16("held")).get(), gone ? nullptr : held.get());
        EXPECT_EQ(utf8(registry.listServiceNames()), gone ? Names{"kept"} : (Names{"held", "kept"}));
        // The name's bytes go back to the uid that was charged them, whoever asked.
        EXPECT_EQ(registry.bytesHeldBy(holder.uid), gone ? nameCost(String16("kept")) : charged);
        // Uid 1000 is the only one with names here, so its charge and the registry's total must
        // agree.
        EXPECT_EQ(registry.bytesHeld(), registry.bytesHeldBy(holder.uid));
        // The connection holds what is left of its names, each once.
        EXPECT_EQ(registry.dropConnection(holder.connection), gone ? 1u : 2u);
        EXPECT_EQ(registry.bytesHeld(), 0u);
        EXPECT_EQ(registry.size(), 0u);
    }
}

// What an unregistered name was charged comes back whole, to its connection's count and to
// its uid's bytes: round after round the same names fit, and the uid's budget ends at zero.
TEST(ServiceRegistryTest, UnregisteredNamesGiveBackTheirRoom) {
    ServiceRegistry registry;
    registry.setMaxNamesPerConnection(2);
    const String16 a("a.0"), b("a.1");
    NameBudgets budgets;
    // The budget of a uid is exactly the cost of a and b. The limit of 2 names for a connection is
    // reached by the same two, so it takes a second connection to show the byte budget on its own.
    budgets.perUid = nameCost(a) + nameCost(b);
    registry.setNameBudgets(budgets);
    // The same uid over another connection. It holds no names, so when it is refused inside the
    // loop only the bytes of the uid can be the cause.
    const CallerIdentity sameUid{1000, 101, 9};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(registry.addService(a, anObject(), kFirst), OK);
        ASSERT_EQ(registry.addService(b, anObject(), kFirst), OK);
        EXPECT_EQ(registry.addService(String16("a.2"), anObject(), kFirst), QUOTA_EXCEEDED);  // its count
        EXPECT_EQ(registry.addService(String16("b.0"), anObject(), sameUid), QUOTA_EXCEEDED);  // its uid's bytes
        EXPECT_EQ(registry.unregisterService(a, kFirst), OK);
        // The second attempt must not give the bytes back again: the next line finds exactly the
        // cost of b still charged.
        EXPECT_EQ(registry.unregisterService(a, kFirst), NAME_NOT_FOUND);
        EXPECT_EQ(registry.bytesHeldBy(kFirst.uid), nameCost(b));
        EXPECT_EQ(registry.unregisterService(b, kFirst), OK);
        EXPECT_EQ(registry.bytesHeldBy(kFirst.uid), 0u);
        EXPECT_EQ(registry.bytesHeld(), 0u);
        EXPECT_EQ(registry.size(), 0u);
    }
    // The bytes came back to the uid, not to the connection: another of its connections fills it.
    EXPECT_EQ(registry.addService(String16("b.0"), anObject(), sameUid), OK);
    EXPECT_EQ(registry.addService(String16("b.1"), anObject(), sameUid), OK);
    // kFirst holds nothing now and is refused all the same, because b.0 and b.1 have used up the
    // budget of the uid both connections share.
    EXPECT_EQ(registry.addService(a, anObject(), kFirst), QUOTA_EXCEEDED);
    EXPECT_EQ(registry.dropConnection(kFirst.connection), 0u);
    EXPECT_EQ(registry.dropConnection(sameUid.connection), 2u);
    EXPECT_EQ(registry.bytesHeld(), 0u);
}

// Names unregistered here and there among many connections: the rest stay in order, and each
// connection's end drops exactly what it still holds.
TEST(ServiceRegistryTest, UnregisterAmongManyKeepsTheRestAndTheirOwners) {
    ServiceRegistry registry;
    Names kept;
    std::vector<std::pair<std::string, CallerIdentity>> of7;
    for (uint64_t i = 0; i < 3000; ++i) {
        const CallerIdentity caller{1000, static_cast<pid_t>(i % 30), i % 30 + 1};
        const std::string name = std::string("n").append(std::to_string(i));
        ASSERT_EQ(registry.addService(String16(name.c_str()), anObject(), caller), OK);
        // Keeps the names of connection 7 in the order of registration: index 0 is n6, index 1 is
        // n36, and index 99 is n2976.
        if (caller.connection == 7) of7.emplace_back(name, caller);
        kept.push_back(name);
    }
    // Every other name of connection 7, the last first, so that its books move under it.
    for (size_t i = of7.size(); i-- > 0;) {
        // Odd indexes are skipped, so 98, 96 and so on down to 0 are removed, 50 of the 100 names.
        // The loop condition tests i before lowering it, which lets an unsigned counter stop after
        // 0.
        if (i % 2 == 1) continue;
        ASSERT_EQ(registry.unregisterService(String16(of7[i].first.c_str()), of7[i].second), OK) << of7[i].first;
        std::erase(kept, of7[i].first);
    }
    // Then two whose places moved meanwhile.
    for (size_t i : {size_t{99}, size_t{97}}) {
        ASSERT_EQ(registry.unregisterService(String16(of7[i].first.c_str()), of7[i].second), OK) << of7[i].first;
        std::erase(kept, of7[i].first);
    }
    EXPECT_EQ(utf8(registry.listServiceNames()), kept);
    // Unregistered names are free for anyone, and go to the end.
    ASSERT_EQ(registry.addService(String16(of7[0].first.c_str()), anObject(), kSecond), OK);
    // Connection 7 had 100 names and lost 50 and then 2, which leaves 48. n6 is now registered by
    // connection 2 and so survives this drop, while n36, still held by 7, goes with it.
    EXPECT_EQ(registry.dropConnection(7), 48u);
    EXPECT_NE(registry.lookupService(String16(of7[0].first.c_str())), nullptr);
    EXPECT_EQ(registry.lookupService(String16(of7[1].first.c_str())), nullptr);
    // Connections 1 to 30 cover all registrants, kSecond being number 2, so nothing may remain
    // afterwards.
    for (uint64_t connection = 1; connection <= 30; ++connection) registry.dropConnection(connection);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.bytesHeld(), 0u);
}

// The names a change of rules drops and those unregistered, in either order, leave each
// connection's books right: what is left goes with the connection, once, and nothing stays charged.
TEST(ServiceRegistryTest, UnregistrationsAndDropsByTheRulesTogether) {
    ServiceRegistry registry;
    bool locked = false;
    registry.setOwnershipCheck([&](const String16& name, const CallerIdentity&) -> std::optional<std::string> {
        if (locked && name.toUtf8().starts_with("locked.")) return "reserved";
        return std::nullopt;
    });
    // f is unregistered first, then the rule drops locked.b, locked.d and locked.g, then e and a
    // are unregistered, which leaves c. The names go from different places in the row, so each
    // later removal must find its entry after others have gone.
    for (const char* name : {"a", "locked.b", "c", "locked.d", "e", "f", "locked.g"}) {
        ASSERT_EQ(registry.addService(String16(name), anObject(), kFirst), OK);
    }
    EXPECT_EQ(registry.unregisterService(String16("f"), kFirst), OK);
    locked = true;
    EXPECT_EQ(registry.dropDenied(), 3u);
    EXPECT_EQ(registry.unregisterService(String16("e"), kFirst), OK);
    EXPECT_EQ(registry.unregisterService(String16("a"), kFirst), OK);
    // A name dropped by the rules is gone like an unregistered one, so even its former holder is
    // told that it is not found.
    EXPECT_EQ(registry.unregisterService(String16("locked.d"), kFirst), NAME_NOT_FOUND);
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"c"}));
    EXPECT_EQ(registry.bytesHeldBy(kFirst.uid), nameCost(String16("c")));
    EXPECT_EQ(registry.dropConnection(kFirst.connection), 1u);
    EXPECT_EQ(registry.bytesHeld(), 0u);
    EXPECT_EQ(registry.size(), 0u);
}

TEST(ServiceRegistryTest, LogsEveryUnregistrationAndEveryRefusalOfOne) {
    ServiceRegistry registry;
    std::vector<std::pair<std::string, std::string>> logged;
    ASSERT_EQ(registry.addService(String16("caf\xC3\xA9"), anObject(), kFirst), OK);
    ASSERT_EQ(registry.addService(String16("b"), anObject(), kFirst), OK);
    // Set after the two registrations, so that their lines are not among those expected below.
    registry.setLog([&](std::string_view kind, const std::string& line) { logged.emplace_back(kind, line); });
    std::string refusal;
    EXPECT_EQ(registry.unregisterService(String16("caf\xC3\xA9"), kFirst), OK);
    EXPECT_EQ(registry.unregisterService(String16("b"), kSecond, &refusal), PERMISSION_DENIED);
    EXPECT_EQ(refusal, "refused to unregister \"b\" from pid 200 uid 1000: held by pid 100 uid 1000");
    // Root holds no names here but may remove b. Its log line gives the holder, pid 100, first and
    // the one who asked, pid 300, last.
    EXPECT_EQ(registry.unregisterService(String16("b"), CallerIdentity{0, 300, 3}), OK);
    // A name that is not there changes nothing and is not worth a line.
    EXPECT_EQ(registry.unregisterService(String16("b"), kFirst), NAME_NOT_FOUND);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"drop", "dropped \"caf\\u00e9\" of pid 100 uid 1000: unregistered by pid 100 uid 1000"},
        {"denied", "refused to unregister \"b\" from pid 200 uid 1000: held by pid 100 uid 1000"},
        {"drop", "dropped \"b\" of pid 100 uid 1000: unregistered by pid 300 uid 0"},
    };
    EXPECT_EQ(logged, expected);
}

// Walks the listing from start and returns the names, with the number of pages in *pages. Each
// page gives the position to ask for next, and LIST_END says there is no more. The checks inside
// demand what lets such a walk finish: an empty page is the last one, and a next position is
// higher than the one asked for. The bound of 1000 pages ends the loop even where they fail.
Names everyPage(ServiceRegistry& registry, uint64_t start, size_t maxBytes, size_t* pages) {
    Names all;
    *pages = 0;
    uint64_t position = start;
    do {
        uint64_t next = 0;
        const Vector<String16> page = registry.listPage(position, maxBytes, &next);
        ++*pages;
        EXPECT_FALSE(page.isEmpty() && next != LIST_END) << "an empty page that asks for more";
        EXPECT_TRUE(next == LIST_END || next > position);
        for (const std::string& name : utf8(page)) all.push_back(name);
        position = next;
    } while (position != LIST_END && *pages < 1000);
    return all;
}

TEST(ServiceRegistryTest, ListPageGivesEveryNameOnceInOrder) {
    ServiceRegistry registry;
    Names expected;
    for (int i = 0; i < 40; ++i) {
        // Lengths vary so that pages break at different counts; one name is bigger than a page.
        std::string name = "svc" + std::to_string(i) + std::string(static_cast<size_t>(i % 7), '.');
        // 13 is not a multiple of 3, so this name outlives the drop below. At 100 bytes it is
        // larger than the page sizes 1, 30 and 64 and must still be given, or the walk could not
        // get past it.
        if (i == 13) name = std::string(100, 'L');
        ASSERT_EQ(registry.addService(String16(name.c_str()), anObject(), i % 3 == 0 ? kFirst : kSecond), OK);
        expected.push_back(name);
    }
    // Dropped names leave gaps in the positions that paging must step over.
    ASSERT_EQ(registry.dropConnection(kFirst.connection), 14u);
    Names remaining;
    // Indexes 0, 3 and so on up to 39 were kFirst's, 14 of the 40, so 26 names remain.
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i % 3 != 0) remaining.push_back(expected[i]);
    }
    for (size_t maxBytes : {size_t{1}, size_t{30}, size_t{64}, size_t{1} << 20}) {
        SCOPED_TRACE(maxBytes);
        size_t pages = 0;
        EXPECT_EQ(everyPage(registry, 0, maxBytes, &pages), remaining);
        if (maxBytes == 1) {
            // With a limit of one byte each page holds a single name. The page count equals the
            // number of names only if the page with the last name already says LIST_END, with no
            // empty page after it.
            EXPECT_EQ(pages, remaining.size());
        } else if (maxBytes == size_t{1} << 20) {
            EXPECT_EQ(pages, 1u);
        } else {
            EXPECT_GT(pages, 1u);
        }
    }
    size_t pages = 0;
    // A start past all the names is no error. The answer is an empty page that says LIST_END.
    EXPECT_TRUE(everyPage(registry, uint64_t{1} << 40, 64, &pages).empty());
    EXPECT_TRUE(everyPage(registry, LIST_END - 1, 64, &pages).empty());
}

// The last position goes to a registration like any other; past it every new name is refused,
// and is nobody's, while the names held may still be registered again.
TEST(ServiceRegistryTest, PastTheLastPositionNewNamesAreRefusedAndHeldOnesStay) {
    // The argument is the position the first registration gets. LIST_END marks the end of a
    // listing and so cannot be the position of a name, which leaves room for exactly one here.
    ServiceRegistry registry(LIST_END - 1);
    std::vector<std::string> logged;
    registry.setLog([&](std::string_view, const std::string& line) { logged.push_back(line); });
    ASSERT_EQ(registry.addService(String16("last"), anObject(), kFirst), OK);
    EXPECT_EQ(registry.addService(String16("over"), anObject(), kFirst), NO_MEMORY);
    EXPECT_EQ(logged.back(), "refused \"over\": no listing positions left");
    EXPECT_EQ(registry.lookupService(String16("over")), nullptr);
    // A repeated registration keeps the position it has and needs no new one, so it succeeds with
    // none left.
    EXPECT_EQ(registry.addService(String16("last"), anObject(), kFirst), OK);
    EXPECT_EQ(registry.size(), 1u);
    uint64_t next = 0;
    const Vector<String16> page = registry.listPage(0, 1 << 20, &next);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0], String16("last"));
    // The end is reported as usual, although the only name sits at the position directly before
    // LIST_END.
    EXPECT_EQ(next, LIST_END);
}

TEST(ServiceRegistryTest, QuoteForLogEscapesEverythingOutsidePrintableAscii) {
    EXPECT_EQ(quoteForLog(String16("plain name")), "\"plain name\"");
    // The quote and the backslash are printable but are escaped as well. Otherwise a quote inside
    // a name could look like its end, and a backslash like the start of an escape.
    EXPECT_EQ(quoteForLog(String16("a\"b\\c\nd\x1B\xC3\xA9")), "\"a\\u0022b\\u005cc\\u000ad\\u001b\\u00e9\"");
}

// The registry's transactions, sent to the object the daemon hosts.
class RegistryObjectTest : public ::testing::Test {
protected:
    // Sends a request as if it came over the caller's connection. The identity is handed to
    // dispatch beside the parcel and is not part of what the peer writes.
    status_t call(uint32_t code, const Parcel& request, Parcel* reply, const CallerIdentity& caller = kFirst) {
        return object->dispatch(code, request, reply, 0, caller);
    }
    // The order matters: the name first, then the reference. MalformedRequestsByTable shows the
    // reverse refused as BAD_PARCEL.
    Parcel addRequest(const char* name, const sp<IBinder>& service) {
        Parcel request;
        request.writeString16(String16(name));
        request.writeStrongBinder(service);
        return request;
    }

    // The lines of one kind, or every line.
    std::vector<std::string> lines(std::string_view kind = {}) const {
        std::vector<std::string> out;
        for (const auto& [k, line] : logged) {
            if (kind.empty() || k == kind) out.push_back(line);
        }
        return out;
    }

    // Declared before the registry and the object, whose log callback appends to it. Members are
    // destroyed in reverse order, so the vector outlives this fixture's own references to them.
    std::vector<std::pair<std::string, std::string>> logged;
    sp<ServiceRegistry> registry = make<ServiceRegistry>();
    // The log given here also receives the registry's own lines, such as those of a direct
    // dropConnection. No callback is given that tells who serves a reference, so a local object
    // offered by a peer is accepted; RegistryObjectServerTest passes one and sees that case
    // refused.
    sp<RegistryObject> object =
        make<RegistryObject>(registry, [this](std::string_view kind, const std::string& line) {
            logged.emplace_back(std::string(kind), line);
        });
};

TEST_F(RegistryObjectTest, AnswersItsDescriptor) {
    Parcel request, reply;
    EXPECT_EQ(call(INTERFACE_QUERY_CODE, request, &reply), OK);
    EXPECT_EQ(reply.readString16(), String16(REGISTRY_DESCRIPTOR));
}

TEST_F(RegistryObjectTest, AddLookupAndList) {
    const sp<IBinder> first = anObject(), second = anObject();
    Parcel reply;
    ASSERT_EQ(call(REGISTRY_ADD, addRequest("one", first), &reply), OK);
    EXPECT_EQ(reply.dataSize(), 0u);
    ASSERT_EQ(call(REGISTRY_ADD, addRequest("two", second), &reply, kSecond), OK);
    EXPECT_EQ(call(REGISTRY_ADD, addRequest("one", second), &reply, kSecond), ALREADY_EXISTS);

    Parcel lookup;
    lookup.writeString16(String16("one"));
    ASSERT_EQ(call(REGISTRY_LOOKUP, lookup, &reply), OK);
    sp<IBinder> found;
    ASSERT_EQ(reply.readStrongBinder(&found), OK);
    EXPECT_EQ(found.get(), first.get());

    Parcel missing;
    missing.writeString16(String16("three"));
    ASSERT_EQ(call(REGISTRY_LOOKUP, missing, &reply), OK);
    // An unregistered name is an answer with status OK and a null reference, not an error. The
    // same reply parcel took the answer before, and the exact text shows that nothing of it is
    // left.
    EXPECT_EQ(reply.toString(), "Parcel(null)");

    Parcel list;
    // A list request carries its 64-bit start position as two 32-bit halves, low half first. Zero
    // and zero ask from the beginning.
    list.writeInt32(0);
    list.writeInt32(0);
    ASSERT_EQ(call(REGISTRY_LIST, list, &reply), OK);
    // The reply holds the count, the names and the next position in halves. Minus one twice is 64
    // one bits, which is LIST_END: both names fitted on this page.
    EXPECT_EQ(reply.toString(),
              "Parcel(i32 2 (0x00000002), s16 \"one\", s16 \"two\", i32 -1 (0xffffffff), i32 -1 (0xffffffff))");
    // The registration records the caller: its connection going away drops the name.
    registry->dropConnection(kSecond.connection);
    EXPECT_EQ(utf8(registry->listServiceNames()), (Names{"one"}));
    EXPECT_EQ(lines("refused"), (Names{"refused \"one\" from pid 200 uid 1000: held by pid 100 uid 1000"}));
    EXPECT_EQ(lines("register"), (Names{"registered \"one\" for pid 100 uid 1000",
                                        "registered \"two\" for pid 200 uid 1000"}));
    EXPECT_EQ(lines("drop"), (Names{"dropped \"two\" of pid 200 uid 1000: its connection ended"}));
}

// An unregistration as a peer sends it: the name alone; the reply is empty and the status
// says how it went, for the holder, another connection, root, and a name not there.
TEST_F(RegistryObjectTest, UnregisterThroughTheTransaction) {
    auto removal = [](const char* name) {
        Parcel request;
        request.writeString16(String16(name));
        return request;
    };
    Parcel reply;
    ASSERT_EQ(call(REGISTRY_ADD, addRequest("one", anObject()), &reply), OK);
    ASSERT_EQ(call(REGISTRY_ADD, addRequest("two", anObject()), &reply), OK);
    // kSecond shares the holder's uid but not its connection, and that is not enough to remove the
    // name.
    EXPECT_EQ(call(REGISTRY_REMOVE, removal("one"), &reply, kSecond), PERMISSION_DENIED);
    EXPECT_EQ(call(REGISTRY_REMOVE, removal("one"), &reply), OK);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(call(REGISTRY_REMOVE, removal("one"), &reply), NAME_NOT_FOUND);
    EXPECT_EQ(call(REGISTRY_REMOVE, removal("two"), &reply, CallerIdentity{0, 300, 3}), OK);
    EXPECT_TRUE(registry->listServiceNames().isEmpty());
    EXPECT_EQ(registry->bytesHeld(), 0u);
    EXPECT_EQ(lines("denied"), (Names{"refused to unregister \"one\" from pid 200 uid 1000: held by pid 100 uid 1000"}));
    EXPECT_EQ(lines("drop"), (Names{"dropped \"one\" of pid 100 uid 1000: unregistered by pid 100 uid 1000",
                                    "dropped \"two\" of pid 100 uid 1000: unregistered by pid 300 uid 0"}));
}

TEST_F(RegistryObjectTest, MalformedRequestsByTable) {
    // Lets a row build its request in place, since a Parcel is filled by calls and not by an
    // initializer.
    auto parcel = [](std::function<void(Parcel&)> fill) {
        Parcel p;
        fill(p);
        return p;
    };
    // Two kinds of refusal are told apart. BAD_PARCEL means that the fields could not be read in
    // the order the code expects. BAD_VALUE means that they were read but the registry does not
    // take the value, as with a null reference or an empty name.
    const struct {
        const char* what;
        uint32_t code;
        Parcel request;
        status_t expected;
    } cases[] = {
        {"lookup without a name", REGISTRY_LOOKUP, Parcel(), BAD_PARCEL},
        {"lookup with a number", REGISTRY_LOOKUP, parcel([](Parcel& p) { p.writeInt32(1); }), BAD_PARCEL},
        {"lookup with a token", REGISTRY_LOOKUP,
         parcel([](Parcel& p) { p.writeInterfaceToken(String16("x")); }), BAD_PARCEL},
        {"list without a position", REGISTRY_LIST, Parcel(), BAD_PARCEL},
        {"list with a string", REGISTRY_LIST, parcel([](Parcel& p) { p.writeString16(String16("0")); }),
         BAD_PARCEL},
        {"add without anything", REGISTRY_ADD, Parcel(), BAD_PARCEL},
        {"add without a reference", REGISTRY_ADD, parcel([](Parcel& p) { p.writeString16(String16("n")); }),
         BAD_PARCEL},
        {"add with the reference first", REGISTRY_ADD,
         parcel([](Parcel& p) {
             p.writeStrongBinder(anObject());
             p.writeString16(String16("n"));
         }),
         BAD_PARCEL},
        {"add of a null reference", REGISTRY_ADD,
         parcel([](Parcel& p) {
             p.writeString16(String16("n"));
             p.writeStrongBinder(nullptr);
         }),
         BAD_VALUE},
        {"add of an empty name", REGISTRY_ADD,
         parcel([](Parcel& p) {
             p.writeString16(String16(""));
             p.writeStrongBinder(anObject());
         }),
         BAD_VALUE},
        {"unregister without a name", REGISTRY_REMOVE, Parcel(), BAD_PARCEL},
        {"unregister with a number", REGISTRY_REMOVE, parcel([](Parcel& p) { p.writeInt32(1); }), BAD_PARCEL},
        {"unregister with a reference", REGISTRY_REMOVE, parcel([](Parcel& p) { p.writeStrongBinder(anObject()); }),
         BAD_PARCEL},
        {"unknown code", 99, Parcel(), UNKNOWN_TRANSACTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One fixture serves the whole table, so the lines of the row before must go first.
        logged.clear();
        Parcel reply;
        EXPECT_EQ(call(c.code, c.request, &reply), c.expected);
        EXPECT_EQ(logged.size(), 1u) << "every refused request is logged once";
        // The size check above does not stop the test when it fails, so the first line is read
        // only if there is one.
        if (!logged.empty()) {
            EXPECT_NE(logged[0].second.find("pid 100 uid 1000"), std::string::npos) << logged[0].second;
        }
    }
    EXPECT_TRUE(registry->listServiceNames().isEmpty());
}

// The listing's 64-bit positions, through the object as a client reaches it: a listing that
// crosses 2^31 and 2^32 gives every name once, in order, with positions that always advance.
TEST(RegistryListTest, PositionsPastThirtyTwoBitsThroughTransactions) {
    // Names 0 to 299 take the positions up to 2^32 - 1 and name 300 gets 2^32 itself, so halfway
    // through the listing the high half of the position starts to matter.
    const uint64_t first = (uint64_t{1} << 32) - 300;
    const sp<ServiceRegistry> registry = make<ServiceRegistry>(first);
    const sp<RegistryObject> object = make<RegistryObject>(registry, nullptr);
    const sp<IBinder> service = anObject();
    Names expected;
    for (int i = 0; i < 600; ++i) {
        std::string name = std::to_string(i);
        // Padding to 1024 bytes, the longest name accepted, gives 600 names 614400 bytes of text,
        // which spreads the listing over several pages.
        name += std::string(1024 - name.size(), '-');
        ASSERT_EQ(registry->addService(String16(name.c_str()), service), OK);
        expected.push_back(name);
    }
    // Fetches one page by transaction and takes the reply apart. Results go out through pointers
    // because the ASSERT macros need a function that returns void. A failed assertion leaves only
    // this lambda; the caller then finds next still at 0, which its own checks do not accept.
    auto page = [&](uint64_t position, Names* names, uint64_t* next) {
        Parcel request, reply;
        request.writeInt32(static_cast<int32_t>(static_cast<uint32_t>(position)));
        request.writeInt32(static_cast<int32_t>(static_cast<uint32_t>(position >> 32)));
        ASSERT_EQ(object->sendTransaction(REGISTRY_LIST, request, &reply), OK);
        int32_t count = -1;
        ASSERT_EQ(reply.readInt32(&count), OK);
        for (int32_t i = 0; i < count; ++i) {
            String16 name;
            ASSERT_EQ(reply.readString16(&name), OK);
            names->push_back(name.toUtf8());
        }
        // The halves arrive as signed numbers and go through uint32_t before they are joined.
        // Position 2^32 - 100, for example, has a low half that reads as -100; widened with its
        // sign it would fill the high half with ones.
        int32_t low = 0, high = 0;
        ASSERT_EQ(reply.readInt32(&low), OK);
        ASSERT_EQ(reply.readInt32(&high), OK);
        EXPECT_EQ(reply.dataPosition(), reply.dataSize()) << "nothing after the next position";
        *next = uint64_t{static_cast<uint32_t>(high)} << 32 | static_cast<uint32_t>(low);
    };
    Names all;
    std::vector<uint64_t> positions;
    uint64_t position = 0;
    while (position != LIST_END && positions.size() < 10) {
        uint64_t next = 0;
        page(position, &all, &next);
        ASSERT_TRUE(next == LIST_END || next > position) << next;
        positions.push_back(next);
        position = next;
    }
    EXPECT_EQ(all, expected);
    // The last entry is LIST_END, and the one before it is where the final page starts. With three
    // entries or more, that start and the first boundary are different positions, one above 2^32
    // and one below.
    ASSERT_GE(positions.size(), 3u);
    EXPECT_GT(positions[positions.size() - 2], uint64_t{1} << 32) << "a page boundary past 2^32";
    EXPECT_LT(positions[0], uint64_t{1} << 32);

    // From a position past every name, or from the end itself: an empty, final page.
    for (uint64_t past : {uint64_t{1} << 40, LIST_END}) {
        Names none;
        uint64_t next = 0;
        page(past, &none, &next);
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(next, LIST_END);
    }
}

TEST(RegistryListTest, RegistrationsGoOnPastTwoToTheThirtyOne) {
    // n0 and n1 take the last two positions that fit a signed 32-bit number, 2^31 - 2 and 2^31 -
    // 1, and n2 takes 2^31.
    ServiceRegistry registry((uint64_t{1} << 31) - 2);
    for (int i = 0; i < 5; ++i) {
        const std::string name = std::string("n").append(std::to_string(i));
        ASSERT_EQ(registry.addService(String16(name.c_str()), anObject(), kFirst), OK);
    }
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"n0", "n1", "n2", "n3", "n4"}));
}

// A service manager over the registry object: the client side of every transaction, paging
// through a listing that needs several transactions.
TEST_F(RegistryObjectTest, ServiceManagerClientOverTheObject) {
    // With no object there is no manager either: the result is null, not a manager that fails at
    // its first call.
    EXPECT_EQ(serviceManagerFor(nullptr), nullptr);
    const sp<ServiceManager> manager = serviceManagerFor(object);
    ASSERT_NE(manager, nullptr);
    const sp<IBinder> service = anObject();
    EXPECT_EQ(manager->addService(String16("svc"), service), OK);
    // The registry's status comes back through the transaction unchanged, BAD_VALUE here and
    // NAME_NOT_FOUND for the unknown name below.
    EXPECT_EQ(manager->addService(String16(""), service), BAD_VALUE);
    EXPECT_EQ(manager->lookupService(String16("svc")).get(), service.get());
    EXPECT_EQ(manager->lookupService(String16("none")), nullptr);
    EXPECT_EQ(manager->unregisterService(String16("none")), NAME_NOT_FOUND);

    // 600 names of 1024 bytes take more than two pages of a listing.
    Names expected{"svc"};
    for (int i = 0; i < 600; ++i) {
        std::string name = std::to_string(i);
        name += std::string(1024 - name.size(), '-');
        ASSERT_EQ(manager->addService(String16(name.c_str()), service), OK);
        expected.push_back(name);
    }
    // The client asks for page after page and joins them, so one call gives the caller all 601
    // names in order.
    EXPECT_EQ(utf8(manager->listServiceNames()), expected);
    // Unregistered over the same transactions: the name goes, the rest stay.
    EXPECT_EQ(manager->unregisterService(String16("svc")), OK);
    EXPECT_EQ(manager->unregisterService(String16("svc")), NAME_NOT_FOUND);
    EXPECT_EQ(manager->lookupService(String16("svc")), nullptr);
    // svc was registered first and so stands at the front of the expected list.
    expected.erase(expected.begin());
    EXPECT_EQ(utf8(manager->listServiceNames()), expected);
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // A null value removes the variable for the length of the scope.
    ScopedEnv(const char* name, const char* value) : mName(name) {
        // The old value is copied into mOld, because the pointer from getenv may no longer be
        // valid once the variable has been changed.
        if (const char* old = std::getenv(name)) mOld = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was not set before is removed again, not left with an empty value, which is
    // a different state to whoever reads it.
    ~ScopedEnv() {
        if (mOld) {
            ::setenv(mName, mOld->c_str(), 1);
        } else {
            ::unsetenv(mName);
        }
    }

private:
    // Kept as a pointer and not copied, so the name passed in must live as long as this object.
    const char* mName;
    // No value means that the variable did not exist. A string, even one of length zero, is a
    // value to put back.
    std::optional<std::string> mOld;
};

TEST(DefaultServiceManagerTest, InstalledClearedAndUnreachable) {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and the paths
    // below can be built only after the call.
    char folder[] = "/tmp/registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string missing = std::string(folder) + "/missing.sock";
    const std::string plainFile = std::string(folder) + "/file";
    // An ordinary file with nobody listening behind it: reaching a registry there must fail just
    // as it does for a path that does not exist.
    const int fd = ::open(plainFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    const sp<ServiceRegistry> inProcess = make<ServiceRegistry>();
    installDefaultServiceManager(inProcess);
    EXPECT_EQ(defaultServiceManager().get(), inProcess.get());
    installDefaultServiceManager(nullptr);  // stands for an unreachable registry
    EXPECT_EQ(defaultServiceManager(), nullptr);
    // Takes away what was installed, the null included, so that defaultServiceManager goes by the
    // environment variable in the loop below.
    clearDefaultServiceManager();
    for (const std::string& address : {missing, plainFile, std::string("@registry-test-nothing-here")}) {
        SCOPED_TRACE(address);
        // Lives for one round of the loop, so the old value is put back before the next address is
        // tried.
        ScopedEnv env(REGISTRY_SOCKET_VARIABLE, address.c_str());
        // Each address is tried both ways, through the variable and given directly. Null is the
        // whole answer when nothing can be reached.
        EXPECT_EQ(defaultServiceManager(), nullptr);
        EXPECT_EQ(serviceManagerAt(address), nullptr);
    }
    ::unlink(plainFile.c_str());
    ::rmdir(folder);
}

// A registry that answers pages whose next position does not move on: the client gives up with
// BAD_PARCEL instead of asking again for ever. A well-behaved one is listed whole.
class PagingRegistry final : public LocalObject {
public:
    // next maps the position a client asks for to the position the reply tells it to ask for next,
    // which lets a test make the paging go forward, stand still or turn back.
    explicit PagingRegistry(std::function<uint64_t(uint64_t position)> next)
        : LocalObject(String16("test.IPaging")), mNext(std::move(next)) {}
    // Counts the list requests that could be read; other codes and short requests return before it
    // is raised.
    int asked = 0;

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t, const CallerIdentity&) override {
        if (code != REGISTRY_LIST) return UNKNOWN_TRANSACTION;
        int32_t low = 0, high = 0;
        if (data.readInt32(&low) != OK || data.readInt32(&high) != OK) return BAD_PARCEL;
        const uint64_t position = uint64_t{static_cast<uint32_t>(high)} << 32 | static_cast<uint32_t>(low);
        // A client that loops is stopped here, so that the test ends either way.
        const uint64_t next = ++asked >= 100 ? LIST_END : mNext(position);
        reply->writeInt32(1);
        // The only name on a page is the position asked for, in decimal, so the names a client
        // gathers record the path it took.
        reply->writeString16(String16(std::to_string(position).c_str()));
        reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(next)));
        return reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(next >> 32)));
    }

private:
    std::function<uint64_t(uint64_t)> mNext;
};

TEST(RegistryListTest, APageThatDoesNotMoveOnIsRefusedByTheClient) {
    // The first row goes from 0 to 5 to 2^32 and then to LIST_END, and its names show these three
    // requests. In the second the page at 7 points to 7 again, and in the third it points back to
    // 0. Both end in BAD_PARCEL, because the next position has to be higher than the one asked
    // for.
    const struct {
        const char* what;
        std::function<uint64_t(uint64_t)> next;
        status_t status;
        Names names;
    } cases[] = {
        {"advancing", [](uint64_t p) { return p == 0 ? 5 : p == 5 ? (uint64_t{1} << 32) : LIST_END; }, OK,
         {"0", "5", "4294967296"}},
        {"the same position again", [](uint64_t p) { return p == 0 ? 7 : 7; }, BAD_PARCEL, {}},
        {"back to the start", [](uint64_t p) { return p == 0 ? 7 : 0; }, BAD_PARCEL, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const sp<PagingRegistry> object = make<PagingRegistry>(c.next);
        Vector<String16> names;
        // This form returns a status, so a listing that broke off can be told from an empty one.
        // The names are compared only when it is OK.
        EXPECT_EQ(serviceManagerFor(object)->listServiceNames(&names), c.status);
        if (c.status == OK) {
            EXPECT_EQ(utf8(names), c.names);
        }
        EXPECT_LT(object->asked, 100) << "the client kept asking for a page that did not move on";
    }
}

}  // namespace
}  // namespace platform
