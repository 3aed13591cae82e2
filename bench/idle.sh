#!/usr/bin/env bash
# What an idle registry daemon and service host cost while nothing happens: the times their
# threads were switched in over a quiet spell (each a wake-up: voluntary and involuntary context
# switches of every thread, from /proc), and their threads and epoll instances, at rest, then
# after a burst of clients and while they go quiet again.
#   bash bench/idle.sh [SECONDS] [CLIENTS]       (BUILD_DIR=/some/build for another build)
source "$(dirname "$0")/reliability/common.sh"
seconds=${1:-10}
clients=${2:-64}

# switches PID: context switches of every thread the process has now, summed.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
threads() { ls /proc/"$1"/task | wc -l; }
epolls() { ls -l /proc/"$1"/fd 2>/dev/null | grep -c 'anon_inode:\[eventpoll\]' || true; }

# quiet NAME PID: wake-ups over $seconds of nothing.
quiet() {
  local before after
  before=$(switches "$2")
  sleep "$seconds"
  after=$(switches "$2")
  printf '   %-11s %4d wake-ups in %d s (%.1f a second), %d threads, %d epoll instances\n' "$1" \
    $((after - before)) "$seconds" "$(awk -v n=$((after - before)) -v s="$seconds" 'BEGIN { print n / s }')" \
    "$(threads "$2")" "$(epolls "$2")"
}

start_registry
start_host echo svc I.Svc
sleep 1
echo "== build: $build"
echo "== idle, after start:"
quiet registryd "$registry_pid"
quiet servicehost "$host_pid"

pids=()
for i in $(seq "$clients"); do
  "$load" requests "$socket" svc 2 >"$work/client.$i" 2>&1 &
  pids+=($!)
  started+=($!)
done
sleep 1
echo "== during a burst of $clients clients: registryd $(threads "$registry_pid") threads," \
  "$(epolls "$registry_pid") epoll instances; servicehost $(threads "$host_pid") threads," \
  "$(epolls "$host_pid") epoll instances"
for pid in "${pids[@]}"; do wait "$pid" || true; done
gone=$(date +%s%N)
echo "== after the burst (seconds since its last client left: threads and epoll instances of" \
  "registryd, servicehost):"
for at in 1 2 3 5 8; do
  while [ $(( ($(date +%s%N) - gone) / 1000000 )) -lt $((at * 1000)) ]; do sleep 0.05; done
  echo "   ${at} s: $(threads "$registry_pid") $(epolls "$registry_pid"), $(threads "$host_pid") $(epolls "$host_pid")"
done
echo "== idle again, after the burst:"
quiet registryd "$registry_pid"
quiet servicehost "$host_pid"
