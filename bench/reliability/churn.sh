#!/usr/bin/env bash
# 500,000 registrations, 100 a connection, each batch dropped by its connection closing before
# the next: what the registry's log wrote for them, and its memory after.
#   bench/reliability/churn.sh [REGISTRATIONS] [BATCH]
source "$(dirname "$0")/common.sh"
count=${1:-500000}
batch=${2:-100}

start_registry --mode 0666
echo "== registryd at start: $(mib "$(rss_kib "$registry_pid")")"
"${peer[@]}" "$load" churn "$socket" "$count" "$batch"
# Past the second after which the last summary is written, and the schedule that gives memory back.
sleep 3
echo "== registryd after: $(mib "$(rss_kib "$registry_pid")") (peak $(mib "$(peak_kib "$registry_pid")"))"
echo "== its log: $(wc -c <"$work/registryd.log") bytes, $(wc -l <"$work/registryd.log") lines," \
     "$(grep -c '^registryd: registered' "$work/registryd.log" || true) of registrations," \
     "$(grep -c '^registryd: dropped' "$work/registryd.log" || true) of drops," \
     "$(grep -c 'more like it' "$work/registryd.log" || true) summaries"
echo "-- its last lines:"
tail -n 2 "$work/registryd.log" | sed 's/^/   /'
