#!/usr/bin/env bash
# Traces of the real programs, read back through tshark and the project's dissector.
#   trace_test.sh CASE DRAVIK REGISTRYD SERVICEHOST DISSECTOR BRIDGE
# CASE is call (every field of a traced call and its reply, the registry's transactions by
# name), list (a traced registry through a listing of 100 services: every request answered and
# named, nothing malformed), several (the README's commands over the traces of a registry, a
# host and dravik, and each frame once in the merged file), damaged (cut and corrupted traces:
# expert info, never a failure of the dissector) or link (dravik through a bridge, both traced:
# the link's frames marked and shown with their fields, beside the bridge's own to the device).
set -euo pipefail
case_name=$1
# Absolute, since a case may work in a folder of its own.
dravik=$(realpath "$2") registryd=$(realpath "$3") servicehost=$(realpath "$4") dissector=$(realpath "$5")
bridge=$(realpath "$6")

dir=$(mktemp -d /tmp/trace_test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
readme=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/README.md

# A tshark that fails (a filter it does not know, a file it cannot read) says so in its output,
# which then matches nothing a case expects, where an empty output would match "none".
ts() {
  local status=0
  tshark -2 -X "lua_script:$dissector" "$@" 2>"$dir/tshark.err" || status=$?
  [ "$status" -eq 0 ] || echo "tshark failed with status $status: $(cat "$dir/tshark.err")"
  return "$status"
}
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
  # dravik serves nothing, so it has no address to say.
  expect "hellos" "" "$(ts -r "$trace" -Y 'dravik.kind == 3' -T fields -e frame.number)"
  expect "malformed" "" "$(ts -r "$trace" -Y 'dravik.malformed' -T fields -e frame.number)"
  # The registry's transactions by name, in requests and in the replies that answer them; the
  # service's own code 1 has none.
  info() { ts -r "$trace" -Y "$1" -T fields -e _ws.col.Info; }
  expect "the lookup, named" "sent request call ID registry lookup (s16 \"demo.echo\")" \
    "$(info 'dravik.transaction == "lookup" && dravik.kind == 1' | sed 's/call [0-9a-f]*/call ID/')"
  expect "its reply, named" "received reply call ID registry lookup status OK (object @ipc-ep.$host_pid.$(id -u).START.NONCE id 1)" \
    "$(info 'dravik.transaction == "lookup" && dravik.kind == 2' | sed 's/call [0-9a-f]*/call ID/; s/\(@ipc-ep\.[0-9]*\.[0-9]*\.\)[0-9]*\.[0-9a-f]*/\1START.NONCE/')"
  expect "the interface queries and their replies, named" "4" \
    "$(info 'dravik.transaction == "interface query"' | grep -c 'interface query')"
  expect "the service's code 1, unnamed" "sent request call ID object 1 code 1 (token \"demo.IEcho\", i32 7, s16 \"hi\", null, s16 \"go\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)" \
    "$(info 'dravik.kind == 1 && !dravik.transaction' | sed 's/call [0-9a-f]*/call ID/')"
  ;;
list)
  start "$dir/registry.%p.pcapng" many svc 100 demo.IEcho
  "$dravik" list >"$dir/out" 2>"$dir/err" || fail "dravik list failed: $(cat "$dir/err")"
  expect "the listing's first line" "Found 100 services:" "$(head -1 "$dir/out")"
  trace=$dir/registry.$registry_pid.pcapng
  [ -f "$trace" ] || fail "no trace named for the registry's pid"
  # Read once the registry has ended: the last frames it saw are in the file by then.
  kill "$registry_pid"
  wait "$registry_pid" || fail "the registry did not end well when stopped"
  requests=$(ts -r "$trace" -Y 'dravik.kind == 1' -T fields -e frame.number | wc -l)
  # 100 registrations, then the listing and the lookups of each name.
  [ "$requests" -ge 200 ] || fail "only $requests requests in the registry's trace"
  replies=$(ts -r "$trace" -Y 'dravik.kind == 2 && dravik.response_to' -T fields -e frame.number | wc -l)
  expect "replies linked to requests" "$requests" "$replies"
  expect "requests without a reply" "" "$(ts -r "$trace" -Y 'dravik.kind == 1 && !dravik.response_in' -T fields -e frame.number)"
  expect "malformed" "" "$(ts -r "$trace" -Y 'dravik.malformed' -T fields -e frame.number)"
  expect "peers other than the host and dravik" "" \
    "$(ts -r "$trace" -T fields -e dravik.peer.pid | sort -u | grep -v -x "$host_pid" | sed 1d)"
  # Every request to the registry named, and each reply with the name of its request: the
  # host's 100 registrations, dravik's listing and its lookup of each name.
  expect "requests to the registry without a name" "" \
    "$(ts -r "$trace" -Y 'dravik.kind == 1 && dravik.object == 0 && !dravik.transaction' -T fields -e frame.number)"
  ts -r "$trace" -Y 'dravik.kind <= 2' -T fields -e dravik.kind -e dravik.transaction >"$dir/named"
  count() { grep -c -x "$(printf '%s\t%s' "$1" "$2")" "$dir/named" || true; }
  for transaction in register lookup; do
    expect "requests named $transaction" 100 "$(count 1 "$transaction")"
    expect "replies named $transaction" 100 "$(count 2 "$transaction")"
  done
  lists=$(count 1 list)
  [ "$lists" -ge 1 ] || fail "no request named list"
  expect "replies named list" "$lists" "$(count 2 list)"
  expect "the first registration's line" "received request call ID registry register (s16 \"svc0\", object @ipc-ep.$host_pid.$(id -u).START.NONCE id 1)" \
    "$(ts -r "$trace" -Y 'dravik.transaction == "register" && dravik.string16 == "svc0"' -T fields -e _ws.col.Info |
       sed 's/call [0-9a-f]*/call ID/; s/\(@ipc-ep\.[0-9]*\.[0-9]*\.\)[0-9]*\.[0-9a-f]*/\1START.NONCE/')"
  ;;
several)
  # The README's block, as it stands, in a folder where the registry and the host trace too:
  # with the plugin not installed, each tshark is given the dissector.
  cd "$dir"
  IPC_TRACE=$dir/t.%p.pcapng start "$dir/t.%p.pcapng" echo demo.echo demo.IEcho
  awk '/^## Tracing$/ { section = 1 } section && /^```sh$/ { inside = 1; next } inside && /^```$/ { exit } inside' \
    "$readme" >"$dir/readme.sh"
  grep -q 'mergecap' "$dir/readme.sh" || fail "the README's Tracing block merges no traces"
  grep -q 'for trace in' "$dir/readme.sh" || fail "the README's Tracing block reads no traces file by file"
  sed -e "s|lua_script:tools/wireshark/dravik.lua|lua_script:$dissector|g" \
      -e "s|tshark -2 -r|tshark -2 -X lua_script:$dissector -r|g" \
      -e "s|^\(IPC_TRACE=[^ ]* \)dravik |\1$dravik |" -e '/^wireshark /d' "$dir/readme.sh" >"$dir/run.sh"
  ! grep -q '^wireshark\|tshark -2 -r' "$dir/run.sh" || fail "the README's block was not adapted: $(cat "$dir/run.sh")"
  # The traced call, then the reading once the registry and the host have ended, so that every
  # trace is whole: a frame is recorded just after it is sent, and the call's reply may be read
  # before the host has recorded it.
  grep '^IPC_TRACE=' "$dir/run.sh" >"$dir/call.sh" || fail "the README's Tracing block traces no call"
  grep -v '^IPC_TRACE=' "$dir/run.sh" >"$dir/read.sh"
  bash -e "$dir/call.sh" >"$dir/call.out" 2>&1 || fail "the README's traced call failed: $(cat "$dir/call.out")"
  for pid in "$host_pid" "$registry_pid"; do
    kill "$pid"
    wait "$pid" || true
  done
  bash -e -o pipefail "$dir/read.sh" >"$dir/readme.out" 2>"$dir/readme.err" ||
    fail "the README's Tracing block failed: $(cat "$dir/readme.err")"
  traces=(t.*.pcapng)
  expect "traces of the registry, the host and dravik" 3 "${#traces[@]}"
  # The host says where it serves as it registers; dravik, serving nothing, says nothing.
  expect "the host's hello" "@ipc-ep.$host_pid." \
    "$(ts -r "t.$host_pid.pcapng" -Y 'dravik.kind == 3' -T fields -e dravik.address | head -1 | cut -c1-$((9 + ${#host_pid})))"
  frames() { ts -r "$1" -T fields -e frame.number | wc -l; }
  total=0
  for trace in "${traces[@]}"; do total=$((total + $(frames "$trace"))); done
  expect "frames in the merged file" "$total" "$(frames all.pcapng)"
  lines() { grep -c ' dravik [0-9]* \(sent\|received\) ' || true; }
  expect "frames read file by file" "$total" "$(sed -n '/^== t\./,$p' "$dir/readme.out" | lines)"
  once=$(sed '/^== t\./q' "$dir/readme.out" | lines)
  grep -q 'received reply call [0-9a-f]* registry lookup status OK (object @ipc-ep' "$dir/readme.out" ||
    fail "no reply of a lookup, named, in the README's output: $(cat "$dir/readme.out")"
  # Each frame once: a frame is its ends, kind, call id, address and status. Unfiltered, the
  # frames between traced processes are there twice; through the filter, every frame of the file
  # is there, once. Then again without the host's trace: its frames to the others, which only
  # their receivers recorded, must stay.
  identities() {  # the frames of FILE through FILTER, one line each, sender first
    ts -r "$1" ${2:+-Y "$2"} -T fields -e dravik.direction -e dravik.pid -e dravik.peer.pid -e dravik.kind \
      -e dravik.call_id -e dravik.address -e dravik.status |
      awk -F'\t' '{ if ($1 == 2) print $2 ">" $3, $4, $5, $6, $7; else print $3 ">" $2, $4, $5, $6, $7 }' | sort
  }
  dravik_trace=$(printf '%s\n' "${traces[@]}" | grep -v -x -e "t.$registry_pid.pcapng" -e "t.$host_pid.pcapng")
  mergecap -w without-host.pcapng "t.$registry_pid.pcapng" "$dravik_trace"
  for merged in all.pcapng without-host.pcapng; do
    identities "$merged" >"$dir/every"
    identities "$merged" '!dravik.copy_of' >"$dir/once"
    [ "$(wc -l <"$dir/every")" -gt "$(wc -l <"$dir/once")" ] || fail "$merged: no frame there twice"
    expect "$merged: frames there twice through the filter" "" "$(uniq -d "$dir/once")"
    expect "$merged: frames lost by the filter" "" "$(comm -23 <(uniq "$dir/every") "$dir/once")"
  done
  grep -q "^$host_pid>" "$dir/once" || fail "without the host's trace, none of its frames is left"
  expect "frames of the merged file in the README's one line a frame" "$(identities all.pcapng | uniq | wc -l)" "$once"
  # Every field the dissector defines is in the README's table of them.
  section=$(awk '/^## Tracing$/ { inside = 1; next } inside && /^## / { exit } inside' "$readme")
  fields=$(grep -o '\(ProtoField\.[a-z_0-9]*\|ProtoExpert\.new\)("dravik\.[a-z_.0-9]*"' "$dissector" | sed 's/.*("//; s/"$//')
  [ "$(wc -l <<<"$fields")" -ge 30 ] || fail "only $(wc -l <<<"$fields") fields found in the dissector"
  for field in $fields; do
    grep -qF "\`$field\`" <<<"$section" || fail "the README's Tracing section does not list $field"
  done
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
  # Offsets within the first packet (the first request): its block starts after the section
  # header (28) and the interface block.
  le32() { od -An -tu4 -j "$1" -N4 "$trace" | tr -d ' '; }
  first=$((28 + $(le32 32)))
  data=$((first + 28))
  poke() { cp "$trace" "$dir/bad.pcapng"; printf "$2" | dd of="$dir/bad.pcapng" bs=1 seek="$1" conv=notrunc status=none; }
  while IFS='|' read -r offset bytes message; do
    poke "$((data + offset))" "$bytes"
    got=$(ts -r "$dir/bad.pcapng" -Y 'frame.number == 1' -T fields -e _ws.expert.message)
    expect "expert info for bytes $bytes at $offset" "$message" "$got"
    ! ts -r "$dir/bad.pcapng" -V | grep -q "Lua Error" || fail "the dissector failed on bytes $bytes at $offset"
  done <<'CASES'
2|\x08\x00|trace header length 8
24|\xff|frame length 255 but 41 bytes follow
28|\x09|unknown frame kind 9
65|\xff|object count 255 cannot fit
CASES
  ;;
link)
  start "" echo demo.echo demo.IEcho echo demo.other demo.IOther
  # The link a program that runs the bridge on its standard input and output, as ssh does; the
  # bridge inherits IPC_TRACE from dravik, as it would from the login's environment, and its
  # %p makes a trace of its own.
  printf '#!/bin/sh\nexec env REGISTRY_SOCKET=%s %s\n' "$REGISTRY_SOCKET" "$bridge" >"$dir/bridge.sh"
  chmod +x "$dir/bridge.sh"
  mkdir "$dir/call" "$dir/list"
  linked() {  # linked FOLDER DRAVIK_ARGS...: dravik's pid and the bridge's, from their traces
    local folder=$1; shift
    IPC_TRACE="$folder/t.%p.pcapng" IPC_TIMEOUT_MS=7000 REGISTRY_SOCKET="exec:$dir/bridge.sh" "$dravik" "$@" \
      >"$folder/out" 2>"$folder/err" &
    local pid=$!
    wait "$pid" || fail "dravik $* over the link failed: $(cat "$folder/err")"
    tool=$folder/t.$pid.pcapng
    [ -f "$tool" ] || fail "no trace of dravik's"
    tool_pid=$pid
    bridge_trace=$(ls "$folder"/t.*.pcapng | grep -v -x -F "$tool")
    expect "traces of dravik and of the bridge" 1 "$(wc -l <<<"$bridge_trace")"
    bridge_pid=$(sed 's/.*t\.\([0-9]*\)\.pcapng$/\1/' <<<"$bridge_trace")
  }
  linked "$dir/call" call demo.echo 1 i32 7 s16 hi null
  expect "dravik's output" 'Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token "demo.IEcho", i32 7 (0x00000007), s16 "hi", null)' \
    "$(cat "$dir/call/out")"
  # dravik speaks to nobody but the bridge, and only the link's frames, each marked.
  expect "dravik's frames not of the link" "" "$(ts -r "$tool" -Y '!dravik.link' -T fields -e frame.number)"
  expect "dravik's frames, by direction, link kind, call id, object, status and peer" "$(printf '%s\n' \
    "2 1 - - - $bridge_pid" "1 1 - - - $bridge_pid" \
    "2 2 1 0 - $bridge_pid" "1 3 1 - 0 $bridge_pid" "2 2 2 0 - $bridge_pid" "1 3 2 - 0 $bridge_pid" \
    "2 2 3 1 - $bridge_pid" "1 3 3 - 0 $bridge_pid" "2 2 4 1 - $bridge_pid" "1 3 4 - 0 $bridge_pid")" \
    "$(ts -r "$tool" -T fields -e dravik.direction -e dravik.link.kind -e dravik.call_id -e dravik.object \
         -e dravik.status -e dravik.peer.pid | awk -F'\t' '{ for (i = 1; i <= NF; ++i) if ($i == "") $i = "-";
         sub(/^0x0*/, "", $3); if ($3 == "") $3 = "-"; print }' OFS=' ')"
  expect "the header of a link frame" "2 28 1" \
    "$(ts -r "$tool" -Y 'frame.number == 1' -T fields -e dravik.version -e dravik.header_length -e dravik.format | tr '\t' ' ')"
  expect "the hello's version and deadline" "1 7000" \
    "$(ts -r "$tool" -Y 'dravik.link.kind == 1 && dravik.direction == 2' -T fields -e dravik.link.version -e dravik.link.timeout | tr '\t' ' ')"
  info() { ts -r "$1" -Y "$2" -T fields -e _ws.col.Info; }
  expect "the lookup and its reply, named" \
    "$(printf '%s\n' 'sent link call 2 registry lookup (s16 "demo.echo")' 'received link reply 2 registry lookup status OK (object id 1)')" \
    "$(info "$tool" 'dravik.transaction == "lookup"')"
  expect "the call's values" "1|demo.IEcho|0x03,0x01,0x02,0x04|7|hi" \
    "$(ts -r "$tool" -Y 'dravik.link.kind == 2 && dravik.code == 1 && dravik.object == 1' -T fields -E aggregator=, -E separator='|' \
         -e dravik.code -e dravik.token -e dravik.value.type -e dravik.int32 -e dravik.string16)"
  expect "requests without a reply" "" "$(ts -r "$tool" -Y 'dravik.link.kind == 2 && !dravik.response_in' -T fields -e frame.number)"
  expect "replies without a request" "" \
    "$(ts -r "$tool" -Y 'dravik.link.kind == 3 && !(dravik.response_to && dravik.time >= 0)' -T fields -e frame.number)"
  expect "malformed" "" "$(ts -r "$tool" -Y 'dravik.malformed' -T fields -e frame.number)"
  # The bridge: the same link frames, seen from its end (its peer is dravik, whose socket pair
  # is its standard input), and its own frames to the registry and the host, not marked.
  expect "the bridge's link frames" \
    "$(ts -r "$tool" -T fields -e dravik.link.kind -e dravik.call_id -e dravik.direction | awk -F'\t' '{ print $1, $2, 3 - $3 }')" \
    "$(ts -r "$bridge_trace" -Y dravik.link -T fields -e dravik.link.kind -e dravik.call_id -e dravik.direction | tr '\t' ' ')"
  expect "the bridge's peer on the link" "$tool_pid" "$(ts -r "$bridge_trace" -Y dravik.link -T fields -e dravik.peer.pid | sort -u)"
  expect "the bridge's requests to the device, named" "$(printf '%s\n' 'interface query' lookup 'interface query' '')" \
    "$(ts -r "$bridge_trace" -Y '!dravik.link && dravik.kind == 1' -T fields -e dravik.transaction)"
  expect "the bridge's frames to the device without a reply" "" \
    "$(ts -r "$bridge_trace" -Y '!dravik.link && dravik.kind == 1 && !dravik.response_in' -T fields -e frame.number)"
  expect "malformed in the bridge's" "" "$(ts -r "$bridge_trace" -Y 'dravik.malformed' -T fields -e frame.number)"
  # Merged, each link frame once through the README's filter.
  mergecap -w "$dir/call/all.pcapng" "$tool" "$bridge_trace"
  expect "link frames once in the merged file" "$(ts -r "$tool" -T fields -e frame.number | wc -l)" \
    "$(ts -r "$dir/call/all.pcapng" -Y 'dravik.link && !dravik.copy_of' -T fields -e frame.number | wc -l)"
  # A listing lets go of each service it has asked: the releases name objects it was handed.
  linked "$dir/list" list
  expect "the listing's first line" "Found 2 services:" "$(head -1 "$dir/list/out")"
  handed=$(ts -r "$tool" -Y 'dravik.link.kind == 3' -T fields -e dravik.ref.id | tr ',' '\n' | grep . | sort -u)
  released=$(ts -r "$tool" -Y 'dravik.link.kind == 4' -T fields -e dravik.object | sort -u)
  [ -n "$released" ] || fail "no release in the listing's trace"
  expect "objects released but never handed out" "" "$(comm -13 <(echo "$handed") <(echo "$released"))"
  expect "a release's line" "sent link release object $(head -1 <<<"$released")" \
    "$(info "$tool" 'dravik.link.kind == 4' | head -1)"
  # A link frame out of form is expert info like any: its kind, and a header of version 2 too
  # short to say what it holds. Offsets in dravik's first packet, the hello.
  le32() { od -An -tu4 -j "$1" -N4 "$tool" | tr -d ' '; }
  data=$((28 + $(le32 32) + 28))
  poke() { cp "$tool" "$dir/bad.pcapng"; printf "$2" | dd of="$dir/bad.pcapng" bs=1 seek="$1" conv=notrunc status=none; }
  while IFS='|' read -r offset bytes message; do
    poke "$((data + offset))" "$bytes"
    expect "expert info for bytes $bytes at $offset" "$message" \
      "$(ts -r "$dir/bad.pcapng" -Y 'frame.number == 1' -T fields -e _ws.expert.message)"
    ! ts -r "$dir/bad.pcapng" -V | grep -q "Lua Error" || fail "the dissector failed on bytes $bytes at $offset"
  done <<'CASES'
2|\x18\x00|trace header length 24 of version 2
24|\x07|unknown frame format 7
32|\x09|unknown link frame kind 9
28|\x06|frame length 6 but 13 bytes follow
CASES
  # An object of the receiver's own coming back has the top bit of its id set: shown as the
  # receiver's, with its own id. Here the listing's first lookup reply is made to hand dravik one
  # of its own.
  reply=$(ts -r "$tool" -Y 'dravik.transaction == "lookup" && dravik.link.kind == 3' -T fields -e frame.number | head -1)
  named=$(info "$tool" "frame.number == $reply")
  [[ "$named" == *"registry lookup status OK (object id "*")" ]] || fail "the lookup's reply: $named"
  at=$((28 + $(le32 32)))
  for ((k = 1; k < reply; ++k)); do at=$((at + $(le32 $((at + 4))))); done
  pos=$(ts -r "$tool" -Y "frame.number == $reply" -T pdml | grep -o '<field name="dravik.ref.id"[^>]*' | head -1 |
        sed -n 's/.* pos="\([0-9]*\)".*/\1/p')
  [ -n "$pos" ] || fail "no object id in the lookup's reply"
  poke "$((at + 28 + pos + 7))" '\x80'
  expect "an object of the receiver's own, named" "${named%)}, the receiver's own)" \
    "$(info "$dir/bad.pcapng" "frame.number == $reply")"
  expect "its mark" "$reply" "$(ts -r "$dir/bad.pcapng" -Y 'dravik.ref.own' -T fields -e frame.number)"
  expect "the mark elsewhere" "" "$(ts -r "$tool" -Y 'dravik.ref.own' -T fields -e frame.number)"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "PASS: $case_name"
