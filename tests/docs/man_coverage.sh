#!/usr/bin/env bash
# The man pages are written by hand beside the programs, so they drift when a program gains an
# option, a kind of service or a diagnostic. This compares each page with what the programs
# themselves say: every option in a usage text, every service kind, every diagnostic text of
# dravik's sources must appear in the rendered page.
# Usage: man_coverage.sh SOURCE_DIR REGISTRYD SERVICEHOST
set -u
src=$1 registryd=$2 servicehost=$3

if ! command -v groff >/dev/null; then
  echo "groff is not installed (Debian package groff-base)" >&2
  exit 1
fi

failures=0
checked=0

# Plain ASCII text without line breaks inside paragraphs, so that a text is found whole.
render() {
  groff -man -t -Tascii -rLL=400n -P-cbou "$1" 2>/dev/null | tr -s ' '
}

expect_in() {
  local page=$1 text=$2 what=$3
  checked=$((checked + 1))
  if ! grep -qF -- "$text" <<<"${rendered[$page]}"; then
    echo "FAIL: $page does not mention $what: '$text'" >&2
    failures=$((failures + 1))
  fi
}

declare -A rendered
for page in dravik.1 servicehost.1 registryd.8; do
  rendered[$page]=$(render "$src/man/$page")
  if [ -z "${rendered[$page]}" ]; then
    echo "FAIL: $page renders to nothing" >&2
    exit 1
  fi
done

options_of() {
  local help
  if ! help=$("$1" --help); then
    echo "FAIL: $1 --help failed" >&2
    exit 1
  fi
  grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u
}

# Each daemon's -h is its --help, exit 0 and the same bytes, and the help names every option
# it takes, --version among them.
for program in "$registryd" "$servicehost"; do
  checked=$((checked + 1))
  status=0
  short=$("$program" -h 2>&1) || status=$?
  if [ "$status" -ne 0 ] || [ "$short" != "$("$program" --help 2>&1)" ]; then
    echo "FAIL: ${program##*/} -h exited $status or printed other than --help: $short" >&2
    failures=$((failures + 1))
  fi
  for option in --version -h; do
    checked=$((checked + 1))
    if ! grep -qE -- "(^|[ [|,])$option([] ,|]|$)" <<<"$short"; then
      echo "FAIL: ${program##*/} --help does not list $option" >&2
      failures=$((failures + 1))
    fi
  done
done

for option in $(options_of "$registryd"); do
  expect_in registryd.8 "$option" "the option of registryd --help"
done
for option in $(options_of "$servicehost"); do
  expect_in servicehost.1 "$option" "the option of servicehost --help"
done

# Service lines of the usage text: two spaces, the kind, its operands in capitals, a gap.
shapes=$("$servicehost" --help | sed -n 's/^  \([a-z][a-z]*\( [A-Z][A-Z]*\)*\)  .*/\1/p')
if [ -z "$shapes" ]; then
  echo "FAIL: found no service kinds in servicehost --help" >&2
  exit 1
fi
while IFS= read -r shape; do
  expect_in servicehost.1 "$shape" "the kind of servicehost --help"
done <<<"$shapes"

# Every diagnostic dravik can write is a literal beginning "dravik: " in its sources; a text
# built from pieces is checked piece by piece, as far as the literal goes.
diagnostics=$(grep -rhoE '"dravik: [^"]*"' "$src/cli" "$src/registry" "$src/call" |
  sed -e 's/^"//' -e 's/"$//' -e 's/\\n$//' | sort -u)
if [ -z "$diagnostics" ]; then
  echo "FAIL: found no diagnostics in dravik's sources" >&2
  exit 1
fi
while IFS= read -r text; do
  expect_in dravik.1 "$text" "the diagnostic"
done <<<"$diagnostics"

echo "$checked texts checked, $failures missing"
[ "$failures" -eq 0 ]
