// registryd's command line and life cycle: what it does with the file at its path at start and
// at exit, which words it refuses, whom it admits, and what it logs.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/unix/IpcProcess.h"
#include "tests/e2e/Harness.h"

namespace e2e {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool exitedWith(const Outcome& outcome, int code) { return outcome.started && outcome.exitCode() == code; }

std::vector<std::string> noRegistryVariable() { return environmentWith(platform::REGISTRY_SOCKET_VARIABLE, nullptr); }

class E2eRegistryd : public Session {
protected:
    // registryd run to its end: for words it must refuse, or a path it must not take.
    Outcome runRegistryd(const std::vector<std::string>& words) const {
        std::vector<std::string> argv{REGISTRYD};
        argv.insert(argv.end(), words.begin(), words.end());
        return run(argv, noRegistryVariable(), RUN_BOUND);
    }

    // An abstract name no other test uses.
    std::string abstractAddress() const {
        return "@dravik-e2e-registryd." + std::to_string(::getpid()) + "." + folder().substr(folder().rfind('-') + 1);
    }

    // A daemon of this test's own, where the session's one does not fit (an abstract socket).
    ::testing::AssertionResult startDaemon(const std::vector<std::string>& words, const std::string& address) {
        std::vector<std::string> argv{REGISTRYD};
        argv.insert(argv.end(), words.begin(), words.end());
        std::string error;
        mDaemonLog = folder() + "/daemon.log";
        mDaemon = Child::spawn(argv, noRegistryVariable(), Sink::null(), Sink::file(mDaemonLog), &error);
        if (!mDaemon.running()) return ::testing::AssertionFailure() << error;
        const auto deadline = after(START_BOUND);
        while (Clock::now() < deadline) {
            if (platform::serviceManagerAt(address) != nullptr) return ::testing::AssertionSuccess();
            int status;
            if (mDaemon.waitExit(Clock::now(), &status)) {
                return ::testing::AssertionFailure() << "registryd ended before serving; its log:\n"
                                                     << readFile(mDaemonLog);
            }
            ::poll(nullptr, 0, 5);
        }
        return ::testing::AssertionFailure() << "registryd did not serve at " << address;
    }

    // A host of echo services on any address, started and left running until the test ends.
    ::testing::AssertionResult startHostAt(const std::string& address, const std::vector<std::string>& words) {
        std::vector<std::string> argv{SERVICEHOST, "--socket", address};
        argv.insert(argv.end(), words.begin(), words.end());
        std::string error;
        mExtraHosts.push_back(Child::spawn(argv, noRegistryVariable(), Sink::pipe(), Sink::null(), &error));
        std::string got;
        if (!mExtraHosts.back().readOutputUntil("ready\n", after(START_BOUND), &got)) {
            return ::testing::AssertionFailure() << "servicehost printed \"" << got << "\": " << error;
        }
        return ::testing::AssertionSuccess();
    }

    // The tool as uid and gid 65534 with no groups; false when this process cannot switch.
    bool dravikAsNobody(const std::string& address, const std::vector<std::string>& args, Outcome* outcome) const {
        if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return false;
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", DRAVIK};
        argv.insert(argv.end(), args.begin(), args.end());
        *outcome = run(argv, environmentWith(platform::REGISTRY_SOCKET_VARIABLE, &address), RUN_BOUND);
        return true;
    }

    void TearDown() override {
        for (Child& host : mExtraHosts) host.stop(SIGTERM, STOP_BOUND);
        if (mDaemon.running()) {
            const int status = mDaemon.stop(SIGTERM, STOP_BOUND);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(mDaemonLog);
        }
        Session::TearDown();
    }

    Child mDaemon;
    std::string mDaemonLog;
    std::vector<Child> mExtraHosts;
};

TEST_F(E2eRegistryd, ALiveSocketIsNeverReplaced) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "svc", "I.Svc"}));
    struct stat before;
    ASSERT_EQ(::lstat(registrySocket().c_str(), &before), 0);
    const Outcome second = runRegistryd({"--socket", registrySocket()});
    EXPECT_TRUE(exitedWith(second, 1)) << second.describe() << "\n" << second.err;
    EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
    struct stat after;
    ASSERT_EQ(::lstat(registrySocket().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket was replaced";
    expectRun({{"list"}, "Found 1 services:\n0\tsvc: [I.Svc]\n", "", 0});
}

// A probe that cannot tell (another user may not connect to a live daemon's socket) leaves the
// socket alone, even where that user could remove it: only a refusal proves it stale.
TEST_F(E2eRegistryd, ASocketThatCannotBeProbedIsNeverTakenForStale) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "svc", "I.Svc"}));
    // Its folder is anyone's to change; the socket (mode 0600) is root's to connect to.
    ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
    struct stat before;
    ASSERT_EQ(::lstat(registrySocket().c_str(), &before), 0);
    const Outcome other = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", REGISTRYD,
                               "--socket", registrySocket()},
                              noRegistryVariable(), RUN_BOUND);
    EXPECT_TRUE(exitedWith(other, 1)) << other.describe() << "\n" << other.err;
    EXPECT_NE(other.err.find("cannot tell whether"), std::string::npos) << other.err;
    struct stat after;
    ASSERT_EQ(::lstat(registrySocket().c_str(), &after), 0) << "the live socket was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket was replaced";
    expectRun({{"list"}, "Found 1 services:\n0\tsvc: [I.Svc]\n", "", 0});
}

TEST_F(E2eRegistryd, AFileThatIsNotASocketIsLeftAlone) {
    const std::string path = registrySocket();
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a regular file", [&] { writeFile(path, "precious\n\x01\x02"); }},
        {"an empty file", [&] { writeFile(path, ""); }},
        {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a symbolic link to a file", [&] {
             writeFile(folder() + "/target", "target bytes");
             ASSERT_EQ(::symlink((folder() + "/target").c_str(), path.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        struct stat before;
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const std::string bytes = S_ISREG(before.st_mode) ? readFile(path) : "";
        const Outcome outcome = runRegistryd({"--socket", path});
        EXPECT_TRUE(exitedWith(outcome, 1)) << outcome.describe() << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find("left alone"), std::string::npos) << outcome.err;
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(readFile(path), bytes);
        }
        if (S_ISLNK(before.st_mode)) {
            EXPECT_EQ(readFile(folder() + "/target"), "target bytes");
        }
        if (S_ISDIR(before.st_mode)) {
            ::rmdir(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
    }
}

TEST_F(E2eRegistryd, AStaleSocketIsReplaced) {
    // A socket file that no one listens on, as a daemon that was killed leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, registrySocket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
    struct stat stale;
    ASSERT_EQ(::lstat(registrySocket().c_str(), &stale), 0);
    ASSERT_TRUE(S_ISSOCK(stale.st_mode));
    // The file is there from the start, so the daemon is ready only once it answers.
    ASSERT_TRUE(startRegistry());
    const auto deadline = after(START_BOUND);
    while (platform::serviceManagerAt(registrySocket()) == nullptr && Clock::now() < deadline) {
        ::poll(nullptr, 0, 5);
    }
    // (A new socket may get the old one's inode number, so only an answer tells them apart.)
    ASSERT_NE(platform::serviceManagerAt(registrySocket()), nullptr) << "nothing answers at the socket";
    ASSERT_TRUE(startHost({"echo", "svc", "I.Svc"}));
    expectRun({{"list"}, "Found 1 services:\n0\tsvc: [I.Svc]\n", "", 0});
}

TEST_F(E2eRegistryd, ExitRemovesItsOwnSocketAndNothingElse) {
    ASSERT_TRUE(startRegistry());
    // Someone put a file of their own where the socket was while the daemon ran.
    ASSERT_EQ(::unlink(registrySocket().c_str()), 0);
    writeFile(registrySocket(), "someone else's\n");
    const int status = stopRegistry();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << registryLog();
    EXPECT_EQ(readFile(registrySocket()), "someone else's\n");
    ::unlink(registrySocket().c_str());

    // On an ordinary stop its own socket goes.
    ASSERT_TRUE(startRegistry());
    const int again = stopRegistry();
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << registryLog();
    struct stat info;
    EXPECT_NE(::lstat(registrySocket().c_str(), &info), 0) << "the daemon left its socket";
}

TEST_F(E2eRegistryd, UsageErrorsByTable) {
    const std::vector<std::vector<std::string>> cases = {
        {"--mode", "8"},
        {"--mode", "9"},
        {"--mode", "0698"},
        {"--mode=0779"},
        {"--mode", "01000"},
        {"--mode"},
        {"--socket", "@x", "--mode", "0600"},
        {"--max-names-per-connection", "0"},
        {"--max-connections-per-uid=010"},
        {"--max-partial-bytes-per-uid", "16M"},
        {"--max-incomplete-connections", "-1"},
        {"--any-user=1"},
        {"--bogus"},
    };
    for (std::vector<std::string> words : cases) {
        SCOPED_TRACE(joined(words));
        // Given a path of its own, so a daemon that wrongly starts shows up as a socket.
        words.insert(words.begin(), {"--socket", registrySocket()});
        const Outcome outcome = runRegistryd(words);
        EXPECT_TRUE(exitedWith(outcome, 2)) << outcome.describe();
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err.rfind("registryd: ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find("\nUsage: registryd "), std::string::npos) << outcome.err;
        struct stat info;
        EXPECT_NE(::lstat(registrySocket().c_str(), &info), 0);
    }
    const Outcome version = runRegistryd({"--version"});
    EXPECT_TRUE(exitedWith(version, 0));
    EXPECT_EQ(version.out, "registryd 0.1\n");
}

// A policy that cannot be read whole ends the start with status 1 and says why, before any
// socket is made: a daemon that served with no rules would lift every reservation. A FIFO or a
// device reads as no bytes at once, so it is refused for what it is, and its open never waits
// for a writer.
TEST_F(E2eRegistryd, APolicyThatIsNotAWholeFileEndsTheStart) {
    const std::string fifo = folder() + "/fifo.policy";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string broken = folder() + "/broken.policy";
    writeFile(broken, "own system.* uid\n");
    const struct {
        std::string path;
        std::string logged;
    } cases[] = {
        {fifo, "registryd: cannot read the policy: \"" + fifo + "\" is a FIFO, not a regular file\n"},
        {"/dev/null", "registryd: cannot read the policy: \"/dev/null\" is a character device, not a regular file\n"},
        {folder(), "registryd: cannot read the policy: \"" + folder() + "\" is a directory, not a regular file\n"},
        {broken, "registryd: cannot read the policy: " + broken + ":1: uid needs a value\n"},
        {folder() + "/none", "registryd: cannot read the policy: " + folder() + "/none: cannot open: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome outcome = runRegistryd({"--socket", registrySocket(), "--policy", c.path});
        EXPECT_TRUE(exitedWith(outcome, 1)) << outcome.describe() << "\n" << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.logged);
        struct stat info;
        EXPECT_NE(::lstat(registrySocket().c_str(), &info), 0) << "it made its socket";
    }
}

// Whom a daemon admits, tried as another user: not the file mode alone, but who gets an answer.
struct Admission {
    const char* what;
    bool abstract;
    std::vector<std::string> words;
};

class E2eRegistrydAdmission : public E2eRegistryd {
protected:
    // Runs `dravik list` as the daemon's own user and as uid 65534 against each daemon in turn.
    void tryAsAnotherUser(const std::vector<Admission>& cases, bool admitted) {
        Outcome probe;
        if (!dravikAsNobody("@nothing", {"list"}, &probe)) GTEST_SKIP() << "needs root and setpriv";
        // The folder must let uid 65534 reach a socket file in it; the socket's own mode decides.
        ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
        const std::string served = "Found 1 services:\n0\tsvc: [I.Svc]\n";
        for (const Admission& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string address = c.abstract ? abstractAddress() : folder() + "/admission.sock";
            std::vector<std::string> words{"--socket", address};
            words.insert(words.end(), c.words.begin(), c.words.end());
            ASSERT_TRUE(startDaemon(words, address));
            ASSERT_TRUE(startHostAt(address, {"--any-user", "echo", "svc", "I.Svc"}));
            const Outcome own =
                run({DRAVIK, "list"}, environmentWith(platform::REGISTRY_SOCKET_VARIABLE, &address), RUN_BOUND);
            EXPECT_EQ(own.out, served) << "its own user is always served";
            Outcome other;
            ASSERT_TRUE(dravikAsNobody(address, {"list"}, &other));
            if (admitted) {
                EXPECT_EQ(other.out, served);
                EXPECT_EQ(other.err, "");
                EXPECT_TRUE(exitedWith(other, 0)) << other.describe();
            } else {
                EXPECT_EQ(other.out, "");
                EXPECT_EQ(other.err, NO_REGISTRY);
                EXPECT_TRUE(exitedWith(other, 20)) << other.describe();
            }
            for (Child& host : mExtraHosts) host.stop(SIGTERM, STOP_BOUND);
            mExtraHosts.clear();
            const int status = mDaemon.stop(SIGTERM, STOP_BOUND);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
};

TEST_F(E2eRegistrydAdmission, AnotherUserIsServedWhereAdmitted) {
    tryAsAnotherUser({{"abstract, --any-user", true, {"--any-user"}}, {"file, mode 0666", false, {"--mode", "0666"}}},
                     true);
}

TEST_F(E2eRegistrydAdmission, AnotherUserIsRefusedWhereNotAdmitted) {
    tryAsAnotherUser({{"abstract, by default", true, {}}, {"file, mode 0600", false, {"--mode", "0600"}}}, false);
}

// The connection quota given on the command line is the one the daemon keeps: another user
// whose host holds a connection has room for one more only where the quota allows two.
TEST_F(E2eRegistrydAdmission, TheConnectionQuotaOfAnotherUserIsTheOneGiven) {
    Outcome probe;
    if (!dravikAsNobody("@nothing", {"list"}, &probe)) GTEST_SKIP() << "needs root and setpriv";
    for (const char* quota : {"1", "2"}) {
        SCOPED_TRACE(std::string("--max-connections-per-uid ") + quota);
        const bool room = quota[0] == '2';
        const std::string address = abstractAddress();
        ASSERT_TRUE(startDaemon({"--socket", address, "--any-user", "--max-connections-per-uid", quota}, address));
        std::string error;
        Child host = Child::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SERVICEHOST,
                                   "--socket", address, "echo", "svc", "I.Svc"},
                                  noRegistryVariable(), Sink::pipe(), Sink::null(), &error);
        ASSERT_TRUE(host.running()) << error;
        std::string got;
        ASSERT_TRUE(host.readOutputUntil("ready\n", after(START_BOUND), &got)) << got;
        Outcome other;
        ASSERT_TRUE(dravikAsNobody(address, {"list"}, &other));
        if (room) {
            EXPECT_EQ(other.out, "Found 1 services:\n0\tsvc: [I.Svc]\n");
            EXPECT_TRUE(exitedWith(other, 0)) << other.describe();
        } else {
            EXPECT_EQ(other.out, "");
            EXPECT_EQ(other.err, NO_REGISTRY);
            EXPECT_TRUE(exitedWith(other, 20)) << other.describe();
            // The daemon's log has a thread of its own: the line follows the refusal, soon.
            const auto logged = after(START_BOUND);
            while (readFile(mDaemonLog).find("uid 65534: its user has 1 connections already") == std::string::npos &&
                   Clock::now() < logged) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_NE(readFile(mDaemonLog).find("uid 65534: its user has 1 connections already"), std::string::npos)
                << readFile(mDaemonLog);
        }
        host.stop(SIGTERM, STOP_BOUND);
        const int status = mDaemon.stop(SIGTERM, STOP_BOUND);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// On a registry open to every user, a reference is registered only by a process of the uid that
// serves it: another user cannot put a name of its own in front of someone else's service.
TEST_F(E2eRegistrydAdmission, AnotherUserCannotRegisterAReferenceItDoesNotServe) {
    Outcome probe;
    if (!dravikAsNobody("@nothing", {"list"}, &probe)) GTEST_SKIP() << "needs root and setpriv";
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    ASSERT_TRUE(startRegistry({"--mode", "0666"}));
    ASSERT_TRUE(startHost({"--any-user", "echo", "svc", "I.Svc"}));
    auto asNobody = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      SERVICEHOST,        "--socket",      registrySocket()};
        argv.insert(argv.end(), words.begin(), words.end());
        return run(argv, noRegistryVariable(), RUN_BOUND);
    };
    const Outcome stolen = asNobody({"alias", "stolen", "svc"});
    EXPECT_TRUE(exitedWith(stolen, 1)) << stolen.describe() << "\n" << stolen.err;
    EXPECT_NE(stolen.err.find("status -1"), std::string::npos) << stolen.err;
    // Its own services it may register; the owner's alias of its own service is allowed too.
    std::string error;
    Child own = Child::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SERVICEHOST,
                              "--socket", registrySocket(), "echo", "mine", "I.Mine"},
                             noRegistryVariable(), Sink::pipe(), Sink::null(), &error);
    ASSERT_TRUE(own.running()) << error;
    std::string got;
    EXPECT_TRUE(own.readOutputUntil("ready\n", after(START_BOUND), &got)) << got;
    ASSERT_TRUE(startHost({"alias", "again", "svc"}));
    expectRun({{"list"}, "Found 3 services:\n0\tsvc: [I.Svc]\n1\tmine: [I.Mine]\n2\tagain: [I.Svc]\n", "", 0});
    // The daemon's log has a thread of its own: the line follows the refusal, soon.
    const auto logged = after(START_BOUND);
    while (registryLog().find("refused \"stolen\" from pid ") == std::string::npos && Clock::now() < logged) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(registryLog().find("refused \"stolen\" from pid "), std::string::npos) << registryLog();
    own.stop(SIGTERM, STOP_BOUND);
}

// A flood of bad peers must not become a flood of log lines: the first is written, the rest of
// each second are counted in one line.
TEST_F(E2eRegistryd, RepeatedRefusalsAreSummarisedNotLoggedOneAFrame) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(waitForRegistryLogLines(1));
    constexpr int kPeers = 300;
    for (int i = 0; i < kPeers; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, registrySocket().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        // A length word no frame may have, then nothing more.
        const char bad[] = "\xff\xff\xff\xff";
        EXPECT_EQ(::send(fd, bad, 4, MSG_NOSIGNAL), 4);
        ::close(fd);
    }
    const auto deadline = after(START_BOUND);
    while (registryLog().find("more like it") == std::string::npos && Clock::now() < deadline) {
        ::poll(nullptr, 0, 20);
    }
    const std::string log = registryLog();
    EXPECT_NE(log.find("more like it"), std::string::npos) << log;
    const auto lines = std::count(log.begin(), log.end(), '\n');
    EXPECT_LE(lines, 10) << "a line for every bad peer:\n" << log;
    // The daemon serves on.
    expectRun({{"list"}, "Found 0 services:\n", "", 0});
}

// Context switches of one thread of `pid` so far, voluntary and not; -1 when it cannot be read.
long switchesOf(pid_t pid, pid_t thread) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/status");
    std::string line;
    long total = -1;
    while (std::getline(status, line)) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (line.rfind(key, 0) == 0) total = std::max(total, 0L) + std::stol(line.substr(std::strlen(key)));
        }
    }
    return total;
}

// Registrations past the log's rate are held for the summary at the end of their second, which
// the main thread writes: it is woken for the first line held in a second, not for every one.
TEST_F(E2eRegistryd, AFloodOfRegistrationsWakesTheMainThreadOnceASecondNotOnceAName) {
    constexpr int kNames = 3000;
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(waitForRegistryLogLines(2));
    const pid_t registry = registryPid();
    const long before = switchesOf(registry, registry);
    ASSERT_GE(before, 0);
    const auto start = Clock::now();
    ASSERT_TRUE(startHost({"many", "flood", std::to_string(kNames), "I.Flood"}));
    const long woken = switchesOf(registry, registry) - before;
    const long seconds = std::chrono::ceil<std::chrono::seconds>(Clock::now() - start).count();
    // Each second of the flood: a wake for its registrations' first held line, and one for the
    // drops' should any come; a few more for the start of the host's connection.
    EXPECT_LE(woken, 4 + 2 * seconds) << "the main thread was woken " << woken << " times for " << kNames
                                      << " registrations in " << seconds << " s";
    // And the flood was summarised, not written a line a name.
    const auto deadline = after(START_BOUND);
    while (registryLog().find("more like it") == std::string::npos && Clock::now() < deadline) ::poll(nullptr, 0, 20);
    EXPECT_NE(registryLog().find("registered \"flood2999\" for pid "), std::string::npos) << registryLog();
}

TEST_F(E2eRegistryd, ANameThatWouldForgeAListingLineIsRefused) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "real", "I.Real"}));
    for (const char* name : {"x\n1\tforged", "bell\a", "del\x7f"}) {
        SCOPED_TRACE(name);
        const Outcome refused = runRefusedHost({"echo", name, "I.Forged"});
        EXPECT_TRUE(exitedWith(refused, 1)) << refused.describe();
        EXPECT_NE(refused.err.find("status -22"), std::string::npos) << refused.err;
    }
    expectRun({{"list"}, "Found 1 services:\n0\treal: [I.Real]\n", "", 0});
}

TEST_F(E2eRegistryd, NamesPerConnectionQuotaAndWhatItLogs) {
    ASSERT_TRUE(startRegistry({"--max-names-per-connection=2"}));
    const Outcome over = runRefusedHost({"many", "n", "3", "I.N"});
    EXPECT_TRUE(exitedWith(over, 1)) << over.describe();
    EXPECT_NE(over.err.find("status -122"), std::string::npos) << over.err;
    ASSERT_TRUE(startHost({"many", "m", "2", "I.M"}));
    expectRun({{"list"}, "Found 2 services:\n0\tm0: [I.M]\n1\tm1: [I.M]\n", "", 0});

    // The daemon's log has a thread of its own: its lines follow what they tell, soon.
    const auto logged = after(START_BOUND);
    while (registryLog().find("registryd: registered \"m1\" for pid ") == std::string::npos && Clock::now() < logged) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string log = registryLog();
    const std::string start = "registryd: serving at \"" + registrySocket() + "\" (mode 0600); admits uid " +
                              std::to_string(::geteuid());
    EXPECT_EQ(log.rfind(start, 0), 0u) << log;
    EXPECT_NE(log.find("2 names a connection"), std::string::npos) << log;
    EXPECT_NE(log.find("registryd: refused \"n2\" from pid "), std::string::npos) << log;
    EXPECT_NE(log.find("registryd: registered \"m1\" for pid "), std::string::npos) << log;
    // The refused host's first two names went with its connection.
    const auto deadline = after(START_BOUND);
    while (registryLog().find("registryd: dropped \"n1\" of pid ") == std::string::npos && Clock::now() < deadline) {
        ::poll(nullptr, 0, 5);
    }
    EXPECT_NE(registryLog().find("registryd: dropped \"n0\" of pid "), std::string::npos) << registryLog();
    EXPECT_NE(registryLog().find("registryd: dropped \"n1\" of pid "), std::string::npos) << registryLog();
}


// Who may take a name away while its holder is connected: the holder's own connection, and
// root; another connection, of the holder's uid or not, is refused and the name stays. What a
// name was charged, its place in its connection's count and its bytes in its user's budget,
// comes back whole, whoever took it away: once its holders are gone, a user whose budget was
// full fills all of it again.
TEST_F(E2eRegistryd, ANameIsUnregisteredByItsConnectionOrRootAndItsRoomComesBack) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    // Two names a connection, and a user's bytes for two names of three letters.
    const std::string budget = std::to_string(2 * platform::nameCost(platform::String16("n.1")));
    ASSERT_TRUE(startRegistry({"--mode", "0666", "--max-names-per-connection=2", "--max-name-bytes-per-uid", budget}));
    ASSERT_TRUE(startHost({"echo", "svc", "I.Svc"}));
    std::vector<Child> peers;
    auto peer = [&](bool asNobody, const std::vector<std::string>& words, const std::string& said) {
        std::vector<std::string> argv;
        if (asNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), {REGISTRY_PEER_BINARY, registrySocket()});
        argv.insert(argv.end(), words.begin(), words.end());
        const std::string log = folder() + "/peer-" + std::to_string(peers.size()) + ".log";
        std::string error;
        peers.push_back(Child::spawn(argv, noRegistryVariable(), Sink::pipe(), Sink::file(log), &error));
        if (!peers.back().running()) return ::testing::AssertionFailure() << error;
        std::string got;
        if (!peers.back().readOutputUntil(said + "ready\n", after(START_BOUND), &got)) {
            return ::testing::AssertionFailure() << "registry_peer said:\n" << got << "\nits log: " << readFile(log);
        }
        return ::testing::AssertionSuccess();
    };
    // uid 65534's first connection: its count is full at two, and comes back as its own names
    // go; root's name is not its to take, and a name nobody holds is not found.
    ASSERT_TRUE(peer(true,
                     {"add", "n.1", "add", "n.2", "add", "n.3", "remove", "n.1", "remove", "n.2", "add", "n.3", "add",
                      "n.4", "remove", "svc", "remove", "n.0"},
                     "add n.1: OK\nadd n.2: OK\nadd n.3: QUOTA_EXCEEDED\nremove n.1: OK\nremove n.2: OK\n"
                     "add n.3: OK\nadd n.4: OK\nremove svc: PERMISSION_DENIED\nremove n.0: NAME_NOT_FOUND\n"));
    // Its second connection: the user's bytes are all taken, and the first one's names are not
    // this one's to take.
    ASSERT_TRUE(peer(true, {"add", "m.1", "remove", "n.3"}, "add m.1: QUOTA_EXCEEDED\nremove n.3: PERMISSION_DENIED\n"));
    // Root takes any name, and its bytes go back to the user they were charged to.
    ASSERT_TRUE(peer(false, {"remove", "n.3"}, "remove n.3: OK\n"));
    ASSERT_TRUE(peer(true, {"add", "m.1"}, "add m.1: OK\n"));
    expectRun({{"list"}, "Found 3 services:\n0\tsvc: [I.Svc]\n1\tn.4: [test.IPeer]\n2\tm.1: [test.IPeer]\n", "", 0});

    for (Child& each : peers) each.stop(SIGTERM, STOP_BOUND);
    peers.clear();
    const Outcome left = dravikUntil({"list"}, "Found 1 services:\n0\tsvc: [I.Svc]\n");
    ASSERT_EQ(left.out, "Found 1 services:\n0\tsvc: [I.Svc]\n");
    // Nothing stayed charged to the user: two names of its size fit again, on two connections
    // (so that the count of neither stands in the way), and a third does not.
    ASSERT_TRUE(peer(true, {"add", "z.1"}, "add z.1: OK\n"));
    ASSERT_TRUE(peer(true, {"add", "z.2", "add", "z.3"}, "add z.2: OK\nadd z.3: QUOTA_EXCEEDED\n"));

    // The daemon's log has a thread of its own: its lines follow what they tell, soon.
    const std::string taken = "registryd: dropped \"n.3\" of pid ";
    const auto logged = after(START_BOUND);
    while (registryLog().find(taken) == std::string::npos && Clock::now() < logged) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string log = registryLog();
    const size_t drop = log.find(taken);
    ASSERT_NE(drop, std::string::npos) << log;
    const std::string line = log.substr(drop, log.find('\n', drop) - drop);
    EXPECT_NE(line.find(" uid 65534: unregistered by pid "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 6), " uid 0") << line;
    EXPECT_NE(log.find("registryd: refused to unregister \"svc\" from pid "), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
