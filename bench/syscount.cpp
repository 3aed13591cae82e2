// Runs one program and counts the system calls it makes, every thread and child process
// included, from its execve on: "syscount: CALLS" as the last line of standard error, after the
// program's own output. The exit status is the program's.
//   syscount [--null-out] PROGRAM ARGS...
// --null-out sends the program's standard output to /dev/null, as measure does.
// Why its own counter: the figure is wanted on any Linux machine that builds the benchmarks,
// and neither a tracing tool nor kernel tracepoints can be counted on there; a tracer of its
// own child needs no privilege. The run is slowed by every stop, so it is never timed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

extern char** environ;

int main(int argc, char** argv) {
    int first = 1;
    bool nullOut = false;
    if (argc > 1 && std::strcmp(argv[1], "--null-out") == 0) {
        nullOut = true;
        first = 2;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: syscount [--null-out] PROGRAM ARGS...\n");
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("syscount: fork");
        return 127;
    }
    if (child == 0) {
        if (nullOut) {
            const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
        }
        // Stopped until the tracer has set its options, so that no thread the program starts
        // escapes it.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0 || ::raise(SIGSTOP) != 0) ::_exit(127);
        ::execve(argv[first], argv + first, environ);
        ::_exit(127);
    }

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(status)) {
        std::fprintf(stderr, "syscount: the program did not start\n");
        return 127;
    }
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) < 0 ||
        ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) < 0) {
        std::perror("syscount: ptrace");
        return 127;
    }

    long calls = 0;
    bool counting = false;  // from the program's execve on: what came before is this launcher's
    bool infoFailed = false;
    int exitStatus = 0;
    std::unordered_set<pid_t> seen{child};
    for (;;) {
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) continue;
            break;  // ECHILD: every thread has gone
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == child) exitStatus = status;
            seen.erase(tid);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int signal = WSTOPSIG(status);
        int deliver = 0;
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
                infoFailed = true;
            } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                if (!counting && tid == child && info.entry.nr == SYS_execve) counting = true;
                if (counting) ++calls;
            }
        } else if (signal == SIGTRAP && (status >> 16) != 0) {
            // A clone, fork or exec event: the new thread reports on its own.
        } else if (signal == SIGSTOP && seen.insert(tid).second) {
            // A new thread's first stop belongs to the tracing, not to the program.
        } else {
            deliver = signal;
        }
        seen.insert(tid);
        ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    if (infoFailed) {
        std::fprintf(stderr, "syscount: this kernel cannot tell a system call's entry from its exit\n");
        return 127;
    }
    std::fprintf(stderr, "syscount: %ld\n", calls);
    if (WIFEXITED(exitStatus)) return WEXITSTATUS(exitStatus);
    return 128 + (WIFSIGNALED(exitStatus) ? WTERMSIG(exitStatus) : 0);
}
