// The process object a program installs, and the registry reached through it by default: what
// a program that makes no IpcProcess of its own (the tool, a plain client) gets.
//
// Depends on: ServiceManager, RegistryAddress; the process itself only by name.
#pragma once

#include <string>

#include "platform/base/RefBase.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/RegistryAddress.h"

namespace platform {

class IpcProcess;

// The process object that defaultServiceManager() and serviceManagerAt() use: the one a host
// installed, or else a new one for each manager they make.
void installDefaultIpcProcess(sp<IpcProcess> process);
sp<IpcProcess> defaultIpcProcess();

// The registry at `address` through the default process object; null when it did not answer.
sp<ServiceManager> serviceManagerAt(const std::string& address, status_t* why = nullptr);

// The registry of this process: the installed in-process one if a host installed one
// (installDefaultServiceManager), otherwise the registry daemon at defaultRegistryAddress()
// once it has answered; null when it cannot be reached.
sp<ServiceManager> defaultServiceManager();

}  // namespace platform
