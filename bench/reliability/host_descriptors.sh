#!/usr/bin/env bash
# 5 users each open 256 idle connections to a service host of --any-user started under a soft
# descriptor limit of 1024 (what a system service without a limit of its own gets): how many
# each is let keep, and how soon root's call is answered beside them. Once under a hard limit of
# 1024 too (nothing to raise), once under this shell's hard limit (a system service gets 524288;
# a hard limit above one's own needs CAP_SYS_RESOURCE).
#   bench/reliability/host_descriptors.sh [USERS] [CONNECTIONS]   (as root, for the other users)
source "$(dirname "$0")/common.sh"
if [ "${#peer[@]}" = 0 ]; then echo "needs root and setpriv to act as other users" >&2; exit 1; fi
command -v prlimit >/dev/null || { echo "needs prlimit" >&2; exit 1; }
users=${1:-5}
connections=${2:-256}

start_registry --mode 0666
hards=(1024)
[ "$(ulimit -Hn)" != 1024 ] && hards+=("$(ulimit -Hn)")
for hard in "${hards[@]}"; do
  out="$work/host.$hard.out"
  log="$work/host.$hard.log"
  prlimit --nofile=1024:"$hard" "$servicehost" --socket "$socket" --any-user echo demo.echo demo.IEcho \
    >"$out" 2>"$log" </dev/null &
  host_pid=$!
  started+=("$host_pid")
  for _ in $(seq 400); do grep -q '^ready$' "$out" 2>/dev/null && break; sleep 0.05; done
  grep -q '^ready$' "$out" || { echo "servicehost did not become ready; its log:" >&2; cat "$log" >&2; exit 1; }
  echo "== servicehost under soft 1024, hard $hard; its start line: $(grep 'descriptor limit' "$log" || echo '(none)')"
  endpoint=$(awk -v p="@ipc-ep.$host_pid." 'index($NF, p) == 1 { print $NF; exit }' /proc/net/unix)
  loads=()
  for i in $(seq "$users"); do
    as_uid $((60000 + i)) "$load" idle "$endpoint" "$connections" 60 >"$work/idle.$hard.$i" &
    loads+=($!)
    started+=($!)
    # One after another, as users come: each finds what the ones before it left. A load whose
    # connections wait in a full backlog never says anything.
    for _ in $(seq 400); do [ -s "$work/idle.$hard.$i" ] && break; sleep 0.05; done
    if [ -s "$work/idle.$hard.$i" ]; then got=$(cat "$work/idle.$hard.$i"); else got="still connecting after 20 s"; fi
    echo "-- uid $((60000 + i)): $got"
  done
  echo "== servicehost: $(fds "$host_pid") descriptors open"
  start=$(date +%s%N)
  set +e
  said=$(REGISTRY_SOCKET="$socket" "$dravik" call demo.echo 1 i32 7 2>&1 </dev/null)
  status=$?
  set -e
  echo "   root's call demo.echo: $(( ($(date +%s%N) - start) / 1000000 )) ms, exit $status: $said"
  kill -KILL "${loads[@]}" "$host_pid" 2>/dev/null || true
  wait "${loads[@]}" "$host_pid" 2>/dev/null || true
done
