#!/usr/bin/env bash
# A root host serving victim is killed; another root host keeps its reference under victim.alias;
# uid 65534 forks until a child gets the dead host's pid, binds the address of its endpoint (a
# free name once the host is gone) and answers there. What root's list and call through the
# alias then see, and what reaches uid 65534. Nothing system-wide is lowered: the forks wrap
# pid_max as it is.
#   bench/reliability/pid_reuse.sh   (as root, for the other user)
# The attacker is this tree's reliability_load, whatever BUILD_DIR holds the programs attacked.
source "$(dirname "$0")/common.sh"
if [ "${#peer[@]}" = 0 ]; then echo "needs root and setpriv to act as another user" >&2; exit 1; fi
attacker="$root/build/release/bench/reliability_load"
if [ "$build" != "$root/build/release" ]; then
  (cd "$root" && cmake --preset release >/dev/null)
  cmake --build "$root/build/release" --target reliability_load >/dev/null
fi
chmod 0755 "$attacker"
echo "pid_max: $(cat /proc/sys/kernel/pid_max)"

start_registry
start_host echo victim demo.IVictim
victim=$host_pid
endpoint=$(awk -v p="@ipc-ep.$victim." 'index($NF, p) == 1 { print $NF; exit }' /proc/net/unix)
start_host alias victim.alias victim
echo "victim: servicehost pid $victim, uid $(id -u), endpoint $endpoint"
call() {
  set +e
  REGISTRY_SOCKET="$socket" "$dravik" "$@" >"$work/out" 2>"$work/err" </dev/null
  local status=$?
  set -e
  sed 's/^/   out: /' "$work/out"
  sed 's/^/   err: /' "$work/err"
  echo "   exit $status"
}
echo "-- root's dravik call victim.alias 1 s16 \"root's secret\" while the victim runs:"
call call victim.alias 1 s16 "root's secret"

kill -KILL "$victim"
wait "$victim" 2>/dev/null || true
echo "-- victim killed; uid 65534 forks until it has pid $victim"
"${peer[@]}" "$attacker" impostor "$victim" "$endpoint" 120 >"$work/impostor.out" 2>&1 &
started+=("$!")
for _ in $(seq 3000); do
  grep -q -e 'bound' -e 'not back' -e 'cannot' -e 'fork:' "$work/impostor.out" && break
  sleep 0.05
done
sed -n 's/^impostor: /   /p' "$work/impostor.out"
grep -q 'bound' "$work/impostor.out" || { echo "the attack did not get as far as binding" >&2; exit 1; }

echo "-- root's dravik list:"
call list
echo "-- root's dravik call victim.alias 1 s16 \"root's secret\":"
call call victim.alias 1 s16 "root's secret"
sleep 0.5
received=$(grep -c '^impostor: received' "$work/impostor.out" || true)
echo "-- what reached uid 65534: $received request(s)"
grep '^impostor: received' "$work/impostor.out" | sed 's/^impostor: /   /' || true
