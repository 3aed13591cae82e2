// registryd: serves the service registry at object id 0 on a Unix domain socket, in the
// foreground, until SIGINT or SIGTERM.
#include <csignal>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>

#include "platform/base/String16.h"
#include "platform/base/TextOutput.h"
#include "platform/base/StandardDescriptors.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/unix/IpcProcess.h"
#include "registryd/Activation.h"
#include "registryd/SocketFile.h"

namespace {

constexpr const char* kName = "registryd";

constexpr const char* kUsage =
    "Usage: registryd [--socket PATH] [--mode OCTAL] [--help] [--version]\n"
    "Serves the registry of named services on a Unix domain socket, in the foreground, until\n"
    "SIGINT or SIGTERM, then removes its socket and exits with status 0.\n"
    "\n"
    "  --socket PATH  listen at PATH (default /run/registry.sock); \"@NAME\" listens on NAME in\n"
    "                 the abstract namespace, where there is no file. A socket at PATH that no\n"
    "                 one answers on is replaced; a live one, or a file that is not a socket,\n"
    "                 is left alone and the daemon does not start.\n"
    "  --mode OCTAL   permissions of the socket file, 0 to 0777 (default 0600: its owner\n"
    "                 only). A mode that opens it to the group or to others also lets peers\n"
    "                 of other users in; otherwise only this user and root may connect.\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Started by socket activation (LISTEN_PID and LISTEN_FDS, one listening socket on\n"
    "descriptor 3), it serves that socket instead, admitting whom the socket file's mode admits,\n"
    "and leaves the file to whoever made it; --socket and --mode are then refused.\n"
    "\n"
    "Each refused request and each bad peer is logged as one line on standard error.\n"
    "Exit status: 0 after a stop signal, 1 when it cannot serve at PATH, 2 on a usage error.\n";

struct Options {
    std::string socket = platform::DEFAULT_REGISTRY_SOCKET;
    mode_t mode = 0600;
    bool help = false;
    bool version = false;
    bool addressGiven = false;  // --socket or --mode on the command line
};

void log(const std::string& line) { platform::logLine(kName, line); }

int usageError(const std::string& message) {
    log(message);
    platform::aerr << kUsage;
    return 2;
}

bool parseMode(std::string_view text, mode_t* mode) {
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        value = value * 8 + static_cast<unsigned>(c - '0');
        if (value > 0777) return false;
    }
    *mode = static_cast<mode_t>(value);
    return true;
}

// Returns -1 when the options are good, otherwise the exit status.
int parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        std::string_view value;
        bool inlineValue = false;
        std::string_view option = word;
        if (const size_t equals = word.find('='); word.starts_with("--") && equals != std::string_view::npos) {
            option = word.substr(0, equals);
            value = word.substr(equals + 1);
            inlineValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (inlineValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if (option == "--help" && !inlineValue) {
            options->help = true;
        } else if (option == "--version" && !inlineValue) {
            options->version = true;
        } else if (option == "--socket") {
            if (!takeValue()) return usageError("--socket needs a PATH");
            if (value.empty()) return usageError("--socket needs a PATH, not an empty word");
            options->socket = std::string(value);
            options->addressGiven = true;
        } else if (option == "--mode") {
            if (!takeValue()) return usageError("--mode needs an octal mode");
            if (!parseMode(value, &options->mode)) {
                return usageError("--mode takes an octal mode from 0 to 0777, not " +
                                  platform::quoteForLog(platform::String16(std::string(value).c_str())));
            }
            options->addressGiven = true;
        } else {
            return usageError("unknown argument " + platform::quoteForLog(platform::String16(argv[i])));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    platform::guardStandardDescriptors();
    Options options;
    if (int status = parseOptions(argc, argv, &options); status >= 0) return status;
    if (options.help) {
        platform::aout << kUsage;
        return 0;
    }
    if (options.version) {
        platform::aout << "registryd " DRAVIK_VERSION "\n";
        return 0;
    }

    registryd::ActivatedSocket activated;
    std::string error;
    switch (registryd::takeActivatedSocket(&activated, &error)) {
        case registryd::Activation::None:
            break;
        case registryd::Activation::Taken:
            if (options.addressGiven) {
                return usageError("--socket and --mode do not apply to a socket from socket activation");
            }
            break;
        case registryd::Activation::Failed:
            log(error);
            return 1;
    }
    const bool isActivated = activated.listener.valid();

    // Every thread the server starts inherits this mask, so the stop signals reach only the
    // sigwait below and never interrupt a connection. A shell may hand us SIGINT ignored (for
    // a background job); the daemon is documented to stop on it, so it is made deliverable.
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

    platform::IpcSettings settings = platform::IpcSettings::fromEnvironment();
    settings.log = [](std::string_view, const std::string& line) { log(line); };
    platform::sp<platform::IpcProcess> process = platform::IpcProcess::create(std::move(settings));
    auto registry = platform::make<platform::ServiceRegistry>();
    auto registryObject = platform::make<platform::RegistryObject>(registry, log);
    process->publishAt(0, registryObject);

    platform::ServerOptions serverOptions;
    serverOptions.mode = options.mode;
    serverOptions.anyUser = (options.mode & 0077) != 0;
    serverOptions.onDisconnect = [registry](uint64_t connection) { registry->dropConnection(connection); };
    platform::status_t served;
    if (isActivated) {
        // The socket's owner chose who may connect when it set the file's mode.
        serverOptions.anyUser = activated.anyUser;
        options.socket = activated.address;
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

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }

    process->shutdown();
    process.clear();
    if (!isActivated) registryd::removeSocketIfOurs(options.socket, identity);
    return 0;
}
