// service-names, the completion's source of names, against a real registry daemon and hosts.
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/wait.h>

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

// The processes that the trace at `path` received a frame from, by pid; those of its packets
// that it could read, up to one out of form.
std::set<uint32_t> peersHeardFrom(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
        return v;
    };
    std::set<uint32_t> peers;
    for (size_t at = 0; bytes.size() - at >= 12;) {
        const uint32_t length = u32(at + 4);
        if (length < 12 || length > bytes.size() - at) break;
        // An enhanced packet: 28 bytes of it, then the trace's header (direction at 1, peer pid
        // at 8), then the frame.
        if (u32(at) == 6 && length >= 28 + 24 && bytes[at + 28 + 1] == 1) peers.insert(u32(at + 28 + 8));
        at += length;
    }
    return peers;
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

// The names come from the registry alone: a host's trace records every frame it receives and
// from which process, and the host hears from none but the registry while the names are listed;
// `dravik list`, which asks its service, is the one other it hears from. The trace is read once
// the host has ended, when every frame it saw is in the file.
TEST_F(E2eServiceNames, AsksNoServiceAnything) {
    ASSERT_TRUE(startRegistry());
    const std::string trace = folder() + "/host.pcapng";
    StartOptions traced;
    traced.prefix = {"/usr/bin/env", "IPC_TRACE=" + trace};
    size_t host = 0;
    ASSERT_TRUE(startHost({"echo", "traced", "I.Traced"}, traced, &host));

    const Outcome got = names();
    EXPECT_EQ(got.exitCode(), 0) << got.describe();
    EXPECT_EQ(got.out, std::string("traced\0", 7));
    // The probe sees a query when there is one.
    expectRun({{"list"}, "Found 1 services:\n0\ttraced: [I.Traced]\n", "", 0});

    signalHost(host, SIGTERM);
    int status = 0;
    ASSERT_TRUE(waitHostEnd(host, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::set<uint32_t> peers = peersHeardFrom(trace);
    EXPECT_EQ(peers.erase(static_cast<uint32_t>(registryPid())), 1u) << "the host's trace has no frame of the registry";
    EXPECT_EQ(peers.size(), 1u) << "other processes the host heard from: service-names asked it, or dravik list did not";
}

}  // namespace
}  // namespace e2e
