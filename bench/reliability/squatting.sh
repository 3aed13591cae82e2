#!/usr/bin/env bash
# Another user claims system.late before root's service starts, without a policy and with one
# that reserves system.* for root: what root's host and root's call then see.
#   bench/reliability/squatting.sh   (as root, for the other user)
source "$(dirname "$0")/common.sh"
if [ "${#peer[@]}" = 0 ]; then echo "needs root and setpriv to act as another user" >&2; exit 1; fi
printf 'own system.* uid 0\n' >"$work/names.policy"

for policy in none "$work/names.policy"; do
  options=(--mode 0666)
  [ "$policy" = none ] || options+=(--policy "$policy")
  start_registry "${options[@]}"
  echo "== policy: $policy"
  "${peer[@]}" "$servicehost" --socket "$socket" echo system.late I.Squat >"$work/squat.out" 2>&1 &
  squatter=$!
  started+=("$squatter")
  sleep 1
  echo "-- uid 65534's host: $(grep -c '^ready$' "$work/squat.out" || true) ready line(s); $(grep -v '^ready$' "$work/squat.out" | head -n 1)"
  set +e
  timeout 10 "$servicehost" --socket "$socket" echo system.late I.Root >"$work/root.out" 2>&1 &
  rooted=$!
  sleep 1
  REGISTRY_SOCKET="$socket" "$dravik" call system.late 1 >"$work/call.out" 2>&1 </dev/null
  called=$?
  kill -TERM "$rooted" 2>/dev/null
  wait "$rooted"; echo "-- root's host: exit $? ($(grep -v '^ready$' "$work/root.out" | head -n 1)), $(grep -c '^ready$' "$work/root.out") ready line(s)"
  echo "-- root's call while its host runs: $(head -n 1 "$work/call.out") (exit $called)"
  set -e
  kill -TERM "$squatter" "$registry_pid" 2>/dev/null; wait "$squatter" "$registry_pid" 2>/dev/null || true
  echo "-- the registry's log about the name:"; grep -e system.late -e policy "$work/registryd.log" | head -n 3
done
