#!/usr/bin/env bash
# Renders one man page the way man(1) would and fails on any word of warning or error: a page
# that formats with complaints formats wrongly somewhere, often silently.
# Usage: man_render.sh PAGE
set -u
page=$1

if ! command -v groff >/dev/null; then
  echo "groff is not installed (Debian package groff-base)" >&2
  exit 1
fi
if [ ! -r "$page" ]; then
  echo "no man page at $page" >&2
  exit 1
fi

# groff's own default device, and the two that man(1) formats for on a terminal: a character
# can be known to one device and missing on another.
for device in '' -Tutf8 -Tascii; do
  out=$(groff -man -t -ww -z $device "$page" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    echo "groff -man -t -ww -z $device $page: status $status" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
done
echo "$page renders cleanly"
