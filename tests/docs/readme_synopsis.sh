#!/usr/bin/env bash
# The README's synopses are written by hand beside the programs' usage texts. In the sections on
# registryd and servicehost, the block under the heading must be the usage lines of `--help`,
# word for word, and every option that `--help` names must appear in the section; each form of
# dravik's usage text must begin a line of the README's first block.
# Usage: readme_synopsis.sh README DRAVIK REGISTRYD SERVICEHOST
set -u
readme=$1 dravik=$2
declare -A programs=([registryd]=$3 [servicehost]=$4)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
words() { tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }

for name in registryd servicehost; do
  help=$("${programs[$name]}" --help) || fail "$name --help exited $?"
  # "Usage: " and the lines under it that go on with an indent.
  usage=$(awk 'NR == 1 && sub(/^Usage: /, "") { print; next } NR > 1 && /^ / { print; next } { exit }' <<<"$help" | words)
  [ -n "$usage" ] || { fail "$name --help has no Usage: line"; continue; }
  section=$(awk -v heading="### $name" '$0 == heading { inside = 1; next } inside && /^##/ { exit } inside' "$readme")
  [ -n "$section" ] || { fail "README has no section \"### $name\""; continue; }
  synopsis=$(awk '/^```/ { if (inside) exit; inside = 1; next } inside' <<<"$section" | words)
  [ "$synopsis" = "$usage" ] || fail "$name: the README's synopsis is [$synopsis], --help's is [$usage]"
  options=$(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
  [ -n "$options" ] || fail "$name --help names no option"
  for option in $options; do
    grep -qF -- "\`$option" <<<"$section" || fail "$name: --help names $option, the README's section does not"
  done
  echo "$name: synopsis and $(wc -w <<<"$options") options"
done
# dravik's usage text is shorter than the README's first block, which also gives the value words
# null and intent: each usage line must begin a line of that block, up to its first "[" of
# value words.
dir=$(mktemp -d "${TMPDIR:-/tmp}/dravik-synopsis.XXXXXX") || exit 1
export REGISTRY_SOCKET=$dir/registry.sock
"${programs[registryd]}" --socket "$REGISTRY_SOCKET" 2>"$dir/registryd.log" &
registry_pid=$!
trap 'kill "$registry_pid" 2>/dev/null; wait "$registry_pid" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do [ -S "$REGISTRY_SOCKET" ] && break; sleep 0.1; done
usage=$("$dravik" -h) || fail "dravik -h exited $? (registryd: $(cat "$dir/registryd.log"))"
# The first block without a language: fences of other blocks are stepped over in pairs.
block=$(awk '/^```/ { if (inside) exit; if (other) { other = 0; next } if ($0 == "```") inside = 1; else other = 1; next }
             inside' "$readme")
forms=$(sed -n 's/^\(Usage: \|       \)\(dravik.*\)/\2/p' <<<"$usage" | sed 's/ \[i32.*//')
[ "$(wc -l <<<"$forms")" -ge 4 ] || fail "dravik -h gives only these forms: $forms"
while IFS= read -r form; do
  grep -qF -- "$form" <<<"$(grep '^dravik ' <<<"$block" | cut -c1-${#form})" ||
    fail "dravik's usage has \"$form\", the README's first block does not"
done <<<"$forms"
echo "dravik: $(wc -l <<<"$forms") forms"
[ "$failures" -eq 0 ] || exit 1
echo "the README's synopses match --help"
