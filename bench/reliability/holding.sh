#!/usr/bin/env bash
# One user's greatest holding in the registry: over 1, 16 and 256 connections it registers
# names of 1000 bytes until refused. What the budget counts, where it refuses, and registryd's
# memory with them held.
#   bench/reliability/holding.sh [LENGTH]   (as root, for the other user)
source "$(dirname "$0")/common.sh"
if [ "${#peer[@]}" = 0 ]; then echo "needs root and setpriv to act as another user" >&2; exit 1; fi
length=${1:-1000}

for connections in 1 16 256; do
  start_registry --mode 0666
  base=$(rss_kib "$registry_pid")
  echo "== $connections connection(s) of uid 65534, names of $length bytes:"
  "${peer[@]}" "$load" names "$socket" "$connections" "$length" 30 >"$work/names.out" &
  holder=$!
  started+=("$holder")
  for _ in $(seq 1200); do [ -s "$work/names.out" ] && break; sleep 0.05; done
  sed 's/^/   /' "$work/names.out"
  echo "   registryd: $(mib "$base") at start, $(mib "$(rss_kib "$registry_pid")") holding them (growth $(mib $(( $(rss_kib "$registry_pid") - base ))), peak $(mib "$(peak_kib "$registry_pid")"))"
  echo "   root meanwhile: check $(REGISTRY_SOCKET="$socket" ms "$dravik" check anything)"
  sleep 1.5  # past the second after which the log's summary of refusals is written
  echo "   the registry's refusals, as logged:"
  grep -v 'registered "long\|dropped "long' "$work/registryd.log" | tail -n +3 | sed -E 's/x{20,}/x.../' | sed 's/^/     /' | head -n 4
  kill -TERM "$holder" "$registry_pid" 2>/dev/null; wait "$holder" "$registry_pid" 2>/dev/null || true
done
echo "-- a servicehost holds no names: its share of a user's bytes is its partial and unread frames (half_frames.sh)"
