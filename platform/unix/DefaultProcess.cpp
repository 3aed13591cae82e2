// The process object a program installs, and the registry reached through it by default.
#include "platform/unix/IpcProcess.h"
#include "platform/unix/IpcProcessParts.h"
#include "platform/unix/RegistryAddress.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "platform/base/TextOutput.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"


namespace platform {

namespace {

// One mutex-guarded slot holds the installed process, and callers take a counted reference out
// under the lock, then use it with the lock released. Finding the registry goes from an installed
// service manager, to the installed process, to a process made for that one call.
struct DefaultProcess {
    std::mutex lock;
    sp<IpcProcess> process;
};

DefaultProcess& defaultProcessSlot() {
    // Built on first use, so even another file's static initialiser may call in.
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

// Null until something is installed.
sp<IpcProcess> defaultIpcProcess() {
    DefaultProcess& slot = defaultProcessSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    return slot.process;
}

sp<ServiceManager> serviceManagerAt(const std::string& address, status_t* why) {
    sp<IpcProcess> process = defaultIpcProcess();
    // The new process is not put in the slot: while that stays empty, each call makes another.
    if (!process) process = IpcProcess::create();
    return process->serviceManagerAt(address, why);
}

sp<ServiceManager> defaultServiceManager() {
    sp<ServiceManager> installed;
    // Found here, no process is made and the environment is not read.
    if (installedServiceManager(&installed)) return installed;
    return serviceManagerAt(defaultRegistryAddress());
}


std::string defaultRegistryAddress() {
    const char* configured = std::getenv(REGISTRY_SOCKET_VARIABLE);
    // Set but empty counts as unset.
    return configured && *configured ? configured : DEFAULT_REGISTRY_SOCKET;
}

}  // namespace platform
