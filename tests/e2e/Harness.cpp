/*
 * Runs the registry daemon, the service hosts and the tool as real processes and judges them from
 * outside, by wait status, output bytes, log files and the socket. SetUp makes a private folder
 * whose paths the later steps use; startRegistry() comes before the hosts, since it settles
 * mSocket, the address that hosts and tool runs are given. Waits on files, logs and tool output
 * are polling loops: look, compare the clock with a deadline, pause, look again. TearDown undoes
 * it in reverse, hosts before registry before folder, and also fails the test when a program it
 * stops does not exit with 0.
 */
#include "tests/e2e/Harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <cstddef>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

#include "platform/ipc/ServiceManager.h"
#include "platform/unix/RegistryAddress.h"

namespace e2e {

namespace {

// A short pause between two looks at something that changes on its own (a file appearing, a
// name being dropped); every loop that uses it also has a deadline.
void pause() { ::poll(nullptr, 0, 2); }

// A file that cannot be opened reads as an empty string, so a loop may poll a log before it exists
// and a failure message can always include one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True when something listening at `address` ("@NAME" abstract, else a path) takes a connection.
bool canConnect(const std::string& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // Leaves at least one zero byte at the end of sun_path, which was zeroed above; a longer
    // address is cut to fit.
    const size_t length = std::min(address.size(), sizeof where.sun_path - 1);
    std::memcpy(where.sun_path, address.data(), length);
    if (address.starts_with("@")) where.sun_path[0] = '\0';
    // The length covers only the bytes in use, because in an abstract name trailing zeros would
    // count as part of the name. "@reg" becomes a zero byte and "reg", so the size is the offset
    // of sun_path plus 4.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&where), size) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// The folders are tried in order and the first executable match wins: "setpriv" is looked for as
// /usr/bin/setpriv, then /bin/setpriv, and so on.
std::string findSystemProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const std::string candidate = std::string(folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

namespace {

// Takes a raw status as waitpid() gives it. Death by a signal is not clean, even by the SIGTERM
// that was sent: the program has to catch it and exit with 0.
bool endedCleanly(int waitStatus) { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

// Turns a raw wait status into words for failure messages: on Linux 768 reads "exit 3" and 9 reads
// "signal 9".
std::string describeStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "wait status " + std::to_string(waitStatus);
}

}  // namespace

// The quotes keep word boundaries visible: {"check", "a b"} gives 'check' 'a b', and an empty word
// still shows as ''.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        out += '\'' + word + '\'';
    }
    return out;
}

void Session::SetUp() {
    // The registry and hosts that a test stops must stay stopped while it looks.
    ASSERT_TRUE(keepProcessGroupLinked()) << std::strerror(errno);
    // A short base keeps the socket path well inside the 108 bytes a Unix address may hold.
    std::string pattern = "/tmp/dravik-e2e-XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so the pattern must be a writable string. A
    // failed assertion leaves SetUp here with mFolder still empty, which TearDown checks before it
    // removes anything.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    mFolder = pattern;
    mSocket = mFolder + "/registry.sock";
    mRegistryLog = mFolder + "/registryd.log";
}

void Session::TearDown() {
    // A test may have left any of them stopped, and a stopped process takes no SIGTERM.
    for (Host& host : mHosts) host.child.sendSignal(SIGCONT);
    mRegistry.sendSignal(SIGCONT);
    // Hosts first, so that the registry sees them go before it is stopped itself.
    for (Host& host : mHosts) {
        if (!host.child.running()) continue;
        const int status = host.child.stop(SIGTERM, STOP_BOUND);
        // An EXPECT, not an ASSERT: an early return here would leave the remaining hosts and the
        // registry running.
        EXPECT_TRUE(endedCleanly(status)) << "servicehost " << joined(host.words) << " ended with "
                                          << describeStatus(status) << " on SIGTERM; its log:\n"
                                          << readFile(host.log);
    }
    if (mRegistry.running()) {
        const int status = mRegistry.stop(SIGTERM, STOP_BOUND);
        EXPECT_TRUE(endedCleanly(status)) << "registryd ended with " << describeStatus(status)
                                          << " on SIGTERM; its log:\n" << registryLog();
        struct stat info;
        // An abstract address has no file to look for. For a path, lstat() has to fail, which
        // shows that the daemon removed its socket on the way out.
        if (!mSocket.starts_with("@")) {
            EXPECT_NE(::lstat(mSocket.c_str(), &info), 0) << "registryd left its socket behind";
        }
    }
    mHosts.clear();
    if (!mFolder.empty()) {
        // With an error_code, remove_all() reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }
}

::testing::AssertionResult Session::startRegistry(const std::vector<std::string>& extra) {
    return startRegistry(extra, StartOptions{});
}

::testing::AssertionResult Session::startRegistry(const std::vector<std::string>& extra, const StartOptions& options,
                                                  const std::string& socket) {
    // A given socket replaces the private path for the rest of the session, so hosts and tool runs
    // started later follow it.
    if (!socket.empty()) mSocket = socket;
    std::vector<std::string> argv = options.prefix;
    // The prefix comes first, so its program is the one spawned and the daemon's path and words
    // are its arguments.
    argv.insert(argv.end(), {REGISTRYD, "--socket", mSocket});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    mRegistry = Child::spawn(argv, environmentWith(platform::REGISTRY_SOCKET_VARIABLE, nullptr), Sink::null(),
                             Sink::file(mRegistryLog), &error, options.spawn);
    if (!mRegistry.running()) return ::testing::AssertionFailure() << error;
    const bool abstract = mSocket.starts_with("@");
    const auto deadline = after(START_BOUND);
    for (;;) {
        struct stat info;
        // For a path, a socket file is enough and no connection is made; the && belongs wholly to
        // the second branch of the conditional.
        if (abstract ? canConnect(mSocket) : ::lstat(mSocket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            return ::testing::AssertionSuccess();
        }
        int status;
        // A deadline of now makes this a look rather than a wait. A daemon that dies early is
        // reported at once with its status and log, not after the full START_BOUND.
        if (mRegistry.waitExit(Clock::now(), &status)) {
            return ::testing::AssertionFailure() << "registryd ended with " << describeStatus(status)
                                                 << " before its socket appeared; its log:\n"
                                                 << registryLog();
        }
        if (Clock::now() >= deadline) {
            return ::testing::AssertionFailure() << "no socket at " << mSocket << " after "
                                                 << START_BOUND.count() << " ms; log:\n"
                                                 << registryLog();
        }
        pause();
    }
}

::testing::AssertionResult Session::startHost(const std::vector<std::string>& words, size_t* index) {
    return startHost(words, StartOptions{}, index);
}

::testing::AssertionResult Session::startHost(const std::vector<std::string>& words, const StartOptions& options,
                                              size_t* index, const std::string& lastName) {
    Host host;
    host.words = words;
    // The counter goes up on every attempt, also one that fails to spawn and never enters mHosts,
    // so no two hosts share a log. The number in the file name can therefore differ from the
    // host's index.
    host.log = mFolder + "/servicehost-" + std::to_string(mHostCount++) + ".log";
    std::vector<std::string> argv = options.prefix;
    argv.insert(argv.end(), {SERVICEHOST, "--socket", mSocket});
    argv.insert(argv.end(), words.begin(), words.end());
    const auto& closed = options.spawn.closedFds;
    // A host started with standard output closed cannot print "ready", so the registry is asked
    // for its last name instead.
    const bool speaks = std::find(closed.begin(), closed.end(), STDOUT_FILENO) == closed.end();
    if (!speaks && lastName.empty()) return ::testing::AssertionFailure() << "no name to wait for";
    std::string error;
    host.child = Child::spawn(argv, environmentWith(platform::REGISTRY_SOCKET_VARIABLE, nullptr), Sink::pipe(),
                              Sink::file(host.log), &error, options.spawn);
    if (!host.child.running()) return ::testing::AssertionFailure() << error;
    std::string got;
    bool ready;
    if (speaks) {
        ready = host.child.readOutputUntil("ready\n", after(START_BOUND), &got);
    } else {
        const std::string found = "Service " + lastName + ": found\n";
        got = dravikUntil({"check", lastName}, found).out;
        ready = got == found;
    }
    // The host is stored before its readiness is judged, so that TearDown also stops one that
    // started but never became ready. From here on `host` is moved from and mHosts.back() has to
    // be used.
    mHosts.push_back(std::move(host));
    if (index) *index = mHosts.size() - 1;
    if (!ready) {
        Host& failed = mHosts.back();
        int status = 0;
        // A host that failed may still be on its way out; this short wait lets the message give
        // its exit status instead of "still running".
        const bool ended = failed.child.waitExit(after(std::chrono::milliseconds(100)), &status);
        return ::testing::AssertionFailure()
               << "servicehost " << joined(words) << (speaks ? " printed \"" : " left dravik check saying \"") << got
               << (speaks ? "\" instead of \"ready\\n\" (" : "\" (")
               << (ended ? describeStatus(status) : std::string("still running")) << "); its log:\n"
               << readFile(failed.log);
    }
    return ::testing::AssertionSuccess();
}

// This host never enters mHosts: run() collects its end and output, so it has no index and no log
// file.
Outcome Session::runRefusedHost(const std::vector<std::string>& words) {
    std::vector<std::string> argv{SERVICEHOST, "--socket", mSocket};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, environmentWith(platform::REGISTRY_SOCKET_VARIABLE, nullptr), RUN_BOUND);
}

int Session::stopRegistry() { return mRegistry.stop(SIGTERM, STOP_BOUND); }

void Session::signalRegistry(int signal) const { mRegistry.sendSignal(signal); }

// at() throws for an index that no startHost() call gave out.
void Session::signalHost(size_t index, int signal) const { mHosts.at(index).child.sendSignal(signal); }

bool Session::registryRunning(int* waitStatus) {
    int status = 0;
    if (!mRegistry.running()) return false;
    if (!mRegistry.waitExit(Clock::now(), &status)) return true;
    if (waitStatus) *waitStatus = status;
    return false;
}

bool Session::waitHostEnd(size_t index, int* waitStatus) {
    Host& host = mHosts.at(index);
    return host.child.waitExit(after(STOP_BOUND), waitStatus);
}

void Session::killHost(size_t index) {
    Host& host = mHosts.at(index);
    // The status is dropped because death by SIGKILL is what the caller wants; nothing here
    // expects a clean exit.
    host.child.stop(SIGKILL, STOP_BOUND);
}

std::string Session::hostLog(size_t index) const { return readFile(mHosts.at(index).log); }

std::string Session::hostLogAfterStart(size_t index) const {
    const std::string log = hostLog(index);
    const size_t end = log.find('\n');
    // Both the prefix and its newline are required, so a start line still being written counts as
    // absent. "servicehost: descriptor limit 64\nx\n" gives "x\n".
    if (!log.starts_with("servicehost: descriptor limit ") || end == std::string::npos) {
        ADD_FAILURE() << "the host's log does not start with its descriptor limit:\n" << log;
        return log;
    }
    return log.substr(end + 1);
}

Outcome Session::dravik(const std::vector<std::string>& args) const { return dravikAt(&mSocket, args); }

Outcome Session::dravikAt(const std::string* address, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{DRAVIK};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, environmentWith(platform::REGISTRY_SOCKET_VARIABLE, address), RUN_BOUND);
}

namespace {

// The environment for the tool: the session's registry, then the options' own settings.
std::vector<std::string> dravikEnvironment(const std::string& socket, const RunOptions& options) {
    std::vector<std::string> env = environmentWith(platform::REGISTRY_SOCKET_VARIABLE, &socket);
    for (const std::string& setting : options.env) {
        // The name keeps its '=', so "PATH=/x" replaces "PATH=..." but leaves "PATHS=..." alone.
        // Each setting must contain a '=': without one the name would be empty and match every
        // entry.
        const std::string name = setting.substr(0, setting.find('=') + 1);
        // Old entries go first so that the name appears once. A setting can thereby also replace
        // the registry address put in above.
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name); });
        env.push_back(setting);
    }
    return env;
}

std::vector<std::string> dravikArgv(const RunOptions& options, const std::vector<std::string>& args) {
    std::vector<std::string> argv = options.prefix;
    argv.push_back(DRAVIK);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

Outcome Session::dravik(const std::vector<std::string>& args, const RunOptions& options) const {
    return run(dravikArgv(options, args), dravikEnvironment(mSocket, options), options.bound, options.out,
               options.spawn);
}

Child Session::startDravik(const std::vector<std::string>& args, const RunOptions& options) const {
    std::string error;
    Child child = Child::spawn(dravikArgv(options, args), dravikEnvironment(mSocket, options), options.out,
                               options.err, &error, options.spawn);
    // A failed spawn fails the test but does not end it, so the caller still receives a Child, one
    // that is not running.
    EXPECT_TRUE(child.running()) << error;
    return child;
}

Child Session::startDravik(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{DRAVIK};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    Child child = Child::spawn(argv, environmentWith(platform::REGISTRY_SOCKET_VARIABLE, &mSocket), Sink::pipe(),
                               Sink::pipe(), &error);
    EXPECT_TRUE(child.running()) << error;
    return child;
}

Outcome Session::dravikUntil(const std::vector<std::string>& args, const std::string& out,
                             std::chrono::milliseconds bound) const {
    const auto deadline = after(bound);
    for (;;) {
        Outcome got = dravik(args);
        // The tool runs at least once, and the last outcome is returned even when it does not
        // match, so the caller must compare it. The bound is checked only between runs: one slow
        // run can last beyond it, up to RUN_BOUND.
        if (got.out == out || Clock::now() >= deadline) return got;
        pause();
    }
}

std::string Session::registryLog() const { return readFile(mRegistryLog); }

bool Session::waitForRegistryLogLines(size_t lines, std::chrono::milliseconds bound) const {
    const auto deadline = after(bound);
    for (;;) {
        const std::string log = registryLog();
        // Counts newlines, so a last line still being written is not included: "a\nb" counts as
        // one.
        const auto count = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
        if (count >= lines) return true;
        if (Clock::now() >= deadline) return false;
        pause();
    }
}

bool Session::waitForRegistryLog(const std::string& text, std::chrono::milliseconds bound) const {
    const auto deadline = after(bound);
    // Searches the whole log from its start, so text written before this call satisfies the wait
    // too.
    while (registryLog().find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        pause();
    }
    return true;
}

void Session::expectRun(const Expected& row) const { expectOutcome(dravik(row.args), row); }

void expectOutcome(const Outcome& got, const Expected& row) {
    // Names the command in each failure below. The three checks are EXPECTs, so one mismatch does
    // not hide the others.
    SCOPED_TRACE("dravik " + joined(row.args));
    EXPECT_EQ(got.out, row.out);
    EXPECT_EQ(got.err, row.err);
    EXPECT_EQ(got.exitCode(), row.status) << got.describe();
}

}  // namespace e2e
