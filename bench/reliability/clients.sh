#!/usr/bin/env bash
# 64 client processes call one service for 30 s: requests served, failures (there must be none)
# and the memory of the registry and the host, sampled every 5 s.
#   bench/reliability/clients.sh [CLIENTS] [SECONDS]
source "$(dirname "$0")/common.sh"
clients=${1:-64}
seconds=${2:-30}

start_registry
start_host echo svc I.Svc
pids=()
for i in $(seq "$clients"); do
  "$load" requests "$socket" svc "$seconds" >"$work/client.$i" 2>&1 &
  pids+=($!)
  started+=($!)
done
echo "== memory while $clients clients run for $seconds s (registryd, servicehost):"
for _ in $(seq $((seconds / 5))); do
  echo "   $(mib "$(rss_kib "$registry_pid")")  $(mib "$(rss_kib "$host_pid")")"
  sleep 5
done
failed_clients=0
for pid in "${pids[@]}"; do wait "$pid" || failed_clients=$((failed_clients + 1)); done
cat "$work"/client.* | awk '/^requests:/ { n += $2; f += $6 } END { printf "== %d requests served, %d failures\n", n, f }'
echo "== clients that failed: $failed_clients"
echo "== after: registryd $(mib "$(rss_kib "$registry_pid")"), servicehost $(mib "$(rss_kib "$host_pid")")"
