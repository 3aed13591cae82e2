// One round of calls from C++, the twin of bench/python_call.py for bench/table_bench.cpp's
// Python row: the same arguments, the same check, the same warm-up and timed loop, so that the
// two sides of the row are measured alike, each in a process of its own started for the round.
// With a last word the same loop runs in a process that also serves, for the table's
// serving-process rows, measured the same way beside the plain one:
//   cpp_call SOCKET NAME INTERFACE WARM CALLS [main|handler]
// main: the process publishes an object, listens, and its pool has served a peer before the
// calls, made from its main thread; handler: the same, the calls made inside a handler of its
// own, asked for by a peer in this program that waits meanwhile and is not timed.
// Prints the microseconds a call took on average over the CALLS timed calls.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bench/Answer.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;

// The echo host answers its code, status 0, then what it was sent.
bool echoed(const sp<IBinder>& echo, const Parcel& request, const std::string& interface) {
    Parcel reply;
    int32_t code = -1, status = -1, value = -1;
    String16 token;
    if (echo->sendTransaction(1, request, &reply) != OK || reply.readInt32(&code) != OK ||
        reply.readInt32(&status) != OK || reply.readInterfaceToken(&token) != OK || reply.readInt32(&value) != OK ||
        code != 1 || status != 0 || token != String16(interface.c_str()) || value != 7) {
        std::fprintf(stderr, "cpp_call: unexpected reply %s\n", reply.toString().c_str());
        return false;
    }
    return true;
}

// WARM untimed calls, then CALLS timed: microseconds a call, or -1 when one failed.
double timedCalls(const sp<IBinder>& echo, const Parcel& request, long warm, long calls) {
    Parcel reply;
    for (long i = 0; i < warm; ++i) {
        if (echo->sendTransaction(1, request, &reply) != OK) return -1;
    }
    const auto start = Clock::now();
    for (long i = 0; i < calls; ++i) {
        if (echo->sendTransaction(1, request, &reply) != OK) return -1;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(calls);
}

// Makes the round's calls inside a handler of the process that serves it, and answers the
// nanoseconds a call took on average, as two int32 (low, high).
class Relay final : public LocalObject {
public:
    Relay(sp<IBinder> echo, const Parcel& request, long warm, long calls)
        : LocalObject(String16("bench.IRelay")), mEcho(std::move(echo)), mRequest(request), mWarm(warm), mCalls(calls) {}
    // The handle holds its process, and the process holds this object: the cycle is cut here.
    void drop() { mEcho.clear(); }

protected:
    status_t onTransact(uint32_t, Parcel&, Parcel* reply, uint32_t, const CallerIdentity&) override {
        const double us = timedCalls(mEcho, mRequest, mWarm, mCalls);
        if (us < 0) return UNKNOWN_ERROR;
        const auto ns = static_cast<uint64_t>(us * 1000);
        reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(ns)));
        return reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(ns >> 32)));
    }

private:
    sp<IBinder> mEcho;
    Parcel mRequest;
    long mWarm, mCalls;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 7 ? argv[6] : "";
    if ((argc != 6 && argc != 7) || (argc == 7 && mode != "main" && mode != "handler")) {
        std::fprintf(stderr, "usage: cpp_call SOCKET NAME INTERFACE WARM CALLS [main|handler]\n");
        return 2;
    }
    const std::string socket = argv[1], name = argv[2], interface = argv[3];
    const long warm = std::strtol(argv[4], nullptr, 10), calls = std::strtol(argv[5], nullptr, 10);
    if (warm < 0 || calls <= 0) return 2;

    IpcSettings settings = IpcSettings::fromEnvironment();
    settings.tracePath.clear();
    const sp<IpcProcess> process = IpcProcess::create(settings);
    sp<ServiceManager> registry = process->serviceManagerAt(socket);
    sp<IBinder> echo = registry ? registry->lookupService(String16(name.c_str())) : nullptr;
    if (!echo) {
        std::fprintf(stderr, "cpp_call: no service \"%s\" at %s\n", name.c_str(), socket.c_str());
        return 1;
    }
    Parcel request;
    request.writeInterfaceToken(String16(interface.c_str()));
    request.writeInt32(7);
    if (!echoed(echo, request, interface)) return 1;

    double us = -1;
    if (mode.empty()) {
        us = timedCalls(echo, request, warm, calls);
    } else {
        // A serving process: an object published, its endpoint listening, and its pool has
        // served a peer (the asker, which then waits for the relay's answer or leaves).
        process->publishAt(bench::ANSWER_ID, make<bench::Answer>());
        constexpr uint64_t kRelayId = bench::ANSWER_ID + 1;
        const sp<Relay> relay = make<Relay>(echo, request, warm, calls);
        process->publishAt(kRelayId, relay);
        const std::string address = "@dravik-bench-serving." + std::to_string(::getpid());
        std::string error;
        if (process->serve(address, ServerOptions{}, &error) != OK) {
            std::fprintf(stderr, "cpp_call: cannot serve: %s\n", error.c_str());
            return 1;
        }
        const sp<IpcProcess> asker = IpcProcess::create(settings);
        Parcel question = bench::smallRequest(), answer;
        if (asker->remoteObject(address, bench::ANSWER_ID)->sendTransaction(bench::ANSWER_CODE, question, &answer) != OK) {
            std::fprintf(stderr, "cpp_call: the serving process does not answer\n");
            return 1;
        }
        if (mode == "main") {
            us = timedCalls(echo, request, warm, calls);
        } else {
            Parcel told;
            int32_t low = 0, high = 0;
            if (asker->remoteObject(address, kRelayId)->sendTransaction(1, question, &told) == OK &&
                told.readInt32(&low) == OK && told.readInt32(&high) == OK) {
                us = static_cast<double>(uint64_t{static_cast<uint32_t>(high)} << 32 | static_cast<uint32_t>(low)) / 1000;
            }
        }
        asker->shutdown();
        relay->drop();
    }
    if (us < 0) {
        std::fprintf(stderr, "cpp_call: a call failed\n");
        return 1;
    }
    std::printf("%.4f\n", us);
    echo.clear();
    registry.clear();
    process->shutdown();
    return 0;
}
