#!/usr/bin/env bash
# Four users each hold 16 MiB of requests sent all but their last byte (16 connections of just
# under 1 MiB), each within its own budget of partial bytes; then one more user sends a lookup
# of 700 KB, and root checks a name: whether the last user's request is answered, what each
# user kept, and the registry's memory.
#   bench/reliability/partial_lockout.sh [USERS]   (as root, for the other users)
# The load program is the one of this tree whatever BUILD_DIR names: the wire is the same.
source "$(dirname "$0")/common.sh"
if [ "${#peer[@]}" = 0 ]; then echo "needs root and setpriv to act as other users" >&2; exit 1; fi
users=${1:-4}
client="$root/build/release"
if [ "$client" != "$build" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build "$client" --target reliability_load >/dev/null)
fi
load="$client/bench/reliability_load"

start_registry --mode 0666
echo "== registryd at start: $(mib "$(rss_kib "$registry_pid")")"
# 4 bytes of length and all but the last of 1,048,572: 1,048,575 held a connection, 16 of them
# within a user's 16 MiB.
for i in $(seq "$users"); do
  # Not as_uid: a function put in the background is a subshell, and its pid is not the load's.
  setpriv --reuid=$((60000 + i)) --regid=$((60000 + i)) --clear-groups "$load" partial "$socket" 16 1048572 120 >"$work/partial.$i" &
  started+=($!)
  for _ in $(seq 1200); do [ -s "$work/partial.$i" ] && break; sleep 0.05; done
  sleep 0.3
  echo "uid $((60000 + i)): $(cat "$work/partial.$i")"
done
echo "== registryd holding them: $(mib "$(rss_kib "$registry_pid")") (peak $(mib "$(peak_kib "$registry_pid")"))"
next=$((60000 + users + 1))
echo "-- uid $next, one more user: $(as_uid "$next" "$load" big-lookup "$socket" 700000 || true)"
echo "-- root's check meanwhile: $(REGISTRY_SOCKET="$socket" ms "$dravik" check anything)"
sleep 1.5
echo "-- the registry's last refusals for partial frames, as logged:"
grep 'partial frames buffered' "$work/registryd.log" | tail -n 2 | sed 's/^/   /'
