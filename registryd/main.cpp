// registryd: serves the service registry at object id 0 on a Unix domain socket, in the
// foreground, until SIGINT or SIGTERM.
#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/base/String16.h"
#include "platform/base/TextOutput.h"
#include "platform/ipc/RemoteObject.h"
#include "platform/ipc/Server.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/ServiceRegistry.h"
#include "registryd/LogLimiter.h"
#include "registryd/Options.h"
#include "registryd/SocketFile.h"

namespace {

constexpr const char* kName = "registryd";

// Past this many names dropped at once, the freed memory is handed back to the system rather
// than kept for names that may never come.
constexpr size_t kTrimAfterDropping = 1024;

void log(const std::string& line) { platform::logLine(kName, line); }

// Who serves a reference: the uid of the process listening at its endpoint, as the kernel
// reports it for a connection there. An endpoint address carries a random part, so one that
// was seen keeps its answer; the memo is cleared before it grows large.
std::optional<uid_t> serverUid(const platform::sp<platform::IBinder>& object) {
    static std::mutex lock;
    static std::map<std::string, uid_t> known;
    platform::RemoteObject* remote = object->remoteObject();
    if (!remote) return std::nullopt;
    const std::string& address = remote->address();
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto found = known.find(address); found != known.end()) return found->second;
    }
    const platform::UniqueFd probe = platform::connectUnix(address);
    platform::PeerCredentials peer;
    if (!probe.valid() || !platform::peerCredentials(probe.get(), &peer)) return std::nullopt;
    std::lock_guard<std::mutex> guard(lock);
    if (known.size() >= 4096) known.clear();
    known.emplace(address, peer.uid);
    return peer.uid;
}

}  // namespace

int main(int argc, char** argv) {
    registryd::Options options;
    std::string error;
    switch (registryd::parseOptions(argc, argv, &options, &error)) {
        case registryd::Parsed::UsageError:
            log(error);
            platform::aerr << registryd::kUsage;
            return 2;
        case registryd::Parsed::Help:
            platform::aout << registryd::kUsage;
            return 0;
        case registryd::Parsed::Version:
            platform::aout << registryd::kVersion;
            return 0;
        case registryd::Parsed::Run:
            break;
    }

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

    if (!registryd::clearStaleSocket(options.socket, &error)) {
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

    auto registry = platform::make<platform::ServiceRegistry>();
    registry->setMaxNamesPerConnection(static_cast<size_t>(options.maxNamesPerConnection));
    auto registryObject = platform::make<platform::RegistryObject>(registry, daemonLog, serverUid);
    platform::ObjectTable objects;
    objects.publishAt(0, registryObject);

    platform::ServerOptions serverOptions;
    serverOptions.mode = options.mode;
    serverOptions.anyUser = registryd::admitsOtherUsers(options);
    serverOptions.log = [&limiter](const std::string& line) { limiter.log("transport", line); };
    serverOptions.onDisconnect = [registry](uint64_t connection) {
        const size_t dropped = registry->dropConnection(connection);
#if defined(__GLIBC__)
        if (dropped >= kTrimAfterDropping) ::malloc_trim(0);
#else
        (void)dropped;
#endif
    };
    std::unique_ptr<platform::Server> server =
        platform::Server::start(options.socket, objects, std::move(serverOptions), &error);
    if (!server) {
        log("cannot serve at " + platform::quoteForLog(platform::String16(options.socket.c_str())) + ": " + error);
        return 1;
    }
    const registryd::SocketIdentity identity = registryd::identifySocket(options.socket);
    log(registryd::describeStart(options, ::geteuid()));

    // Woken four times a second, so that a summary of held log lines follows its second closely.
    const timespec quarter{0, 250'000'000};
    while (sigtimedwait(&stopSignals, nullptr, &quarter) < 0) limiter.tick();

    server->stop();
    server.reset();
    limiter.flush();
    registryd::removeSocketIfOurs(options.socket, identity);
    return 0;
}
