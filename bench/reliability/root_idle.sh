#!/usr/bin/env bash
# Root opens CONNECTIONS idle connections to the registry and as many to a service host's
# endpoint: how many of each are kept, and how soon root's own `dravik list` and `dravik call`
# are answered beside them. A connection the load counts as turned away was told something
# within half a second: refused, or let go as a newer one came.
#   bench/reliability/root_idle.sh [CONNECTIONS]   (as root: the trusted budget is root's)
source "$(dirname "$0")/common.sh"
if [ "$(id -u)" != 0 ]; then echo "needs root: the budget loaded is root's" >&2; exit 1; fi
connections=${1:-4096}

start_registry
grep 'descriptors kept in reserve' "$work/registryd.log" | sed 's/^/== /'
start_host echo demo.echo demo.IEcho
# The host's endpoint, where root's calls to demo.echo go: opened when it registered.
endpoint=$(grep -o "@ipc-ep\.$host_pid\.[0-9a-f.]*" /proc/net/unix | head -n 1)
[ -n "$endpoint" ] || { echo "the host's endpoint is not listed in /proc/net/unix" >&2; exit 1; }

idle() {
  local what=$1 address=$2 out="$work/idle.$1"
  "$load" idle "$address" "$connections" 120 >"$out" &
  started+=($!)
  for _ in $(seq 1200); do [ -s "$out" ] && break; sleep 0.05; done
  echo "-- root at the $what: $(cat "$out")"
}
run() {
  local start status out
  start=$(date +%s%N)
  set +e; out=$(REGISTRY_SOCKET="$socket" IPC_TIMEOUT_MS=10000 "$dravik" "$@" 2>&1 </dev/null); status=$?; set -e
  echo "   root's dravik $*: $(( ($(date +%s%N) - start) / 1000000 )) ms, exit $status: $(printf '%s' "$out" | head -n 1)"
}
# The host first, while the registry answers: what root's call meets there.
idle servicehost "$endpoint"
run call demo.echo 1
idle registry "$socket"
echo "== registryd: $(fds "$registry_pid") descriptors open; servicehost: $(fds "$host_pid")"
run list
run check demo.echo
run call demo.echo 1
sleep 2.5
# Lines past a rate are summarised as "(and N more like it ...)": each counts for 1 + N.
counted() {
  awk -v what="$1" 'index($0, what) { n += 1; if (match($0, /\(and [0-9]+ more/)) n += substr($0, RSTART + 5, RLENGTH - 10) }
                    END { print n + 0 }' "$2"
}
for log in registryd servicehost; do
  echo "== $log: $(counted 'let go to make room' "$work/$log.log") idle connections let go to make room (as logged)," \
       "$(counted 'refused pid' "$work/$log.log") connections refused"
done
for log in registryd servicehost; do
  echo "-- the $log's log past its start, the first lines:"
  grep -v -e 'descriptor limit' -e '^servicehost: serving' -e 'registryd: serving' "$work/$log.log" | head -n 4 | sed 's/^/   /'
done
