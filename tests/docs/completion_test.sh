#!/usr/bin/env bash
# Drives the bash completion of dravik as bash does (COMP_LINE, COMP_POINT, COMP_WORDS,
# COMP_CWORD, then the function) against a private registryd and servicehost, and compares
# COMPREPLY. A wrapper in front of dravik counts its runs: words that need no registry must
# not run it, service names must run it exactly once.
# Usage: completion_test.sh DRAVIK REGISTRYD SERVICEHOST COMPLETION_FILE
set -u
dravik=$1 registryd=$2 servicehost=$3 completion=$4

dir=$(mktemp -d "${TMPDIR:-/tmp}/dravik-completion.XXXXXX") || exit 1
registry_pid='' host_pid=''

stop() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -CONT "$pid" 2>/dev/null  # a stopped process cannot act on SIGTERM
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  stop "$host_pid"
  stop "$registry_pid"
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail_setup() {
  echo "setup failed: $1" >&2
  for log in "$dir"/*.log; do
    [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}

"$registryd" --socket "$dir/reg.sock" 2>"$dir/registryd.log" &
registry_pid=$!
for ((i = 0; i < 100; i++)); do
  [ -S "$dir/reg.sock" ] && break
  kill -0 "$registry_pid" 2>/dev/null || fail_setup "registryd exited"
  sleep 0.1
done
[ -S "$dir/reg.sock" ] || fail_setup "no socket from registryd within 10 s"

mkfifo "$dir/host.out"
"$servicehost" --socket "$dir/reg.sock" echo 'my service' demo.IEcho echo other demo.IEcho \
  echo 'ns:tool' demo.IEcho echo 'odd: [name' demo.IEcho echo "it's \$5" demo.IEcho >"$dir/host.out" 2>"$dir/servicehost.log" &
host_pid=$!
ready=''
read -r -t 10 ready <"$dir/host.out"
[ "$ready" = ready ] || fail_setup "no ready line from servicehost within 10 s"

mkdir "$dir/bin"
cat >"$dir/bin/dravik" <<EOF
#!/bin/sh
echo run >>"$dir/runs"
exec "$dravik" "\$@"
EOF
chmod +x "$dir/bin/dravik"
dravik_dir=$(dirname "$dravik")
export PATH="$dir/bin:$dravik_dir:$PATH"
export REGISTRY_SOCKET="$dir/reg.sock"

# shellcheck source=/dev/null
source "$completion" || { echo "cannot source $completion" >&2; exit 1; }
if [ "$(complete -p dravik 2>/dev/null)" != "complete -F _dravik dravik" ]; then
  echo "FAIL: $completion does not register _dravik for dravik" >&2
  exit 1
fi

failures=0
cases=0

runs() { if [ -f "$dir/runs" ]; then wc -l <"$dir/runs"; else echo 0; fi; }

# Sets what bash sets and calls the function. COMP_WORDS is split at blanks only; the function
# reads the line itself, because bash also splits COMP_WORDS at ':' and '='.
complete_at() {
  local line=$1 point=$2
  COMP_LINE=$line
  COMP_POINT=$point
  read -r -a COMP_WORDS <<<"${line:0:point}"
  [[ ${line:0:point} == *[[:blank:]] ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  local prev=''
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  _dravik dravik "${COMP_WORDS[COMP_CWORD]}" "$prev" 2>"$dir/stderr"
}

# expect LINE EXPECTED_RUNS [REPLY...]: completion at the end of LINE.
expect() {
  expect_at "$1" "${#1}" "${@:2}"
}

expect_at() {
  local line=$1 point=$2 want_runs=$3
  shift 3
  local got_runs got want
  cases=$((cases + 1))
  rm -f "$dir/runs"
  complete_at "$line" "$point"
  got_runs=$(runs)
  got=$(printf '[%s]' "${COMPREPLY[@]}")
  want=$(printf '[%s]' "$@")
  [ $# -eq 0 ] && want=''
  [ ${#COMPREPLY[@]} -eq 0 ] && got=''
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' (point $point): COMPREPLY $got, want $want" >&2
    failures=$((failures + 1))
  fi
  if [ "$got_runs" -ne "$want_runs" ]; then
    echo "FAIL: '$line': dravik ran $got_runs times, want $want_runs" >&2
    failures=$((failures + 1))
  fi
  if [ -s "$dir/stderr" ]; then
    echo "FAIL: '$line': the function wrote to standard error:" >&2
    cat "$dir/stderr" >&2
    failures=$((failures + 1))
  fi
}

# Command words, value words and intent keys: no run of dravik at all.
expect 'dravik ' 0 list check call
expect 'dravik ch' 0 check
expect 'dravik c' 0 check call
expect 'dravik -h c' 0 check call
expect_at 'dravik ch list' 9 0 check
expect 'dravik list ' 0
expect 'dravik call other ' 0
expect 'dravik call other 1 ' 0 i32 s16 null intent
expect 'dravik call other 1 i32 ' 0
expect 'dravik call other 1 i32 5 s16 hi n' 0 null
expect 'dravik call other 1 intent ac' 0 action=
expect 'dravik call other 1 intent action=x ' 0 \
  action= data= type= launchFlags= component= categories=
expect 'dravik call other 1 intent action=' 0
expect 'dravik call other 1 null intent l' 0 launchFlags=

# Service names: one run of dravik list each, names quoted as the shell needs them.
expect 'dravik check m' 1 'my\ service'
expect 'dravik check ' 1 'my\ service' other 'ns:tool' 'odd:\ \[name' "it\\'s\\ \\\$5"
expect 'dravik check i' 1 "it\\'s\\ \\\$5"
expect "dravik check 'i" 1 "it'\\''s \$5"
expect 'dravik check "i' 1 "it's \\\$5"
expect 'dravik check od' 1 'odd:\ \[name'
expect "dravik check 'm" 1 'my service'
expect 'dravik check "my s' 1 'my service'
expect 'dravik check my\ s' 1 'my\ service'
expect 'dravik check ns:t' 1 tool
expect 'dravik call ot' 1 other
expect 'dravik check nosuch' 1

# A registry that is stopped answers nothing; the completion must give up on its own.
# If the completion waits on the registry, the watchdog wakes the registry up after 10 s, so
# that the test still ends, with the time showing the fault.
kill -STOP "$registry_pid"
(sleep 10; kill -CONT "$registry_pid") >/dev/null 2>&1 &
watchdog_pid=$!
start=$(date +%s%N)
expect 'dravik check ' 1
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
kill -CONT "$registry_pid"
kill "$watchdog_pid" 2>/dev/null
wait "$watchdog_pid" 2>/dev/null
if ((elapsed_ms > 5000)); then
  echo "FAIL: completion with a stopped registry took $elapsed_ms ms" >&2
  failures=$((failures + 1))
fi

echo "$cases cases, $failures failures"
[ "$failures" -eq 0 ]
