#!/usr/bin/env bash
# Five users each register names of 700 characters over two connections (at most 10,000 a
# connection) until refused, each within its own budget of name bytes; then one more user
# registers such names, and root checks a name: what each user took, whether the last one finds
# room, and the registry's memory.
#   bench/reliability/names_lockout.sh [USERS]   (as root, for the other users)
# The load program is the one of this tree whatever BUILD_DIR names: the wire is the same.
source "$(dirname "$0")/common.sh"
if [ "${#peer[@]}" = 0 ]; then echo "needs root and setpriv to act as other users" >&2; exit 1; fi
users=${1:-5}
client="$root/build/release"
if [ "$client" != "$build" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build "$client" --target reliability_load >/dev/null)
fi
load="$client/bench/reliability_load"
# Log lines quote each name whole; 20 characters of it say enough.
short() { sed -E 's/"([^"]{20})[^"]*"/"\1..."/g'; }

start_registry --mode 0666
echo "== registryd at start: $(mib "$(rss_kib "$registry_pid")")"
for i in $(seq "$users"); do
  # Not as_uid: a function put in the background is a subshell, and its pid is not the load's.
  setpriv --reuid=$((60000 + i)) --regid=$((60000 + i)) --clear-groups "$load" names "$socket" 2 700 120 "u$i." >"$work/names.$i" &
  started+=($!)
  for _ in $(seq 2400); do [ -s "$work/names.$i" ] && break; sleep 0.05; done
  echo "uid $((60000 + i)): $(cat "$work/names.$i")"
done
echo "== registryd holding them: $(mib "$(rss_kib "$registry_pid")") (peak $(mib "$(peak_kib "$registry_pid")"))"
next=$((60000 + users + 1))
as_uid "$next" "$load" names "$socket" 1 700 0 "next." >"$work/next"
echo "-- uid $next, one more user: $(cat "$work/next")"
echo "-- root's check meanwhile: $(REGISTRY_SOCKET="$socket" ms "$dravik" check anything)"
sleep 1.5
echo "-- the registry's last refusals of each user, as logged:"
for uid in $(seq 60001 "$next"); do
  grep "uid $uid: " "$work/registryd.log" | grep -v '^registryd: registered' | tail -n 1 | short | sed 's/^/   /'
done
