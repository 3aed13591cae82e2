// Fresh connections: clients that each connect, make one lookup and close, over and over, against
// a registryd and against the raw floor, in interleaved rounds. The floor gives each connection
// a thread of its own: threads started beforehand (four a client) each wait in accept, take a
// connection, answer every request on it with the registry's own reply and close at the peer's
// end, then accept again: a registry that did no work at all, with no handoff and no wake-up
// between the accept and the first answer.
//
//   bench_fresh [--clients=16] [--seconds=1] [--rounds=5] [--server=LABEL:REGISTRYD:SERVICEHOST]...
//
// The registryd and servicehost of this build ("this build"), and each --server another pair (an older build, say), measured in the same rounds. Each round runs every
// server once, in an order turned by one each round. Printed for each: connections a second and
// the 99th percentile of connect-to-first-answer (from before connect() until the lookup's reply
// is read), each as min / median / max over the rounds and as a ratio to the floor's in the same
// round; and the 99th percentile of connect() alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/FloorWire.h"
#include "bench/Lookups.h"
#include "platform/unix/RegistryAddress.h"
#include "tests/e2e/Process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStartBound{60000};
constexpr std::chrono::milliseconds kStopBound{10000};
const std::string kName = "echo";

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_fresh: %s\n", why.c_str());
    std::exit(1);
}

struct ServerBuild {
    std::string label, registryd, servicehost;
};

struct Options {
    int clients = 16;
    double seconds = 1;
    int rounds = 5;
    std::vector<ServerBuild> servers;
};

Options parse(int argc, char** argv) {
    Options options;
    options.servers.push_back({"this build", REGISTRYD_BINARY, SERVICEHOST_BINARY});
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const auto value = [&](const char* name) -> const char* {
            const std::string prefix = std::string("--") + name + "=";
            return word.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
        };
        const char* v = nullptr;
        if ((v = value("clients"))) {
            options.clients = std::atoi(v);
        } else if ((v = value("seconds"))) {
            options.seconds = std::atof(v);
        } else if ((v = value("rounds"))) {
            options.rounds = std::atoi(v);
        } else if ((v = value("server"))) {
            const std::string text = v;
            const size_t first = text.find(':');
            const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
            if (second == std::string::npos) fail("--server is LABEL:REGISTRYD:SERVICEHOST");
            options.servers.push_back(
                {text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)});
        } else {
            fail("unknown argument \"" + word + "\"");
        }
    }
    if (options.clients < 1 || options.seconds <= 0 || options.rounds < 1) fail("every count must be positive");

    return options;
}

bool waitForSocket(const std::string& path) {
    const auto deadline = e2e::after(kStartBound);
    for (;;) {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
        if (e2e::Clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 2);
    }
}

// A registryd with one host holding kName, in a folder of its own.
struct Registry {
    ServerBuild server;
    std::string socket;
    e2e::Child daemon, host;

    Registry(ServerBuild what, const std::string& folder) : server(std::move(what)) {
        const std::string base = folder + "/" + std::to_string(reinterpret_cast<uintptr_t>(this));
        socket = base + ".sock";
        const auto env = e2e::environmentWith(platform::REGISTRY_SOCKET_VARIABLE, nullptr);
        std::string error;
        daemon = e2e::Child::spawn({server.registryd, "--socket", socket}, env, e2e::Sink::null(),
                                   e2e::Sink::file(base + ".registryd.log"), &error);
        if (!daemon.running() || !waitForSocket(socket)) fail(server.label + ": registryd did not start " + error);
        host = e2e::Child::spawn({server.servicehost, "--socket", socket, "echo", kName, "bench.IEcho"}, env,
                                 e2e::Sink::pipe(), e2e::Sink::file(base + ".servicehost.log"), &error);
        std::string got;
        if (!host.running() || !host.readOutputUntil("ready\n", e2e::after(kStartBound), &got)) {
            fail(server.label + ": servicehost did not get ready " + error);
        }
    }
    ~Registry() {
        host.stop(SIGTERM, kStopBound);
        daemon.stop(SIGTERM, kStopBound);
    }
};

// The floor, in a process of its own (forked before this one has a thread), so that its
// processor time is its own.
pid_t startFloor(const std::string& socket, const std::string& reply, int threadCount) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    // The registry's backlog.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener, 128) < 0) {
        fail("the floor cannot listen");
    }
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork failed");
    if (pid > 0) {
        ::close(listener);
        return pid;
    }
    // Threads enough that one always waits in accept while the clients' connections are served.
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([listener, reply] {
            std::string answer = reply;
            unsigned char buffer[4096];
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    std::_Exit(1);
                }
                size_t have = 0;
                for (;;) {
                    const ssize_t got = ::recv(fd, buffer + have, sizeof buffer - have, 0);
                    if (got <= 0) break;
                    have += static_cast<size_t>(got);
                    if (!bench::answerAll(fd, answer, buffer, sizeof buffer, &have)) break;
                }
                ::close(fd);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::_Exit(0);
}

struct Round {
    double rate = 0;           // connections a second
    double answerP99Us = 0;    // connect-to-first-answer
    double connectP99Us = 0;   // connect() alone
    long failed = 0;
};

double percentile(std::vector<uint32_t>& values, double fraction) {
    if (values.empty()) return 0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

// `clients` threads, each connecting, looking up `name` once and closing, until `duration`.
Round runRound(const std::string& socket, int clients, std::chrono::duration<double> duration) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<uint32_t>> answers(static_cast<size_t>(clients)), connects(answers.size());
    std::vector<long> failures(answers.size(), 0);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < answers.size(); ++c) {
        threads.emplace_back([&, c] {
            answers[c].reserve(1 << 16);
            connects[c].reserve(1 << 16);
            unsigned char frame[512];
            unsigned char buffer[4096];
            floorwire::Out out{frame, frame + sizeof frame};
            floorwire::hello(out);
            const floorwire::Request request = floorwire::beginRequest(out, 1, 0, floorwire::kRegistryLookup);
            out.units(floorwire::kString16, kName.data(), kName.size());
            floorwire::endRequest(out, request);
            const size_t length = static_cast<size_t>(out.at - frame);
            while (!stop.load(std::memory_order_relaxed)) {
                const auto begun = Clock::now();
                const int fd = floorwire::connectTo(socket.c_str());
                const auto connected = Clock::now();
                floorwire::Reply reply;
                const bool answered = fd >= 0 && floorwire::sendAll(fd, frame, length) &&
                                      floorwire::readReply(fd, buffer, sizeof buffer, &reply) && reply.callId == 1 &&
                                      reply.status == 0 && reply.objectCount == 1;
                const auto done = Clock::now();
                if (fd >= 0) ::close(fd);
                if (!answered) {
                    ++failures[c];
                    continue;
                }
                using ns = std::chrono::nanoseconds;
                answers[c].push_back(static_cast<uint32_t>(std::chrono::duration_cast<ns>(done - begun).count()));
                connects[c].push_back(static_cast<uint32_t>(std::chrono::duration_cast<ns>(connected - begun).count()));
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    stop = true;
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<uint32_t> allAnswers, allConnects;
    Round round;
    for (size_t c = 0; c < answers.size(); ++c) {
        allAnswers.insert(allAnswers.end(), answers[c].begin(), answers[c].end());
        allConnects.insert(allConnects.end(), connects[c].begin(), connects[c].end());
        round.failed += failures[c];
    }
    round.rate = static_cast<double>(allAnswers.size()) / seconds;
    round.answerP99Us = percentile(allAnswers, 0.99) / 1000;
    round.connectP99Us = percentile(allConnects, 0.99) / 1000;
    return round;
}

struct Spread {
    double min, median, max;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

std::string shown(const Spread& spread, const char* format) {
    char text[128];
    const std::string f = std::string(format) + " / " + format + " / " + format;
    std::snprintf(text, sizeof text, f.c_str(), spread.min, spread.median, spread.max);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravik-fresh-XXXXXX";
    if (!::mkdtemp(folder.data())) fail("no temporary folder");

    std::vector<std::unique_ptr<Registry>> registries;
    for (const ServerBuild& server : options.servers) registries.push_back(std::make_unique<Registry>(server, folder));
    const std::string reply = bench::registryLookupReply(registries[0]->socket, kName);
    if (reply.empty()) fail("the registry did not answer a lookup");
    const std::string floorSocket = folder + "/floor.sock";
    const pid_t floor = startFloor(floorSocket, reply, 4 * options.clients);

    // Index 0 is the floor; the rest are the registries, in the order given.
    std::vector<std::string> sockets{floorSocket};
    for (const auto& registry : registries) sockets.push_back(registry->socket);
    std::vector<std::vector<Round>> rounds(sockets.size());
    const std::chrono::duration<double> duration(options.seconds);
    // A first connect and warm caches belong to no round.
    for (const std::string& socket : sockets) runRound(socket, options.clients, std::chrono::milliseconds(200));
    for (int r = 0; r < options.rounds; ++r) {
        for (size_t k = 0; k < sockets.size(); ++k) {
            const size_t which = (k + static_cast<size_t>(r)) % sockets.size();
            rounds[which].push_back(runRound(sockets[which], options.clients, duration));
        }
    }
    ::kill(floor, SIGKILL);
    ::waitpid(floor, nullptr, 0);
    std::vector<std::string> labels{"floor (thread a connection)"};
    for (const auto& registry : registries) labels.push_back("registryd: " + registry->server.label);
    registries.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    std::printf("%d clients, each: connect, one lookup, close; %d rounds x %.1f s, servers in turn\n", options.clients,
                options.rounds, options.seconds);
    std::printf("%-34s %-30s %-24s %-27s %-22s %-18s %s\n", "server", "connections/s min/med/max", "ratio to floor",
                "p99 connect-to-answer us", "ratio to floor", "p99 connect us", "failed");
    for (size_t k = 0; k < sockets.size(); ++k) {
        std::vector<double> rate, answer, connect, rateRatio, answerRatio;
        long failed = 0;
        for (size_t r = 0; r < rounds[k].size(); ++r) {
            rate.push_back(rounds[k][r].rate);
            answer.push_back(rounds[k][r].answerP99Us);
            connect.push_back(rounds[k][r].connectP99Us);
            rateRatio.push_back(rounds[k][r].rate / rounds[0][r].rate);
            answerRatio.push_back(rounds[k][r].answerP99Us / rounds[0][r].answerP99Us);
            failed += rounds[k][r].failed;
        }
        const std::string& label = labels[k];
        std::printf("%-34s %-30s %-24s %-27s %-22s %-18s %ld\n", label.c_str(), shown(spreadOf(rate), "%.0f").c_str(),
                    shown(spreadOf(rateRatio), "%.2f").c_str(), shown(spreadOf(answer), "%.0f").c_str(),
                    shown(spreadOf(answerRatio), "%.2f").c_str(), shown(spreadOf(connect), "%.0f").c_str(), failed);
    }
    std::printf("targets: connections a second >= 1.00x the floor's; p99 connect-to-answer <= 1.50x the floor's\n");
    return 0;
}
