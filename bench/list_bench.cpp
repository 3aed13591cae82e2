// `dravik list` as a whole process against registries of 10 to 10000 echo services spread over
// a few servicehost processes: wall time, time per service, peak memory, and how they grow.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>

#include "bench/Stage.h"

namespace {

constexpr int kHosts = 4;
// Ascending order matters to the table in main, which subtracts each size from the next larger
// one. A size gets a row only if a BENCHMARK line below runs it with the same Arg.
constexpr int kSizes[] = {10, 100, 1000, 10000};

// Ten services need eleven newlines, one of them the heading's, and ten opening brackets. Output
// shorter than the heading compares unequal, so a truncated listing fails here too.
bool wellFormed(const std::string& out, int services) {
    const std::string heading = "Found " + std::to_string(services) + " services:\n";
    return out.compare(0, heading.size(), heading) == 0 &&
           std::count(out.begin(), out.end(), '\n') == services + 1 &&
           std::count(out.begin(), out.end(), '[') == services;
}

void DravikList(benchmark::State& state) {
    const int services = static_cast<int>(state.range(0));
    bench::Stage stage;
    std::string error;
    if (!stage.startRegistry(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Spread evenly; the first hosts take the remainder.
    for (int host = 0; host < kHosts; ++host) {
        // Ten services over four hosts give 3, 3, 2 and 2.
        const int count = services / kHosts + (host < services % kHosts ? 1 : 0);
        if (count == 0) continue;
        std::string prefix = "h";
        prefix += std::to_string(host) + ".svc";
        if (!stage.startHost({"many", prefix, std::to_string(count), "bench.IEcho"}, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    const std::vector<std::string> argv{bench::DRAVIK, "list"};
    const std::vector<std::string> env = stage.toolEnvironment();
    long maxRss = 0;
    double cpuUs = 0;
    for (auto _ : state) {
        const e2e::Outcome run = bench::runMeasured(argv, env);
        if (run.exitCode() != 0 || !wellFormed(run.out, services)) {
            // SkipWithError does not leave the loop by itself, hence the break; the failed run
            // adds nothing to the figures.
            state.SkipWithError(("dravik list: " + run.describe() + ", " + run.err).c_str());
            break;
        }
        // UseManualTime makes this the reported time, in seconds, so starting the registry and
        // hosts is not counted.
        state.SetIterationTime(std::chrono::duration<double>(run.wall).count());
        maxRss = std::max(maxRss, run.maxRssKiB);
        cpuUs += static_cast<double>(run.cpu.count());
    }
    state.counters["services"] = services;
    state.counters["maxrss_KiB"] = static_cast<double>(maxRss);
    // cpuUs is a sum over all runs and kAvgIterations divides it by their number: 400000 us over
    // 200 runs becomes 400 ms, then 2 ms a run. The peak above is the largest of any run, not a
    // mean.
    state.counters["cpu_ms"] = benchmark::Counter(cpuUs / 1e3, benchmark::Counter::kAvgIterations);
}

// Each iteration spawns one process, so the fixed counts bound the total time, with fewer runs as
// the listing grows.
BENCHMARK(DravikList)->Arg(10)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DravikList)->Arg(100)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DravikList)->Arg(1000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DravikList)->Arg(10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\ndravik list as a process (spawn to reap), %d servicehost processes:\n", kHosts);
    std::printf("  %8s %10s %14s %14s %10s %20s %20s\n", "services", "wall ms", "wall us/svc", "cpu us/svc",
                "peak KiB", "marginal wall us", "marginal KiB/1000");
    const bench::KeepingReporter::Figures* previous = nullptr;
    int previousSize = 0;
    for (int size : kSizes) {
        const auto* figures = reporter.find("DravikList/" + std::to_string(size));
        // A size without figures, such as one filtered out on the command line, gets no row, and
        // the next marginal cost then spans the wider gap.
        if (!figures) continue;
        const double wallUs = figures->realNs / 1e3;
        const double rss = figures->counters.at("maxrss_KiB");
        std::printf("  %8d %10.3f %14.2f %14.2f %10.0f", size, wallUs / 1e3, wallUs / size,
                    figures->counters.at("cpu_ms") * 1e3 / size, rss);
        // The cost of each added service between two sizes: constant when the work is linear.
        if (previous) {
            // Subtracting cancels the fixed cost of starting the process. With 6 ms at 100
            // services and 51 ms at 1000, 45000 us over 900 added services is 50 us each, while
            // the plain average at 1000 is 51.
            std::printf(" %20.2f %20.1f", (figures->realNs - previous->realNs) / 1e3 / (size - previousSize),
                        (rss - previous->counters.at("maxrss_KiB")) * 1000 / (size - previousSize));
        }
        std::printf("\n");
        previous = figures;
        previousSize = size;
    }
    return 0;
}
