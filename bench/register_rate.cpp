// Registers COUNT (at least 2) names over this process's one connection to the registry at $REGISTRY_SOCKET,
// one call after another, and prints the names a second. bench/registration.sh runs it against
// this tree's registry and an older one, so it uses only calls both of them have.
//   register_rate COUNT PREFIX
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/ServiceManager.h"
#if __has_include("platform/unix/DefaultProcess.h")
#include "platform/unix/DefaultProcess.h"
#endif

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: register_rate COUNT PREFIX\n");
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    const std::string prefix = argv[2];
    if (count < 2) {
        std::fprintf(stderr, "register_rate: COUNT must be at least 2\n");
        return 2;
    }
    const platform::sp<platform::ServiceManager> registry = platform::defaultServiceManager();
    if (registry == nullptr) {
        std::fprintf(stderr, "register_rate: no registry\n");
        return 1;
    }
    const platform::sp<platform::IBinder> service =
        platform::make<platform::LocalObject>(platform::String16("bench.IRegister"));
    // The connection and the first name outside the measured time: the rate is of registrations.
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (i == 1) start = std::chrono::steady_clock::now();
        const std::string name = prefix + std::to_string(i);
        const platform::status_t status = registry->addService(platform::String16(name.c_str()), service);
        if (status != platform::OK) {
            std::fprintf(stderr, "register_rate: %s refused with %d\n", name.c_str(), static_cast<int>(status));
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %.6f\n", count - 1, seconds);
    return 0;
}
