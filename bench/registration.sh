#!/usr/bin/env bash
# Registrations a second against this tree's registry and against the thread-per-connection
# design of 8ee0b84, in interleaved rounds: one connection registering COUNT names, and HOSTS
# processes registering COUNT names each at once. Each round starts a fresh registry.
#   bench/registration.sh [ROUNDS] [COUNT] [HOSTS]
# OLD_DIR (default /tmp/old-8ee0b84) is the older tree, made and built there if missing;
# BUILD_DIR (default build/release) is this one's build. BENCH_CPUS=0,1 runs the registries and
# the clients on the listed processors (taskset), as bench/table.sh does.
set -euo pipefail
rounds=${1:-5}
count=${2:-10000}
hosts=${3:-9}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
old="${OLD_DIR:-/tmp/old-8ee0b84}"
if [ -z "${BUILD_DIR:-}" ]; then (cd "$root" && cmake --preset release >/dev/null); fi
cmake --build "$build" --target registryd register_rate >/dev/null
if [ ! -d "$old" ]; then git -C "$root" worktree add --detach "$old" 8ee0b84 >/dev/null; fi
if [ ! -x "$old/build/release/registryd/registryd" ]; then
  (cd "$old" && cmake --preset release >/dev/null && cmake --build --preset release --target registryd >/dev/null)
fi
work="$(mktemp -d /tmp/dravik-registration-XXXXXX)"
# The same client source, built against the older tree's library: it uses only calls both have.
g++ -std=c++20 -O2 -I"$old" "$root/bench/register_rate.cpp" "$old/build/release/platform/libplatform_ipc.a" \
  "$old/build/release/platform/libplatform_base.a" -lpthread -o "$work/old_register_rate"

registry_pid=
cleanup() {
  if [ -n "$registry_pid" ]; then kill -TERM "$registry_pid" 2>/dev/null || true; wait "$registry_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

pin=()
if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); fi
echo "processes on: ${BENCH_CPUS:-any processor (unpinned)}"

declare -A registryd=([new]="$build/registryd/registryd" [old]="$old/build/release/registryd/registryd")
declare -A client=([new]="$build/bench/register_rate" [old]="$work/old_register_rate")

# run DESIGN PROCESSES: names a second over the slowest process's time, one line.
run() {
  local design=$1 processes=$2 socket="$work/registry.sock" i
  rm -f "$socket"
  "${pin[@]}" "${registryd[$design]}" --socket "$socket" 2>"$work/registryd.log" &
  registry_pid=$!
  for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.05; done
  local clients=()
  for i in $(seq "$processes"); do
    REGISTRY_SOCKET="$socket" "${pin[@]}" "${client[$design]}" "$count" "h$i." >"$work/out.$i" &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  kill -TERM "$registry_pid"; wait "$registry_pid" 2>/dev/null || true; registry_pid=
  cat "$work"/out.* | awk -v p="$processes" '{n += $1; if ($2 > s) s = $2; k++}
    END {if (k != p) {print "failed"; exit 1} printf "%.0f\n", n / s}'
  rm -f "$work"/out.*
}

declare -A figures
for r in $(seq "$rounds"); do
  for design in new old; do
    one=$(run "$design" 1); many=$(run "$design" "$hosts")
    figures[$design.one]+="$one "; figures[$design.many]+="$many "
    echo "round $r $design: 1 x $count: $one names/s; $hosts x $count at once: $many names/s"
  done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for row in one many; do
  n=$(echo "${figures[new.$row]}" | median); o=$(echo "${figures[old.$row]}" | median)
  label=$([ "$row" = one ] && echo "1 connection x $count" || echo "$hosts hosts x $count at once")
  printf '%-28s this tree %8d names/s, 8ee0b84 %8d names/s: %.2fx\n' "$label" "$n" "$o" "$(echo "$n / $o" | bc -l)"
done
