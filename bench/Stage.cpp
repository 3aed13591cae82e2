/*
 * Starts and stops the daemons that process benchmarks run against, times single programs and
 * averages the results. A stage owns one temporary folder for the registry's socket and the
 * children's logs. startRegistry comes before startHost, because hosts are pointed at the socket
 * the registry makes. runMeasured needs no stage: it turns the launcher's report line into an
 * outcome. The reporter folds runs into means by name, to be looked up after the benchmarks.
 */
#include "bench/Stage.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>

#include "platform/ipc/ServiceManager.h"
#include "platform/unix/RegistryAddress.h"

namespace bench {

namespace {

constexpr std::chrono::milliseconds kStartBound{60000};
constexpr std::chrono::milliseconds kRunBound{120000};
constexpr std::chrono::milliseconds kStopBound{10000};

}  // namespace

Stage::Stage() {
    // Under TMPDIR when it is set, so that a script that runs benchmarks can remove whatever a
    // killed run left behind.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravik-bench-XXXXXX";
    // mkdtemp fills in the X characters in place. On failure mFolder stays empty, which
    // startRegistry refuses and the destructor takes as nothing to remove.
    if (::mkdtemp(pattern.data())) mFolder = pattern;
    mSocket = mFolder + "/registry.sock";
}

Stage::~Stage() {
    // Hosts stop before the registry they were pointed at, and the folder goes last because the
    // children's logs and the socket are in it.
    for (e2e::Child& host : mHosts) host.stop(SIGTERM, kStopBound);
    mRegistry.stop(SIGTERM, kStopBound);
    if (!mFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }
}

bool Stage::startRegistry(std::string* error, const std::vector<std::string>& extra,
                          const std::vector<std::string>& env) {
    if (mFolder.empty()) {
        *error = "no temporary folder";
        return false;
    }
    std::vector<std::string> argv{REGISTRYD, "--socket", mSocket};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> environment = e2e::environmentWith(platform::REGISTRY_SOCKET_VARIABLE, nullptr);
    if (!env.empty()) {
        // The '=' belongs to the prefix, so that a variable whose name merely begins the same way
        // is kept.
        const std::string socketVariable = std::string(platform::REGISTRY_SOCKET_VARIABLE) + "=";
        environment = env;
        std::erase_if(environment, [&](const std::string& entry) { return entry.rfind(socketVariable, 0) == 0; });
    }
    mRegistry = e2e::Child::spawn(argv, environment, e2e::Sink::null(), e2e::Sink::file(mFolder + "/registryd.log"),
                                  error);
    if (!mRegistry.running()) return false;
    const auto deadline = e2e::after(kStartBound);
    for (;;) {
        struct stat info;
        // Looking before checking the clock gives at least one try; after that the path is looked
        // at about every 2 ms.
        if (::lstat(mSocket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
        if (e2e::Clock::now() >= deadline) {
            *error = "registryd made no socket";
            return false;
        }
        ::poll(nullptr, 0, 2);
    }
}

bool Stage::startHost(const std::vector<std::string>& words, std::string* error) {
    std::vector<std::string> argv{SERVICEHOST, "--socket", mSocket};
    argv.insert(argv.end(), words.begin(), words.end());
    const std::string log = mFolder + "/servicehost-" + std::to_string(mHosts.size()) + ".log";
    e2e::Child host = e2e::Child::spawn(argv, e2e::environmentWith(platform::REGISTRY_SOCKET_VARIABLE, nullptr),
                                        e2e::Sink::pipe(), e2e::Sink::file(log), error);
    if (!host.running()) return false;
    std::string got;
    const bool ready = host.readOutputUntil("ready\n", e2e::after(kStartBound), &got);
    // Kept before readiness is judged, so that the destructor also stops a host that did not get
    // ready.
    mHosts.push_back(std::move(host));
    if (!ready) *error = "servicehost did not get ready; see " + log;
    return ready;
}

std::vector<std::string> Stage::toolEnvironment() const {
    return e2e::environmentWith(platform::REGISTRY_SOCKET_VARIABLE, &mSocket);
}

e2e::Outcome runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool nullOut) {
    std::vector<std::string> launched{MEASURE_BINARY};
    if (nullOut) launched.push_back("--null-out");
    launched.insert(launched.end(), argv.begin(), argv.end());
    e2e::Outcome outcome = e2e::run(launched, env, kRunBound);
    // The last match counts, since the program may have written the same word itself. "measure:
    // 850000 1200 600" reads as 850000 ns of wall time, a 1200 KiB peak and 600 us of processor
    // time.
    const size_t line = outcome.err.rfind("measure: ");
    long long wall = 0, cpu = 0;
    long rss = 0;
    if (line == std::string::npos ||
        std::sscanf(outcome.err.c_str() + line, "measure: %lld %ld %lld", &wall, &rss, &cpu) != 3) {
        outcome.started = false;
        return outcome;
    }
    outcome.err.erase(line);
    outcome.wall = std::chrono::nanoseconds(wall);
    outcome.maxRssKiB = rss;
    outcome.cpu = std::chrono::microseconds(cpu);
    return outcome;
}

void KeepingReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
        // The function name lacks the suffixes for iterations and manual time, so a plain name
        // such as "DravikCall" is enough for find.
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        // Repetitions are averaged.
        const int seen = mCounts[name]++;
        Figures& figures = mFigures[name];
        // The adjusted time is in the run's own unit: 850 in microseconds (multiplier 1e6) becomes
        // 850000 ns. The mean needs no list of runs: 100 after one run, then 200, gives (100 * 1 +
        // 200) / 2 = 150.
        const double realNs = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        figures.realNs = (figures.realNs * seen + realNs) / (seen + 1);
        for (const auto& [counter, value] : run.counters) {
            figures.counters[counter] = (figures.counters[counter] * seen + value.value) / (seen + 1);
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

const KeepingReporter::Figures* KeepingReporter::find(const std::string& name) const {
    auto found = mFigures.find(name);
    return found == mFigures.end() ? nullptr : &found->second;
}

}  // namespace bench
