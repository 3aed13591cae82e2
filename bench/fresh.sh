#!/usr/bin/env bash
# Fresh connections at 16 clients (see bench/fresh_bench.cpp): connections a second and the 99th
# percentile of connect-to-first-answer, against the raw floor, unpinned and on two processors.
#   bash bench/fresh.sh [BENCH_FRESH OPTIONS...]   e.g. --server=before:OLD/registryd:OLD/servicehost
# BUILD_DIR=/some/dir builds there instead of the release preset's folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ -n "${BUILD_DIR:-}" ]; then
  build="$BUILD_DIR"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_BENCHMARKS=ON >/dev/null
else
  build="$root/build/release"
  (cd "$root" && cmake --preset release -DDRAVIK_BENCHMARKS=ON >/dev/null)
fi
cmake --build "$build" -j6 --target bench_fresh >/dev/null

echo "machine: $(nproc) processors, $(uname -sr); started $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo
echo "== unpinned"
"$build/bench/bench_fresh" "$@"
echo
echo "== taskset -c 0,1"
taskset -c 0,1 "$build/bench/bench_fresh" "$@"
