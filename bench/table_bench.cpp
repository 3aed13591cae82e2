// One table of ratios, every figure measured beside its floor in the same run: the transport
// against a raw socket pair, and a call from a process that serves against the same call from
// one that does not; a call carrying a large parcel each way against a raw socket pair moving the
// same frames; `dravik call` and `dravik check` as whole processes against static
// raw-socket programs that make the same connects and round trips; `dravik list` at four sizes
// against one raw round trip and one write a service, and against the tool's own two round
// trips a service, with its system calls a service; the registry's lookup rate against raw
// socket pairs that answer the same bytes; a call with IPC_TRACE set, against the same call
// without it, in process and as `dravik call`; and a call from the Python binding against the
// same call from C++; and the tool's commands through dravik-bridge over an exec: link beside
// the same commands direct. Measurements take turns within every round (A, then its floor, then A
// again in the next round), so that a machine that slows down mid-run slows both sides alike;
// each row shows min, median and max over the rounds.
// Registration, fresh connections and an idle daemon are their own drivers' figures, read here.
//   bench_table [transport] [parcels] [process] [python] [list] [registry] [registration] [fresh] [idle] [link]
// Without arguments every part runs; with some, those alone (bench/table.sh passes its own).
#include <algorithm>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/Answer.h"
#include "bench/FloorWire.h"
#include "bench/Lookups.h"
#include "bench/Stage.h"
#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"
#include "platform/unix/Socket.h"
#include "platform/unix/Trace.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

const std::string FLOOR_CALL = FLOOR_CALL_BINARY;
const std::string FLOOR_CALL_PATH = FLOOR_CALL_PATH_BINARY;
const std::string FLOOR_CHECK = FLOOR_CHECK_BINARY;
const std::string FLOOR_LIST = FLOOR_LIST_BINARY;
const std::string FLOOR_LIST_PATH = FLOOR_LIST_PATH_BINARY;
const std::string FLOOR_START = FLOOR_START_BINARY;
const std::string SYSCOUNT = SYSCOUNT_BINARY;
const std::string CPP_CALL = CPP_CALL_BINARY;

const char* const kEchoInterface = "bench.IEcho";
constexpr int kHosts = 4;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_table: %s\n", why.c_str());
    std::fflush(stderr);
    // The stages' destructors stop their daemons; exit() runs none for locals, so quick_exit
    // would leak them: throw out to main instead.
    throw std::runtime_error(why);
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return out;
}

// One row of the table.
struct Row {
    std::string what;
    std::string unit;
    Spread measured;
    std::string floorName;
    std::optional<Spread> floor;
    std::optional<Spread> ratio;
    std::string target;
    std::optional<bool> holds;
};

std::vector<Row> gRows;
// Lines printed under the table: rows that were skipped, and why.
std::vector<std::string> gNotes;

// The settings of an IpcProcess of this program: the environment's, never with a trace, so that
// an IPC_TRACE set where the table runs traces nothing but the rows that ask for it.
IpcSettings untracedSettings() {
    IpcSettings settings = IpcSettings::fromEnvironment();
    settings.tracePath.clear();
    return settings;
}

// `env` with `name` removed and, when `value` is given, set again.
std::vector<std::string> withVariable(std::vector<std::string> env, const std::string& name,
                                      const std::string* value) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
    return env;
}

std::vector<std::string> withoutRegistryVariable() {
    return e2e::environmentWith(REGISTRY_SOCKET_VARIABLE, nullptr);
}

// Enhanced packet blocks in the pcapng file at `path` (one a frame), or -1 when it is not one.
long tracedFrames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto word = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
        return v;
    };
    constexpr uint32_t kSectionHeader = 0x0A0D0D0A, kEnhancedPacket = 6;
    if (bytes.size() < 12 || word(0) != kSectionHeader) return -1;
    long frames = 0;
    for (size_t at = 0; at < bytes.size();) {
        if (bytes.size() - at < 12) return -1;
        const uint32_t length = word(at + 4);
        if (length < 12 || length % 4 != 0 || length > bytes.size() - at) return -1;
        if (word(at) == kEnhancedPacket) ++frames;
        at += length;
    }
    return frames;
}

void addRatioRow(const std::string& what, const std::string& unit, const std::vector<double>& a,
                 const std::string& floorName, const std::vector<double>& b, double maxRatio) {
    Row row{what, unit, spreadOf(a), floorName, spreadOf(b), spreadOf(ratios(a, b)), "", std::nullopt};
    if (maxRatio > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "<= %.2fx", maxRatio);
        row.target = text;
        row.holds = row.ratio->median <= maxRatio;
    }
    gRows.push_back(std::move(row));
}

std::string figure(double v) {
    char text[32];
    if (v >= 100000) {
        std::snprintf(text, sizeof text, "%.0f", v);
    } else if (v >= 100) {
        std::snprintf(text, sizeof text, "%.1f", v);
    } else {
        std::snprintf(text, sizeof text, "%.2f", v);
    }
    return text;
}

std::string spreadText(const Spread& s) { return figure(s.min) + " / " + figure(s.median) + " / " + figure(s.max); }

void printTable() {
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"row", "unit", "measured min / med / max", "floor", "floor min / med / max",
                     "ratio min / med / max", "target"});
    for (const Row& row : gRows) {
        std::string target = row.target;
        if (row.holds) target += *row.holds ? "  holds" : "  MISSED";
        cells.push_back({row.what, row.unit, spreadText(row.measured), row.floorName.empty() ? "-" : row.floorName,
                         row.floor ? spreadText(*row.floor) : "-", row.ratio ? spreadText(*row.ratio) : "-",
                         target});
    }
    std::vector<size_t> width(7, 0);
    for (const auto& line : cells) {
        for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
    }
    for (size_t l = 0; l < cells.size(); ++l) {
        std::string text;
        for (size_t i = 0; i < cells[l].size(); ++i) {
            std::string cell = cells[l][i];
            if (i + 1 < cells[l].size()) cell.resize(width[i], ' ');
            text += cell;
            if (i + 1 < cells[l].size()) text += " | ";
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::printf("%s\n", text.c_str());
        if (l == 0) {
            size_t total = 0;
            for (size_t w : width) total += w + 3;
            std::printf("%s\n", std::string(total - 3, '-').c_str());
        }
    }
}

// --- the transport ---------------------------------------------------------------------------

using bench::Answer;
using bench::frameBytes;
constexpr uint64_t kAnswerId = bench::ANSWER_ID;
constexpr uint32_t kAnswerCode = bench::ANSWER_CODE;
const char* const kAnswerInterface = bench::ANSWER_INTERFACE;

bool readFramed(int fd, std::string* payload) {
    unsigned char header[4];
    if (!receiveAll(fd, header, 4)) return false;
    payload->resize(floorwire::get32(header));
    return receiveAll(fd, payload->data(), payload->size());
}

// The raw floor's far end: a socket pair whose other end a thread answers, each frame read
// with `reply`. Gone with its scope, also when a failure throws past it: the thread would end
// the program if it were still joinable then.
class AnsweringPair {
public:
    explicit AnsweringPair(const std::string& reply) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mFds) < 0) fail("socketpair failed");
        mThread = std::thread([fd = mFds[1], &reply] {
            std::string payload;
            while (readFramed(fd, &payload) && sendAll(fd, reply.data(), reply.size())) {
            }
        });
    }
    ~AnsweringPair() {
        ::shutdown(mFds[0], SHUT_RDWR);
        mThread.join();
        ::close(mFds[0]);
        ::close(mFds[1]);
    }
    int fd() const { return mFds[0]; }

    AnsweringPair(const AnsweringPair&) = delete;
    AnsweringPair& operator=(const AnsweringPair&) = delete;

private:
    int mFds[2] = {-1, -1};
    std::thread mThread;
};

void transportRows(int rounds, int trips) {
    const sp<IpcProcess> server = IpcProcess::create(untracedSettings());
    server->publishAt(kAnswerId, make<Answer>());
    const std::string address = "@dravik-bench-table." + std::to_string(::getpid());
    std::string error;
    if (server->serve(address, ServerOptions{}, &error) != OK) fail("cannot serve: " + error);
    // With no trace, as a process without IPC_TRACE: what tracing off costs is in this row.
    const sp<IpcProcess> client = IpcProcess::create(untracedSettings());
    sp<IBinder> remote = client->remoteObject(address, kAnswerId);
    // The same client with a trace to a file of the stage's folder (no daemons: its folder only),
    // bounded far above what the rounds write, so that it records every frame to the end.
    const bench::Stage scratch;
    if (scratch.folder().empty()) fail("no temporary folder");
    IpcSettings tracing = untracedSettings();
    tracing.tracePath = scratch.folder() + "/transport.pcapng";
    tracing.traceMaxBytes = uint64_t{1} << 32;
    const sp<IpcProcess> tracedClient = IpcProcess::create(tracing);
    if (!tracedClient->trace()) fail("cannot trace to " + tracing.tracePath);
    sp<IBinder> tracedRemote = tracedClient->remoteObject(address, kAnswerId);
    Parcel request;
    request.writeInterfaceToken(String16(kAnswerInterface));
    request.writeInt32(7);
    Parcel answer;
    answer.writeInt32(static_cast<int32_t>(kAnswerCode));

    const std::string requestBytes = frameBytes(FrameKind::Request, request);
    const std::string replyBytes = frameBytes(FrameKind::Reply, answer);
    // What the transport's two ends cannot avoid: read a length word and the frame, write the
    // answer; no parsing, no allocation per call, no lookup.
    const AnsweringPair echo(replyBytes);
    const int floorFd = echo.fd();

    Parcel reply;
    std::string payload;
    // A first connect and warm caches belong to neither side.
    for (int i = 0; i < 200; ++i) {
        remote->sendTransaction(kAnswerCode, request, &reply);
        tracedRemote->sendTransaction(kAnswerCode, request, &reply);
        sendAll(floorFd, requestBytes.data(), requestBytes.size());
        readFramed(floorFd, &payload);
    }
    std::vector<double> transport, raw, traced;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < trips; ++i) {
            if (remote->sendTransaction(kAnswerCode, request, &reply) != OK) fail("the transaction failed");
        }
        transport.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / trips);
        start = Clock::now();
        for (int i = 0; i < trips; ++i) {
            if (!sendAll(floorFd, requestBytes.data(), requestBytes.size()) || !readFramed(floorFd, &payload)) {
                fail("the socket pair failed");
            }
        }
        raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / trips);
        start = Clock::now();
        for (int i = 0; i < trips; ++i) {
            if (tracedRemote->sendTransaction(kAnswerCode, request, &reply) != OK) fail("a traced transaction failed");
        }
        traced.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / trips);
    }
    if (tracedClient->trace()->stopped()) fail("the transport's trace stopped before the rounds ended");
    // Each frame is in the file once its write returns: for every trip (warm-up included) a
    // request sent and a reply received. The client serves nothing, so it says no hello.
    const long frames = tracedFrames(tracing.tracePath);
    if (frames != 2L * (200 + static_cast<long>(rounds) * trips)) {
        fail("the transport's trace holds " + std::to_string(frames) + " frames, not one for each sent and received");
    }
    tracedRemote.clear();
    tracedClient->shutdown();
    remote.clear();
    client->shutdown();
    server->shutdown();
    addRatioRow("transport round trip (token + i32)", "us", transport, "raw socket pair", raw, 1.2);
    addRatioRow("transport round trip, client traced to a file", "us", traced, "same, untraced", transport, 0);
}

// A call from a thread of a process that also serves (an object published, its endpoint
// listening, its handler pool waiting in epoll), beside the very same call from a process that
// only calls, as the tool is: from the serving process's main thread, and from inside one of its
// handlers. In the serving process the reply is read by whichever thread leads and its caller
// must be woken at once: a wake-up that waits for some later pass shows here, above all on the
// call that takes 2 ms, while the pool has nothing to read meanwhile. Each side is bench/cpp_call
// in a process of its own started for the round, as the Python row's sides are, the three in
// turns (the order turned by one each round), so that none runs warm in this long-lived program
// while another starts cold, and a machine that slows down mid-round slows them alike.
void servingRows(int rounds, int quickTrips, int slowTrips) {
    bench::Stage stage;
    std::string error;
    if (!stage.startRegistry(&error) || !stage.startHost({"echo", "echo", kEchoInterface}, &error) ||
        !stage.startHost({"slow", "slow", kEchoInterface, "2"}, &error)) {
        fail(error);
    }
    const std::vector<std::string> env = withVariable(withoutRegistryVariable(), IPC_TRACE_VARIABLE, nullptr);
    const auto round = [&](const std::string& service, int warm, int trips, const std::string& mode) {
        std::vector<std::string> argv{CPP_CALL, stage.socket(), service, kEchoInterface, std::to_string(warm),
                                      std::to_string(trips)};
        if (!mode.empty()) argv.push_back(mode);
        const e2e::Outcome run = e2e::run(argv, env, std::chrono::milliseconds(120000));
        char* end = nullptr;
        const double us = std::strtod(run.out.c_str(), &end);
        if (run.exitCode() != 0 || end == run.out.c_str() || us <= 0) {
            fail("cpp_call " + service + " " + mode + ": " + run.describe() + ", out \"" + run.out + "\", err \"" +
                 run.err + "\"");
        }
        return us;
    };
    const std::string modes[3] = {"", "main", "handler"};
    std::vector<double> quick[3], slow[3];
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            const int which = (k + r) % 3;
            // Each process makes its first connect and its warm-up calls (200, 3) untimed.
            quick[which].push_back(round("echo", 200, quickTrips, modes[which]));
            slow[which].push_back(round("slow", 3, slowTrips, modes[which]));
        }
    }
    addRatioRow("call from a serving process: main thread (echo)", "us", quick[1], "same call, client-only process",
                quick[0], 1.2);
    addRatioRow("call from a serving process: main thread (2 ms)", "us", slow[1], "same call, client-only process",
                slow[0], 1.2);
    addRatioRow("call from a serving process: its handler (echo)", "us", quick[2], "same call, client-only process",
                quick[0], 1.2);
    addRatioRow("call from a serving process: its handler (2 ms)", "us", slow[2], "same call, client-only process",
                slow[0], 1.2);
}

// --- large parcels -------------------------------------------------------------------------

// The units of a string that fills an echo host's reply to exactly `parcelBytes` of parcel part
// (its byte count, the values, its object count): the reply is the request's values behind two
// int32, so the request's parcel part is 10 bytes less.
size_t echoStringUnits(size_t parcelBytes) {
    const size_t overhead = 4 + 2 * 5 + 5 + 2 * std::strlen(kEchoInterface) + 5 + 4;
    return (parcelBytes - overhead) / 2;
}

// A call to a service host's echo that carries one long string each way, beside a raw socket
// pair that moves the very same two frames: the length word read, then the frame into a buffer
// kept from trip to trip, the answer written; no parsing, no allocation, no page it has not
// touched before. What the framework adds above the two copies the kernel makes is its own.
void parcelRows(int rounds, const std::vector<std::pair<size_t, int>>& sizes) {
    bench::Stage stage;
    std::string error;
    if (!stage.startRegistry(&error) || !stage.startHost({"echo", "echo", kEchoInterface}, &error)) fail(error);
    WireObject echoAt;
    {
        sp<ServiceManager> registry = serviceManagerAt(stage.socket());
        sp<IBinder> service = registry ? registry->lookupService(String16("echo")) : nullptr;
        if (!service || !asRemoteObject(service)) fail("the echo service cannot be looked up");
        echoAt = WireObject{asRemoteObject(service)->address(), asRemoteObject(service)->id()};
    }
    const sp<IpcProcess> client = IpcProcess::create(untracedSettings());
    sp<IBinder> echo = client->remoteObject(echoAt.address, echoAt.id);
    constexpr uint32_t kCode = 1;

    for (const auto& [parcelBytes, trips] : sizes) {
        const size_t units = echoStringUnits(parcelBytes);
        std::u16string text(units, u'\0');
        // Every unit's two bytes differ, so that a byte order mixed up on the way shows.
        for (size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(0x4100 + i % 0x3F00);
        const String16 carried(std::move(text));
        Parcel request;
        request.writeInterfaceToken(String16(kEchoInterface));
        request.writeString16(carried);
        Parcel answer;
        answer.writeInt32(static_cast<int32_t>(kCode));
        answer.writeInt32(0);
        answer.writeInterfaceToken(String16(kEchoInterface));
        answer.writeString16(carried);
        if (answer.dataSize() + 8 != parcelBytes) fail("the echo's reply is not of the size measured");

        Parcel reply;
        if (echo->sendTransaction(kCode, request, &reply) != OK || reply.data() != answer.data()) {
            fail("the echo host did not send the string back as it went");
        }
        const std::string requestBytes = frameBytes(FrameKind::Request, request);
        const std::string replyBytes = frameBytes(FrameKind::Reply, answer);
        const AnsweringPair floor(replyBytes);
        const int floorFd = floor.fd();
        std::string payload;
        const auto rawTrips = [&](int count) {
            for (int i = 0; i < count; ++i) {
                if (!sendAll(floorFd, requestBytes.data(), requestBytes.size()) || !readFramed(floorFd, &payload)) {
                    fail("the socket pair failed");
                }
            }
        };
        const auto calls = [&](int count) {
            for (int i = 0; i < count; ++i) {
                if (echo->sendTransaction(kCode, request, &reply) != OK) fail("a call to the echo host failed");
            }
        };
        // Warm caches and buffers belong to neither side.
        calls(trips / 4 + 1);
        rawTrips(trips / 4 + 1);
        std::vector<double> framework, raw;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            calls(trips);
            framework.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / trips);
            start = Clock::now();
            rawTrips(trips);
            raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / trips);
        }
        if (reply.data() != answer.data() || payload.size() + 4 != replyBytes.size()) {
            fail("the last trips did not bring the string back");
        }
        const std::string size = parcelBytes >= (size_t{1} << 20) ? std::to_string(parcelBytes >> 20) + " MiB"
                                                                  : std::to_string(parcelBytes >> 10) + " KiB";
        addRatioRow("call with a " + size + " parcel each way (echo host)", "us", framework,
                    "raw socket pair, same frames", raw, 2.0);
    }
    echo.clear();
    client->shutdown();
    gNotes.push_back("large parcels: an interface token and one string16 to servicehost's echo, which sends back two "
                     "int32 and the same values; the reply's parcel part is the size named (the 1 MiB limit), the "
                     "request's 10 bytes less. The raw pair's echo is a thread of this program.");
}

// --- whole processes -----------------------------------------------------------------------

struct Timed {
    double wallUs = 0;
    long maxRssKiB = 0;
};

// One timed run, output to /dev/null or, without `nullOut`, to a pipe that this program reads;
// the program must exit 0.
Timed timed(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool nullOut = true) {
    const e2e::Outcome run = bench::runMeasured(argv, env, nullOut);
    if (run.exitCode() != 0) fail(argv[0] + ": " + run.describe() + ", err \"" + run.err + "\"");
    return {std::chrono::duration<double, std::micro>(run.wall).count(), run.maxRssKiB};
}

// One untimed run whose output is checked.
void expectOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::function<bool(const std::string&)>& good) {
    const e2e::Outcome run = e2e::run(argv, env, std::chrono::milliseconds(120000));
    if (run.exitCode() != 0 || !good(run.out)) {
        fail(argv[0] + " gave unexpected output: " + run.describe() + ", out \"" + run.out.substr(0, 300) +
             "\", err \"" + run.err + "\"");
    }
}

// System calls of one untimed run, every thread counted, from bench/syscount; output as for
// timed(). The program must exit 0.
double systemCalls(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool nullOut = true) {
    std::vector<std::string> counted{SYSCOUNT};
    if (nullOut) counted.push_back("--null-out");
    counted.insert(counted.end(), argv.begin(), argv.end());
    const e2e::Outcome run = e2e::run(counted, env, std::chrono::milliseconds(300000));
    const size_t line = run.err.rfind("syscount: ");
    long calls = -1;
    if (run.exitCode() != 0 || line == std::string::npos ||
        std::sscanf(run.err.c_str() + line, "syscount: %ld", &calls) != 1) {
        fail(argv[0] + " could not be counted: " + run.describe() + ", err \"" + run.err + "\"");
    }
    return static_cast<double>(calls);
}

void processRows(int rounds) {
    bench::Stage stage;
    std::string error;
    if (!stage.startRegistry(&error) || !stage.startHost({"echo", "echo", kEchoInterface}, &error)) fail(error);
    sp<ServiceManager> registry = serviceManagerAt(stage.socket());
    sp<IBinder> echo = registry ? registry->lookupService(String16("echo")) : nullptr;
    if (!echo || !asRemoteObject(echo)) fail("the echo service cannot be looked up");
    const std::string address = asRemoteObject(echo)->address();
    const std::string id = std::to_string(asRemoteObject(echo)->id());
    echo.clear();
    registry.clear();

    // No run is traced but the traced call's, whatever the table's own environment holds.
    const std::vector<std::string> env = withVariable(stage.toolEnvironment(), IPC_TRACE_VARIABLE, nullptr);
    const std::vector<std::string> bare = withVariable(withoutRegistryVariable(), IPC_TRACE_VARIABLE, nullptr);
    // Removed after each run, so that every traced run makes a trace of its own.
    const std::string tracePath = stage.folder() + "/call.pcapng";
    const std::vector<std::string> tracedEnv = withVariable(env, IPC_TRACE_VARIABLE, &tracePath);
    const auto takeTrace = [&] {
        if (::unlink(tracePath.c_str()) != 0) fail("the traced dravik call left no trace at " + tracePath);
    };
    const std::vector<std::string> call{bench::DRAVIK, "call", "echo", "1", "i32", "7"};
    const std::vector<std::string> callPath{FLOOR_CALL_PATH, stage.socket(), "echo", "1", "7"};
    const std::vector<std::string> callTrip{FLOOR_CALL, address, id, "1", kEchoInterface, "7"};
    const std::vector<std::string> check{bench::DRAVIK, "check", "echo"};
    const std::vector<std::string> checkFloor{FLOOR_CHECK, stage.socket(), "echo"};
    const std::vector<std::string> start{FLOOR_START};

    const std::string result =
        "Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token \"bench.IEcho\", i32 7 (0x00000007))\n";
    expectOutput(call, env, [&](const std::string& out) { return out == result; });
    expectOutput(call, tracedEnv, [&](const std::string& out) { return out == result; });
    // The registry's lookup and the call, each a request and its reply, at the least.
    const long callFrames = tracedFrames(tracePath);
    if (callFrames < 4) fail("the traced dravik call recorded " + std::to_string(callFrames) + " frames");
    takeTrace();
    expectOutput(callPath, bare, [](const std::string& out) { return out.rfind("Result: ", 0) == 0; });
    expectOutput(callTrip, bare, [](const std::string& out) { return out.empty(); });
    expectOutput(check, env, [](const std::string& out) { return out == "Service echo: found\n"; });
    expectOutput(checkFloor, bare, [](const std::string& out) { return out == "Service echo: found\n"; });

    std::vector<double> tCall, tTraced, tPath, tTrip, tCheck, tCheckFloor, tStart;
    for (int r = 0; r < rounds; ++r) {
        tCall.push_back(timed(call, env).wallUs);
        tTraced.push_back(timed(call, tracedEnv).wallUs);
        takeTrace();
        tPath.push_back(timed(callPath, bare).wallUs);
        tTrip.push_back(timed(callTrip, bare).wallUs);
        tCheck.push_back(timed(check, env).wallUs);
        tCheckFloor.push_back(timed(checkFloor, bare).wallUs);
        tStart.push_back(timed(start, bare).wallUs);
    }
    addRatioRow("dravik call echo 1 i32 7", "us", tCall, "floor_call_path (same trips)", tPath, 1.2);
    // One trip against the tool's two (the lookup and the call): information, no target.
    addRatioRow("dravik call echo 1 i32 7", "us", tCall, "floor_call (1 trip)", tTrip, 0);
    addRatioRow("dravik call echo 1 i32 7", "us", tCall, "floor_start (start+exit)", tStart, 0);
    addRatioRow("dravik call echo 1 i32 7, IPC_TRACE to a file", "us", tTraced, "same call, IPC_TRACE unset", tCall,
                1.5);
    addRatioRow("dravik check echo", "us", tCheck, "floor_check (same trips)", tCheckFloor, 0);
    addRatioRow("dravik check echo", "us", tCheck, "floor_start (start+exit)", tStart, 0);
    // The floors' own cost above a bare start, for reading the rows above.
    addRatioRow("floor_call_path", "us", tPath, "floor_start (start+exit)", tStart, 0);

    const double sCall = systemCalls(call, env);
    const double sTraced = systemCalls(call, tracedEnv);
    takeTrace();
    const double sPath = systemCalls(callPath, bare);
    const double sCheck = systemCalls(check, env);
    const double sCheckFloor = systemCalls(checkFloor, bare);
    const double sStart = systemCalls(start, bare);
    const auto one = [](double v) { return Spread{v, v, v}; };
    gRows.push_back({"dravik call: system calls", "calls", one(sCall), "floor_call_path", one(sPath),
                     one(sPath > 0 ? sCall / sPath : 0), "", std::nullopt});
    gRows.push_back({"dravik call, IPC_TRACE to a file: system calls", "calls", one(sTraced), "same call, IPC_TRACE unset",
                     one(sCall), one(sCall > 0 ? sTraced / sCall : 0), "", std::nullopt});
    gNotes.push_back("IPC_TRACE: the traced dravik call's first run recorded " + std::to_string(callFrames) +
                     " frames; its trace file, in the stage's folder, is removed after every run.");
    gRows.push_back({"dravik check: system calls", "calls", one(sCheck), "floor_check", one(sCheckFloor),
                     one(sCheckFloor > 0 ? sCheck / sCheckFloor : 0), "", std::nullopt});
    gRows.push_back({"start and exit: system calls", "calls", one(sStart), "", std::nullopt, std::nullopt, "",
                     std::nullopt});
}

// --- Python --------------------------------------------------------------------------------

// A call from Python (bench/python_call.py, the binding from this build) to the echo host,
// beside the same call from C++ (bench/cpp_call): the same request kept from call to call, a
// reply for every call.
void pythonRows(int rounds, int calls) {
#if !defined(DRAVIK_PYTHON_PATH)
    (void)rounds;
    (void)calls;
    gNotes.push_back("call from Python: skipped, the module dravik was not built (CMake found no Python 3 headers "
                     "or pybind11)");
#else
    const std::string python = DRAVIK_PYTHON_EXECUTABLE;
    const std::string packages = DRAVIK_PYTHON_PATH;
    bench::Stage stage;
    std::string error;
    if (!stage.startRegistry(&error) || !stage.startHost({"echo", "echo", kEchoInterface}, &error)) fail(error);

    // Both sides are the same loop in a program of its own, started afresh for every round in
    // the same environment: bench/python_call.py and its twin bench/cpp_call. Each looks the
    // echo up, checks its reply once, makes kWarm untimed calls and times `calls` more with one
    // parcel, on its own clock, so that neither start-up nor the interpreter's import and first
    // calls are in a figure, and neither side runs warm in this long-lived program while the other
    // starts cold. A round runs one of each, in turns (C++ first in even rounds, Python first in
    // odd ones), so that a machine that slows down mid-round slows both sides alike.
    constexpr int kWarm = 500;
    const std::vector<std::string> env =
        withVariable(withVariable(withoutRegistryVariable(), IPC_TRACE_VARIABLE, nullptr), "PYTHONPATH", &packages);
    const std::vector<std::string> words{stage.socket(), "echo", kEchoInterface, std::to_string(kWarm),
                                         std::to_string(calls)};
    std::vector<std::string> pythonArgv{python, PYTHON_CALL_SCRIPT};
    pythonArgv.insert(pythonArgv.end(), words.begin(), words.end());
    std::vector<std::string> cppArgv{CPP_CALL};
    cppArgv.insert(cppArgv.end(), words.begin(), words.end());
    // The same Python loop with a deadline of its own on every call.
    std::vector<std::string> timedArgv = pythonArgv;
    timedArgv.push_back("5.0");
    const auto round = [&](const std::vector<std::string>& argv) {
        const e2e::Outcome run = e2e::run(argv, env, std::chrono::milliseconds(120000));
        char* end = nullptr;
        const double us = std::strtod(run.out.c_str(), &end);
        if (run.exitCode() != 0 || end == run.out.c_str() || us <= 0) {
            fail(argv[argv.size() - words.size() - 1] + ": " + run.describe() + ", out \"" + run.out + "\", err \"" +
                 run.err + "\"");
        }
        return us;
    };
    std::vector<double> fromPython, fromCpp, fromPythonTimed;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            fromCpp.push_back(round(cppArgv));
            fromPython.push_back(round(pythonArgv));
            fromPythonTimed.push_back(round(timedArgv));
        } else {
            fromPythonTimed.push_back(round(timedArgv));
            fromPython.push_back(round(pythonArgv));
            fromCpp.push_back(round(cppArgv));
        }
    }
    addRatioRow("call from Python: echo.transact (token + i32)", "us", fromPython,
                "same call from C++ (cpp_call)", fromCpp, 1.5);
    addRatioRow("call from Python with timeout=5.0", "us", fromPythonTimed, "same call without timeout=", fromPython,
                1.1);
    gNotes.push_back("call from Python: " + python + " with PYTHONPATH=" + packages + ", bench/python_call.py; the "
                     "C++ side: bench/cpp_call, the same loop (an IpcProcess that only calls, the same service, "
                     "request and count). Each a fresh process every round, in turns, " +
                     std::to_string(calls) + " calls timed inside it after " + std::to_string(kWarm) +
                     " untimed; the timed row passes timeout=5.0 to every call of the same loop.");
#endif
}

// --- list ----------------------------------------------------------------------------------

bool wellFormedList(const std::string& out, int services) {
    const std::string heading = "Found " + std::to_string(services) + " services:\n";
    return out.compare(0, heading.size(), heading) == 0 &&
           std::count(out.begin(), out.end(), '\n') == services + 1 &&
           std::count(out.begin(), out.end(), '[') == services;
}

struct ListFigures {
    int services = 0;
    // Output to /dev/null: the tool, the one-trip floor, the two-trip floor.
    std::vector<double> dravik, floor, floorPath;
    // Output to a pipe, at the size where the target is (empty elsewhere).
    std::vector<double> dravikPipe, floorPathPipe;
    // The two-trip floor writing before every query as the tool must, at the same size.
    std::vector<double> floorEach, floorEachPipe;
    long dravikRss = 0, floorRss = 0;
    double dravikCalls = -1, floorPathCalls = -1, dravikPipeCalls = -1, floorPathPipeCalls = -1, floorEachCalls = -1;
};

constexpr int kListTargetSize = 1000;

ListFigures listAt(int services, int rounds) {
    ListFigures figures;
    figures.services = services;
    bench::Stage stage;
    std::string error;
    if (!stage.startRegistry(&error)) fail(error);
    for (int host = 0; host < kHosts; ++host) {
        const int count = services / kHosts + (host < services % kHosts ? 1 : 0);
        if (count == 0) continue;
        const std::string prefix = "h" + std::to_string(host) + ".svc";
        if (!stage.startHost({"many", prefix, std::to_string(count), kEchoInterface}, &error)) fail(error);
    }

    // The one-trip floor is handed, in the registry's order, where each service lives: what
    // the tool learns by its lookups.
    std::vector<std::string> floorArgv{FLOOR_LIST};
    std::vector<std::string> plan;
    {
        sp<ServiceManager> registry = serviceManagerAt(stage.socket());
        if (!registry) fail("the registry does not answer");
        Vector<String16> names;
        if (registry->listServiceNames(&names) != OK || names.size() != static_cast<size_t>(services)) {
            fail("the registry lists the wrong number of names");
        }
        std::map<std::string, int> endpoints;
        for (size_t i = 0; i < names.size(); ++i) {
            sp<IBinder> service;
            if (registry->lookupService(names[i], &service) != OK || !asRemoteObject(service)) {
                fail("a service cannot be looked up");
            }
            const std::string& address = asRemoteObject(service)->address();
            auto [at, added] = endpoints.emplace(address, static_cast<int>(endpoints.size()));
            if (added) floorArgv.push_back(address);
            plan.push_back(std::to_string(at->second) + ":" + std::to_string(asRemoteObject(service)->id()));
        }
    }
    floorArgv.push_back("--");
    floorArgv.insert(floorArgv.end(), plan.begin(), plan.end());
    const std::vector<std::string> floorPathArgv{FLOOR_LIST_PATH, stage.socket()};
    const std::vector<std::string> floorEachArgv{FLOOR_LIST_PATH, stage.socket(), "--each"};

    const std::vector<std::string> env = stage.toolEnvironment();
    const std::vector<std::string> bare = withoutRegistryVariable();
    const std::vector<std::string> list{bench::DRAVIK, "list"};
    std::string listed;
    expectOutput(list, env, [&](const std::string& out) {
        listed = out;
        return wellFormedList(out, services);
    });
    expectOutput(floorArgv, bare, [&](const std::string& out) {
        return std::count(out.begin(), out.end(), '\n') == services;
    });
    // The two-trip floor writes what the tool writes, byte for byte.
    expectOutput(floorPathArgv, bare, [&](const std::string& out) { return out == listed; });
    expectOutput(floorEachArgv, bare, [&](const std::string& out) { return out == listed; });
    const bool pipeToo = services == kListTargetSize;
    for (int r = 0; r < rounds; ++r) {
        const Timed a = timed(list, env);
        const Timed b = timed(floorArgv, bare);
        figures.dravik.push_back(a.wallUs);
        figures.floor.push_back(b.wallUs);
        figures.floorPath.push_back(timed(floorPathArgv, bare).wallUs);
        if (pipeToo) {
            figures.dravikPipe.push_back(timed(list, env, false).wallUs);
            figures.floorPathPipe.push_back(timed(floorPathArgv, bare, false).wallUs);
            figures.floorEach.push_back(timed(floorEachArgv, bare).wallUs);
            figures.floorEachPipe.push_back(timed(floorEachArgv, bare, false).wallUs);
        }
        figures.dravikRss = std::max(figures.dravikRss, a.maxRssKiB);
        figures.floorRss = std::max(figures.floorRss, b.maxRssKiB);
    }
    figures.dravikCalls = systemCalls(list, env);
    figures.floorPathCalls = systemCalls(floorPathArgv, bare);
    if (pipeToo) {
        figures.dravikPipeCalls = systemCalls(list, env, false);
        figures.floorPathPipeCalls = systemCalls(floorPathArgv, bare, false);
        figures.floorEachCalls = systemCalls(floorEachArgv, bare, false);
    }
    return figures;
}

void listRows() {
    const std::pair<int, int> sizes[] = {{10, 41}, {100, 31}, {kListTargetSize, 15}, {10000, 5}};
    std::vector<ListFigures> all;
    for (const auto& [services, rounds] : sizes) all.push_back(listAt(services, rounds));
    const auto one = [](double v) { return Spread{v, v, v}; };
    for (const ListFigures& f : all) {
        const std::string at = "dravik list, " + std::to_string(f.services) + " services";
        const bool target = f.services == kListTargetSize;
        const auto perService = [&](const std::vector<double>& values) {
            std::vector<double> out;
            for (double v : values) out.push_back(v / f.services);
            return out;
        };
        addRatioRow(at + " (to /dev/null)", "us/svc", perService(f.dravik), "floor_list (1 trip+1 write/svc)",
                    perService(f.floor), 0);
        addRatioRow(at + " (to /dev/null)", "us/svc", perService(f.dravik), "floor_list_path (2 trips/svc)",
                    perService(f.floorPath), target ? 1.3 : 0);
        if (!f.dravikPipe.empty()) {
            addRatioRow(at + " (to a pipe)", "us/svc", perService(f.dravikPipe), "floor_list_path, to a pipe",
                        perService(f.floorPathPipe), 1.3);
            addRatioRow(at + " (to /dev/null)", "us/svc", perService(f.dravik), "floor_list_path --each",
                        perService(f.floorEach), 0);
            addRatioRow(at + " (to a pipe)", "us/svc", perService(f.dravikPipe), "floor_list_path --each, pipe",
                        perService(f.floorEachPipe), 0);
        }
        const auto callsRow = [&](const std::string& what, double calls, const std::string& floorName,
                                  double floorCalls) {
            gRows.push_back({what, "calls/svc", one(calls / f.services), floorName, one(floorCalls / f.services),
                             one(calls / floorCalls), "", std::nullopt});
        };
        callsRow(at + ": system calls (to /dev/null)", f.dravikCalls, "floor_list_path", f.floorPathCalls);
        if (f.dravikPipeCalls >= 0) {
            callsRow(at + ": system calls (to a pipe)", f.dravikPipeCalls, "floor_list_path, to a pipe",
                     f.floorPathPipeCalls);
            callsRow(at + ": system calls (to a pipe)", f.dravikPipeCalls, "floor_list_path --each, pipe",
                     f.floorEachCalls);
        }
        Row peak{at + ": peak memory", "KiB", one(static_cast<double>(f.dravikRss)), "floor_list",
                 one(static_cast<double>(f.floorRss)), one(static_cast<double>(f.dravikRss) / static_cast<double>(f.floorRss)),
                 "", std::nullopt};
        if (f.services == 10000) {
            peak.target = "<= 4096 KiB";
            peak.holds = f.dravikRss <= 4096;
        }
        gRows.push_back(std::move(peak));
    }
    // What each added service costs in system calls, without the start and the listing's
    // fixed part: the figure the per-service rows above approach as the registry grows.
    const ListFigures& s10 = all[0];
    const ListFigures& s1000 = all[2];
    const ListFigures& s10000 = all[3];
    const auto added = [](const ListFigures& from, const ListFigures& to, double ListFigures::*calls) {
        return (to.*calls - from.*calls) / (to.services - from.services);
    };
    const double dravikAdded = added(s10, s1000, &ListFigures::dravikCalls);
    const double floorAdded = added(s10, s1000, &ListFigures::floorPathCalls);
    // Two round trips and one write a service: the head of each line is out before its query,
    // so the writes can no longer be gathered into blocks. The start and the listing's fixed
    // part are left out, as they are no service's.
    gRows.push_back({"dravik list: system calls a service added, 10->1000", "calls/svc", one(dravikAdded),
                     "floor_list_path, same", one(floorAdded), one(floorAdded > 0 ? dravikAdded / floorAdded : 0),
                     "<= 5.00/svc", std::round(dravikAdded * 100) <= 500});
    // Linear: what each added service costs between 1000 and 10000, against what it costs
    // between 10 and 1000; 1 when the work grows in step with the names.
    const auto marginal = [](const ListFigures& from, const ListFigures& to) {
        return (spreadOf(to.dravik).median - spreadOf(from.dravik).median) / (to.services - from.services);
    };
    const double low = marginal(s10, s1000), high = marginal(s1000, s10000);
    gRows.push_back({"dravik list: us per added service, 1000->10000", "us/svc", one(high),
                     "same, 10->1000", one(low), one(low > 0 ? high / low : 0), "<= 1.30x (linear)",
                     low > 0 ? std::optional<bool>(high / low <= 1.3) : std::nullopt});
}

// --- the registry --------------------------------------------------------------------------

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Lookups a second from `clients` connections, each its own thread, for `duration`; the lookups
// done are added to `*done` when it is given.
double lookupRate(const std::vector<int>& fds, const std::vector<std::string>& names,
                  std::chrono::milliseconds duration, long* done = nullptr) {
    std::atomic<bool> stop{false};
    std::vector<long> counts(fds.size(), 0);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (size_t c = 0; c < fds.size(); ++c) {
        threads.emplace_back([&, c] { counts[c] = bench::lookupLoop(fds[c], names, c * 7919, stop); });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long total = 0;
    for (long count : counts) {
        if (count < 0) fail("a lookup failed");
        total += count;
    }
    if (done) *done += total;
    return static_cast<double>(total) / seconds;
}

// Raw socket pairs with one thread each that answers every frame with `reply` (its call id
// set to the request's): what a registry that did no work at all would give.
struct RawRegistry {
    std::vector<int> clientFds, serverFds;
    std::vector<std::thread> threads;

    RawRegistry(size_t clients, const std::string& reply) {
        for (size_t c = 0; c < clients; ++c) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) fail("socketpair failed");
            clientFds.push_back(pair[0]);
            serverFds.push_back(pair[1]);
            threads.emplace_back([fd = pair[1], reply] {
                std::string answer = reply;
                unsigned char buffer[8192];
                size_t have = 0;
                for (;;) {
                    const ssize_t got = ::recv(fd, buffer + have, sizeof buffer - have, 0);
                    if (got <= 0) return;
                    have += static_cast<size_t>(got);
                    if (!bench::answerAll(fd, answer, buffer, sizeof buffer, &have)) return;
                }
            });
        }
    }
    ~RawRegistry() {
        for (int fd : clientFds) ::shutdown(fd, SHUT_RDWR);
        for (std::thread& t : threads) t.join();
        for (int fd : clientFds) ::close(fd);
        for (int fd : serverFds) ::close(fd);
    }
};

// What the registry's trace says of the benchmark's lookups, read a block at a time (it holds
// hundreds of megabytes): the lookup requests it received and the replies it sent, and the
// channels whose requests were not one call id after the other from 1 (bench::lookupLoop's),
// that is a frame lost or out of its channel's order; a file out of form fails the table.
struct TracedLookups {
    long requests = 0;
    long replies = 0;
    long channelsOutOfOrder = 0;
};

TracedLookups tracedLookups(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("no trace at " + path);
    std::vector<char> block;
    const auto u32 = [](const char* at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(at[i]);
        return v;
    };
    const auto u64 = [&](const char* at) { return u32(at) | static_cast<uint64_t>(u32(at + 4)) << 32; };
    TracedLookups seen;
    // Per channel: the call id its next request must carry, and whether its replies were too.
    std::map<uint64_t, uint64_t> nextRequest, nextReply;
    std::map<uint64_t, bool> outOfOrder;
    char head[8];
    while (in.read(head, sizeof head)) {
        const uint32_t type = u32(head), length = u32(head + 4);
        if (length < 12 || length % 4 != 0) fail("the trace at " + path + " is out of form");
        block.resize(length - 8);
        if (!in.read(block.data(), static_cast<std::streamsize>(block.size()))) fail("the trace at " + path + " is cut");
        // An enhanced packet: 20 bytes of it, then the trace header (24), then the frame.
        constexpr size_t kFrame = 20 + TRACE_HEADER_SIZE;
        if (type != 6 || block.size() < kFrame + 13) continue;
        const char* packet = block.data() + 20;
        const char* frame = block.data() + kFrame;
        const auto direction = static_cast<uint8_t>(packet[1]);
        const uint64_t channel = u64(packet + 16);
        const auto kind = static_cast<uint8_t>(frame[4]);
        const uint64_t callId = u64(frame + 5);
        if (direction == 1 && kind == 1 && block.size() >= kFrame + 33 && u64(frame + 21) == 0 &&
            u32(frame + 29) == floorwire::kRegistryLookup) {
            ++seen.requests;
            uint64_t& next = nextRequest.try_emplace(channel, 1).first->second;
            if (callId != next) outOfOrder[channel] = true;
            next = callId + 1;
        } else if (direction == 2 && kind == 2 && nextRequest.count(channel)) {
            ++seen.replies;
            uint64_t& next = nextReply.try_emplace(channel, 1).first->second;
            if (callId != next) outOfOrder[channel] = true;
            next = callId + 1;
        }
    }
    seen.channelsOutOfOrder = static_cast<long>(outOfOrder.size());
    return seen;
}

void registryRows(int rounds, std::chrono::milliseconds duration, int names) {
    bench::Stage stage;
    std::string error;
    // One host holds every name: past the daemon's default of names a connection.
    const std::vector<std::string> quota{"--max-names-per-connection", std::to_string(names + 1)};
    if (!stage.startRegistry(&error, quota) || !stage.startHost({"echo", "echo", kEchoInterface}, &error)) fail(error);
    // The registry with one name and one host connected, against the same with `names` more
    // from a second host: the growth is the names' alone.
    const long before = rssKiB(stage.registryPid());
    if (!stage.startHost({"many", "m.svc", std::to_string(names), kEchoInterface}, &error)) fail(error);
    const long after = rssKiB(stage.registryPid());
    std::vector<std::string> lookups;
    double units = 0;
    for (int i = 0; i < names; ++i) {
        lookups.push_back("m.svc" + std::to_string(i));
        units += static_cast<double>(lookups.back().size());
    }
    // The names are held as UTF-16: two bytes a unit.
    const double nameBytes = 2 * units / names;
    const double perName = static_cast<double>(after - before) * 1024 / names;
    gRows.push_back({"registry memory a name, beyond its " + figure(nameBytes) + " bytes (" + std::to_string(names) +
                         " names)",
                     "bytes", Spread{perName - nameBytes, perName - nameBytes, perName - nameBytes}, "", std::nullopt,
                     std::nullopt, "<= 256", perName - nameBytes <= 256});

    // One real reply, for the raw pairs to answer with.
    const std::string reply = bench::registryLookupReply(stage.socket(), lookups[0]);
    if (reply.empty()) fail("the registry did not answer a lookup");

    for (int clients : {1, 4, 16, 64}) {
        std::vector<double> real, raw;
        for (int r = 0; r < rounds; ++r) {
            std::vector<int> fds;
            for (int c = 0; c < clients; ++c) {
                const int fd = floorwire::connectTo(stage.socket().c_str());
                if (fd < 0) fail("cannot connect to the registry");
                fds.push_back(fd);
            }
            real.push_back(lookupRate(fds, lookups, duration));
            for (int fd : fds) ::close(fd);
            RawRegistry pairs(static_cast<size_t>(clients), reply);
            raw.push_back(lookupRate(pairs.clientFds, lookups, duration));
        }
        Row row{"registry lookups a second, " + std::to_string(clients) + " clients", "1/s", spreadOf(real),
                "raw socket pairs, 1 thread each", spreadOf(raw), spreadOf(ratios(real, raw)), "", std::nullopt};
        // Lookups a second: the higher the better, so the target is a least ratio.
        // Many clients at once are where the daemon's own work shows beside the floor's.
        if (clients == 16 || clients == 64) {
            row.target = ">= 0.80x";
            row.holds = row.ratio->median >= 0.8;
        }
        gRows.push_back(std::move(row));
    }

    // The same registry traced, its names and hosts the same, against the one above in turns:
    // its trace kept whole (the bound out of reach) and read back after, every lookup in it.
    constexpr int kTracedClients = 16;
    const std::string tracePath = stage.folder() + "/registryd.pcapng";
    const std::string traceBound = std::to_string(uint64_t{1} << 40);
    const std::vector<std::string> tracedEnv = withVariable(
        withVariable(withoutRegistryVariable(), IPC_TRACE_VARIABLE, &tracePath),
        IPC_TRACE_MAX_BYTES_VARIABLE, &traceBound);
    std::vector<double> traced, untraced;
    long tracedDone = 0;
    {
        bench::Stage tracing;
        if (!tracing.startRegistry(&error, quota, tracedEnv) ||
            !tracing.startHost({"echo", "echo", kEchoInterface}, &error) ||
            !tracing.startHost({"many", "m.svc", std::to_string(names), kEchoInterface}, &error)) {
            fail(error);
        }
        const auto connected = [](const std::string& socket) {
            std::vector<int> fds;
            for (int c = 0; c < kTracedClients; ++c) {
                const int fd = floorwire::connectTo(socket.c_str());
                if (fd < 0) fail("cannot connect to the registry");
                fds.push_back(fd);
            }
            return fds;
        };
        for (int r = 0; r < rounds; ++r) {
            std::vector<int> fds = connected(stage.socket());
            untraced.push_back(lookupRate(fds, lookups, duration));
            for (int fd : fds) ::close(fd);
            fds = connected(tracing.socket());
            traced.push_back(lookupRate(fds, lookups, duration, &tracedDone));
            for (int fd : fds) ::close(fd);
        }
        // Its stage's end stops the daemon as a signal does, and the trace is read once it exited.
    }
    const TracedLookups seen = tracedLookups(tracePath);
    if (seen.requests != tracedDone || seen.replies != tracedDone || seen.channelsOutOfOrder != 0) {
        fail("the traced registry answered " + std::to_string(tracedDone) + " lookups; its trace holds " +
             std::to_string(seen.requests) + " of their requests and " + std::to_string(seen.replies) +
             " replies, " + std::to_string(seen.channelsOutOfOrder) + " channels out of order");
    }
    ::unlink(tracePath.c_str());
    Row row{"registry lookups a second, " + std::to_string(kTracedClients) + " clients, traced to a file", "1/s",
            spreadOf(traced), "same, untraced", spreadOf(untraced), spreadOf(ratios(traced, untraced)),
            ">= 0.67x", std::nullopt};
    // At most 1.5 times slower.
    row.holds = row.ratio->median >= 1 / 1.5;
    gRows.push_back(std::move(row));
}

// --- registration, fresh connections and an idle daemon --------------------------------------

// Each has a driver of its own (bench/registration.sh, bench_fresh, bench/idle.sh), run here as
// it is and read: a row shows what its driver prints, measured its way, and stays in step with it.

// A bench/ script run with this build (BUILD_DIR); its standard output.
std::string benchScript(const std::string& script, const std::vector<std::string>& words,
                        std::chrono::milliseconds bound) {
    std::vector<std::string> argv{"/bin/bash", std::string(BENCH_SOURCE_DIR) + "/" + script};
    argv.insert(argv.end(), words.begin(), words.end());
    const std::string build = BENCH_BUILD_DIR;
    const std::vector<std::string> env =
        withVariable(withVariable(withoutRegistryVariable(), IPC_TRACE_VARIABLE, nullptr), "BUILD_DIR", &build);
    const e2e::Outcome run = e2e::run(argv, env, bound);
    if (run.exitCode() != 0) {
        fail("bench/" + script + ": " + run.describe() + ", err \"" + run.err.substr(0, 600) + "\"");
    }
    return run.out;
}

// A row whose target is a least ratio (rates: the higher the better).
void addLeastRatioRow(const std::string& what, const std::string& unit, const Spread& a, const std::string& floorName,
                      const Spread& b, const Spread& ratio, double minRatio) {
    char text[32];
    std::snprintf(text, sizeof text, ">= %.2fx", minRatio);
    gRows.push_back({what, unit, a, floorName, b, ratio, text, ratio.median >= minRatio});
}

// Names registered a second over one connection, and from nine hosts at once, against the
// thread-per-connection design of 8ee0b84, in the script's interleaved rounds.
void registrationRows(int rounds) {
    constexpr int kCount = 10000, kRegistering = 9;
    const std::string out = benchScript("registration.sh", {std::to_string(rounds), std::to_string(kCount),
                                                            std::to_string(kRegistering)}, std::chrono::minutes(20));
    std::map<std::string, std::vector<double>> one, many;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        int round = 0;
        char design[16] = {};
        double alone = 0, together = 0;
        if (std::sscanf(line.c_str(), "round %d %15[a-z]: 1 x %*d: %lf names/s; %*d x %*d at once: %lf names/s", &round,
                        design, &alone, &together) == 4) {
            one[design].push_back(alone);
            many[design].push_back(together);
        }
    }
    const size_t expected = static_cast<size_t>(rounds);
    if (one["new"].size() != expected || one["old"].size() != expected) {
        fail("bench/registration.sh printed no round of each design: \"" + out.substr(0, 600) + "\"");
    }
    const std::string old = "8ee0b84 (thread a connection)";
    addLeastRatioRow("registration, 1 connection x " + std::to_string(kCount) + " names", "1/s", spreadOf(one["new"]),
                     old, spreadOf(one["old"]), spreadOf(ratios(one["new"], one["old"])), 0.9);
    addLeastRatioRow("registration, " + std::to_string(kRegistering) + " hosts x " + std::to_string(kCount) + " at once",
                     "1/s", spreadOf(many["new"]), old, spreadOf(many["old"]),
                     spreadOf(ratios(many["new"], many["old"])), 0.9);
}

// Connect, one lookup, close, from 16 clients, against the raw floor (a thread a connection),
// from bench_fresh's rounds: its spreads and its paired ratios as it prints them.
void freshRows(int rounds) {
    constexpr int kClients = 16;
    const std::vector<std::string> argv{BENCH_FRESH_BINARY, "--clients=" + std::to_string(kClients),
                                        "--rounds=" + std::to_string(rounds), "--seconds=1"};
    const e2e::Outcome run = e2e::run(argv, withVariable(withoutRegistryVariable(), IPC_TRACE_VARIABLE, nullptr),
                                      std::chrono::minutes(10));
    if (run.exitCode() != 0) fail("bench_fresh: " + run.describe() + ", err \"" + run.err.substr(0, 600) + "\"");
    struct Line {
        Spread rate, rateRatio, answer, answerRatio, connect;
        long failed = -1;
    };
    const auto read = [&](const std::string& label) {
        Line got;
        const size_t at = run.out.find("\n" + label);
        if (at == std::string::npos ||
            std::sscanf(run.out.c_str() + at + 1 + label.size(),
                        " %lf / %lf / %lf %lf / %lf / %lf %lf / %lf / %lf %lf / %lf / %lf %lf / %lf / %lf %ld",
                        &got.rate.min, &got.rate.median, &got.rate.max, &got.rateRatio.min, &got.rateRatio.median,
                        &got.rateRatio.max, &got.answer.min, &got.answer.median, &got.answer.max,
                        &got.answerRatio.min, &got.answerRatio.median, &got.answerRatio.max, &got.connect.min,
                        &got.connect.median, &got.connect.max, &got.failed) != 16) {
            fail("bench_fresh printed no line for " + label + ": \"" + run.out.substr(0, 900) + "\"");
        }
        return got;
    };
    const Line floor = read("floor (thread a connection)");
    const Line registry = read("registryd: this build");
    if (registry.failed != 0) fail("bench_fresh: " + std::to_string(registry.failed) + " connections to registryd failed");
    const std::string at = std::to_string(kClients) + " clients";
    addLeastRatioRow("fresh connections a second, " + at + " (connect, lookup, close)", "1/s", registry.rate,
                     "raw floor, a thread a connection", floor.rate, registry.rateRatio, 1.0);
    Row p99{"fresh connections: p99 connect to first answer, " + at, "us", registry.answer,
            "raw floor, a thread a connection", floor.answer, registry.answerRatio, "<= 1.50x",
            registry.answerRatio.median <= 1.5};
    gRows.push_back(std::move(p99));
    // Information: bench_fresh pairs no ratio of the connect alone within its rounds.
    gRows.push_back({"fresh connections: p99 connect alone, " + at, "us", registry.connect,
                     "raw floor, a thread a connection", floor.connect, std::nullopt, "", std::nullopt});
}

// An idle registryd and servicehost (bench/idle.sh): wake-ups over 10 s at rest, and the threads
// and epoll instances a burst of 64 clients left them 3 s after its last client went, against
// what they had at rest before it.
void idleRows() {
    constexpr int kSeconds = 10, kClients = 64, kAfter = 3;
    const std::string out = benchScript("idle.sh", {std::to_string(kSeconds), std::to_string(kClients)},
                                        std::chrono::minutes(5));
    struct Rest {
        long wakeUps = -1, threads = -1, epolls = -1;
    };
    std::map<std::string, std::vector<Rest>> rest;
    long after[4] = {-1, -1, -1, -1}, during[4] = {-1, -1, -1, -1};
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        char name[16] = {};
        Rest r;
        int seconds = 0;
        long looked[4] = {};
        // The looks at rest: after start, then after the burst.
        if (std::sscanf(line.c_str(), " %15s %ld wake-ups in %*d s (%*[^)]), %ld threads, %ld epoll instances", name,
                        &r.wakeUps, &r.threads, &r.epolls) == 4) {
            rest[name].push_back(r);
        } else if (std::sscanf(line.c_str(), " %d s: %ld %ld, %ld %ld", &seconds, &looked[0], &looked[1], &looked[2],
                               &looked[3]) == 5) {
            if (seconds == kAfter) std::copy(looked, looked + 4, after);
        } else {
            std::sscanf(line.c_str(),
                        "== during a burst of %*d clients: registryd %ld threads, %ld epoll instances; servicehost "
                        "%ld threads, %ld epoll instances",
                        &during[0], &during[1], &during[2], &during[3]);
        }
    }
    if (rest["registryd"].size() != 2 || rest["servicehost"].size() != 2 || after[3] < 0 || during[3] < 0) {
        fail("bench/idle.sh printed no whole run: \"" + out.substr(0, 900) + "\"");
    }
    const auto one = [](double v) { return Spread{v, v, v}; };
    for (const char* daemon : {"registryd", "servicehost"}) {
        const Rest& first = rest[daemon][0];
        const Rest& again = rest[daemon][1];
        gRows.push_back({std::string("idle ") + daemon + ": wake-ups in " + std::to_string(kSeconds) +
                             " s, after a burst", "wake-ups", one(static_cast<double>(again.wakeUps)),
                         "same, after start", one(static_cast<double>(first.wakeUps)), std::nullopt, "0",
                         again.wakeUps == 0});
    }
    const std::string when = std::to_string(kAfter) + " s after a burst of " + std::to_string(kClients);
    const auto row = [&](const std::string& what, long now, long atRest) {
        gRows.push_back({what + ", " + when, "count", one(static_cast<double>(now)), "at rest, before the burst",
                         one(static_cast<double>(atRest)), one(static_cast<double>(now) / static_cast<double>(atRest)),
                         "<= 1.00x", now <= atRest});
    };
    row("registryd threads", after[0], rest["registryd"][0].threads);
    row("registryd epoll instances", after[1], rest["registryd"][0].epolls);
    row("servicehost threads", after[2], rest["servicehost"][0].threads);
    row("servicehost epoll instances", after[3], rest["servicehost"][0].epolls);
    gNotes.push_back("idle: bench/idle.sh " + std::to_string(kSeconds) + " " + std::to_string(kClients) +
                     "; wake-ups are the context switches of every thread over the quiet spell; during the burst "
                     "registryd had " + std::to_string(during[0]) + " threads and " + std::to_string(during[1]) +
                     " epoll instances, servicehost " + std::to_string(during[2]) + " and " +
                     std::to_string(during[3]) + ".");
}

// --- a registry through a link -------------------------------------------------------------

// The same commands with REGISTRY_SOCKET=ssh:DEST, through a private sshd on the loopback
// (root only, as sshd needs; its /run a private one), DEST a host of a configuration of the
// stage's given by an `ssh` first on the PATH that runs the real one with it: each run a login
// of its own, and each run over one shared connection (ControlMaster), as a user's configuration
// may give.
void sshRows(const bench::Stage& stage, const std::vector<std::string>& direct,
             std::vector<const std::vector<std::string>*> commands) {
    const char* programs[] = {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/unshare"};
    for (const char* program : programs) {
        if (::access(program, X_OK) != 0 || ::geteuid() != 0) {
            gNotes.push_back("ssh: rows skipped: they need root and openssh-server");
            return;
        }
    }
    const std::string dir = stage.folder() + "/ssh";
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/bin").c_str(), 0700);
    ::symlink(BRIDGE_BINARY, (dir + "/bin/dravik-bridge").c_str());
    for (const char* key : {"host_key", "user_key"}) {
        const e2e::Outcome made =
            e2e::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key}, {},
                     std::chrono::milliseconds(60000));
        if (made.exitCode() != 0) fail("ssh-keygen: " + made.describe());
    }
    std::string userKey;
    std::getline(std::ifstream(dir + "/user_key.pub"), userKey);
    std::ofstream(dir + "/authorized_keys") << "command=\"exec env PATH=" << dir << "/bin:/usr/bin:/bin REGISTRY_SOCKET="
                                            << stage.socket() << " sh -c \\\"$SSH_ORIGINAL_COMMAND\\\"\" " << userKey
                                            << "\n";
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof loopback;
    ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&loopback), &length);
    ::close(probe);
    const unsigned port = ntohs(loopback.sin_port);
    std::ofstream(dir + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                        << "/host_key\nAuthorizedKeysFile " << dir
                                        << "/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\n"
                                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                           "PermitRootLogin prohibit-password\nLogLevel ERROR\n";
    std::ofstream(dir + "/ssh_config") << "Host shared\n  ControlMaster auto\n  ControlPath " << dir
                                       << "/control\n  ControlPersist 60\nHost *\n  HostName 127.0.0.1\n  Port " << port
                                       << "\n  User root\n  IdentityFile " << dir << "/user_key\n  IdentitiesOnly yes\n"
                                       << "  UserKnownHostsFile " << dir << "/known_hosts\n  StrictHostKeyChecking no\n"
                                       << "  LogLevel ERROR\n";
    std::ofstream(dir + "/bin/ssh") << "#!/bin/sh\nexec /usr/bin/ssh -F " << dir << "/ssh_config \"$@\"\n";
    ::chmod((dir + "/bin/ssh").c_str(), 0700);
    std::string error;
    e2e::Child sshd = e2e::Child::spawn({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                                         "mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec \"$0\" \"$@\"",
                                         "/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"},
                                        {}, e2e::Sink::null(), e2e::Sink::null(), &error);
    if (!sshd.running()) fail("sshd: " + error);
    const char* path = std::getenv("PATH");
    const std::string searched = dir + "/bin:" + (path ? path : "/usr/bin:/bin");
    const std::string fresh = "ssh:device", shared = "ssh:shared";
    std::vector<std::string> overFresh = withVariable(direct, REGISTRY_SOCKET_VARIABLE, &fresh);
    overFresh = withVariable(overFresh, "PATH", &searched);
    std::vector<std::string> overShared = withVariable(overFresh, REGISTRY_SOCKET_VARIABLE, &shared);
    // sshd listens once a login goes through.
    const auto until = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        const e2e::Outcome tried = e2e::run(*commands[0], overFresh, std::chrono::milliseconds(60000));
        if (tried.exitCode() == 0) break;
        if (Clock::now() > until) fail("no login through the private sshd: " + tried.describe() + " " + tried.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const char* names[] = {"dravik check echo", "dravik call echo 1 i32 7", "dravik list, 100 services"};
    constexpr int kSshRounds = 11;
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::vector<std::string>& argv = *commands[i];
        const e2e::Outcome local = e2e::run(argv, direct, std::chrono::milliseconds(120000));
        expectOutput(argv, overFresh, [&](const std::string& out) { return out == local.out; });
        expectOutput(argv, overShared, [&](const std::string& out) { return out == local.out; });
        std::vector<double> tDirect, tFresh, tShared;
        for (int r = 0; r < kSshRounds; ++r) {
            tDirect.push_back(timed(argv, direct).wallUs);
            tFresh.push_back(timed(argv, overFresh).wallUs);
            tShared.push_back(timed(argv, overShared).wallUs);
        }
        addRatioRow(std::string(names[i]) + ", ssh: a login a run", "us", tFresh, "same, registry direct", tDirect, 0);
        addRatioRow(std::string(names[i]) + ", ssh: shared connection", "us", tShared, "same, registry direct", tDirect,
                    0);
    }
    e2e::run({"/usr/bin/ssh", "-F", dir + "/ssh_config", "-O", "exit", "shared"}, {}, std::chrono::milliseconds(10000));
    gNotes.push_back("ssh: a private sshd on 127.0.0.1 of this machine, its sessions running dravik-bridge against the "
                     "stage's registry; a login a run: a new ssh connection and login for each run; shared: one "
                     "ControlMaster connection kept open, each run a new session over it. " +
                     std::to_string(kSshRounds) + " rounds.");
}

// The tool's commands with REGISTRY_SOCKET=exec: a script that runs dravik-bridge against the
// stage's registry (the link a local socket pair, the bridge a second process), beside the same
// commands against the registry itself: what the link costs a run, start of the bridge included.
void linkRows(int rounds, int listRounds) {
    bench::Stage stage;
    std::string error;
    std::vector<std::string> words{"echo", "echo", kEchoInterface};
    for (int i = 1; i < 100; ++i) {
        std::string name = "e";
        name += std::to_string(i);
        words.insert(words.end(), {"echo", name, kEchoInterface});
    }
    if (!stage.startRegistry(&error) || !stage.startHost(words, &error)) fail(error);
    const std::string script = stage.folder() + "/bridge.sh";
    {
        FILE* out = std::fopen(script.c_str(), "w");
        if (!out) fail("cannot write " + script);
        std::fprintf(out, "#!/bin/sh\nREGISTRY_SOCKET='%s' exec '%s'\n", stage.socket().c_str(), BRIDGE_BINARY);
        std::fclose(out);
        ::chmod(script.c_str(), 0700);
    }
    const std::vector<std::string> direct = withVariable(stage.toolEnvironment(), IPC_TRACE_VARIABLE, nullptr);
    const std::string address = "exec:" + script;
    const std::vector<std::string> linked = withVariable(direct, REGISTRY_SOCKET_VARIABLE, &address);
    const std::vector<std::string> call{bench::DRAVIK, "call", "echo", "1", "i32", "7"};
    const std::vector<std::string> check{bench::DRAVIK, "check", "echo"};
    const std::vector<std::string> list{bench::DRAVIK, "list"};
    for (const auto* argv : {&call, &check, &list}) {
        const e2e::Outcome local = e2e::run(*argv, direct, std::chrono::milliseconds(120000));
        expectOutput(*argv, linked, [&](const std::string& out) { return local.exitCode() == 0 && out == local.out; });
    }
    std::vector<double> tCall, tCallLink, tCheck, tCheckLink, tList, tListLink;
    for (int r = 0; r < rounds; ++r) {
        tCall.push_back(timed(call, direct).wallUs);
        tCallLink.push_back(timed(call, linked).wallUs);
        tCheck.push_back(timed(check, direct).wallUs);
        tCheckLink.push_back(timed(check, linked).wallUs);
        if (r < listRounds) {
            tList.push_back(timed(list, direct).wallUs);
            tListLink.push_back(timed(list, linked).wallUs);
        }
    }
    addRatioRow("dravik check echo, exec: link", "us", tCheckLink, "same check, registry direct", tCheck, 0);
    addRatioRow("dravik call echo 1 i32 7, exec: link", "us", tCallLink, "same call, registry direct", tCall, 0);
    addRatioRow("dravik list, 100 services, exec: link", "us", tListLink, "same list, registry direct", tList, 0);
    sshRows(stage, direct, {&check, &call, &list});
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> parts{"transport", "parcels", "process", "python",       "list",
                                         "registry",  "registration", "fresh",  "idle", "link"};
    std::vector<std::string> chosen(argv + 1, argv + argc);
    for (const std::string& part : chosen) {
        if (std::find(parts.begin(), parts.end(), part) == parts.end()) {
            std::fprintf(stderr, "bench_table: no part \"%s\"; the parts: transport parcels process python list registry "
                         "registration fresh idle link\n",
                         part.c_str());
            return 2;
        }
    }
    if (chosen.empty()) chosen = parts;
    const auto wanted = [&](const char* part) { return std::find(chosen.begin(), chosen.end(), part) != chosen.end(); };
    try {
        const auto begun = Clock::now();
        constexpr int kTransportRounds = 21, kTransportTrips = 2000;
        constexpr int kServingQuickTrips = 500, kServingSlowTrips = 20;
        constexpr int kParcelRounds = 21, kParcelSmallTrips = 1000, kParcelLargeTrips = 100;
        constexpr int kProcessRounds = 301;
        constexpr int kRegistryRounds = 3;
        constexpr int kRegistrationRounds = 5, kFreshRounds = 5;
        constexpr int kPythonRounds = 21, kPythonCalls = 5000;
        if (wanted("transport")) {
            transportRows(kTransportRounds, kTransportTrips);
            servingRows(kTransportRounds, kServingQuickTrips, kServingSlowTrips);
        }
        if (wanted("parcels")) parcelRows(kParcelRounds, {{size_t{64} << 10, kParcelSmallTrips}, {size_t{1} << 20, kParcelLargeTrips}});
        if (wanted("process")) processRows(kProcessRounds);
        if (wanted("python")) pythonRows(kPythonRounds, kPythonCalls);
        if (wanted("list")) listRows();
        if (wanted("registry")) registryRows(kRegistryRounds, std::chrono::milliseconds(1000), 20000);
        if (wanted("registration")) registrationRows(kRegistrationRounds);
        if (wanted("fresh")) freshRows(kFreshRounds);
        if (wanted("idle")) idleRows();
        if (wanted("link")) linkRows(kProcessRounds, 31);
        std::printf("\n");
        printTable();
        std::printf("\nratio: measured / floor within each round (paired), then min / median / max over the rounds; a "
                    "target is held by the median.\nFor lookups a second a ratio below 1 is slower than the floor, "
                    "and the target is a least ratio.\nRounds: transport %d x %d trips; serving process %d x %d "
                    "trips (echo) and %d x %d (2 ms); large parcels %d x %d trips (64 KiB) and x %d (1 MiB); processes %d; Python %d x %d calls; list 41/31/15/5 by size; registry %d "
                    "x 1 s; registration %d rounds (bench/registration.sh); fresh connections %d x 1 s (bench_fresh); "
                    "idle one run (bench/idle.sh).\n",
                    kTransportRounds, kTransportTrips, kTransportRounds, kServingQuickTrips, kTransportRounds,
                    kServingSlowTrips, kParcelRounds, kParcelSmallTrips, kParcelLargeTrips, kProcessRounds, kPythonRounds, kPythonCalls, kRegistryRounds,
                    kRegistrationRounds, kFreshRounds);
        std::printf("serving process: bench/cpp_call in a process of its own each round, with an object "
                    "published, its endpoint listening and its pool started, calling a service host from its main "
                    "thread, or from its handler while a peer waits (timed inside the handler); client-only: the "
                    "same program that never serves, as the tool does not.\n");
        std::printf("IPC_TRACE: on, every frame the process sends or receives is written to a pcapng file in the "
                    "stage's temporary folder (TMPDIR): each frame copied into the trace's buffer, which its writer "
                    "thread writes, many frames a write; the traced registry's file is read back after its row, "
                    "every lookup in it in its channel's order. Off: the transport round trip row's two "
                    "IpcProcesses have settings with no trace path, so a frame's only trace work is the test of a "
                    "null trace; that row, against the raw socket pair, bounds what tracing off costs. No build "
                    "without that test is measured, so there is no figure of the off cost alone.\n");
        std::printf("to /dev/null, to a pipe: the measured program's standard output; the pipe is read by this "
                    "program as it comes. floor_list_path writes what dravik list writes, byte for byte, in 4 KiB "
                    "blocks; with --each it writes them before every interface query, as dravik list must.\n");
        for (const std::string& note : gNotes) std::printf("%s\n", note.c_str());
        std::printf("\n(%.0f s; process rows spawn to reap through a static launcher; system calls counted by "
                    "bench/syscount (ptrace, every thread, from execve to exit) in separate untimed runs)\n",
                    std::chrono::duration<double>(Clock::now() - begun).count());
    } catch (const std::exception&) {
        return 1;
    }
    return 0;
}
