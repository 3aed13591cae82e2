#!/usr/bin/env bash
# 1000 services, each in its own host process, are killed at once: how long until the registry
# has dropped all their names, and whether its descriptors come back to where they were.
#   bench/reliability/kill_services.sh [SERVICES]
source "$(dirname "$0")/common.sh"
services=${1:-1000}

start_registry
base=$(fds "$registry_pid")
hosts=()
for i in $(seq "$services"); do
  # Started from a subshell, so that this shell does not report each death as a killed job.
  pid=$("$servicehost" --socket "$socket" echo "kill.$i" I.Kill </dev/null >/dev/null 2>>"$work/servicehost.log" &
        echo $!)
  hosts+=("$pid")
  started+=("$pid")
done
for _ in $(seq 600); do
  n=$(REGISTRY_SOCKET="$socket" "$dravik" list </dev/null | awk 'NR == 1 { print $2 }' || true)
  [ "$n" = "$services" ] && break
  sleep 0.1
done
echo "== $n services registered; registryd descriptors: $base at start, $(fds "$registry_pid") with them"
start=$(date +%s%N)
kill -KILL "${hosts[@]}"
"$load" wait-gone "$socket" kill. 60000 >/dev/null
echo "== every name gone $(( ($(date +%s%N) - start) / 1000000 )) ms after the kill"
for _ in $(seq 100); do [ "$(fds "$registry_pid")" -le "$base" ] && break; sleep 0.1; done
echo "== registryd descriptors after: $(fds "$registry_pid") (baseline $base)"
