// Runs one program and reports its wall time and peak memory: "measure: WALL_NS MAXRSS_KIB CPU_US"
// as the last line of standard error, after the program's own output.
//   measure [--null-out] PROGRAM ARGS...
// --null-out sends the program's standard output to /dev/null, where a terminal-less run of the
// tool usually writes, so that a pipe and its reader are not part of what is timed.
// Why a separate launcher: Linux counts into a child's ru_maxrss the resident set of the process
// that spawned it (the memory it shared until exec). Spawned from this small static program,
// the figure is the measured program's own peak, with this program's few pages as its floor.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
    int first = 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (argc > 1 && std::strcmp(argv[1], "--null-out") == 0) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        first = 2;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: measure [--null-out] PROGRAM ARGS...\n");
        return 2;
    }
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    if (posix_spawn(&pid, argv[first], &actions, nullptr, argv + first, environ) != 0) return 127;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long long wall = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    const long long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
                          usage.ru_stime.tv_usec;
    std::fprintf(stderr, "measure: %lld %ld %lld\n", wall, usage.ru_maxrss, cpu);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
