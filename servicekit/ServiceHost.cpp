#include "servicekit/ServiceHost.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>

#include "platform/ipc/ProcessState.h"
#include "platform/ipc/ServiceRegistry.h"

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

}  // namespace

void blockStopSignals() {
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
    {
        StopLatch& latch = stopLatch();
        std::lock_guard<std::mutex> guard(latch.lock);
        latch.stopping = true;
    }
    stopLatch().changed.notify_all();
    platform::ProcessState::self().shutdown();
    return received;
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
    return socketPath.empty() ? platform::defaultServiceManager() : platform::serviceManagerAt(socketPath);
}

platform::status_t ServiceHost::publish(const platform::String16& name,
                                        const platform::sp<platform::IBinder>& service, std::string* error) {
    const platform::status_t status = mRegistry ? mRegistry->addService(name, service) : platform::DEAD_OBJECT;
    if (status != platform::OK && error) {
        *error = "cannot register " + platform::quoteForLog(name) + ": status " + std::to_string(status);
    }
    return status;
}

}  // namespace servicekit
