#!/usr/bin/env bash
# 5 users each open 256 idle connections to a registry whose descriptor limit is 1024: how
# many each is let keep, and how soon root's check and list are answered beside them.
#   bench/reliability/idle_uids.sh [USERS] [CONNECTIONS]   (as root, for the other users)
source "$(dirname "$0")/common.sh"
if [ "${#peer[@]}" = 0 ]; then echo "needs root and setpriv to act as other users" >&2; exit 1; fi
command -v prlimit >/dev/null || { echo "needs prlimit" >&2; exit 1; }
users=${1:-5}
connections=${2:-256}

registry_prefix=(prlimit --nofile=1024:1024)
start_registry --mode 0666
grep 'descriptor limit' "$work/registryd.log" | sed 's/^/== /'
for i in $(seq "$users"); do
  as_uid $((60000 + i)) "$load" idle "$socket" "$connections" 20 >"$work/idle.$i" &
  started+=($!)
  # One after another, as users come: each finds what the ones before it left.
  for _ in $(seq 1200); do [ -s "$work/idle.$i" ] && break; sleep 0.05; done
  echo "-- uid $((60000 + i)): $(cat "$work/idle.$i")"
done
echo "== registryd: $(fds "$registry_pid") descriptors open, $(mib "$(rss_kib "$registry_pid")")"
for command in "check anything" "list"; do
  # shellcheck disable=SC2086 # the words of the command
  echo "   root's $command: $(REGISTRY_SOCKET="$socket" IPC_TIMEOUT_MS=10000 ms "$dravik" $command) (its deadline 10000 ms)"
done
sleep 1.5
echo "-- the registry's refusals, as logged:"
tail -n +3 "$work/registryd.log" | sed 's/^/   /' | head -n 6
