// The platform's settings as the user sees them: one that cannot be honoured is said once, on
// the tool's standard error or in a daemon's log; one that is honoured, or not given, is not.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "platform/unix/Settings.h"
#include "tests/e2e/Harness.h"

namespace e2e {
namespace {

using E2eSettings = Session;
using namespace std::chrono_literals;

const std::string LISTED = "Found 2 services:\n0\te: [demo.E]\n1\tg: [demo.G]\n";

uint64_t fileSize(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// The tool's run over two hosts (two connections besides the registry's): each line once, in
// the tool's own form, before anything of the listing; nothing when all is well.
TEST_F(E2eSettings, WhatTheToolCannotHonourIsSaidOnceOnStandardError) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "e", "demo.E"}));
    ASSERT_TRUE(startHost({"echo", "g", "demo.G"}));
    const std::string missing = folder() + "/no/such/folder/t.pcapng";
    const std::string present = folder() + "/present";
    std::ofstream{present} << "not a trace";
    const std::string traced = folder() + "/traced.pcapng";
    const std::string small = folder() + "/small.pcapng";
    const std::string badTimeout = "dravik: IPC_TIMEOUT_MS=\"abc\" is not a whole number of milliseconds; using 25000\n";
    const std::string badBound =
        "dravik: IPC_TRACE_MAX_BYTES=\"0\" is not a whole positive number of bytes; using 67108864\n";
    const std::string noFolder = "dravik: IPC_TRACE: not tracing to \"" + missing + "\": No such file or directory\n";
    const struct {
        const char* what;
        std::vector<std::string> env;
        std::string err;
    } rows[] = {
        {"none given", {}, ""},
        {"given empty", {"IPC_TIMEOUT_MS=", "IPC_TRACE=", "IPC_TRACE_MAX_BYTES="}, ""},
        {"all understood", {"IPC_TIMEOUT_MS=5000", "IPC_TRACE=" + traced, "IPC_TRACE_MAX_BYTES=1000000"}, ""},
        {"a bound without a trace", {"IPC_TRACE_MAX_BYTES=4096"}, ""},
        {"a timeout that is not a number", {"IPC_TIMEOUT_MS=abc"}, badTimeout},
        {"a bound that is not positive", {"IPC_TRACE_MAX_BYTES=0"}, badBound},
        {"a trace in a folder that is not there", {"IPC_TRACE=" + missing}, noFolder},
        {"a trace over a file that is there",
         {"IPC_TRACE=" + present},
         "dravik: IPC_TRACE: not tracing to \"" + present + "\": it exists and is not a trace of this process\n"},
        {"all three at once", {"IPC_TIMEOUT_MS=abc", "IPC_TRACE_MAX_BYTES=0", "IPC_TRACE=" + missing},
         badTimeout + badBound + noFolder},
    };
    const std::string env = findSystemProgram("env");
    ASSERT_FALSE(env.empty()) << "no env program";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RunOptions options;
        options.env = row.env;
        // Unset unless the row gives it, whatever the test's own environment holds.
        for (const char* name : {platform::IPC_TIMEOUT_VARIABLE, platform::IPC_TRACE_VARIABLE,
                                 platform::IPC_TRACE_MAX_BYTES_VARIABLE}) {
            bool given = false;
            for (const std::string& setting : row.env) given = given || setting.starts_with(std::string(name) + "=");
            if (!given) options.prefix.insert(options.prefix.end(), {env, "-u", name});
        }
        expectOutcome(dravik({"list"}, options), {{"list"}, LISTED, row.err, 0});
    }
    EXPECT_GT(fileSize(traced), 0u) << "the understood trace was not made";

    // A trace that reaches its bound stops with one line, saying where it stopped.
    RunOptions bounded;
    bounded.env = {"IPC_TRACE=" + small, "IPC_TRACE_MAX_BYTES=400"};
    const Outcome got = dravik({"list"}, bounded);
    EXPECT_EQ(got.out, LISTED);
    EXPECT_EQ(got.err, "dravik: IPC_TRACE: trace \"" + small + "\" stopped at " + std::to_string(fileSize(small)) +
                           " bytes: the next frame would pass IPC_TRACE_MAX_BYTES=400\n");
    EXPECT_EQ(got.exitCode(), 0) << got.describe();
}

// The daemons say the same in their own logs, once each, quoting what they were given.
TEST_F(E2eSettings, WhatADaemonCannotHonourIsSaidOnceInItsLog) {
    const std::string missing = "/nonexistent-dravik-folder/t.pcapng";
    const struct {
        const char* variable;
        const char* value;
        std::string line;  // after the program's "NAME: "
    } rows[] = {
        {platform::IPC_TIMEOUT_VARIABLE, "2s", "IPC_TIMEOUT_MS=\"2s\" is not a whole number of milliseconds; using 25000"},
        {platform::IPC_TRACE_MAX_BYTES_VARIABLE, "-5",
         "IPC_TRACE_MAX_BYTES=\"-5\" is not a whole positive number of bytes; using 67108864"},
        {platform::IPC_TRACE_VARIABLE, missing.c_str(),
         "IPC_TRACE: not tracing to \"" + missing + "\": No such file or directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
        ::setenv(row.variable, row.value, 1);
        const bool registry = startRegistry();
        size_t host = 0;
        const bool hosted = registry && startHost({"echo", "e", "demo.E"}, &host);
        ::unsetenv(row.variable);
        ASSERT_TRUE(registry);
        ASSERT_TRUE(hosted);
        expectRun({{"check", "e"}, "Service e: found\n", "", 0});
        const auto linesNaming = [&](const std::string& log) {
            std::vector<std::string> found;
            std::istringstream lines(log);
            for (std::string line; std::getline(lines, line);) {
                if (line.find(row.variable) != std::string::npos) found.push_back(line);
            }
            return found;
        };
        // A daemon's log is written by a thread of its own: give the line a moment to come.
        const auto deadline = after(START_BOUND);
        while ((linesNaming(registryLog()).empty() || linesNaming(hostLog(host)).empty()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(linesNaming(registryLog()), std::vector<std::string>{"registryd: " + row.line}) << registryLog();
        EXPECT_EQ(linesNaming(hostLog(host)), std::vector<std::string>{"servicehost: " + row.line}) << hostLog(host);
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace e2e
