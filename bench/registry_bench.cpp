// The registry's own costs, in process: memory per name (beyond the name), memory given back
// after a drop, lookups while many names are held, and what one disconnect costs among many.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <malloc.h>
#include <string>
#include <vector>

#include "platform/ipc/ServiceRegistry.h"

namespace {

using platform::CallerIdentity;
using platform::String16;

std::vector<String16> namesOf(size_t count, size_t* bytes) {
    std::vector<String16> names;
    names.reserve(count);
    *bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        char text[40];
        std::snprintf(text, sizeof text, "svc.example.%012zu", i);
        names.emplace_back(text);
        *bytes += names.back().toUtf8().size();
    }
    return names;
}

size_t heapInUse() { return ::mallinfo2().uordblks; }

// Registers N names from one connection: bytes a name beyond its UTF-8 bytes, and what is left
// once the connection is dropped.
void RegistryMemory(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    size_t nameBytes = 0;
    const std::vector<String16> names = namesOf(count, &nameBytes);
    const platform::sp<platform::IBinder> service = platform::make<platform::LocalObject>(String16("b.I"));
    const CallerIdentity caller{1000, 100, 1};
    double perName = 0, kept = 0;
    for (auto _ : state) {
        platform::ServiceRegistry registry;
        registry.setMaxNamesPerConnection(count);
        const size_t before = heapInUse();
        for (const String16& name : names) registry.addService(name, service, caller);
        const size_t held = heapInUse() - before;
        registry.dropConnection(caller.connection);
        const size_t after = heapInUse();
        perName = static_cast<double>(held - nameBytes) / static_cast<double>(count);
        kept = static_cast<double>(after > before ? after - before : 0);
    }
    state.counters["bytes_a_name_beyond_it"] = perName;
    state.counters["bytes_kept_after_drop"] = kept;
    state.counters["names_a_second"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(RegistryMemory)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Lookups of present and absent names while one connection holds N names.
void LookupWhileHeld(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    size_t nameBytes = 0;
    const std::vector<String16> names = namesOf(count, &nameBytes);
    const platform::sp<platform::IBinder> service = platform::make<platform::LocalObject>(String16("b.I"));
    platform::ServiceRegistry registry;
    registry.setMaxNamesPerConnection(count);
    for (const String16& name : names) registry.addService(name, service, CallerIdentity{1000, 100, 1});
    const String16 absent("absent.name");
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.lookupService(names[i++ % count]));
        benchmark::DoNotOptimize(registry.lookupService(absent));
    }
    state.counters["lookups_a_second"] =
        benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(LookupWhileHeld)->Arg(1000)->Arg(1000000);

// One connection of 10 names comes and goes while another holds N: the cost of a disconnect
// does not grow with the names of others.
void DisconnectAmongMany(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    size_t nameBytes = 0;
    const std::vector<String16> names = namesOf(count, &nameBytes);
    const platform::sp<platform::IBinder> service = platform::make<platform::LocalObject>(String16("b.I"));
    platform::ServiceRegistry registry;
    registry.setMaxNamesPerConnection(count);
    for (const String16& name : names) registry.addService(name, service, CallerIdentity{1000, 100, 1});
    std::vector<String16> own;
    for (int i = 0; i < 10; ++i) own.emplace_back(("short-lived." + std::to_string(i)).c_str());
    uint64_t connection = 2;
    for (auto _ : state) {
        const CallerIdentity caller{1000, 200, connection};
        for (const String16& name : own) registry.addService(name, service, caller);
        registry.dropConnection(connection++);
    }
}
BENCHMARK(DisconnectAmongMany)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
