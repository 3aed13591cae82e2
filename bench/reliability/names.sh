#!/usr/bin/env bash
# One peer registers names as fast as it can, up to 1,000,000: where it is refused, what the
# registry's memory does, and how fast lookups are for another process meanwhile.
#   bench/reliability/names.sh [COUNT]
source "$(dirname "$0")/common.sh"
count=${1:-1000000}

start_registry --mode 0666
start_host echo other I.Other
base=$(rss_kib "$registry_pid")
echo "== registryd at start: $(mib "$base")"
echo "-- lookups by another process, before:"
"$load" lookups "$socket" other 3
"$load" fresh-lookups "$socket" other 3

"${peer[@]}" "$load" hold "$socket" "$count" 30 >"$work/hold.out" &
hold_pid=$!
started+=("$hold_pid")
for _ in $(seq 1200); do [ -s "$work/hold.out" ] && break; sleep 0.05; done
cat "$work/hold.out"
echo "== registryd holding them: $(mib "$(rss_kib "$registry_pid")") (peak $(mib "$(peak_kib "$registry_pid")"))"
echo "-- lookups by another process, meanwhile:"
"$load" lookups "$socket" other 5
"$load" fresh-lookups "$socket" other 5

kill -TERM "$hold_pid"
echo "-- until the holder's names are gone after it ends:"
"$load" wait-gone "$socket" flood. 30000
sleep 1
echo "== registryd after the drop: $(mib "$(rss_kib "$registry_pid")")"
echo "-- lookups by another process, after:"
"$load" lookups "$socket" other 3
echo "-- the registry's refusals, as logged:"
grep -c 'registered "flood' "$work/registryd.log" | sed 's/^/registration lines: /'
grep -v 'registered "flood\|dropped "flood' "$work/registryd.log" | tail -n 5
