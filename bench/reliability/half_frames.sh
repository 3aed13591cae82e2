#!/usr/bin/env bash
# 1000 connections each send all but the last byte of a 1 MiB frame, to the registry and then
# to a service host: the peak memory of each, bounded by the quota of partial bytes per uid.
#   bench/reliability/half_frames.sh [CONNECTIONS] [BYTES]
source "$(dirname "$0")/common.sh"
connections=${1:-1000}
bytes=${2:-1048576}

start_registry --mode 0666
start_host echo svc I.Svc
echo "== at start: registryd $(mib "$(rss_kib "$registry_pid")"), servicehost $(mib "$(rss_kib "$host_pid")")"

echo "-- $connections half-sent frames of $bytes bytes to registryd:"
"${peer[@]}" "$load" partial "$socket" "$connections" "$bytes" 10
echo "== registryd peak: $(mib "$(peak_kib "$registry_pid")"), now $(mib "$(rss_kib "$registry_pid")")"

# The host's own listening address, as the kernel lists it.
endpoint=$(awk -v p="@ipc-ep.$host_pid." 'index($NF, p) == 1 { print $NF; exit }' /proc/net/unix)
if [ -n "$endpoint" ]; then
  echo "-- $connections half-sent frames of $bytes bytes to servicehost at $endpoint:"
  "${peer[@]}" "$load" partial "$endpoint" "$connections" "$bytes" 10
  echo "== servicehost peak: $(mib "$(peak_kib "$host_pid")"), now $(mib "$(rss_kib "$host_pid")")"
else
  echo "-- servicehost has no listening address of its own to load (its calls come over its channel)"
fi
echo "-- still served afterwards:"
REGISTRY_SOCKET="$socket" "$dravik" list </dev/null | sed -n 1,2p || true
echo "-- the registry's log, last lines:"
tail -n 5 "$work/registryd.log"
