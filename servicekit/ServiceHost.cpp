#include "servicekit/ServiceHost.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "platform/base/StandardDescriptors.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/ipc/Status.h"
#include "platform/unix/IpcProcess.h"

namespace servicekit {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

struct StopLatch {
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
};

StopLatch& stopLatch() {
    static StopLatch latch;
    return latch;
}

std::atomic<bool> gRegistryLost{false};
std::atomic<bool> gServing{true};

// The host's platform: made once, used by every connect() and shut down by serveUntilStopped().
platform::sp<platform::IpcProcess> hostProcess() {
    platform::sp<platform::IpcProcess> process = platform::defaultIpcProcess();
    if (!process) {
        process = platform::IpcProcess::create();
        platform::installDefaultIpcProcess(process);
    }
    return process;
}

}  // namespace

void blockStopSignals() {
    platform::guardStandardDescriptors();
    // A shell may start a background job with SIGINT ignored; the host is documented to stop
    // on it, so it is made deliverable again before it is blocked for sigwait.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // Writes to a closed stdout or stderr pipe fail with EPIPE instead of ending the host.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int serveUntilStopped() {
    const sigset_t set = stopSignals();
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
    gServing = false;
    {
        StopLatch& latch = stopLatch();
        std::lock_guard<std::mutex> guard(latch.lock);
        latch.stopping = true;
    }
    stopLatch().changed.notify_all();
    if (platform::sp<platform::IpcProcess> process = platform::defaultIpcProcess()) {
        process->shutdown();
        platform::installDefaultIpcProcess(nullptr);
    }
    return gRegistryLost ? 0 : received;
}

bool stopWait(std::chrono::milliseconds duration) {
    StopLatch& latch = stopLatch();
    std::unique_lock<std::mutex> guard(latch.lock);
    return !latch.changed.wait_for(guard, duration, [&] { return latch.stopping; });
}

std::string ServiceHost::registryAddress(const std::string& socketPath) {
    return socketPath.empty() ? platform::defaultRegistryAddress() : socketPath;
}

platform::sp<platform::ServiceManager> ServiceHost::connect(const std::string& socketPath) {
    platform::sp<platform::IpcProcess> process = hostProcess();
    platform::sp<platform::IBinder> registry = process->registryAt(registryAddress(socketPath));
    if (!registry) return nullptr;
    process->watchChannel(registry, [] {
        if (!gServing) return;
        // Wakes serveUntilStopped(), which reports the loss: the names are gone, and a
        // supervisor that restarts the host brings them back.
        gRegistryLost = true;
        ::kill(::getpid(), SIGTERM);
    });
    return platform::serviceManagerFor(registry);
}

platform::status_t ServiceHost::publish(const platform::String16& name,
                                        const platform::sp<platform::IBinder>& service, std::string* error) {
    const platform::status_t status = mRegistry ? mRegistry->addService(name, service) : platform::DEAD_OBJECT;
    if (status != platform::OK && error) {
        *error = "cannot register " + platform::quoteForLog(name) + ": status " + std::to_string(status) + " (" +
                 platform::statusToString(status) + ")";
    }
    return status;
}

}  // namespace servicekit
