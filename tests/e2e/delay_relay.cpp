// A slow link for the tests: runs PROGRAM on one end of a socket pair and relays between it and
// this program's standard input and output, holding every chunk MS milliseconds each way before
// passing it on, in order, as a long link's latency does. The end of either side is passed on
// once what came before it has gone; the relay ends when PROGRAM's output has.
//   delay_relay MS PROGRAM [ARG...]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Direction {
    int from;
    int to;
    std::deque<std::pair<Clock::time_point, std::string>> held;
    bool ended = false;   // nothing more comes from `from`
    bool passed = false;  // and that end was passed on to `to`
};

bool writeAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: delay_relay MS PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    const std::chrono::milliseconds delay(std::atoi(argv[1]));
    std::signal(SIGPIPE, SIG_IGN);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::dup2(pair[1], STDIN_FILENO);
        ::dup2(pair[1], STDOUT_FILENO);
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    ::close(pair[1]);
    Direction up{STDIN_FILENO, pair[0], {}};
    Direction down{pair[0], STDOUT_FILENO, {}};
    Direction* const both[] = {&up, &down};
    while (!down.passed) {
        const Clock::time_point now = Clock::now();
        int wait = -1;
        for (Direction* d : both) {
            while (!d->held.empty() && d->held.front().first <= now) {
                if (!writeAll(d->to, d->held.front().second)) d->ended = true;
                d->held.pop_front();
            }
            if (d->ended && d->held.empty() && !d->passed) {
                if (::shutdown(d->to, SHUT_WR) != 0) ::close(d->to);
                d->passed = true;
            }
            if (!d->held.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(d->held.front().first - now).count();
                wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
            }
        }
        if (down.passed) break;
        pollfd ready[2];
        nfds_t count = 0;
        Direction* polled[2];
        for (Direction* d : both) {
            if (d->ended) continue;
            ready[count] = {d->from, POLLIN, 0};
            polled[count++] = d;
        }
        if (count == 0 && wait < 0) break;
        if (::poll(ready, count, wait) < 0 && errno != EINTR) return 1;
        for (nfds_t i = 0; i < count; ++i) {
            if (ready[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t got = ::read(polled[i]->from, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                polled[i]->ended = true;
                continue;
            }
            polled[i]->held.emplace_back(Clock::now() + delay, std::string(buffer, static_cast<size_t>(got)));
        }
    }
    ::close(pair[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}
