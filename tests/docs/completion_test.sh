#!/usr/bin/env bash
# The completion of dravik against a private registryd and servicehost, in bash or in zsh.
#
# bash: drives the function as bash does (COMP_LINE, COMP_POINT, COMP_WORDS, COMP_CWORD, then
# the function) and compares COMPREPLY. A wrapper in front of dravik counts its runs: words that
# need no registry must not run it, service names must run it once, and once more for each
# name that only `dravik check` can confirm.
# zsh: types each line into an interactive zsh with compinit (zsh_complete.zsh), presses Tab and
# compares the matches and the line Tab leaves.
#
# Among the services: one that answers in 3 s, registered first (the names after it must still
# come, fast), a name that `list` cannot show as it is (non-ASCII, shown with `?`), and a real
# `?` in a name.
# Usage: completion_test.sh bash|zsh DRAVIK REGISTRYD SERVICEHOST COMPLETION_FILE
set -u
shell=$1 dravik=$2 registryd=$3 servicehost=$4 completion=$5
if [ "$shell" = zsh ] && ! command -v zsh >/dev/null; then
  echo "FAIL: no zsh (Debian package zsh, see .ci/packages)" >&2
  exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/dravik-completion.XXXXXX") || exit 1
registry_pid='' host_pid='' slow_pid='' other_pid='' other_host_pid=''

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
  stop "$slow_pid"
  stop "$other_host_pid"
  stop "$registry_pid"
  stop "$other_pid"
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

# The slow service has a host of its own, so that its waits take none of the others' threads.
mkfifo "$dir/slow.out" "$dir/host.out"
"$servicehost" --socket "$dir/reg.sock" slow 'a slow one' demo.ISlow 3000 >"$dir/slow.out" 2>"$dir/slow.log" &
slow_pid=$!
ready=''
read -r -t 10 ready <"$dir/slow.out"
[ "$ready" = ready ] || fail_setup "no ready line from the slow servicehost within 10 s"
"$servicehost" --socket "$dir/reg.sock" echo 'my service' demo.IEcho \
  echo other demo.IEcho echo 'ns:tool' demo.IEcho echo 'odd: [name' demo.IEcho echo "it's \$5" demo.IEcho \
  echo 'café' demo.IEcho echo 'what?' demo.IEcho >"$dir/host.out" 2>"$dir/servicehost.log" &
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

failures=0
cases=0

if [ "$shell" = bash ]; then
# shellcheck source=/dev/null
source "$completion" || { echo "cannot source $completion" >&2; exit 1; }
if [ "$(complete -p dravik 2>/dev/null)" != "complete -F _dravik dravik" ]; then
  echo "FAIL: $completion does not register _dravik for dravik" >&2
  exit 1
fi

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

# Service names: one run of dravik list each, names quoted as the shell needs them. The line of
# "odd: [name" can be read two ways and "what?" may be a name shown with `?`, so each reading
# costs a run of dravik check; "caf?" (café) is not a name and is left out.
expect 'dravik check m' 1 'my\ service'
expect 'dravik check ' 5 'a\ slow\ one' 'my\ service' other 'ns:tool' "it\\'s\\ \\\$5" 'odd:\ \[name' 'what\?'
expect 'dravik check c' 2
expect 'dravik check w' 2 'what\?'
expect 'dravik check a' 1 'a\ slow\ one'
expect 'dravik check i' 1 "it\\'s\\ \\\$5"
expect "dravik check 'i" 1 "it'\\''s \$5"
expect 'dravik check "i' 1 "it's \\\$5"
expect 'dravik check od' 3 'odd:\ \[name'
expect "dravik check 'm" 1 'my service'
expect 'dravik check "my s' 1 'my service'
expect 'dravik check my\ s' 1 'my\ service'
expect 'dravik check ns:t' 1 tool
expect 'dravik call ot' 1 other
expect 'dravik check nosuch' 1

# The names after the slow service come within its deadline, not after its 3 s.
start=$(date +%s%N)
expect 'dravik check ot' 1 other
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
if ((elapsed_ms > 2500)); then
  echo "FAIL: completion past a slow service took $elapsed_ms ms" >&2
  failures=$((failures + 1))
fi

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

else
# zsh: each row is the line typed, then what Tab did: the matches, sorted and joined with |, a
# tab, and the line as Tab left it (zsh quotes an inserted name itself, and a unique match
# gets its trailing space).
other_socket=$dir/other.sock
"$registryd" --socket "$other_socket" 2>"$dir/other-registryd.log" &
other_pid=$!
for ((i = 0; i < 100; i++)); do [ -S "$other_socket" ] && break; sleep 0.1; done
[ -S "$other_socket" ] || fail_setup "no socket from the second registryd within 10 s"
"$servicehost" --socket "$other_socket" echo 'elsewhere only' demo.IEcho >"$dir/other-host.out" 2>"$dir/other-host.log" &
other_host_pid=$!
for ((i = 0; i < 100; i++)); do grep -qx ready "$dir/other-host.out" 2>/dev/null && break; sleep 0.1; done
grep -qx ready "$dir/other-host.out" || fail_setup "no ready line from the second servicehost within 10 s"

tab=$'\t'
rows=(
  "dravik ${tab}call|check|list${tab}dravik "
  "dravik ch${tab}check${tab}dravik check "
  "dravik -h c${tab}call|check${tab}dravik -h c"
  "dravik list ${tab}${tab}dravik list "
  "dravik check ${tab}a slow one|it's \$5|my service|ns:tool|odd: [name|other|what?${tab}dravik check "
  "dravik check m${tab}my service${tab}dravik check my\\ service "
  "dravik check i${tab}it's \$5${tab}dravik check it\\'s\\ \\\$5 "
  "dravik check 'm${tab}my service${tab}dravik check 'my service' "
  "dravik check w${tab}what?${tab}dravik check what\\? "
  "dravik check c${tab}${tab}dravik check c"
  "dravik check od${tab}odd: [name${tab}dravik check odd:\\ \\[name "
  "dravik call ot${tab}other${tab}dravik call other "
  "dravik call other ${tab}${tab}dravik call other "
  "dravik call other 1 ${tab}i32|intent|null|s16${tab}dravik call other 1 "
  "dravik call other 1 i32 5 s16 hi n${tab}null${tab}dravik call other 1 i32 5 s16 hi null "
  "dravik call other 1 intent ac${tab}action=${tab}dravik call other 1 intent action="
  "dravik call other 1 null intent l${tab}launchFlags=${tab}dravik call other 1 null intent launchFlags="
  # The registry a line names before dravik is the one asked, whatever the shell has set.
  "REGISTRY_SOCKET=${other_socket} dravik check ${tab}elsewhere only${tab}REGISTRY_SOCKET=${other_socket} dravik check elsewhere\\ only "
  "REGISTRY_SOCKET=${dir}/none.sock dravik check ${tab}${tab}REGISTRY_SOCKET=${dir}/none.sock dravik check "
)
: >"$dir/zsh.cases"
for row in "${rows[@]}"; do printf '%s\n' "${row%%"$tab"*}" >>"$dir/zsh.cases"; done
start=$(date +%s%N)
zsh -f "$(dirname "${BASH_SOURCE[0]}")/zsh_complete.zsh" "$(dirname "$completion")" "$dir/zsh.cases" "$dir/zsh.results" \
  2>"$dir/zsh.stderr" || { echo "FAIL: the zsh driver: $(cat "$dir/zsh.stderr")" >&2; failures=$((failures + 1)); }
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
mapfile -t results <"$dir/zsh.results"
for ((i = 0; i < ${#rows[@]}; i++)); do
  cases=$((cases + 1))
  want=${rows[i]#*"$tab"}
  got=${results[i]-"(no result)"}
  if [ "$got" != "$want" ]; then
    echo "FAIL: zsh '${rows[i]%%"$tab"*}': got [$got], want [$want]" >&2
    failures=$((failures + 1))
  fi
done
# Every name-completing row runs one dravik list past the 3 s service; at its own deadline
# that is a quarter of a second each, about 4 s in all, where 3 s a row would be 36 s.
if ((elapsed_ms > 20000)); then
  echo "FAIL: the zsh rows took $elapsed_ms ms" >&2
  failures=$((failures + 1))
fi
fi

echo "$cases cases, $failures failures"
[ "$failures" -eq 0 ]
