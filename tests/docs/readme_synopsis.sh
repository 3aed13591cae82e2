#!/usr/bin/env bash
# The README's sections on registryd and servicehost are written by hand beside the programs'
# usage texts. Each section's synopsis (the block under its heading) must be the usage lines of
# `--help`, word for word, and every option that `--help` names must appear in the section.
# Usage: readme_synopsis.sh README REGISTRYD SERVICEHOST
set -u
readme=$1
declare -A programs=([registryd]=$2 [servicehost]=$3)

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
[ "$failures" -eq 0 ] || exit 1
echo "the README's synopses match --help"
