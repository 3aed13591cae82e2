#include "platform/ipc/ServiceRegistry.h"
#include "platform/unix/IpcProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/ipc/Parcel.h"

namespace platform {
namespace {

const CallerIdentity kFirst{1000, 100, 1};
const CallerIdentity kSecond{1000, 200, 2};

sp<IBinder> anObject(const char* descriptor = "test.IService") {
    return make<LocalObject>(String16(descriptor));
}

std::vector<std::string> utf8(const Vector<String16>& names) {
    std::vector<std::string> out;
    for (const String16& name : names) out.push_back(name.toUtf8());
    return out;
}

using Names = std::vector<std::string>;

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
    for (const char* other : {"Svc", "svc ", "sv", ""}) {
        EXPECT_EQ(registry.lookupService(String16(other)), nullptr) << other;
    }
}

TEST(ServiceRegistryTest, ReRegistrationBySameProcessKeepsTheSlot) {
    ServiceRegistry registry;
    const sp<IBinder> replacement = anObject();
    ASSERT_EQ(registry.addService(String16("a"), anObject(), kFirst), OK);
    ASSERT_EQ(registry.addService(String16("b"), anObject(), kFirst), OK);
    ASSERT_EQ(registry.addService(String16("c"), anObject(), kFirst), OK);
    CallerIdentity sameProcessNewConnection = kFirst;
    sameProcessNewConnection.connection = 7;
    EXPECT_EQ(registry.addService(String16("b"), replacement, sameProcessNewConnection), OK);
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"a", "b", "c"}));
    EXPECT_EQ(registry.lookupService(String16("b")).get(), replacement.get());
    // The name now goes with the connection that registered it last.
    EXPECT_EQ(registry.dropConnection(kFirst.connection), 2u);
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"b"}));
}

TEST(ServiceRegistryTest, AnotherProcessCannotTakeAName) {
    ServiceRegistry registry;
    const sp<IBinder> held = anObject();
    ASSERT_EQ(registry.addService(String16("taken"), held, kFirst), OK);
    std::string refusal;
    EXPECT_EQ(registry.addService(String16("taken"), anObject(), kSecond, &refusal), ALREADY_EXISTS);
    EXPECT_EQ(refusal, "refused \"taken\" from pid 200 uid 1000: held by pid 100 uid 1000");
    EXPECT_EQ(registry.lookupService(String16("taken")).get(), held.get());
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"taken"}));
    // Once the holder's process is gone the name is free again.
    EXPECT_EQ(registry.dropConnection(kFirst.connection), 1u);
    EXPECT_EQ(registry.addService(String16("taken"), anObject(), kSecond), OK);
}

TEST(ServiceRegistryTest, NameLengthsAndNullServiceByTable) {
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
            EXPECT_TRUE(registry.listServiceNames().isEmpty());
            EXPECT_FALSE(refusal.empty());
        }
    }
}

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
    EXPECT_EQ(registry.dropConnection(99), 0u);
    EXPECT_EQ(utf8(registry.listServiceNames()), (Names{"b1", "inproc", "b2"}));
}

Names everyPage(ServiceRegistry& registry, uint64_t start, size_t maxBytes, size_t* pages) {
    constexpr uint64_t kDone = ~uint64_t{0};
    Names all;
    *pages = 0;
    uint64_t position = start;
    do {
        uint64_t next = 0;
        const Vector<String16> page = registry.listPage(position, maxBytes, &next);
        ++*pages;
        EXPECT_FALSE(page.isEmpty() && next != kDone) << "an empty page that asks for more";
        EXPECT_TRUE(next == kDone || next > position);
        for (const std::string& name : utf8(page)) all.push_back(name);
        position = next;
    } while (position != kDone && *pages < 1000);
    return all;
}

TEST(ServiceRegistryTest, ListPageGivesEveryNameOnceInOrder) {
    ServiceRegistry registry;
    Names expected;
    for (int i = 0; i < 40; ++i) {
        // Lengths vary so that pages break at different counts; one name is bigger than a page.
        std::string name = "svc" + std::to_string(i) + std::string(static_cast<size_t>(i % 7), '.');
        if (i == 13) name = std::string(100, 'L');
        ASSERT_EQ(registry.addService(String16(name.c_str()), anObject(), i % 3 == 0 ? kFirst : kSecond), OK);
        expected.push_back(name);
    }
    // Dropped names leave gaps in the positions that paging must step over.
    ASSERT_EQ(registry.dropConnection(kFirst.connection), 14u);
    Names remaining;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i % 3 != 0) remaining.push_back(expected[i]);
    }
    for (size_t maxBytes : {size_t{1}, size_t{30}, size_t{64}, size_t{1} << 20}) {
        SCOPED_TRACE(maxBytes);
        size_t pages = 0;
        EXPECT_EQ(everyPage(registry, 0, maxBytes, &pages), remaining);
        if (maxBytes == 1) {
            EXPECT_EQ(pages, remaining.size());
        } else if (maxBytes == size_t{1} << 20) {
            EXPECT_EQ(pages, 1u);
        } else {
            EXPECT_GT(pages, 1u);
        }
    }
    size_t pages = 0;
    EXPECT_EQ(everyPage(registry, 0, 64, &pages), remaining);
    EXPECT_TRUE(everyPage(registry, 1 << 30, 64, &pages).empty());
}

TEST(ServiceRegistryTest, QuoteForLogEscapesEverythingOutsidePrintableAscii) {
    EXPECT_EQ(quoteForLog(String16("plain name")), "\"plain name\"");
    EXPECT_EQ(quoteForLog(String16("a\"b\\c\nd\x1B\xC3\xA9")), "\"a\\u0022b\\u005cc\\u000ad\\u001b\\u00e9\"");
}

// The registry's transactions, sent to the object the daemon hosts.
class RegistryObjectTest : public ::testing::Test {
protected:
    status_t call(uint32_t code, const Parcel& request, Parcel* reply, const CallerIdentity& caller = kFirst) {
        return object->dispatch(code, request, reply, 0, caller);
    }
    Parcel addRequest(const char* name, const sp<IBinder>& service) {
        Parcel request;
        request.writeString16(String16(name));
        request.writeStrongBinder(service);
        return request;
    }

    std::vector<std::string> logged;
    sp<ServiceRegistry> registry = make<ServiceRegistry>();
    sp<RegistryObject> object = make<RegistryObject>(registry, [this](const std::string& line) {
        logged.push_back(line);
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
    EXPECT_EQ(reply.toString(), "Parcel(null)");

    Parcel list;
    list.writeInt32(0);
    ASSERT_EQ(call(REGISTRY_LIST, list, &reply), OK);
    EXPECT_EQ(reply.toString(),
              "Parcel(i32 2 (0x00000002), s16 \"one\", s16 \"two\", i32 -1 (0xffffffff))");
    // The registration records the caller: its connection going away drops the name.
    registry->dropConnection(kSecond.connection);
    EXPECT_EQ(utf8(registry->listServiceNames()), (Names{"one"}));
    ASSERT_EQ(logged.size(), 1u);  // the refused takeover
    EXPECT_EQ(logged[0], "refused \"one\" from pid 200 uid 1000: held by pid 100 uid 1000");
}

TEST_F(RegistryObjectTest, MalformedRequestsByTable) {
    auto parcel = [](std::function<void(Parcel&)> fill) {
        Parcel p;
        fill(p);
        return p;
    };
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
        {"unknown code", 99, Parcel(), UNKNOWN_TRANSACTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        Parcel reply;
        EXPECT_EQ(call(c.code, c.request, &reply), c.expected);
        EXPECT_EQ(logged.size(), 1u) << "every refused request is logged once";
        if (!logged.empty()) {
            EXPECT_NE(logged[0].find("pid 100 uid 1000"), std::string::npos) << logged[0];
        }
    }
    EXPECT_TRUE(registry->listServiceNames().isEmpty());
}

// A service manager over the registry object: the client side of every transaction, paging
// through a listing that needs several transactions.
TEST_F(RegistryObjectTest, ServiceManagerClientOverTheObject) {
    EXPECT_EQ(serviceManagerFor(nullptr), nullptr);
    const sp<ServiceManager> manager = serviceManagerFor(object);
    ASSERT_NE(manager, nullptr);
    const sp<IBinder> service = anObject();
    EXPECT_EQ(manager->addService(String16("svc"), service), OK);
    EXPECT_EQ(manager->addService(String16(""), service), BAD_VALUE);
    EXPECT_EQ(manager->lookupService(String16("svc")).get(), service.get());
    EXPECT_EQ(manager->lookupService(String16("none")), nullptr);

    // 600 names of 1024 bytes take more than two pages of a listing.
    Names expected{"svc"};
    for (int i = 0; i < 600; ++i) {
        std::string name = std::to_string(i);
        name += std::string(1024 - name.size(), '-');
        ASSERT_EQ(manager->addService(String16(name.c_str()), service), OK);
        expected.push_back(name);
    }
    EXPECT_EQ(utf8(manager->listServiceNames()), expected);
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : mName(name) {
        if (const char* old = std::getenv(name)) mOld = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (mOld) {
            ::setenv(mName, mOld->c_str(), 1);
        } else {
            ::unsetenv(mName);
        }
    }

private:
    const char* mName;
    std::optional<std::string> mOld;
};

TEST(DefaultServiceManagerTest, InstalledClearedAndUnreachable) {
    char folder[] = "/tmp/registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string missing = std::string(folder) + "/missing.sock";
    const std::string plainFile = std::string(folder) + "/file";
    const int fd = ::open(plainFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    const sp<ServiceRegistry> inProcess = make<ServiceRegistry>();
    installDefaultServiceManager(inProcess);
    EXPECT_EQ(defaultServiceManager().get(), inProcess.get());
    installDefaultServiceManager(nullptr);  // stands for an unreachable registry
    EXPECT_EQ(defaultServiceManager(), nullptr);
    clearDefaultServiceManager();
    for (const std::string& address : {missing, plainFile, std::string("@registry-test-nothing-here")}) {
        SCOPED_TRACE(address);
        ScopedEnv env(REGISTRY_SOCKET_VARIABLE, address.c_str());
        EXPECT_EQ(defaultServiceManager(), nullptr);
        EXPECT_EQ(serviceManagerAt(address), nullptr);
    }
    ::unlink(plainFile.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace platform
