// registryd: serves the service registry at object id 0 on a Unix domain socket, in the
// foreground, until SIGINT or SIGTERM.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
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
#include "platform/unix/UniqueFd.h"
#include "registryd/Activation.h"
#include "registryd/LogLimiter.h"
#include "registryd/LogQueue.h"
#include "registryd/NamePolicy.h"
#include "registryd/Options.h"
#include "registryd/SocketFile.h"

namespace {

constexpr const char* kName = "registryd";

// Memory of names gone is handed back at most this often, and only after names went: a
// daemon at rest is not woken for it.
constexpr std::chrono::seconds kTrimEvery{1};
// Room for the lines a flood of a few seconds writes; past it lines are dropped and counted.
constexpr size_t kLogQueueBytes = size_t{1} << 20;
// Registrations and drops are the record of who held which name: written as they happen up to
// this many a second each, and summarised past it.
constexpr uint64_t kRecordLinesPerSecond = 50;

void log(const std::string& line) { platform::logLine(kName, line); }

// The policy in force, swapped whole on a reload while registrations read it.
class PolicyHolder {
public:
    void set(std::shared_ptr<const registryd::NamePolicy> policy) {
        std::lock_guard<std::mutex> guard(mLock);
        mPolicy = std::move(policy);
    }
    std::shared_ptr<const registryd::NamePolicy> get() {
        std::lock_guard<std::mutex> guard(mLock);
        return mPolicy;
    }

private:
    std::mutex mLock;
    std::shared_ptr<const registryd::NamePolicy> mPolicy;
};

// Wakes the main thread, from any thread, when it has something to do besides signals: a held
// log line to summarise, memory of names gone to hand back. Nothing else wakes it, so that a
// daemon at rest sleeps until a signal or a peer comes. Told once for each thing: whoever sets
// a flag from clear writes, and the main thread clears it before it looks.
class MainWake {
public:
    MainWake() : mFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    int fd() const noexcept { return mFd.get(); }
    void tell(std::atomic<bool>& flag) {
        if (flag.exchange(true)) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(mFd.get(), &one, sizeof one);
    }
    void drain() {
        uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(mFd.get(), &count, sizeof count);
    }

private:
    platform::UniqueFd mFd;
};

int usageError(const std::string& message) {
    log(message);
    platform::aerr << registryd::kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    platform::guardStandardDescriptors();
#if defined(__GLIBC__)
    // Peers' half frames and unread replies live in buffers of up to a frame each, let go as
    // soon as they drain. The allocator would raise its threshold for mapping a block apart to
    // the largest block ever freed, then carve later ones from its heaps, where they stay
    // resident long after they are freed: a flood held two to four times what its budgets count.
    // Mapped apart, every block of 64 KiB or more goes back to the system when it is freed.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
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
    // A reload of the policy is asked for as daemons are asked, and waited for with the stops.
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (!isActivated && !registryd::clearStaleSocket(options.socket, &error)) {
        log(error);
        return 1;
    }

    auto policies = std::make_shared<PolicyHolder>();
    if (!options.policy.empty()) {
        std::optional<registryd::NamePolicy> policy = registryd::NamePolicy::load(options.policy, &error);
        if (!policy) {
            log("cannot read the policy: " + error);
            return 1;
        }
        policies->set(std::make_shared<const registryd::NamePolicy>(std::move(*policy)));
    }

    // Declared before everything that logs through them, so they outlive them. No handler
    // writes the log itself: a reader of standard error that stalls stalls the queue's thread.
    registryd::LogQueue queue(std::string(kName) + ": ", kLogQueueBytes);
    registryd::LogLimiter limiter([&queue](const std::string& line) { queue.push(std::string(kName) + ": " + line); });
    limiter.setRate("register", kRecordLinesPerSecond);
    limiter.setRate("drop", kRecordLinesPerSecond);
    // A line held back wants its summary at the end of its second: the main thread is told, and
    // sleeps until then.
    MainWake wake;
    std::atomic<bool> summaryDue{false};
    auto daemonLog = [&limiter, &wake, &summaryDue](std::string_view kind, const std::string& line) {
        if (limiter.log(kind, line)) wake.tell(summaryDue);
    };
    auto say = [&daemonLog](const std::string& line) { daemonLog("daemon", line); };
    limiter.setRate("daemon", 1000);

    platform::IpcSettings settings = platform::IpcSettings::fromEnvironment();
    settings.log = daemonLog;
    // No request of the registry's waits for anything: it answers from memory, connects nowhere
    // and queues what it sends. So a thread for each of up to 64 peers busy at once, each
    // started the first time its share of the peers connects, and never a thread more. Its
    // handlers are its own and shallow: a megabyte of stack a thread, so that 64 of them hold
    // 64 MiB of address space, not the 512 MiB of the usual 8 MiB each.
    settings.handlersNeverWait = true;
    settings.maxThreads = 64;
    pthread_attr_t stacks;
    if (pthread_attr_init(&stacks) == 0) {
        if (pthread_attr_setstacksize(&stacks, size_t{1} << 20) == 0) pthread_setattr_default_np(&stacks);
        pthread_attr_destroy(&stacks);
    }
    const size_t threads = settings.maxThreads;
    platform::sp<platform::IpcProcess> process = platform::IpcProcess::create(std::move(settings));
    auto registry = platform::make<platform::ServiceRegistry>();
    registry->setMaxNamesPerConnection(static_cast<size_t>(options.maxNamesPerConnection));
    registry->setNameBudgets({static_cast<size_t>(options.maxNameBytesPerUid),
                              static_cast<size_t>(options.maxNameBytesTrusted), static_cast<size_t>(options.maxNameBytes)});
    // Without a policy file there is never a rule (a reload has nothing to read): no check, so
    // that a registration takes no lock of the policy's and copies no name for it.
    if (!options.policy.empty()) {
        registry->setOwnershipCheck([policies](const platform::String16& name, const platform::CallerIdentity& caller) {
            std::optional<std::string> denied;
            if (std::shared_ptr<const registryd::NamePolicy> policy = policies->get()) {
                denied = policy->check(name.toUtf8(), caller.uid);
            }
            return denied;
        });
    }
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
    // A peer holds a thread for the microseconds of one answer, so the share that keeps one peer's
    // slow calls from holding every thread would only halve what a busy client with many threads
    // is served: a peer may use them all.
    serverOptions.maxThreadsPerPeer = threads;
    serverOptions.anyUser = registryd::admitsOtherUsers(options);
    serverOptions.maxConnectionsPerUid = static_cast<size_t>(options.maxConnectionsPerUid);
    serverOptions.maxPartialBytesPerUid = static_cast<size_t>(options.maxPartialBytesPerUid);
    serverOptions.maxIncompleteConnections = static_cast<size_t>(options.maxIncompleteConnections);
    serverOptions.maxQueuedOutput = static_cast<size_t>(options.maxQueuedOutput);
    serverOptions.maxConnectionsTrusted = static_cast<size_t>(options.maxConnectionsTrusted);
    // Lowered, as serving starts, to the descriptor limit less the reserve.
    serverOptions.maxConnectionsTotal = static_cast<size_t>(options.maxConnections);
    serverOptions.descriptorReserve = static_cast<size_t>(options.descriptorReserve);
    serverOptions.maxPartialBytesTrusted = static_cast<size_t>(options.maxPartialBytesTrusted);
    serverOptions.maxPartialBytesTotal = static_cast<size_t>(options.maxPartialBytes);
    serverOptions.maxQueuedOutputPerUid = static_cast<size_t>(options.maxQueuedBytesPerUid);
    serverOptions.maxQueuedOutputTrusted = static_cast<size_t>(options.maxQueuedBytesTrusted);
    serverOptions.maxQueuedOutputTotal = static_cast<size_t>(options.maxQueuedBytes);
    auto namesDropped = std::make_shared<std::atomic<bool>>(false);
    serverOptions.onDisconnect = [registry, namesDropped, &wake](uint64_t connection) {
        if (registry->dropConnection(connection) > 0) wake.tell(*namesDropped);
    };
    // A host's connection is idle between registrations; letting it go would drop its names.
    serverOptions.keepsConnection = [registry](uint64_t connection) { return registry->holdsNames(connection); };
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
        say("cannot serve at " + platform::quoteForLog(platform::String16(options.socket.c_str())) + ": " + error);
        process->shutdown();
        return 1;
    }
    // An activated socket belongs to the manager that made it, and outlives this process.
    const registryd::SocketIdentity identity =
        isActivated ? registryd::SocketIdentity{} : registryd::identifySocket(options.socket);
    say(registryd::describeStart(options, ::geteuid()));
    say(process->descriptorLimits());

    // Asleep until a stop, a reload, or a wake for something pending; a timeout only while it is
    // (a summary at the end of its second, a trim at the end of the last one's).
    platform::UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.valid() || wake.fd() < 0) {
        say(std::string("cannot wait for signals: ") + std::strerror(errno));
        process->shutdown();
        return 1;
    }
    auto lastTrim = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> nextLook;
    for (;;) {
        int timeout = -1;
        if (nextLook) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nextLook - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
        }
        pollfd ready[2] = {{signals.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        if (::poll(ready, 2, timeout) < 0 && errno != EINTR) {
            say(std::string("cannot wait for signals: ") + std::strerror(errno));
            break;
        }
        int signal = 0;
        signalfd_siginfo info{};
        if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            signal = static_cast<int>(info.ssi_signo);
        }
        if (signal == SIGINT || signal == SIGTERM) break;
        if (signal == SIGHUP) {
            if (options.policy.empty()) {
                say("SIGHUP: no policy file to read again (start with --policy FILE)");
            } else if (std::optional<registryd::NamePolicy> policy =
                           registryd::NamePolicy::load(options.policy, &error, policies->get().get())) {
                const size_t rules = policy->size();
                policies->set(std::make_shared<const registryd::NamePolicy>(std::move(*policy)));
                // A name kept by a holder the rules now forbid would keep its rightful owner out
                // for as long as the holder lives: dropped, each with its line.
                const size_t dropped = registry->dropDenied();
                say("read the policy " + platform::quoteForLog(platform::String16(options.policy.c_str())) + " again: " +
                    std::to_string(rules) + " rule" + (rules == 1 ? "" : "s") +
                    (dropped == 0 ? std::string()
                                  : "; dropped " + std::to_string(dropped) + " name" + (dropped == 1 ? "" : "s") +
                                        " whose holder it forbids"));
            } else {
                say("SIGHUP: kept the policy in force: " + error);
            }
        }
        wake.drain();
        // Cleared before it looks, so that a line held after the look tells it again.
        summaryDue.store(false);
        limiter.tick();
        nextLook = limiter.nextSummary();
        const auto now = std::chrono::steady_clock::now();
        if (namesDropped->load()) {
            if (now - lastTrim >= kTrimEvery) {
                namesDropped->store(false);
                lastTrim = now;
#if defined(__GLIBC__)
                ::malloc_trim(0);
#endif
            } else if (!nextLook || lastTrim + kTrimEvery < *nextLook) {
                nextLook = lastTrim + kTrimEvery;
            }
        }
    }

    process->shutdown();
    process.clear();
    limiter.flush();
    queue.stop();
    if (!isActivated) registryd::removeSocketIfOurs(options.socket, identity);
    return 0;
}
