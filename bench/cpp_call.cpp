// One round of calls from C++, the twin of bench/python_call.py for bench/table_bench.cpp's
// Python row: the same arguments, the same check, the same warm-up and timed loop, so that the
// two sides of the row are measured alike, each in a process of its own started for the round.
//   cpp_call SOCKET NAME INTERFACE WARM CALLS
// Prints the microseconds a call took on average over the CALLS timed calls.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"

using namespace platform;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: cpp_call SOCKET NAME INTERFACE WARM CALLS\n");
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
    // The echo host answers its code, status 0, then what it was sent.
    Parcel reply;
    int32_t code = -1, status = -1, value = -1;
    String16 token;
    if (echo->sendTransaction(1, request, &reply) != OK || reply.readInt32(&code) != OK ||
        reply.readInt32(&status) != OK || reply.readInterfaceToken(&token) != OK || reply.readInt32(&value) != OK ||
        code != 1 || status != 0 || token != String16(interface.c_str()) || value != 7) {
        std::fprintf(stderr, "cpp_call: unexpected reply %s\n", reply.toString().c_str());
        return 1;
    }
    for (long i = 0; i < warm; ++i) {
        if (echo->sendTransaction(1, request, &reply) != OK) return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        if (echo->sendTransaction(1, request, &reply) != OK) return 1;
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f\n", us / static_cast<double>(calls));
    echo.clear();
    registry.clear();
    process->shutdown();
    return 0;
}
