// Where registry lookups from many clients go: the daemon against raw servers of several shapes,
// each driven by the same clients, with what the server's processors did a lookup.
//
//   registry_probe [--server=registry|blocking|epoll] [--clients=16] [--seconds=2]
//                  [--instances=16] [--threads=1] [--work-ns=0] [--rounds=3]
//
// registry: a registryd (with 20000 names on one host), started for the run. blocking: one
// thread a connection, blocking in recv, in a process of its own. epoll: `instances` epoll
// instances in a process of its own, the connections spread over them in turn, `threads`
// threads waiting in each, spinning `work-ns` after each reply (work a real server does). A raw
// server answers every lookup with the registry's own reply to the first name.
// Each round prints lookups a second, the server's user and system time a lookup, its thread
// migrations and its involuntary context switches a lookup, and how busy the machine was.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/FloorWire.h"
#include "bench/Lookups.h"
#include "bench/Stage.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string server = "registry";
    int clients = 16;
    double seconds = 2;
    size_t instances = 16;
    size_t threads = 1;
    long workNs = 0;
    int rounds = 3;
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "registry_probe: %s\n", why.c_str());
    std::exit(1);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const auto value = [&](const char* name) -> const char* {
            const std::string prefix = std::string("--") + name + "=";
            return word.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
        };
        const char* v = nullptr;
        if ((v = value("server"))) {
            options.server = v;
        } else if ((v = value("clients"))) {
            options.clients = std::atoi(v);
        } else if ((v = value("seconds"))) {
            options.seconds = std::atof(v);
        } else if ((v = value("instances"))) {
            options.instances = static_cast<size_t>(std::atol(v));
        } else if ((v = value("threads"))) {
            options.threads = static_cast<size_t>(std::atol(v));
        } else if ((v = value("work-ns"))) {
            options.workNs = std::atol(v);
        } else if ((v = value("rounds"))) {
            options.rounds = std::atoi(v);
        } else {
            fail("unknown argument \"" + word + "\"");
        }
    }
    if (options.server != "registry" && options.server != "blocking" && options.server != "epoll") {
        fail("--server is registry, blocking or epoll");
    }
    if (options.clients < 1 || options.seconds <= 0 || options.instances < 1 || options.threads < 1 ||
        options.rounds < 1 || options.workNs < 0) {
        fail("every count must be positive");
    }
    return options;
}

// The raw server, in a child of its own so that its processor time is its own; runs until its
// connections end.
[[noreturn]] void rawServer(const Options& options, const std::vector<int>& fds, const std::string& answer) {
    std::vector<std::thread> threads;
    std::vector<int> instances;
    if (options.server == "blocking") {
        for (int fd : fds) {
            threads.emplace_back([fd, answer, &options] {
                std::string reply = answer;
                unsigned char buffer[8192];
                size_t have = 0;
                for (;;) {
                    const ssize_t got = ::recv(fd, buffer + have, sizeof buffer - have, 0);
                    if (got <= 0) return;
                    have += static_cast<size_t>(got);
                    if (!bench::answerAll(fd, reply, buffer, sizeof buffer, &have, options.workNs)) return;
                }
            });
        }
    } else {
        for (size_t i = 0; i < options.instances; ++i) instances.push_back(::epoll_create1(0));
        for (size_t i = 0; i < fds.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLET;
            event.data.fd = fds[i];
            ::epoll_ctl(instances[i % instances.size()], EPOLL_CTL_ADD, fds[i], &event);
        }
        for (size_t t = 0; t < options.instances * options.threads; ++t) {
            threads.emplace_back([epoll = instances[t % instances.size()], answer, &options] {
                std::string reply = answer;
                unsigned char buffer[8192];
                for (;;) {
                    epoll_event event{};
                    if (::epoll_wait(epoll, &event, 1, -1) < 0) return;
                    size_t have = 0;
                    const ssize_t got = ::recv(event.data.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got == 0) return;
                    if (got < 0) continue;
                    have = static_cast<size_t>(got);
                    bench::answerAll(event.data.fd, reply, buffer, sizeof buffer, &have, options.workNs);
                }
            });
        }
    }
    for (std::thread& thread : threads) thread.join();
    std::_Exit(0);
}

struct ProcessTimes {
    double userS = 0, systemS = 0;
    long involuntary = 0;
};

// The process's user and system time, and its threads' involuntary switches, from /proc.
ProcessTimes timesOf(pid_t pid) {
    ProcessTimes times;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return times;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) times.userS = std::atof(field.c_str()) / tick;
        if (index == 15) times.systemS = std::atof(field.c_str()) / tick;
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* folder = ::opendir(tasks.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream status(tasks + "/" + entry->d_name + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) times.involuntary += std::atol(line.c_str() + 27);
            }
        }
        ::closedir(folder);
    }
    return times;
}

// Busy and total jiffies of the whole machine.
std::pair<long, long> machineJiffies() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long values[8] = {};
    stat >> cpu;
    for (long& value : values) stat >> value;
    long total = 0;
    for (long value : values) total += value;
    return {total - values[3] - values[4], total};
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    bench::Stage stage;
    std::string error;
    constexpr int kNames = 20000;
    if (!stage.startRegistry(&error, {"--max-names-per-connection", std::to_string(kNames + 1)}) ||
        !stage.startHost({"many", "m.svc", std::to_string(kNames), "test.IEcho"}, &error)) {
        fail(error);
    }
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back("m.svc" + std::to_string(i));

    // The registry's own reply to a lookup, for the raw servers to answer with.
    const std::string answer = bench::registryLookupReply(stage.socket(), names[0]);
    if (answer.empty()) fail("the registry did not answer a lookup");

    for (int round = 0; round < options.rounds; ++round) {
        std::vector<int> fds;
        pid_t server = stage.registryPid();
        pid_t child = -1;
        if (options.server == "registry") {
            for (int c = 0; c < options.clients; ++c) {
                const int fd = floorwire::connectTo(stage.socket().c_str());
                if (fd < 0) fail("cannot connect to the registry");
                fds.push_back(fd);
            }
        } else {
            std::vector<int> theirs;
            for (int c = 0; c < options.clients; ++c) {
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) fail("socketpair failed");
                fds.push_back(pair[0]);
                theirs.push_back(pair[1]);
            }
            child = ::fork();
            if (child < 0) fail("fork failed");
            if (child == 0) {
                for (int fd : fds) ::close(fd);
                rawServer(options, theirs, answer);
            }
            for (int fd : theirs) ::close(fd);
            server = child;
        }

        std::atomic<bool> stop{false};
        std::vector<long> counts(fds.size(), 0);
        std::vector<std::thread> clients;
        const ProcessTimes before = timesOf(server);
        const auto busyBefore = machineJiffies();
        const auto start = Clock::now();
        for (size_t c = 0; c < fds.size(); ++c) {
            clients.emplace_back([&, c] { counts[c] = bench::lookupLoop(fds[c], names, c * 7919, stop); });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
        stop = true;
        for (std::thread& client : clients) client.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const ProcessTimes after = timesOf(server);
        const auto busyAfter = machineJiffies();
        long total = 0;
        for (long count : counts) {
            if (count < 0) fail("a lookup failed");
            total += count;
        }
        for (int fd : fds) ::close(fd);
        if (child > 0) ::waitpid(child, nullptr, 0);

        const double lookups = static_cast<double>(total);
        std::printf("%s, %d clients%s: %.0f lookups/s; server a lookup: user %.2f us, system %.2f us, "
                    "%.2f involuntary switches; machine %.0f%% busy\n",
                    options.server.c_str(), options.clients,
                    options.server == "epoll" ? (", " + std::to_string(options.instances) + " instances x " +
                                                 std::to_string(options.threads) + " threads, work " +
                                                 std::to_string(options.workNs) + " ns")
                                                    .c_str()
                                              : "",
                    lookups / seconds, (after.userS - before.userS) * 1e6 / lookups,
                    (after.systemS - before.systemS) * 1e6 / lookups,
                    static_cast<double>(after.involuntary - before.involuntary) / lookups,
                    100.0 * static_cast<double>(busyAfter.first - busyBefore.first) /
                        static_cast<double>(std::max<long>(1, busyAfter.second - busyBefore.second)));
    }
    return 0;
}
