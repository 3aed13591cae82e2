// Child processes for the end-to-end tests and the benchmarks: start a program with its output
// captured, wait for it with a deadline, stop it. Every wait is bounded, so a program that hangs
// fails its test instead of stalling the suite.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

Clock::time_point after(std::chrono::milliseconds bound);

// The environment of this process, with `name` removed and, when `value` is given, set again.
std::vector<std::string> environmentWith(const std::string& name, const std::string* value);

// Where a child's standard output or standard error goes.
struct Sink {
    enum Kind { Pipe, File, Null, Descriptor } kind = Pipe;
    std::string path;  // for File: created or truncated
    int fd = -1;       // for Descriptor: this process's descriptor, which the child gets a copy of

    static Sink pipe() { return Sink{}; }
    static Sink file(std::string p) { return Sink{File, std::move(p), -1}; }
    static Sink null() { return Sink{Null, {}, -1}; }
    static Sink descriptor(int d) { return Sink{Descriptor, {}, d}; }
};

// What a child starts with besides its sinks, for tests of a program started in an unusual state.
struct SpawnOptions {
    // Closed in the child after its standard descriptors are set up, so it starts without them.
    std::vector<int> closedFds;
    // Set to SIG_IGN in the child before exec; an ignored disposition survives exec.
    std::vector<int> ignoredSignals;
    // The child's RLIMIT_NOFILE, set before exec, for a program that must live with few.
    std::optional<rlimit> descriptorLimit;
};

// How a run ended.
struct Outcome {
    std::string out;
    std::string err;
    int waitStatus = 0;
    bool timedOut = false;   // the deadline passed and the child was killed
    bool started = false;    // false: the program could not be spawned at all
    long maxRssKiB = 0;      // the child's peak resident set
    std::chrono::microseconds cpu{0};  // the child's user and system time
    std::chrono::nanoseconds wall{0};  // from spawn to reaping

    // The exit code, or -1 when it did not exit normally.
    int exitCode() const;
    // "exit 0", "signal 9", "timed out", "not started": for failure messages.
    std::string describe() const;
};

class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running here is killed and reaped, so none outlives its owner.
    ~Child();

    // argv[0] is the program's path. On failure the child is not running and `error` says why.
    static Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       Sink out, Sink err, std::string* error, const SpawnOptions& options = {});

    bool running() const noexcept { return mPid > 0; }
    pid_t pid() const noexcept { return mPid; }

    // Reads standard output (a pipe) until it holds `text` in full. False on end of file, on
    // the deadline, or when more than `text` arrived; `got` holds what was read.
    bool readOutputUntil(const std::string& text, Clock::time_point deadline, std::string* got);

    // Drains the pipes until both close and the child ends; kills it at the deadline.
    Outcome finish(Clock::time_point deadline);

    // Waits for the child to end by itself; false at the deadline (it is left running).
    bool waitExit(Clock::time_point deadline, int* waitStatus, rusage* usage = nullptr);

    // Sends `signal`, waits up to `grace`, then kills it outright. The wait status of its end.
    int stop(int signal, std::chrono::milliseconds grace);

    void sendSignal(int signal) const;

private:
    void reset();

    pid_t mPid = -1;
    int mPidFd = -1;
    int mOut = -1;
    int mErr = -1;
    Clock::time_point mStart;
};

// A child that a test stopped with SIGSTOP stays stopped until the test continues it, however
// the run was started. The kernel continues every process of a group that loses its last member
// whose parent is in another group of its session while one of them is stopped, after a SIGHUP
// (which ends a servicehost and makes registryd reload): ctest and its tests share the group of
// the shell that started them, so a shell that ran them in the background and then ended did
// that to whichever test had a process stopped at that moment. This keeps a process outside the
// group whose child is in it, for as long as this process lives; both end with it. Every
// process of the run stays in its group, so that a signal to the group still reaches them all.
// Once a process; false when it could not be set up.
bool keepProcessGroupLinked();

// Starts a program, collects everything and waits for its end: the usual way to run the tool.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::chrono::milliseconds bound);
// The same with a given standard output (its Pipe is captured into the outcome) and options.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::chrono::milliseconds bound, Sink out, const SpawnOptions& options);

}  // namespace e2e
