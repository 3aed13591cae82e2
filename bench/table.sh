#!/usr/bin/env bash
# One table of ratios against floor programs, from one run (see bench/table_bench.cpp): builds
# the release configuration with the benchmarks, starts its own registry daemons and service
# hosts in a temporary folder, and prints the table.
#   bash bench/table.sh [transport] [parcels] [process] [python] [list] [registry] [registration] [fresh]
#                       [idle] [link]   (no argument: every part)
# BENCH_CPUS=0 bash bench/table.sh runs every process on the listed processors (taskset), as
# bench/run.sh does. BUILD_DIR=/some/dir builds there instead of the release preset's folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ -n "${BUILD_DIR:-}" ]; then
  build="$BUILD_DIR"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_BENCHMARKS=ON >/dev/null
else
  build="$root/build/release"
  (cd "$root" && cmake --preset release -DDRAVIK_BENCHMARKS=ON >/dev/null)
fi
cmake --build "$build" -j6 --target bench_table

folder="$(mktemp -d "${TMPDIR:-/tmp}/dravik-table.XXXXXX")"
driver=""
# The driver leads its own process group, and the daemons it starts are in it: on any exit,
# the group goes, and with it every registry and host however the driver ended.
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  if [ -n "$driver" ]; then
    kill -TERM -- "-$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pin=()
if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); fi
echo "machine: $(nproc) processors, $(uname -sr); processes on: ${BENCH_CPUS:-any processor (unpinned)}"
echo "build: $build; started $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
TMPDIR="$folder" setsid "${pin[@]}" "$build/bench/bench_table" "$@" &
driver=$!
status=0
wait "$driver" || status=$?
exit "$status"
