// A peer of the registry for the end-to-end tests, run as whichever user a test needs: over its
// one connection it registers and unregisters names in the order its words give, says how each
// went, then "ready", and holds the connection (so its names stay) until SIGTERM or SIGINT.
//
//   registry_peer SOCKET (add NAME | remove NAME)...
//
// One line a word pair, "add NAME: STATUS" or "remove NAME: STATUS", the status by name (OK,
// QUOTA_EXCEEDED, PERMISSION_DENIED, ...). What it adds is an object of its own that answers
// the interface query with "test.IPeer". Exit status 0 after a stop signal, 1 when no registry
// answers, 2 for words it does not take.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string_view>
#include <vector>

#include "platform/base/String16.h"
#include "platform/ipc/LocalObject.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/Status.h"
#include "platform/unix/IpcProcess.h"

int main(int argc, char** argv) {
    bool good = argc >= 2 && argc % 2 == 0;
    for (int i = 2; good && i < argc; i += 2) {
        good = std::string_view(argv[i]) == "add" || std::string_view(argv[i]) == "remove";
    }
    if (!good) {
        std::fputs("usage: registry_peer SOCKET (add NAME | remove NAME)...\n", stderr);
        return 2;
    }
    // Blocked before the platform starts a thread, so that only the wait below takes them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    const platform::sp<platform::IpcProcess> process = platform::IpcProcess::create();
    platform::status_t why = platform::DEAD_OBJECT;
    const platform::sp<platform::ServiceManager> registry = process->serviceManagerAt(argv[1], &why);
    if (!registry) {
        std::fprintf(stderr, "registry_peer: no registry answers at %s: %s\n", argv[1], platform::statusToString(why));
        return 1;
    }
    std::vector<platform::sp<platform::IBinder>> served;
    for (int i = 2; i < argc; i += 2) {
        const platform::String16 name(argv[i + 1]);
        platform::status_t status;
        if (std::string_view(argv[i]) == "add") {
            served.push_back(platform::make<platform::LocalObject>(platform::String16("test.IPeer")));
            status = registry->addService(name, served.back());
        } else {
            status = registry->unregisterService(name);
        }
        std::printf("%s %s: %s\n", argv[i], argv[i + 1], platform::statusToString(status));
    }
    std::puts("ready");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stops, &signal);
    process->shutdown();
    return 0;
}
