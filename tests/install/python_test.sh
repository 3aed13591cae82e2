#!/usr/bin/env bash
# The Python binding as a user gets it: installed with `cmake --install --prefix /usr` (through
# DESTDIR), then the README's first ```python block run as it stands with Debian's python3 against
# the installed registryd, and called with the installed dravik. The output must be the ```console
# block that follows it, byte for byte.
#
#   bash tests/install/python_test.sh [BUILD_DIR]     (default: build/release, already built)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build/release}
[ -d "$build" ] && build=$(cd "$build" && pwd)
[ -f "$build/CMakeCache.txt" ] || { echo "FAIL: $build is not a configured build folder"; exit 1; }
if ! ls "$build"/python/dravik/_native*.so >/dev/null 2>&1; then
    echo "FAIL: the Python binding was not built in $build (python3-dev and pybind11-dev missing?)"
    exit 1
fi

work=$(mktemp -d /tmp/dravik-python.XXXXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
die() { printf 'FAIL: %s\n' "$1" >&2; exit 1; }

# Waits (at most 10 s) until TEST holds, or PID has ended.
wait_until() {
    local pid=$1 tenths=0
    shift
    until "$@"; do
        kill -0 "$pid" 2>/dev/null || return 1
        [ "$tenths" -lt 100 ] || return 1
        sleep 0.1
        tenths=$((tenths + 1))
    done
}

DESTDIR=$work/root cmake --install "$build" --prefix /usr >"$work/install.log" || die "install: $(cat "$work/install.log")"
root=$work/root/usr
site=$root/lib/python3/dist-packages
ls "$site"/dravik/_native*.so >/dev/null 2>&1 || die "no dravik/_native*.so under /usr/lib/python3/dist-packages"
for file in __init__.py __init__.pyi py.typed pytest_plugin.py; do
    [ -f "$site/dravik/$file" ] || die "dravik/$file not installed"
done

readme=$repo/README.md
awk '/^```python$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$readme" >"$work/example.py"
awk '/^```python$/ { py = 1 } py && /^```console$/ { inside = 1; next } inside && /^```$/ { exit } inside' \
    "$readme" >"$work/expected.console"
[ -s "$work/example.py" ] || die "README.md has no \`\`\`python block"
command=$(sed -n 's/^\$ //p' "$work/expected.console")
expected=$(sed '/^\$ /d' "$work/expected.console")
[ -n "$command" ] || die "no \$ line in the console block after the \`\`\`python block"

socket=$work/registry.sock
"$root/sbin/registryd" --socket "$socket" 2>"$work/registryd.log" &
pids+=($!)
wait_until "${pids[0]}" test -S "$socket" || die "registryd did not start: $(cat "$work/registryd.log")"
export REGISTRY_SOCKET=$socket

# Debian's python3, as the package's users run it, seeing only the installed package.
PYTHONPATH=$site PYTHONNOUSERSITE=1 /usr/bin/python3 -I -c \
    'import sys; sys.path.insert(0, sys.argv[1]); sys.argv = sys.argv[2:]; exec(open(sys.argv[0]).read())' \
    "$site" "$work/example.py" >"$work/example.out" 2>&1 &
example=$!
pids+=("$example")
wait_until "$example" grep -qx ready "$work/example.out" || die "the example did not print ready: $(cat "$work/example.out")"

status=0
got=$(cd "$work" && PATH="$root/bin:$PATH" eval "$command" 2>&1) || status=$?
[ "$status" -eq 0 ] || die "\`$command\` exited $status: $got"
[ "$got" = "$expected" ] || die "\`$command\` printed:"$'\n'"$got"$'\n'"README.md says:"$'\n'"$expected"

kill -TERM "$example"
status=0
wait "$example" || status=$?
[ "$status" -eq 0 ] || die "the example exited $status after SIGTERM: $(cat "$work/example.out")"
echo "python install: all checks passed"
