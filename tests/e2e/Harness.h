// The frame of every end-to-end test: a private folder, a registry daemon on a socket in it, the
// service hosts the test asks for, and the tool run against them. Everything a test starts is
// stopped in TearDown, also when the test failed, so tests can run side by side.
#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/common/UsageText.h"
#include "tests/e2e/Process.h"

namespace e2e {

// Bounds on waits. Generous, because the sanitizer build is several times slower; a wait that
// reaches one is a failure, never a pause.
inline constexpr std::chrono::milliseconds START_BOUND{20000};
inline constexpr std::chrono::milliseconds RUN_BOUND{30000};
inline constexpr std::chrono::milliseconds STOP_BOUND{10000};

inline const std::string DRAVIK = DRAVIK_BINARY;
inline const std::string REGISTRYD = REGISTRYD_BINARY;
inline const std::string SERVICEHOST = SERVICEHOST_BINARY;

inline const std::string NO_REGISTRY = "dravik: Unable to get default service manager!\n";

// One row of a table: the tool's words and everything it must give back.
struct Expected {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

std::string joined(const std::vector<std::string>& words);

// How to run the tool beyond its words: more environment, another standard output, a state
// to start it in, a tighter bound.
struct RunOptions {
    std::vector<std::string> env;  // NAME=VALUE, each replacing what this process has
    Sink out = Sink::pipe();
    Sink err = Sink::pipe();  // for startDravik; a run's outcome always reads standard error
    SpawnOptions spawn;
    std::chrono::milliseconds bound = RUN_BOUND;
    // Words before the tool's path: a program that sets something up and then execs it.
    std::vector<std::string> prefix;
};

// How to start the registry daemon or a host beyond its words.
struct StartOptions {
    std::vector<std::string> prefix;  // words before the program's path, as in RunOptions
    SpawnOptions spawn;
};

// A system program (setpriv, prlimit) in the system's own folders, whatever PATH says; empty
// when it is not installed.
std::string findSystemProgram(const std::string& name);

class Session : public ::testing::Test {
public:
    // The tool with REGISTRY_SOCKET naming this session's registry.
    Outcome dravik(const std::vector<std::string>& args) const;
    // The tool with REGISTRY_SOCKET set to `address`, or unset when it is null.
    Outcome dravikAt(const std::string* address, const std::vector<std::string>& args) const;
    // The tool started and left running, for tests of several at once; finish() collects it.
    Child startDravik(const std::vector<std::string>& args) const;
    // Both with the given options; the registry is this session's unless `env` names another.
    Outcome dravik(const std::vector<std::string>& args, const RunOptions& options) const;
    Child startDravik(const std::vector<std::string>& args, const RunOptions& options) const;

protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& folder() const { return mFolder; }
    const std::string& registrySocket() const { return mSocket; }

    // Starts registryd on the private socket and waits until the socket file is there.
    ::testing::AssertionResult startRegistry(const std::vector<std::string>& extra = {});
    // The same with options, or on `socket` instead of the private path: "@NAME" (abstract, so
    // the wait is for a connection to be taken instead of for a file) or another path.
    ::testing::AssertionResult startRegistry(const std::vector<std::string>& extra, const StartOptions& options,
                                             const std::string& socket = {});

    // Starts `servicehost --socket SOCKET WORDS...` and waits for its "ready" line. `index`
    // (optional) receives its place for killHost/hostLog.
    ::testing::AssertionResult startHost(const std::vector<std::string>& words, size_t* index = nullptr);
    // The same with options. A host started without standard output cannot say "ready": then
    // the wait is for its last name to be registered (`lastName`, required in that case).
    ::testing::AssertionResult startHost(const std::vector<std::string>& words, const StartOptions& options,
                                         size_t* index, const std::string& lastName = {});
    // Runs a servicehost that is meant to be refused: it must end by itself, without "ready".
    Outcome runRefusedHost(const std::vector<std::string>& words);

    // Stops the registry with SIGTERM; the wait status of its end.
    int stopRegistry();
    // Signals for the registry and the hosts (SIGSTOP, SIGCONT). TearDown continues every one.
    void signalRegistry(int signal) const;
    void signalHost(size_t index, int signal) const;
    // True while the registry daemon has not ended; when it has, `waitStatus` says how.
    bool registryRunning(int* waitStatus = nullptr);
    pid_t registryPid() const noexcept { return mRegistry.pid(); }
    pid_t hostPid(size_t index) const noexcept { return mHosts[index].child.pid(); }

    // Kills a host outright (as a crash would) and reaps it.
    void killHost(size_t index);
    // Waits for a host that is meant to end by itself (a crashing service); false at the bound.
    bool waitHostEnd(size_t index, int* waitStatus);
    std::string hostLog(size_t index) const;
    // What the host logged after its start line, the one that says its descriptor limit (a
    // failure of the test when there is none).
    std::string hostLogAfterStart(size_t index) const;

    // Runs the tool until its output is `out` or the bound passes; the last run's outcome.
    Outcome dravikUntil(const std::vector<std::string>& args, const std::string& out,
                        std::chrono::milliseconds bound = START_BOUND) const;

    // The registry's standard error so far, and waits for it to hold `lines` lines or `text`:
    // registryd writes it from a thread of its own, a while after what a line tells of.
    std::string registryLog() const;
    bool waitForRegistryLogLines(size_t lines, std::chrono::milliseconds bound = START_BOUND) const;
    bool waitForRegistryLog(const std::string& text, std::chrono::milliseconds bound = START_BOUND) const;

    void expectRun(const Expected& row) const;

private:
    struct Host {
        Child child;
        std::string log;
        std::vector<std::string> words;
    };

    std::string mFolder;
    std::string mSocket;
    std::string mRegistryLog;
    Child mRegistry;
    std::vector<Host> mHosts;
    size_t mHostCount = 0;
};

// The outcome checked against a row, byte for byte, each part on its own.
void expectOutcome(const Outcome& got, const Expected& row);

}  // namespace e2e
