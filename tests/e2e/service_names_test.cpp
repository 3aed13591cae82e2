// service-names, the completion's source of names, against a real registry daemon and hosts.
#include <sys/stat.h>

#include "platform/unix/RegistryAddress.h"
#include "tests/e2e/Harness.h"

namespace e2e {
namespace {

const std::string SERVICE_NAMES = SERVICE_NAMES_BINARY;

class E2eServiceNames : public Session {
protected:
    Outcome names(const std::vector<std::string>& words = {}, Sink out = Sink::pipe()) const {
        std::vector<std::string> argv{SERVICE_NAMES};
        argv.insert(argv.end(), words.begin(), words.end());
        return run(argv, environmentWith(platform::REGISTRY_SOCKET_VARIABLE, &registrySocket()), RUN_BOUND,
                   std::move(out), {});
    }
};

// The size of a file, -1 when it is not there.
long long fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

TEST_F(E2eServiceNames, EveryNameAsItIsInRegistrationOrder) {
    ASSERT_TRUE(startRegistry());
    // Each step starts one more host; the output holds every name so far, each followed by a NUL.
    struct Step {
        std::vector<std::string> host;
        std::string names;
    };
    using namespace std::string_literals;
    const std::vector<Step> steps = {
        {{}, ""},
        {{"echo", "my service", "I.A", "blank", " lead and trail ", "mute", "odd: [name", "I.B"},
         "my service\0 lead and trail \0odd: [name\0"s},
        // U+00E9, U+2615 and U+1F600 (a surrogate pair on the wire), and a real '?'.
        {{"echo", "caf\xc3\xa9", "I.C", "slow", "\xe2\x98\x95 \xf0\x9f\x98\x80", "I.D", "0", "echo", "what?", "I.E"},
         "caf\xc3\xa9\0\xe2\x98\x95 \xf0\x9f\x98\x80\0what?\0"s},
    };
    std::string all;
    for (const Step& step : steps) {
        if (!step.host.empty()) {
            ASSERT_TRUE(startHost(step.host));
        }
        all += step.names;
        const Outcome got = names();
        EXPECT_EQ(got.exitCode(), 0) << got.describe();
        EXPECT_EQ(got.out, all);
        EXPECT_EQ(got.err, "");
    }
}

TEST_F(E2eServiceNames, FailuresAreSaidAndEndInTheirStatus) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "one", "I.One"}));
    struct Row {
        std::vector<std::string> words;
        Sink out;
        std::string err;
        int status;
    };
    const std::vector<Row> rows = {
        {{"one"}, Sink::pipe(), "service-names: takes no words\n", 2},
        {{"--help"}, Sink::pipe(), "service-names: takes no words\n", 2},
        {{}, Sink::file("/dev/full"), "service-names: cannot write the names: No space left on device\n", 1},
    };
    for (const Row& row : rows) {
        const Outcome got = names(row.words, row.out);
        EXPECT_EQ(got.exitCode(), row.status) << joined(row.words) << ": " << got.describe();
        EXPECT_EQ(got.out, "") << joined(row.words);
        EXPECT_EQ(got.err, row.err) << joined(row.words);
    }

    const std::string nowhere = folder() + "/none.sock";
    const Outcome got = run({SERVICE_NAMES}, environmentWith(platform::REGISTRY_SOCKET_VARIABLE, &nowhere), RUN_BOUND);
    EXPECT_EQ(got.exitCode(), 1) << got.describe();
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "service-names: cannot reach the registry\n");
}

// The names come from the registry alone: a host's trace records every frame it receives, and
// it receives none while the names are listed, where `dravik list` asks its service.
TEST_F(E2eServiceNames, AsksNoServiceAnything) {
    ASSERT_TRUE(startRegistry());
    const std::string trace = folder() + "/host.pcapng";
    StartOptions traced;
    traced.prefix = {"/usr/bin/env", "IPC_TRACE=" + trace};
    size_t host = 0;
    ASSERT_TRUE(startHost({"echo", "traced", "I.Traced"}, traced, &host));
    const long long before = fileSize(trace);
    ASSERT_GT(before, 0) << "the host wrote no trace";

    const Outcome got = names();
    EXPECT_EQ(got.exitCode(), 0) << got.describe();
    EXPECT_EQ(got.out, std::string("traced\0", 7));
    EXPECT_EQ(fileSize(trace), before) << "service-names sent the service something";

    // The probe sees a query when there is one.
    expectRun({{"list"}, "Found 1 services:\n0\ttraced: [I.Traced]\n", "", 0});
    EXPECT_GT(fileSize(trace), before);
}

}  // namespace
}  // namespace e2e
