#!/usr/bin/env bash
# 16 users each open 100 connections that send all but the last byte of a 1 MiB frame: the
# registry's memory, how many are turned away, and how soon root's check is answered.
#   bench/reliability/half_frames_uids.sh [USERS] [CONNECTIONS]   (as root, for the other users)
source "$(dirname "$0")/common.sh"
if [ "${#peer[@]}" = 0 ]; then echo "needs root and setpriv to act as other users" >&2; exit 1; fi
users=${1:-16}
connections=${2:-100}

start_registry --mode 0666
echo "== registryd at start: $(mib "$(rss_kib "$registry_pid")")"
for i in $(seq "$users"); do
  as_uid $((60000 + i)) "$load" partial "$socket" "$connections" 1048576 15 >"$work/partial.$i" &
  started+=($!)
done
for i in $(seq "$users"); do
  for _ in $(seq 1200); do [ -s "$work/partial.$i" ] && break; sleep 0.05; done
done
echo "== $users uids x $connections connections of half frames held:"
echo "   registryd $(mib "$(rss_kib "$registry_pid")") (peak $(mib "$(peak_kib "$registry_pid")"))"
cat "$work"/partial.* | awk '{ open += $2; refused += $5; stopped += $9 } END {
  printf "   %d connections made, %d of them cut off or refused, %d stopped being read before their end\n", open, refused, stopped }'
echo "   root's check meanwhile: $(REGISTRY_SOCKET="$socket" ms "$dravik" check anything)"
sleep 1.5
echo "-- the registry's refusals, as logged:"
tail -n +3 "$work/registryd.log" | sed 's/^/   /' | head -n 6
