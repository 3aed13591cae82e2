// `dravik call` on an echo service as a whole process, beside the floor: the smallest static
// program that connects to the same service and makes the same round trip, and a static program
// that only starts and exits.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

#include "bench/Stage.h"
#include "platform/unix/RemoteObject.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"

namespace {

const char* const kInterface = "bench.IEcho";
// The echo answers the code it was sent, status 0, then the request's own token and int32, so code
// 1 with argument 7 comes back as 1, 0, the token and 7. The comparison is exact, final newline
// included.
const char* const kExpected =
    "Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token \"bench.IEcho\", i32 7 (0x00000007))\n";

struct Target {
    std::string address;
    std::string id;
};

// One stage for the whole program, so that every benchmark calls the very same service.
std::unique_ptr<bench::Stage> gStage;
Target gTarget;

bool setUp(std::string* error) {
    gStage = std::make_unique<bench::Stage>();
    // The order matters: the host is started only once the registry's socket exists, and the first
    // failure leaves its own message in `error`.
    if (!gStage->startRegistry(error) || !gStage->startHost({"echo", "echo", kInterface}, error)) return false;
    // The floor is handed the service's endpoint, which dravik finds through the registry.
    platform::sp<platform::ServiceManager> registry = platform::serviceManagerAt(gStage->socket());
    platform::sp<platform::IBinder> echo = registry ? registry->lookupService(platform::String16("echo")) : nullptr;
    // An echo that is not a remote object has no address and id to hand to the floor, so it fails
    // the set-up too.
    if (!echo || !asRemoteObject(echo)) {
        *error = "the echo service cannot be looked up";
        return false;
    }
    gTarget.address = asRemoteObject(echo)->address();
    gTarget.id = std::to_string(asRemoteObject(echo)->id());
    return true;
}

void measure(benchmark::State& state, const std::vector<std::string>& argv, const std::string& expected) {
    long maxRss = 0;
    const std::vector<std::string> env = gStage->toolEnvironment();
    for (auto _ : state) {
        const e2e::Outcome run = bench::runMeasured(argv, env);
        // Output is checked along with the exit code, so that a call that failed quickly cannot
        // pull the mean down. The error marks the whole run, and the reporter then keeps no
        // figures for it.
        if (run.exitCode() != 0 || run.out != expected) {
            state.SkipWithError((argv[0] + ": " + run.describe() + ", out \"" + run.out + "\", err \"" + run.err + "\"").c_str());
            break;
        }
        // In seconds, as the library expects, and taken from the launcher's report, so the
        // launcher's own start-up is not counted. UseManualTime at registration makes this value
        // the reported time.
        state.SetIterationTime(std::chrono::duration<double>(run.wall).count());
        maxRss = std::max(maxRss, run.maxRssKiB);
    }
    // The highest peak of the run's iterations, not their mean.
    state.counters["maxrss_KiB"] = static_cast<double>(maxRss);
}

void DravikCall(benchmark::State& state) {
    measure(state, {bench::DRAVIK, "call", "echo", "1", "i32", "7"}, kExpected);
}

void FloorCall(benchmark::State& state) {
    // The floor has to print nothing, so its exit code alone tells whether the round trip worked.
    measure(state, {FLOOR_CALL_BINARY, gTarget.address, gTarget.id, "1", kInterface, "7"}, "");
}

void FloorStart(benchmark::State& state) { measure(state, {FLOOR_START_BINARY}, ""); }

// A fixed count gives each of the three programs the same number of launches, with no trial runs
// to choose one.
BENCHMARK(DravikCall)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorCall)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorStart)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string error;
    if (!setUp(&error)) {
        std::fprintf(stderr, "call_bench: %s\n", error.c_str());
        gStage.reset();
        return 1;
    }
    bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The children can go before the summary, which needs only the figures the reporter kept.
    gStage.reset();

    // A benchmark without figures loses its line below, and the ratio needs both of its sides. The
    // counter lookups with at() rely on measure setting maxrss_KiB in each run.
    const auto* dravik = reporter.find("DravikCall");
    const auto* floor = reporter.find("FloorCall");
    const auto* start = reporter.find("FloorStart");
    std::printf("\none call on an echo service, as a whole process (spawn to reap):\n");
    if (dravik) std::printf("  dravik call echo 1 i32 7: %8.1f us, peak %5.0f KiB\n", dravik->realNs / 1e3, dravik->counters.at("maxrss_KiB"));
    if (floor) std::printf("  floor (connect + 1 trip): %8.1f us, peak %5.0f KiB\n", floor->realNs / 1e3, floor->counters.at("maxrss_KiB"));
    if (start) std::printf("  static start and exit:    %8.1f us, peak %5.0f KiB\n", start->realNs / 1e3, start->counters.at("maxrss_KiB"));
    if (dravik && floor) std::printf("  ratio dravik / floor: %.2f\n", dravik->realNs / floor->realNs);
    return 0;
}
