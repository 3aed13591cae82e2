#!/usr/bin/env bash
# Traces of the real programs, read back through tshark and the project's dissector.
#   trace_test.sh CASE DRAVIK REGISTRYD SERVICEHOST DISSECTOR
# CASE is call (every field of a traced call and its reply), list (a traced registry through a
# listing of 100 services: every request answered, nothing malformed) or damaged (cut and
# corrupted traces: expert info, never a failure of the dissector).
set -euo pipefail
case_name=$1 dravik=$2 registryd=$3 servicehost=$4 dissector=$5

dir=$(mktemp -d /tmp/trace_test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

ts() { tshark -2 -X "lua_script:$dissector" "$@" 2>"$dir/tshark.err"; }
expect() {  # expect WHAT EXPECTED ACTUAL
  [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"
}

start() {  # start [TRACE_PATTERN_FOR_REGISTRY] -- SERVICEHOST ARGS...
  export REGISTRY_SOCKET=$dir/registry.sock
  local registry_trace=$1; shift
  IPC_TRACE=$registry_trace "$registryd" --socket "$REGISTRY_SOCKET" 2>"$dir/registryd.log" & pids+=($!)
  registry_pid=$!
  for _ in $(seq 100); do [ -S "$REGISTRY_SOCKET" ] && break; sleep 0.1; done
  [ -S "$REGISTRY_SOCKET" ] || fail "no registry socket"
  "$servicehost" "$@" >"$dir/host.out" 2>&1 & pids+=($!)
  host_pid=$!
  for _ in $(seq 300); do grep -qx ready "$dir/host.out" && break; sleep 0.1; done
  grep -qx ready "$dir/host.out" || fail "servicehost not ready: $(cat "$dir/host.out")"
}

traced_call() {
  start "" echo demo.echo demo.IEcho
  IPC_TRACE="$dir/call.%p.pcapng" "$dravik" call demo.echo 1 i32 7 s16 hi null intent action=go >"$dir/out" 2>"$dir/err" &
  wait $! || fail "dravik call failed: $(cat "$dir/err")"
  call_pid=$(ls "$dir" | sed -n 's/^call\.\([0-9]*\)\.pcapng$/\1/p')
  [ -n "$call_pid" ] || fail "no trace named for dravik's pid"
  trace=$dir/call.$call_pid.pcapng
}

case $case_name in
call)
  traced_call
  expect "the trace's mode" 600 "$(stat -c %a "$trace")"
  [ ! -s "$dir/err" ] || fail "dravik said something on standard error: $(cat "$dir/err")"
  fields=(-T fields -E aggregator='|' -e dravik.direction -e dravik.pid -e dravik.peer.pid -e dravik.peer.uid
          -e dravik.kind -e dravik.object -e dravik.code -e dravik.flags -e dravik.status -e dravik.token
          -e dravik.value.type -e dravik.int32 -e dravik.string16)
  uid=$(id -u)
  # The echo service answers code, flags and a copy of the request: dravik's own rendering of the
  # reply is the oracle for both. The intent is a fixed record: action, data, type, launch flags,
  # component, categories.
  result=$(cat "$dir/out")
  expect "dravik's output" 'Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token "demo.IEcho", i32 7 (0x00000007), s16 "hi", null, s16 "go", i32 -1 (0xffffffff), i32 -1 (0xffffffff), i32 0 (0x00000000), i32 -1 (0xffffffff), i32 0 (0x00000000), i32 -1 (0xffffffff))' "$result"
  types=$(sed -e 's/i32 [-0-9]* (0x[0-9a-f]*)/0x01/g' -e 's/s16 "[^"]*"/0x02/g' -e 's/token "[^"]*"/0x03/g' -e 's/null/0x04/g' \
          -e 's/^Result: Parcel(//' -e 's/)$//' -e 's/, /|/g' <<<"$result")
  ints=$(grep -o 'i32 -\?[0-9]*' <<<"$result" | cut -d' ' -f2 | paste -sd'|')
  request=$(ts -r "$trace" -Y 'dravik.kind == 1 && dravik.code == 1 && dravik.token == "demo.IEcho"' "${fields[@]}")
  expect "the request" "$(printf '2\t%s\t%s\t%s\t1\t1\t1\t0x00000000\t\tdemo.IEcho\t%s\t%s\thi|go' \
    "$call_pid" "$host_pid" "$uid" "${types#0x01|0x01|}" "${ints#1|0|}")" "$request"
  request_frame=$(ts -r "$trace" -Y 'dravik.code == 1 && dravik.token == "demo.IEcho"' -T fields -e frame.number)
  reply=$(ts -r "$trace" -Y "dravik.kind == 2 && dravik.response_to == $request_frame" "${fields[@]}")
  expect "the reply" "$(printf '1\t%s\t%s\t%s\t2\t\t\t\t0\tdemo.IEcho\t%s\t%s\thi|go' \
    "$call_pid" "$host_pid" "$uid" "$types" "$ints")" "$reply"
  expect "the status by name" "OK" "$(ts -r "$trace" -Y "frame.number == $((request_frame + 1))" -V | sed -n 's/^ *Status: \([A-Z_]*\) (0)$/\1/p')"
  # Every request of the run has its reply, linked both ways, with the time between.
  expect "requests without a reply" "" "$(ts -r "$trace" -Y 'dravik.kind == 1 && !dravik.response_in' -T fields -e frame.number)"
  expect "replies without a request" "" "$(ts -r "$trace" -Y 'dravik.kind == 2 && !(dravik.response_to && dravik.time >= 0)' -T fields -e frame.number)"
  # One interface query of the registry, one of the service.
  expect "the interface queries" 2 "$(ts -r "$trace" -Y 'dravik.code == 0x5f4e5446' -T fields -e frame.number | wc -l)"
  expect "the hello's address" "@ipc-ep.$call_pid." "$(ts -r "$trace" -Y 'dravik.kind == 3' -T fields -e dravik.address | head -1 | cut -c1-$((9 + ${#call_pid})))"
  expect "malformed" "" "$(ts -r "$trace" -Y 'dravik.malformed' -T fields -e frame.number)"
  ;;
list)
  start "$dir/registry.%p.pcapng" many svc 100 demo.IEcho
  "$dravik" list >"$dir/out" 2>"$dir/err" || fail "dravik list failed: $(cat "$dir/err")"
  expect "the listing's first line" "Found 100 services:" "$(head -1 "$dir/out")"
  trace=$dir/registry.$registry_pid.pcapng
  [ -f "$trace" ] || fail "no trace named for the registry's pid"
  requests=$(ts -r "$trace" -Y 'dravik.kind == 1' -T fields -e frame.number | wc -l)
  # 100 registrations, then the listing and the lookups of each name.
  [ "$requests" -ge 200 ] || fail "only $requests requests in the registry's trace"
  replies=$(ts -r "$trace" -Y 'dravik.kind == 2 && dravik.response_to' -T fields -e frame.number | wc -l)
  expect "replies linked to requests" "$requests" "$replies"
  expect "requests without a reply" "" "$(ts -r "$trace" -Y 'dravik.kind == 1 && !dravik.response_in' -T fields -e frame.number)"
  expect "malformed" "" "$(ts -r "$trace" -Y 'dravik.malformed' -T fields -e frame.number)"
  expect "peers other than the host and dravik" "" \
    "$(ts -r "$trace" -T fields -e dravik.peer.pid | sort -u | grep -v -x "$host_pid" | sed 1d)"
  ;;
damaged)
  traced_call
  size=$(stat -c %s "$trace")
  # A trace cut anywhere: what is whole is decoded, the cut is reported, nothing breaks.
  for cut in 1 27 28 60 100 150 $((size / 2)) $((size - 5)); do
    head -c "$cut" "$trace" >"$dir/cut.pcapng"
    set +e
    ts -r "$dir/cut.pcapng" -V >"$dir/cut.txt"
    status=$?
    set -e
    [ "$status" -lt 128 ] || fail "tshark died ($status) on a trace cut at $cut"
    ! grep -q "Lua Error" "$dir/cut.txt" || fail "the dissector failed on a trace cut at $cut"
  done
  # Corrupted frames inside whole blocks: each is expert info of the malformed group.
  # Offsets within the second packet (the first request): its block starts after the section
  # header (28), the interface block and the first packet block.
  le32() { od -An -tu4 -j "$1" -N4 "$trace" | tr -d ' '; }
  first=$((28 + $(le32 32)))
  second=$((first + $(le32 $((first + 4)))))
  data=$((second + 28))
  poke() { cp "$trace" "$dir/bad.pcapng"; printf "$2" | dd of="$dir/bad.pcapng" bs=1 seek="$1" conv=notrunc status=none; }
  while IFS='|' read -r offset bytes message; do
    poke "$((data + offset))" "$bytes"
    got=$(ts -r "$dir/bad.pcapng" -Y 'frame.number == 2' -T fields -e _ws.expert.message)
    expect "expert info for bytes $bytes at $offset" "$message" "$got"
    ! ts -r "$dir/bad.pcapng" -V | grep -q "Lua Error" || fail "the dissector failed on bytes $bytes at $offset"
  done <<'CASES'
2|\x08\x00|trace header length 8
24|\xff|frame length 255 but 41 bytes follow
28|\x09|unknown frame kind 9
65|\xff|object count 255 cannot fit
CASES
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "PASS: $case_name"
