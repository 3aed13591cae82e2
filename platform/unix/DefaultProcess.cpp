// The process object a program installs, and the registry reached through it by default.
#include "platform/unix/DefaultProcess.h"

#include <mutex>

#include "platform/unix/IpcProcess.h"
#include "platform/unix/RegistryAddress.h"

namespace platform {

namespace {

struct DefaultProcess {
    std::mutex lock;
    sp<IpcProcess> process;
};

// Made on the first call, which the language keeps to one thread, so callers in static
// initialization find it ready too.
DefaultProcess& defaultProcessSlot() {
    static DefaultProcess slot;
    return slot;
}

}  // namespace

// ---- defaults ----------------------------------------------------------------------------------

void installDefaultIpcProcess(sp<IpcProcess> process) {
    DefaultProcess& slot = defaultProcessSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.process = std::move(process);
}

sp<IpcProcess> defaultIpcProcess() {
    DefaultProcess& slot = defaultProcessSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    // The copy is made before the guard lets go, so the caller's reference outlasts a later
    // install.
    return slot.process;
}

sp<ServiceManager> serviceManagerAt(const std::string& address, status_t* why) {
    sp<IpcProcess> process = defaultIpcProcess();
    // Not put in the slot, so the next call makes another.
    if (!process) process = IpcProcess::create();
    return process->serviceManagerAt(address, why);
}

sp<ServiceManager> defaultServiceManager() {
    sp<ServiceManager> installed;
    // The result decides, not the pointer: on true even a null manager is returned, without trying
    // the daemon.
    if (installedServiceManager(&installed)) return installed;
    return serviceManagerAt(defaultRegistryAddress());
}

}  // namespace platform
