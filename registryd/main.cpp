// registryd: serves the service registry at object id 0 on a Unix domain socket, in the
// foreground, until SIGINT or SIGTERM.
#include <csignal>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/base/StandardDescriptors.h"
#include "platform/base/String16.h"
#include "platform/base/TextOutput.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/unix/IpcProcess.h"
#include "registryd/Activation.h"
#include "registryd/LogLimiter.h"
#include "registryd/Options.h"
#include "registryd/SocketFile.h"

namespace {

constexpr const char* kName = "registryd";

// Past this many names dropped at once, the freed memory is handed back to the system rather
// than kept for names that may never come.
constexpr size_t kTrimAfterDropping = 1024;

void log(const std::string& line) { platform::logLine(kName, line); }

int usageError(const std::string& message) {
    log(message);
    platform::aerr << registryd::kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    platform::guardStandardDescriptors();
    registryd::Options options;
    std::string error;
    switch (registryd::parseOptions(argc, argv, &options, &error)) {
        case registryd::Parsed::UsageError:
            return usageError(error);
        case registryd::Parsed::Help:
            platform::aout << registryd::kUsage;
            return 0;
        case registryd::Parsed::Version:
            platform::aout << registryd::kVersion;
            return 0;
        case registryd::Parsed::Run:
            break;
    }

    registryd::ActivatedSocket activated;
    switch (registryd::takeActivatedSocket(&activated, &error)) {
        case registryd::Activation::None:
            break;
        case registryd::Activation::Taken:
            if (options.socketGiven || options.modeGiven) {
                return usageError("--socket and --mode do not apply to a socket from socket activation");
            }
            break;
        case registryd::Activation::Failed:
            log(error);
            return 1;
    }
    const bool isActivated = activated.listener.valid();

    // Every thread the server starts inherits this mask, so the stop signals reach only the
    // sigtimedwait below and never interrupt a connection. A shell may hand us SIGINT ignored
    // (for a background job); the daemon is documented to stop on it, so it is made deliverable.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // A log line written to a closed stderr pipe must not kill the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (!isActivated && !registryd::clearStaleSocket(options.socket, &error)) {
        log(error);
        return 1;
    }

    // Declared before everything that logs through it, so it outlives them.
    registryd::LogLimiter limiter(log);
    // Registrations and drops are the record of who held which name: every one is written.
    // Refusals come in floods when a peer misbehaves, and are summarised.
    auto daemonLog = [&limiter](std::string_view kind, const std::string& line) {
        if (kind == "register" || kind == "drop") {
            log(line);
        } else {
            limiter.log(kind, line);
        }
    };

    platform::IpcSettings settings = platform::IpcSettings::fromEnvironment();
    settings.log = daemonLog;
    platform::sp<platform::IpcProcess> process = platform::IpcProcess::create(std::move(settings));
    auto registry = platform::make<platform::ServiceRegistry>();
    registry->setMaxNamesPerConnection(static_cast<size_t>(options.maxNamesPerConnection));
    // Whether a registrant serves a reference itself is known to the transport: the address it
    // said it serves at, believed only for its own pid.
    platform::IpcProcess* transport = process.get();
    auto registryObject = platform::make<platform::RegistryObject>(
        registry, daemonLog,
        [transport](const platform::sp<platform::IBinder>& object, const platform::CallerIdentity& caller) {
            return transport->isServedOver(caller.connection, object);
        });
    process->publishAt(0, registryObject);

    platform::ServerOptions serverOptions;
    serverOptions.mode = options.mode;
    serverOptions.anyUser = registryd::admitsOtherUsers(options);
    serverOptions.maxConnectionsPerUid = static_cast<size_t>(options.maxConnectionsPerUid);
    serverOptions.maxPartialBytesPerUid = static_cast<size_t>(options.maxPartialBytesPerUid);
    serverOptions.maxIncompleteConnections = static_cast<size_t>(options.maxIncompleteConnections);
    serverOptions.maxQueuedOutput = static_cast<size_t>(options.maxQueuedOutput);
    serverOptions.onDisconnect = [registry](uint64_t connection) {
        const size_t dropped = registry->dropConnection(connection);
#if defined(__GLIBC__)
        if (dropped >= kTrimAfterDropping) ::malloc_trim(0);
#else
        (void)dropped;
#endif
    };
    platform::status_t served;
    if (isActivated) {
        // The socket's owner chose who may connect when it set the file's mode.
        options.anyUser = activated.anyUser || options.anyUser;
        serverOptions.anyUser = options.anyUser;
        options.socket = activated.address;
        options.mode = activated.mode;
        options.activated = true;
        served = process->serve(std::move(activated.listener), std::move(serverOptions), &error);
    } else {
        served = process->serve(options.socket, std::move(serverOptions), &error);
    }
    if (served != platform::OK) {
        log("cannot serve at " + platform::quoteForLog(platform::String16(options.socket.c_str())) + ": " + error);
        process->shutdown();
        return 1;
    }
    // An activated socket belongs to the manager that made it, and outlives this process.
    const registryd::SocketIdentity identity =
        isActivated ? registryd::SocketIdentity{} : registryd::identifySocket(options.socket);
    log(registryd::describeStart(options, ::geteuid()));

    // Woken four times a second, so that a summary of held log lines follows its second closely.
    const timespec quarter{0, 250'000'000};
    while (sigtimedwait(&stopSignals, nullptr, &quarter) < 0) limiter.tick();

    process->shutdown();
    process.clear();
    limiter.flush();
    if (!isActivated) registryd::removeSocketIfOurs(options.socket, identity);
    return 0;
}
