#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark, printing the figures. For one table
# of ratios against the floor programs, all from one run, see bench/table.sh.
#   bench/run.sh [BENCHMARK OPTIONS...]      e.g. --benchmark_repetitions=3
# BUILD_DIR=/some/dir bench/run.sh configures and builds there instead of the release preset's
# folder. BENCH_CPUS=0 bench/run.sh runs every process of the benchmarks on the listed processors
# (taskset): on virtual machines, where waking an idle processor is slow, a round trip between
# processes on different processors costs mostly that wake-up.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ -n "${BUILD_DIR:-}" ]; then
  build="$BUILD_DIR"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_BENCHMARKS=ON
else
  build="$root/build/release"
  (cd "$root" && cmake --preset release -DDRAVIK_BENCHMARKS=ON)
fi
cmake --build "$build" --target bench_transport bench_list bench_call bench_registry

pin=()
if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); fi
echo "== machine: $(nproc) processors, $(uname -sr); processes on: ${BENCH_CPUS:-any processor}"
for name in transport list call registry; do
  echo
  echo "== bench_$name"
  "${pin[@]}" "$build/bench/bench_$name" "$@"
done
