/*
 * Starts child processes, collects what they write and reaps them. Child::spawn turns the two
 * sinks into one ordered list of descriptor actions and has it carried out by posix_spawn, or by a
 * forked child when the options ask for ignored signals or a descriptor limit. The Child it
 * returns owns the pid, a pidfd and the read ends of the pipes, with -1 standing for one it does
 * not have. Whichever method reaps the child sets mPid to -1, so that no later signal can reach a
 * process that was given the same pid. keepProcessGroupLinked stands apart: it forks two small
 * processes that live until this one ends.
 */
#include "tests/e2e/Process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace e2e {

namespace {

// The time left as a poll timeout. It is never negative, since poll takes a negative timeout as no
// limit at all, and it is capped so that the count fits an int. Part of a millisecond is dropped:
// 0.4 ms left gives 0, which waitExit takes as the deadline.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Takes the descriptor by reference and leaves -1 in it, so that closing the same one again does
// nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads what is there; false once the pipe is closed (the descriptor is then closed too).
bool drain(int& fd, std::string* into) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // One successful read is enough per call. What remains makes the caller's next poll return
        // at once, and finish gets to look at its deadline between chunks even when a child writes
        // without pause.
        if (got > 0) {
            into->append(buffer, static_cast<size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        // finish drains both pipes after a poll that may have been woken by only one of them, so
        // an empty pipe is ordinary here and stays open. This relies on the O_NONBLOCK that spawn
        // sets.
        if (got < 0 && errno == EAGAIN) return true;
        closeFd(fd);
        return false;
    }
}

// The argv or envp array for exec: two words give three entries, the last one null. The pointers
// lead into `words`, which must outlive the result and stay unchanged.
std::vector<char*> pointers(const std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (const std::string& word : words) out.push_back(const_cast<char*>(word.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Clock::time_point after(std::chrono::milliseconds bound) { return Clock::now() + bound; }

std::vector<std::string> environmentWith(const std::string& name, const std::string* value) {
    std::vector<std::string> env;
    // With the '=' in the prefix, removing PATH leaves an entry such as PATH_EXTRA alone.
    const std::string prefix = name + "=";
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*entry);
    }
    if (value) env.push_back(prefix + *value);
    return env;
}

int Outcome::exitCode() const {
    // waitStatus starts as 0, which reads as a normal exit with code 0, so the two flags have to
    // be asked first. A run that timed out gives -1 even if the program itself had exited by then.
    if (!started || timedOut || !WIFEXITED(waitStatus)) return -1;
    return WEXITSTATUS(waitStatus);
}

std::string Outcome::describe() const {
    if (!started) return "not started";
    if (timedOut) return "timed out";
    if (WIFEXITED(waitStatus)) return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "wait status " + std::to_string(waitStatus);
}

// The source is left with -1 everywhere, so its destructor neither kills the child nor closes
// descriptors that now belong here.
Child::Child(Child&& other) noexcept
    : mPid(std::exchange(other.mPid, -1)),
      mPidFd(std::exchange(other.mPidFd, -1)),
      mOut(std::exchange(other.mOut, -1)),
      mErr(std::exchange(other.mErr, -1)),
      mStart(other.mStart) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held until now is killed and reaped first; overwriting its pid would leave it
        // running with no owner.
        reset();
        mPid = std::exchange(other.mPid, -1);
        mPidFd = std::exchange(other.mPidFd, -1);
        mOut = std::exchange(other.mOut, -1);
        mErr = std::exchange(other.mErr, -1);
        mStart = other.mStart;
    }
    return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
    // The guard matters: kill with a pid of -1 signals every process this one may signal. Until
    // waitpid has reaped the child its pid cannot be reused, so the kill comes first.
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        int status;
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
    }
    closeFd(mPidFd);
    closeFd(mOut);
    closeFd(mErr);
}

namespace {

// One step of setting up a child's descriptors, done by posix_spawn or by a forked child alike.
struct FdAction {
    enum Kind { Open, Dup, Close } kind;
    int target;
    int source;        // Dup
    // Not owned: it points at a literal or into a Sink's path, so the sinks must outlive the
    // actions.
    const char* path;  // Open
    int flags;         // Open
};

// Lists the actions in the order in which they must run, each seeing the descriptors as the ones
// before it left them. The pipe ends need no Close of their own: they are close-on-exec, while the
// copies that dup2 makes are not.
std::vector<FdAction> fdActions(const Sink& out, const Sink& err, int outPipe, int errPipe,
                                const SpawnOptions& options) {
    // A child that reads its standard input finds the end at once instead of taking input meant
    // for the test.
    std::vector<FdAction> actions{{FdAction::Open, STDIN_FILENO, -1, "/dev/null", O_RDONLY}};
    auto route = [&](const Sink& sink, int target, int pipeWrite) {
        switch (sink.kind) {
            case Sink::Pipe:
                actions.push_back({FdAction::Dup, target, pipeWrite, nullptr, 0});
                break;
            case Sink::File:
                actions.push_back({FdAction::Open, target, -1, sink.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC});
                break;
            case Sink::Null:
                actions.push_back({FdAction::Open, target, -1, "/dev/null", O_WRONLY});
                break;
            case Sink::Descriptor:
                actions.push_back({FdAction::Dup, target, sink.fd, nullptr, 0});
                break;
        }
    };
    route(out, STDOUT_FILENO, outPipe);
    route(err, STDERR_FILENO, errPipe);
    // Last, so that even a standard descriptor that was just routed can be closed.
    for (int fd : options.closedFds) actions.push_back({FdAction::Close, fd, -1, nullptr, 0});
    return actions;
}

// The signals a child gets back at their default action, whatever this process did with them,
// so that SIGTERM and SIGPIPE mean to it what they mean to a program started from a shell.
constexpr int kDefaultSignals[] = {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD};

// Only async-signal-safe calls from here to exec: the test process has threads.
[[noreturn]] void execInChild(const std::vector<FdAction>& actions, const SpawnOptions& options, char* const* args,
                              char* const* envp, int reportFd) {
    for (const FdAction& action : actions) {
        switch (action.kind) {
            case FdAction::Open: {
                const int fd = ::open(action.path, action.flags, 0600);
                // open returns the lowest free number, which is the target itself if that was
                // closed. Closing it then would undo the action.
                if (fd >= 0 && fd != action.target) {
                    ::dup2(fd, action.target);
                    ::close(fd);
                }
                break;
            }
            case FdAction::Dup:
                ::dup2(action.source, action.target);
                break;
            case FdAction::Close:
                ::close(action.target);
                break;
        }
    }
    struct sigaction disposition {};
    sigemptyset(&disposition.sa_mask);
    disposition.sa_handler = SIG_DFL;
    // exec resets caught signals by itself but keeps ignored ones ignored, so the defaults have to
    // be set here.
    for (int signal : kDefaultSignals) ::sigaction(signal, &disposition, nullptr);
    disposition.sa_handler = SIG_IGN;
    // After the defaults, so that a signal in both lists, such as SIGPIPE, ends up ignored.
    for (int signal : options.ignoredSignals) ::sigaction(signal, &disposition, nullptr);
    // The signal mask survives exec too: a signal blocked in the forking thread would stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // After the descriptor actions, which a low limit could make fail.
    if (options.descriptorLimit && ::setrlimit(RLIMIT_NOFILE, &*options.descriptorLimit) != 0) {
        const int code = -errno;  // told apart from a failed exec
        [[maybe_unused]] const ssize_t ignored = ::write(reportFd, &code, sizeof code);
        ::_exit(127);
    }
    ::execve(args[0], args, envp);
    // Reached only when execve failed. When it succeeds, reportFd closes with the exec and the
    // parent reads an end of file instead of a code.
    const int code = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(reportFd, &code, sizeof code);
    ::_exit(127);
}

}  // namespace

// Needs at least the program's path in argv. `error` is written only on failure, and the Child
// returned then owns nothing.
Child Child::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   Sink out, Sink err, std::string* error, const SpawnOptions& options) {
    Child child;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int reportPipe[2] = {-1, -1};
    // Can be called at any stage: ends not yet made, or already closed by closeFd, are -1 and are
    // skipped.
    auto fail = [&](const std::string& what, int code) {
        *error = what + ": " + std::strerror(code);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], reportPipe[0], reportPipe[1]}) {
            if (fd >= 0) ::close(fd);
        }
        return Child();
    };
    // Close-on-exec, so that no other child inherits these ends and keeps a pipe open.
    if (out.kind == Sink::Pipe && ::pipe2(outPipe, O_CLOEXEC) < 0) return fail("pipe", errno);
    if (err.kind == Sink::Pipe && ::pipe2(errPipe, O_CLOEXEC) < 0) return fail("pipe", errno);
    const std::vector<FdAction> actions = fdActions(out, err, outPipe[1], errPipe[1], options);

    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(env);
    // Taken before the child exists, so the wall time includes the cost of starting it.
    child.mStart = Clock::now();
    pid_t pid = -1;
    if (options.ignoredSignals.empty() && !options.descriptorLimit) {
        posix_spawn_file_actions_t fileActions;
        posix_spawn_file_actions_init(&fileActions);
        for (const FdAction& action : actions) {
            switch (action.kind) {
                case FdAction::Open:
                    posix_spawn_file_actions_addopen(&fileActions, action.target, action.path, action.flags, 0600);
                    break;
                case FdAction::Dup:
                    posix_spawn_file_actions_adddup2(&fileActions, action.source, action.target);
                    break;
                case FdAction::Close:
                    posix_spawn_file_actions_addclose(&fileActions, action.target);
                    break;
            }
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int signal : kDefaultSignals) sigaddset(&defaults, signal);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // Without these flags the mask and the default set above would be ignored.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // posix_spawn returns the error number instead of setting errno.
        const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &fileActions, &attributes, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fileActions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) return fail("posix_spawn " + argv[0], spawned);
    } else {
        // posix_spawn can reset a signal to its default but neither ignore it nor set a limit:
        // fork and set them.
        if (::pipe2(reportPipe, O_CLOEXEC) < 0) return fail("pipe", errno);
        pid = ::fork();
        if (pid < 0) return fail("fork", errno);
        if (pid == 0) execInChild(actions, options, args.data(), envp.data(), reportPipe[1]);
        // This copy has to go before the read below, which would otherwise never see the end of
        // file that means the exec succeeded.
        closeFd(reportPipe[1]);
        int code = 0;
        ssize_t got;
        // Blocks until the child has either started its program, giving 0 bytes, or reported a
        // whole int.
        while ((got = ::read(reportPipe[0], &code, sizeof code)) < 0 && errno == EINTR) {
        }
        closeFd(reportPipe[0]);
        if (got == static_cast<ssize_t>(sizeof code)) {
            int status;
            // The child has failed and is about to exit; it is reaped here because no Child will
            // own it.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // The sign tells the step that failed: -1 is EPERM from setrlimit, 2 is ENOENT from
            // execve.
            return code < 0 ? fail("setrlimit RLIMIT_NOFILE", -code) : fail("exec " + argv[0], code);
        }
    }

    child.mPid = pid;
    // The child has its own copies. Were these kept open, finish would never see the end of either
    // pipe.
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    child.mOut = outPipe[0];
    child.mErr = errPipe[0];
    for (int fd : {child.mOut, child.mErr}) {
        // Only the read ends change. The write end has flags of its own, so the child's writes
        // block as usual.
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // A descriptor that becomes readable when the child ends lets every wait be one poll.
    child.mPidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return child;
}

// Waits for as many bytes as `text` has, then compares. For a text of 6 bytes with 3 read, it asks
// for at most 3 more; what follows stays in the pipe for finish or a later call. Other output of
// the same length gives false at once, while shorter output is waited on until the deadline or the
// end.
bool Child::readOutputUntil(const std::string& text, Clock::time_point deadline, std::string* got) {
    got->clear();
    while (mOut >= 0 && got->size() < text.size()) {
        pollfd fd{mOut, POLLIN, 0};
        // Past the deadline the timeout is 0, so output that is already there is still read.
        const int ready = ::poll(&fd, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Never more than the awaited text, so nothing that follows it is swallowed.
        char buffer[256];
        const size_t want = std::min(sizeof buffer, text.size() - got->size());
        const ssize_t n = ::read(mOut, buffer, want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        got->append(buffer, static_cast<size_t>(n));
    }
    return *got == text;
}

// Does not read the pipes, so a child that fills one blocks and will not end by itself. After
// true, running() is false, while the pipes and the pidfd stay open until finish is not needed and
// stop or the destructor closes them.
bool Child::waitExit(Clock::time_point deadline, int* waitStatus, rusage* usage) {
    if (mPid <= 0) return false;
    rusage scratch;
    for (;;) {
        // Tried before the deadline is looked at, so a child that has already ended is collected
        // even when no time is left.
        const pid_t done = ::wait4(mPid, waitStatus, WNOHANG, usage ? usage : &scratch);
        if (done == mPid) {
            mPid = -1;
            return true;
        }
        if (done < 0 && errno != EINTR) return false;
        const int left = remainingMs(deadline);
        if (left == 0) return false;
        // The pidfd wakes this poll as soon as the child ends, and the next round reaps it.
        // Without one, the child is looked for every millisecond.
        if (mPidFd >= 0) {
            pollfd fd{mPidFd, POLLIN, 0};
            ::poll(&fd, 1, left);
        } else {
            ::poll(nullptr, 0, std::min(left, 1));
        }
    }
}

// Goes on until the child is reaped and both pipes have ended, since either can come first: output
// may still wait in a pipe after the exit, or a descendant may hold a pipe open. Both pipes are
// read in the same loop, because a child blocked on a full one would never close the other.
// Afterwards this Child owns nothing.
Outcome Child::finish(Clock::time_point deadline) {
    Outcome outcome;
    outcome.started = mPid > 0;
    if (!outcome.started) return outcome;
    rusage usage{};
    bool ended = false;
    while (!ended || mOut >= 0 || mErr >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        if (mOut >= 0) fds[count++] = pollfd{mOut, POLLIN, 0};
        if (mErr >= 0) fds[count++] = pollfd{mErr, POLLIN, 0};
        if (!ended && mPidFd >= 0) fds[count++] = pollfd{mPidFd, POLLIN, 0};
        int left = remainingMs(deadline);
        // With no pidfd nothing wakes the poll when the child ends, so it sleeps 1 ms at most.
        if (!ended && mPidFd < 0) left = std::min(left, 1);
        const int ready = ::poll(fds, count, left);
        if (ready < 0 && errno != EINTR) break;
        if (mOut >= 0) drain(mOut, &outcome.out);
        if (mErr >= 0) drain(mErr, &outcome.err);
        if (!ended) {
            const pid_t done = ::wait4(mPid, &outcome.waitStatus, WNOHANG, &usage);
            if (done == mPid) {
                // Taken at the reaping, so time spent afterwards on pipes that others keep open is
                // not counted.
                outcome.wall = Clock::now() - mStart;
                mPid = -1;
                ended = true;
            }
        }
        // This also applies to a child that has exited while a descendant still holds its output
        // open: the outcome then says timed out, and only the child itself was waited for.
        if (Clock::now() >= deadline && (!ended || mOut >= 0 || mErr >= 0)) {
            outcome.timedOut = true;
            break;
        }
    }
    if (!ended) {
        ::kill(mPid, SIGKILL);
        while (::wait4(mPid, &outcome.waitStatus, 0, &usage) < 0 && errno == EINTR) {
        }
        outcome.wall = Clock::now() - mStart;
        mPid = -1;
    }
    outcome.maxRssKiB = usage.ru_maxrss;
    // chrono carries the microseconds over: 1.7 s of user and 0.6 s of system time are 1 s plus
    // 1300000 us, 2300000 us in all.
    outcome.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    closeFd(mOut);
    closeFd(mErr);
    closeFd(mPidFd);
    return outcome;
}

void Child::sendSignal(int signal) const {
    if (mPid > 0) ::kill(mPid, signal);
}

// Output still in the pipes is discarded. With no child left to stop the result is 0, the same as
// for a clean exit.
int Child::stop(int signal, std::chrono::milliseconds grace) {
    int status = 0;
    if (mPid > 0) {
        ::kill(mPid, signal);
        if (!waitExit(after(grace), &status)) {
            ::kill(mPid, SIGKILL);
            while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
            }
            mPid = -1;
        }
    }
    // Closed only once the child has ended, so that what it writes while shutting down does not
    // raise SIGPIPE.
    closeFd(mOut);
    closeFd(mErr);
    closeFd(mPidFd);
    return status;
}

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::chrono::milliseconds bound) {
    return run(argv, env, bound, Sink::pipe(), SpawnOptions{});
}

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::chrono::milliseconds bound, Sink out, const SpawnOptions& options) {
    std::string error;
    Child child = Child::spawn(argv, env, std::move(out), Sink::pipe(), &error, options);
    if (!child.running()) {
        Outcome outcome;
        // The reason takes the place of the program's standard error, with started left false, so
        // a failed comparison shows it.
        outcome.err = error;
        return outcome;
    }
    // The bound counts from here, after the spawn.
    return child.finish(after(bound));
}

namespace {

// The keepers hold nothing of the test's but the pipe that tells them it ended, so that no
// reader of its output or of a child's waits for them. Only async-signal-safe calls: the test
// process has threads.
[[noreturn]] void keepLink(pid_t group, int alive) {
    // With the pipe's read end at 3, one close_range from 4 up can drop the rest.
    if (::dup2(alive, 3) != 3) ::_exit(1);
    // What the keepers inherited on 0 to 2 gives way to /dev/null, and the close_range below drops
    // the other descriptors. The pipe's write end must not survive in a keeper, or the read
    // further down would never end.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; null >= 0 && fd <= 2; ++fd) ::dup2(null, fd);
    ::close_range(4, ~0U, 0);
    struct sigaction disposition {};
    sigemptyset(&disposition.sa_mask);
    disposition.sa_handler = SIG_DFL;
    for (int signal : kDefaultSignals) ::sigaction(signal, &disposition, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Outside the group, so that its child inside it is a member whose parent is elsewhere.
    if (::setpgid(0, 0) != 0) ::_exit(1);
    const pid_t inner = ::fork();
    if (inner == 0) {
        // Back from the outer keeper's new group into the test's: this makes it the member whose
        // parent is in another group of the session.
        if (::setpgid(0, group) != 0) ::_exit(1);
        char byte;
        // No byte is ever written; the read returns 0 once the last write end is closed.
        while (::read(3, &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(3);
    int status;
    // The outer keeper has to last as long as the inner one, since being its parent is what links
    // the group. If the fork failed it ends at once.
    while (inner > 0 && ::waitpid(inner, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

}  // namespace

bool keepProcessGroupLinked() {
    // The static runs the setup once, even with several threads calling, and a failure is
    // remembered, not tried again. True means that the pipe and the first fork succeeded; the
    // keepers report nothing back.
    static const bool kept = [] {
        int alive[2];
        if (::pipe2(alive, O_CLOEXEC) != 0) return false;
        // Read before the fork, because the outer keeper leaves this group and the inner one has
        // to be told which to join.
        const pid_t group = ::getpgrp();
        const pid_t outer = ::fork();
        if (outer == 0) keepLink(group, alive[0]);
        ::close(alive[0]);
        if (outer < 0) {
            ::close(alive[1]);
            return false;
        }
        // The write end stays open here, and in no program started from here, until this
        // process ends; the inner keeper's read returns then, and both keepers end.
        return true;
    }();
    return kept;
}

}  // namespace e2e
