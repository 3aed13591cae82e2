// One round trip of a small transaction over the platform's transport, beside the same bytes
// sent and echoed over a bare Unix socket pair: what the framework adds above the kernel.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench/Answer.h"
#include "bench/Stage.h"
#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/Socket.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"

namespace {

using namespace platform;

using bench::Answer;
using bench::frameBytes;
using bench::smallRequest;
constexpr uint64_t kObjectId = bench::ANSWER_ID;
constexpr uint32_t kCode = bench::ANSWER_CODE;

void TransportRoundTrip(benchmark::State& state) {
    const sp<IpcProcess> server = IpcProcess::create();
    server->publishAt(kObjectId, make<Answer>());
    // The process id in the address keeps two runs of the benchmark at the same time from asking
    // for the same name.
    const std::string address = "@dravik-bench-transport." + std::to_string(::getpid());
    std::string error;
    if (server->serve(address, ServerOptions{}, &error) != OK) {
        state.SkipWithError(("cannot serve: " + error).c_str());
        return;
    }
    const sp<IpcProcess> client = IpcProcess::create();
    sp<IBinder> remote = client->remoteObject(address, kObjectId);
    // The request is built once, outside the timed loop, so the cost of filling it is not part of
    // the measured round trip.
    const Parcel request = smallRequest();
    Parcel reply;
    for (auto _ : state) {
        if (remote->sendTransaction(kCode, request, &reply) != OK) {
            // SkipWithError does not leave the loop by itself, so the break is needed to stop
            // sending.
            state.SkipWithError("the transaction failed");
            break;
        }
    }
    state.counters["request_bytes"] = static_cast<double>(frameBytes(FrameKind::Request, request).size());
    // Teardown runs from the user end inwards: the remote reference goes first, then the client
    // that produced it, then the server it talked to.
    remote.clear();
    client->shutdown();
    server->shutdown();
}

// Reads one frame: a four-byte length, lowest byte first, then that many bytes into payload,
// without the header. Header bytes 2C 01 00 00 give 0x2C + 256 = 300. Returns false as soon as
// either receive fails.
bool readFramed(int fd, std::string* payload) {
    unsigned char header[4];
    if (!receiveAll(fd, header, 4)) return false;
    const uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    // A caller that passes the same string again reuses its capacity, so equal-sized frames need
    // no new allocation after the first.
    payload->resize(length);
    return receiveAll(fd, payload->data(), length);
}

void RawSocketPairRoundTrip(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const std::string request = frameBytes(FrameKind::Request, smallRequest());
    Parcel answer;
    answer.writeInt32(static_cast<int32_t>(kCode));
    const std::string reply = frameBytes(FrameKind::Reply, answer);
    // The same work the transport's two ends cannot avoid: read a length word and the frame,
    // write the answer; no parsing, no allocation per call, no lookup.
    std::thread echo([fd = pair[1], &reply] {
        std::string payload;
        // The echo ends when a receive or send fails, which the shutdown of the other end brings
        // about.
        while (readFramed(fd, &payload) && sendAll(fd, reply.data(), reply.size())) {
        }
    });
    std::string payload;
    for (auto _ : state) {
        if (!sendAll(pair[0], request.data(), request.size()) || !readFramed(pair[0], &payload)) {
            state.SkipWithError("the socket pair failed");
            break;
        }
    }
    state.counters["request_bytes"] = static_cast<double>(request.size());
    ::shutdown(pair[0], SHUT_RDWR);
    // The shutdown above wakes the echo thread from its blocking read; without it this join would
    // wait forever. Both descriptors are closed only afterwards, because the thread uses pair[1]
    // until it exits.
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
}

BENCHMARK(TransportRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawSocketPairRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto* transport = reporter.find("TransportRoundTrip");
    const auto* raw = reporter.find("RawSocketPairRoundTrip");
    // A benchmark filter on the command line can leave one of the two out, and then there is
    // nothing to compare.
    if (transport && raw) {
        std::printf("\nround trip of a small transaction (token + int32):\n");
        // Times are kept in nanoseconds, so 12500 prints as 12.50 us.
        std::printf("  transport (two IpcProcess objects)  : %8.2f us\n", transport->realNs / 1e3);
        std::printf("  raw Unix socket pair, same bytes, echo thread: %8.2f us\n", raw->realNs / 1e3);
        std::printf("  ratio transport / raw: %.2f\n", transport->realNs / raw->realNs);
    }
    return 0;
}
