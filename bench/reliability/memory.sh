#!/usr/bin/env bash
# registryd's resident size against the budgets an attack fills. Four users each fill their
# budget of partial frames (connections that send all but the last byte of 1 MiB frames), of
# unread output (listing pages asked for and never read, root having registered enough names
# for full pages), of names (names of 700 bytes), and then all three at once. Each attack has a
# registry of its own; the figure is its VmRSS once the attack holds what it can, beside the sum
# of the budgets the attackers fill (per uid, times the users).
#   bench/reliability/memory.sh [USERS]   (as root, for the other users)
source "$(dirname "$0")/common.sh"
if [ "${#peer[@]}" = 0 ]; then echo "needs root and setpriv to act as other users" >&2; exit 1; fi
users=${1:-4}
partial_budget=$((16 << 20))
queued_budget=$((16 << 20))
name_budget=$((32 << 20))
hold=25  # seconds each load holds what it got, within the stall limit of 30 s

# as_user UID COMMAND...: as as_uid, in place of the shell that runs it, so that a load started
# in the background is the process whose pid is kept and stopped.
as_user() { local uid=$1; shift; exec setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }

# wait_lines FILE...: until each file has its figure line.
wait_lines() {
  local file
  for file in "$@"; do
    for _ in $(seq 1200); do [ -s "$file" ] && break; sleep 0.05; done
  done
}

# attack NAME BUDGET KINDS...: a fresh registry, root's names for full listing pages, then each
# user runs every kind of load (partial, unread, names) at once; prints the figures.
attack() {
  local name=$1 budget=$2; shift 2
  start_registry --mode 0666 --max-partial-bytes-per-uid "$partial_budget" \
    --max-queued-bytes-per-uid "$queued_budget" --max-name-bytes-per-uid "$name_budget"
  "$load" hold "$socket" 30000 $((hold + 10)) >"$work/root.out" &
  started+=($!)
  wait_lines "$work/root.out"
  sleep 0.5
  local base files=() i kind
  base=$(rss_kib "$registry_pid")
  for i in $(seq "$users"); do
    for kind in "$@"; do
      local out="$work/$name.$kind.$i"
      files+=("$out")
      case $kind in
        partial) as_user $((60000 + i)) "$load" partial "$socket" 24 1048576 "$hold" >"$out" & ;;
        unread) as_user $((60000 + i)) "$load" unread "$socket" 6 64 "$hold" >"$out" & ;;
        names) as_user $((60000 + i)) "$load" names "$socket" 4 700 "$hold" "long.$i." >"$out" & ;;
      esac
      started+=($!)
    done
  done
  wait_lines "${files[@]}"
  sleep 2  # what was sent is read, and the pages asked for are queued
  local rss peak
  rss=$(rss_kib "$registry_pid")
  peak=$(peak_kib "$registry_pid")
  echo "== $name: $users uids fill $(mib $((budget * users / 1024))) of budgets ($*)"
  echo "   registryd $(mib "$rss") (peak $(mib "$peak")), $(mib "$base") before the attack with root's names"
  awk -v rss="$rss" -v base="$base" -v budgets=$((budget * users / 1024)) 'BEGIN {
    printf "   ratio to the sum of budgets: resident %.2f, growth %.2f\n", rss / budgets, (rss - base) / budgets }'
  for kind in "$@"; do
    sed -n 1p "$work/$name.$kind.1" | sed 's/^/   uid 60001: /'
  done
  echo "   connections closed for a budget: $(grep -c "closed the connection.*bytes" "$work/registryd.log" || true) log lines (each may sum up more)"
  cleanup_attack
}

cleanup_attack() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  started=()
  rm -f "$socket"
}

attack partial "$partial_budget" partial
attack unread "$queued_budget" unread
attack names "$name_budget" names
attack all $((partial_budget + queued_budget + name_budget)) partial unread names
