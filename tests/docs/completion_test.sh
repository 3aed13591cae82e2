#!/usr/bin/env bash
# The completion of dravik against a private registryd and servicehost, in bash or in zsh.
#
# bash: drives the function as bash does (COMP_LINE, COMP_POINT, COMP_WORDS, COMP_CWORD, then
# the function) and compares COMPREPLY. Wrappers in front of dravik and of service-names (where
# the completion looks for it, ../libexec/dravik from dravik) count their runs: words that need
# no registry run neither, service names run service-names once, and dravik never runs.
# zsh: types each line into an interactive zsh with compinit (zsh_complete.zsh), presses Tab and
# compares the matches, the line Tab leaves and the descriptions and messages it was given.
#
# Among the services: one that answers in 3 s, registered first and traced (IPC_TRACE), which
# no Tab may ask anything: its trace must not grow; names with spaces, non-ASCII names (which
# `list` shows with `?`), and a real `?` in a name.
# Usage: completion_test.sh bash|zsh DRAVIK REGISTRYD SERVICEHOST SERVICE_NAMES COMPLETION_FILE
set -u
shell=$1 dravik=$2 registryd=$3 servicehost=$4 service_names=$5 completion=$6
# Names are typed and shown as UTF-8.
export LC_ALL=C.UTF-8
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
IPC_TRACE=$dir/slow.pcapng "$servicehost" --socket "$dir/reg.sock" slow 'a slow one' demo.ISlow 3000 \
  >"$dir/slow.out" 2>"$dir/slow.log" &
slow_pid=$!
ready=''
read -r -t 10 ready <"$dir/slow.out"
[ "$ready" = ready ] || fail_setup "no ready line from the slow servicehost within 10 s"
"$servicehost" --socket "$dir/reg.sock" echo 'my service' demo.IEcho \
  echo other demo.IEcho echo 'ns:tool' demo.IEcho echo 'odd: [name' demo.IEcho echo "it's \$5" demo.IEcho \
  echo 'café' demo.IEcho echo 'what?' demo.IEcho echo 'café au lait' demo.IEcho echo '☕ tea' demo.IEcho \
  >"$dir/host.out" 2>"$dir/servicehost.log" &
host_pid=$!
ready=''
read -r -t 10 ready <"$dir/host.out"
[ "$ready" = ready ] || fail_setup "no ready line from servicehost within 10 s"

# The slow service's trace once it is registered: every frame it receives from now on would
# make it grow.
slow_trace=$(wc -c <"$dir/slow.pcapng") || fail_setup "no trace from the slow servicehost"

# dravik and service-names as they are installed, bin/ and libexec/dravik/, each counting its runs.
mkdir -p "$dir/bin" "$dir/libexec/dravik" "$dir/home/bin"
cat >"$dir/bin/dravik" <<EOF
#!/bin/sh
echo run >>"$dir/dravik.runs"
exec "$dravik" "\$@"
EOF
cat >"$dir/libexec/dravik/service-names" <<EOF
#!/bin/sh
echo run >>"$dir/names.runs"
exec "$service_names" "\$@"
EOF
chmod +x "$dir/bin/dravik" "$dir/libexec/dravik/service-names"
# A link to dravik from a folder with no libexec/ beside it: service-names is found beside the
# file it leads to.
ln -s "$dir/bin/dravik" "$dir/home/bin/dravik"
export PATH="$dir/bin:$PATH"
export REGISTRY_SOCKET="$dir/reg.sock"

# No Tab asks the slow service anything, and none runs dravik.
check_quiet() {
  local now
  now=$(wc -c <"$dir/slow.pcapng")
  if [ "$now" -ne "$slow_trace" ]; then
    echo "FAIL: the slow service was sent something (its trace grew from $slow_trace to $now bytes)" >&2
    failures=$((failures + 1))
  fi
  if [ -s "$dir/dravik.runs" ]; then
    echo "FAIL: the completion ran dravik $(wc -l <"$dir/dravik.runs") times" >&2
    failures=$((failures + 1))
  fi
}

failures=0
cases=0

if [ "$shell" = bash ]; then
# shellcheck source=/dev/null
source "$completion" || { echo "cannot source $completion" >&2; exit 1; }
if [ "$(complete -p dravik 2>/dev/null)" != "complete -F _dravik dravik" ]; then
  echo "FAIL: $completion does not register _dravik for dravik" >&2
  exit 1
fi

runs() { if [ -f "$dir/names.runs" ]; then wc -l <"$dir/names.runs"; else echo 0; fi; }

# Sets what bash sets and calls the function. COMP_WORDS is split at blanks only; the function
# reads the line itself, because bash also splits COMP_WORDS at ':' and '='. The function is
# given the command word as typed, as bash gives it.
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
  _dravik "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "$prev" 2>"$dir/stderr"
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
  rm -f "$dir/names.runs"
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
    echo "FAIL: '$line': service-names ran $got_runs times, want $want_runs" >&2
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

# Service names: one run of service-names each, every name as it is, in the registry's order,
# quoted as the shell needs them.
expect 'dravik check m' 1 'my\ service'
expect 'dravik check ' 1 'a\ slow\ one' 'my\ service' other 'ns:tool' 'odd:\ \[name' "it\\'s\\ \\\$5" \
  café 'what\?' 'café\ au\ lait' '☕\ tea'
expect 'dravik check c' 1 café 'café\ au\ lait'
expect 'dravik check café\ ' 1 'café\ au\ lait'
expect "dravik check 'caf" 1 café 'café au lait'
expect 'dravik check "café a' 1 'café au lait'
expect 'dravik check ☕' 1 '☕\ tea'
expect 'dravik call caf' 1 café 'café\ au\ lait'
expect 'dravik check w' 1 'what\?'
expect 'dravik check a' 1 'a\ slow\ one'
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
# The service-names of the dravik being completed: by its path, or through a link to it.
expect "$dir/bin/dravik check m" 1 'my\ service'
expect "$dir/home/bin/dravik check m" 1 'my\ service'
# None beside it: no names, and nothing else is run.
expect "$dir/dravik check m" 0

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
check_quiet

else
# zsh: each row is the line typed, then what Tab did: the matches, sorted and joined with |, a
# tab, and the line as Tab left it (zsh quotes an inserted name itself, and a unique match
# gets its trailing space). Each row of `described` is the line typed, then what Tab was given
# to show (headings and messages, and each word's description), joined with |.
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
  "dravik check ${tab}a slow one|café|café au lait|it's \$5|my service|ns:tool|odd: [name|other|what?|☕ tea${tab}dravik check "
  "dravik check m${tab}my service${tab}dravik check my\\ service "
  "dravik check i${tab}it's \$5${tab}dravik check it\\'s\\ \\\$5 "
  "dravik check 'm${tab}my service${tab}dravik check 'my service' "
  "dravik check w${tab}what?${tab}dravik check what\\? "
  "dravik check c${tab}café|café au lait${tab}dravik check café"
  "dravik check café\\ ${tab}café au lait${tab}dravik check café\\ au\\ lait "
  "dravik check 'café a${tab}café au lait${tab}dravik check 'café au lait' "
  "dravik check ☕${tab}☕ tea${tab}dravik check ☕\\ tea "
  "dravik call caf${tab}café|café au lait${tab}dravik call café"
  # The service-names of the dravik being completed: by its path, or through a link to it.
  "${dir}/bin/dravik check m${tab}my service${tab}${dir}/bin/dravik check my\\ service "
  "${dir}/home/bin/dravik check m${tab}my service${tab}${dir}/home/bin/dravik check my\\ service "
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
described=(
  "dravik ${tab}dravik command|list -- every registered service and the interface it reports|check -- whether a service of that name is registered|call -- send one hand-built transaction and print the reply"
  "dravik check m${tab}service"
  "dravik call other ${tab}transaction code: a number the service defines (-1 is 0xFFFFFFFF)"
  "dravik call other 1 ${tab}value word|i32 -- a 32-bit integer, the next word|s16 -- a UTF-16 string, the next word|null -- a null object reference|intent -- an intent record, from the KEY=VALUE words after it"
  "dravik call other 1 i32 ${tab}integer (i32)"
  "dravik call other 1 s16 ${tab}text (s16)"
  "dravik call other 1 intent ${tab}intent key|action= -- value 1, the action (text)|data= -- value 2, the data (text)|type= -- value 3, the type (text)|launchFlags= -- value 4, the launch flags (an integer)|component= -- value 5, the component (text)|categories= -- names separated by commas, not carried in the request"
  "dravik call other 1 intent launchFlags=${tab}launch flags: an integer"
  "dravik call other 1 intent categories=${tab}categories: names separated by commas"
  "dravik call other 1 intent action=${tab}action: text"
)
: >"$dir/zsh.cases"
for row in "${rows[@]}" "${described[@]}"; do printf '%s\n' "${row%%"$tab"*}" >>"$dir/zsh.cases"; done
start=$(date +%s%N)
zsh -f "$(dirname "${BASH_SOURCE[0]}")/zsh_complete.zsh" "$(dirname "$completion")" "$dir/zsh.cases" "$dir/zsh.results" \
  2>"$dir/zsh.stderr" || { echo "FAIL: the zsh driver: $(cat "$dir/zsh.stderr")" >&2; failures=$((failures + 1)); }
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
mapfile -t results <"$dir/zsh.results"
for ((i = 0; i < ${#rows[@]}; i++)); do
  cases=$((cases + 1))
  want=${rows[i]#*"$tab"}
  got=${results[i]-"(no result)"}
  got=${got%"$tab"*}
  if [ "$got" != "$want" ]; then
    echo "FAIL: zsh '${rows[i]%%"$tab"*}': got [$got], want [$want]" >&2
    failures=$((failures + 1))
  fi
done
for ((i = 0; i < ${#described[@]}; i++)); do
  cases=$((cases + 1))
  want=${described[i]#*"$tab"}
  got=${results[${#rows[@]} + i]-"(no result)"}
  got=${got##*"$tab"}
  if [ "$got" != "$want" ]; then
    echo "FAIL: zsh '${described[i]%%"$tab"*}' shows [$got], want [$want]" >&2
    failures=$((failures + 1))
  fi
done
# Had a Tab waited on the 3 s service, the rows would take 3 s each, a minute in all.
if ((elapsed_ms > 20000)); then
  echo "FAIL: the zsh rows took $elapsed_ms ms" >&2
  failures=$((failures + 1))
fi
check_quiet
fi

echo "$cases cases, $failures failures"
[ "$failures" -eq 0 ]
