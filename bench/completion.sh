#!/usr/bin/env bash
# What one Tab costs when it completes a service name: 1000 registered names, one of them a
# service that answers in 3 s. Builds the release configuration, starts its own registry daemon
# and hosts in a temporary folder, and prints the milliseconds of each shell's Tab (median and
# slowest of RUNS), for a word that every name matches and for one that a ninth of them match.
#   bash bench/completion.sh                  the completion in completion/
#   COMPLETION_DIR=DIR bash bench/completion.sh   the files dravik and _dravik in DIR instead
# bash: the completion function called as bash calls it, timed around the call. zsh: Tab typed
# into an interactive zsh (tests/docs/zsh_complete.zsh), timed inside its widget. Neither counts
# drawing the list. BUILD_DIR=/some/dir builds there instead of the release preset's folder;
# RUNS=N sets the Tabs a case (default 20).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
completion_dir=${COMPLETION_DIR:-$root/completion}
runs=${RUNS:-20}

if [ -n "${BUILD_DIR:-}" ]; then
  build="$BUILD_DIR"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
else
  build="$root/build/release"
  (cd "$root" && cmake --preset release >/dev/null)
fi
cmake --build "$build" --target dravik registryd servicehost dravik_service_names >/dev/null

folder="$(mktemp -d "${TMPDIR:-/tmp}/dravik-completion-bench.XXXXXX")"
pids=()
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$folder"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export LC_ALL=C.UTF-8
export REGISTRY_SOCKET="$folder/reg.sock"
"$build/registryd/registryd" --socket "$REGISTRY_SOCKET" 2>"$folder/registryd.log" &
pids+=($!)
for ((i = 0; i < 100; i++)); do [ -S "$REGISTRY_SOCKET" ] && break; sleep 0.1; done
[ -S "$REGISTRY_SOCKET" ] || { echo "no socket from registryd" >&2; exit 1; }
# The slow one first, as in the completion's test: a Tab that queried it would wait for it.
mkfifo "$folder/slow.out" "$folder/many.out"
"$build/servicehost/servicehost" slow 'a slow one' demo.ISlow 3000 >"$folder/slow.out" 2>"$folder/slow.log" &
pids+=($!)
ready=''
read -r -t 10 ready <"$folder/slow.out" || true
[ "$ready" = ready ] || { echo "no ready line from the slow host" >&2; exit 1; }
"$build/servicehost/servicehost" many svc. 999 demo.IEcho >"$folder/many.out" 2>"$folder/many.log" &
pids+=($!)
ready=''
read -r -t 20 ready <"$folder/many.out" || true
[ "$ready" = ready ] || { echo "no ready line from the host of 999" >&2; exit 1; }

export PATH="$build/cli:$PATH"
names=$("$build/libexec/dravik/service-names" | tr -cd '\0' | wc -c)
echo "machine: $(nproc) processors, $(uname -sr); $names names registered, one answering in 3 s"
echo "completion: $completion_dir; $runs Tabs a case; milliseconds a Tab: median, slowest"

# The median and the slowest of the numbers on standard input, divided by $1, one decimal.
summary() { sort -g | awk -v d="$1" '{ v[NR] = $1 / d } END { printf "%.1f %.1f\n", v[int((NR + 1) / 2)], v[NR] }'; }

words=('dravik check ' 'dravik check svc.5')

# bash, as bash calls the function: COMP_LINE and COMP_POINT, then the function with the
# command word, the current word and the one before.
for line in "${words[@]}"; do
  bash -c '
    set -u
    source "$1"
    line=$2 runs=$3
    COMP_LINE=$line COMP_POINT=${#line}
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    for ((i = 0; i < runs; i++)); do
      start=$EPOCHREALTIME
      _dravik dravik "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      end=$EPOCHREALTIME
      echo "$(( 10#${end/./} - 10#${start/./} )) ${#COMPREPLY[@]}"  # microseconds
    done' bash "$completion_dir/dravik" "$line" "$runs" >"$folder/bash.times"
  read -r median slowest < <(cut -d' ' -f1 "$folder/bash.times" | summary 1000)
  offered=$(tail -1 "$folder/bash.times" | cut -d' ' -f2)
  printf 'bash  %-20s %4s offered  %6s  %6s\n' "'$line'" "$offered" "$median" "$slowest"
done

for line in "${words[@]}"; do
  : >"$folder/zsh.cases"
  for ((i = 0; i < runs; i++)); do printf '%s\n' "$line" >>"$folder/zsh.cases"; done
  zsh -f "$root/tests/docs/zsh_complete.zsh" "$completion_dir" "$folder/zsh.cases" "$folder/zsh.results" \
    "$folder/zsh.times"
  read -r median slowest < <(summary 1 <"$folder/zsh.times")
  offered=$(head -1 "$folder/zsh.results" | cut -f1 | tr '|' '\n' | grep -c .)
  printf 'zsh   %-20s %4s offered  %6s  %6s\n' "'$line'" "$offered" "$median" "$slowest"
done
