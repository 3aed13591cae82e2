// servicehost: registers example services with the registry and serves them until stopped.
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/String16.h"
#include "platform/base/TextOutput.h"
#include "platform/base/StandardDescriptors.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/unix/IpcProcess.h"
#include "servicehost/CommandLine.h"
#include "servicekit/HostLog.h"
#include "servicehost/ExampleServices.h"
#include "servicekit/ServiceHost.h"

namespace {

using platform::make;
using platform::sp;
using platform::String16;
using servicekit::ServiceKind;
using servicekit::ServiceEntry;

constexpr const char* kName = "servicehost";

void say(const std::string& line) { platform::logLine(kName, line); }
void fail(const std::string& line) { say(line); }

// Registers one entry's services; false after reporting why not.
bool publish(servicekit::ServiceHost& host, const ServiceEntry& entry) {
    const String16 name(entry.name.c_str());
    const String16 interface(entry.interface.c_str());
    std::string error;
    // Registers one object and logs the text that ServiceHost::publish leaves in error when it
    // fails.
    auto add = [&](const String16& as, const sp<platform::IBinder>& service) {
        if (host.publish(as, service, &error) == platform::OK) return true;
        fail(error);
        return false;
    };
    switch (entry.kind) {
        case ServiceKind::Echo:
            return add(name, make<servicekit::EchoService>(interface));
        case ServiceKind::Mute:
            return add(name, make<servicekit::MuteService>(interface));
        case ServiceKind::Blank:
            // An echo with an empty descriptor; the entry's interface plays no part.
            return add(name, make<servicekit::EchoService>(String16()));
        case ServiceKind::Failing:
            return add(name, make<servicekit::FailingService>(interface, entry.status));
        case ServiceKind::Slow:
            return add(name, make<servicekit::SlowService>(interface, std::chrono::milliseconds(entry.delayMs)));
        case ServiceKind::Crashing:
            return add(name, make<servicekit::CrashingService>(interface));
        case ServiceKind::Throwing:
            return add(name, make<servicekit::ThrowingService>(interface));
        case ServiceKind::Bounce:
            return add(name, make<servicekit::BounceService>(interface));
        case ServiceKind::Many:
            // Each number gets an object of its own: prefix "svc" with count 3 gives svc0, svc1
            // and svc2. A count of 0 registers nothing and succeeds. The first failure ends the
            // loop, and names already registered are not taken back here.
            for (uint32_t i = 0; i < entry.count; ++i) {
                const std::string numbered = entry.name + std::to_string(i);
                if (!add(String16(numbered.c_str()), make<servicekit::EchoService>(interface))) return false;
            }
            return true;
        case ServiceKind::Alias: {
            const String16 target(entry.target.c_str());
            // The target is looked up in the registry, not in the command line, so a service from
            // this same command line must be listed before its alias.
            sp<platform::IBinder> service = host.registry()->lookupService(target);
            if (!service) {
                fail("cannot register " + platform::quoteForLog(name) + " as an alias: no service " +
                     platform::quoteForLog(target) + " is registered");
                return false;
            }
            // The object found is registered again under the second name; no new service is made.
            return add(name, service);
        }
    }
    // Every enumerator returns above, so only a value outside the enum gets here.
    return false;
}

int run(const servicekit::HostCommandLine& commandLine) {
    platform::IpcSettings settings = platform::IpcSettings::fromEnvironment();
    settings.anyUser = commandLine.anyUser;
    settings.log = servicekit::hostLog(kName);
    platform::installDefaultIpcProcess(platform::IpcProcess::create(std::move(settings)));
    servicekit::ServiceHost host(servicekit::ServiceHost::connect(commandLine.socket));
    if (!host.registry()) {
        fail("cannot reach the registry at " +
             platform::quoteForLog(String16(servicekit::ServiceHost::registryAddress(commandLine.socket).c_str())));
        return 1;
    }
    for (const ServiceEntry& entry : commandLine.services) {
        if (!publish(host, entry)) return 1;
    }
    // What serving made of the descriptor limit, as registryd says it; said before "ready", so
    // that a script that waits for that line finds it in the log. A host whose names are all
    // served by other processes serves nothing itself, and says nothing.
    const std::string limits = platform::defaultIpcProcess()->descriptorLimits();
    if (!limits.empty()) say(limits);
    // Unbuffered: the line is out when the write returns, for a script that waits on it.
    platform::aout << "ready\n";
    if (servicekit::serveUntilStopped() == 0) {
        fail("lost the registry at " +
             platform::quoteForLog(String16(servicekit::ServiceHost::registryAddress(commandLine.socket).c_str())) +
             ": its names are gone with it");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // blockStopSignals() calls this too, but the usage error, help and version paths return before
    // reaching it.
    platform::guardStandardDescriptors();
    servicekit::HostCommandLine commandLine;
    std::string error;
    if (!servicekit::parseHostCommandLine(argc, argv, &commandLine, &error)) {
        fail(error);
        platform::aerr << servicekit::SERVICEHOST_USAGE;
        return 2;
    }
    // Help wins when version is set as well; both return before any registry is contacted.
    if (commandLine.help) {
        platform::aout << servicekit::SERVICEHOST_USAGE;
        return 0;
    }
    if (commandLine.version) {
        platform::aout << "servicehost " DRAVIK_VERSION "\n";
        return 0;
    }
    // Threads inherit the signal mask of the thread that starts them, so this comes before run()
    // sets up the platform. A thread with SIGTERM unblocked could take the signal, and its default
    // action would end the process without the orderly shutdown.
    servicekit::blockStopSignals();
    const int status = run(commandLine);
    // Also after a failure: the endpoint may have started with the first registration, and its
    // threads must be gone before the process's statics are.
    if (platform::sp<platform::IpcProcess> process = platform::defaultIpcProcess()) process->shutdown();
    // After an ordinary stop the default is already null and this changes nothing; it matters when
    // run() returned before serving.
    platform::installDefaultIpcProcess(nullptr);
    return status;
}
