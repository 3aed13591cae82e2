#!/usr/bin/env bash
# The demo: builds what it needs, starts a private registry and a few example services in a
# temporary folder, runs dravik against them showing each command, its output and its exit
# status, and stops everything it started, also when interrupted or when a step fails.
#
#   bash demo/run.sh
#
# DRAVIK_BUILD_DIR names another, already configured, build folder to take the programs from
# (default: build/release, configured with the release preset when it is not there yet).
set -eu

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

# How long to wait for the registry's socket and for the services to be ready, in tenths of a
# second: generous for a slow machine, short enough that a broken start is reported, not hung.
readonly deadline_tenths=100

show() {
    # Prints a command as it would be typed, quoting the words that need it.
    local line="\$" word
    for word in "$@"; do
        case $word in
            '&') ;;
            '' | *[!A-Za-z0-9._,=:/@+%-]*) word="'${word//\'/\'\\\'\'}'" ;;
        esac
        line+=" $word"
    done
    printf '%s\n' "$line"
}

build() {
    local targets=(--target dravik registryd servicehost)
    if [ -n "${DRAVIK_BUILD_DIR:-}" ]; then
        build_dir=$DRAVIK_BUILD_DIR
        show cmake --build "$build_dir" "${targets[@]}"
        cmake --build "$build_dir" "${targets[@]}"
        return
    fi
    build_dir=$repo/build/release
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
        show cmake --preset release
        cmake --preset release
    fi
    # Only the three programs: the tests and benchmarks are the README's second command.
    show cmake --build --preset release "${targets[@]}"
    cmake --build --preset release "${targets[@]}"
}

workdir=
registryd_pid=
servicehost_pid=

stop() {
    # Asks a process to stop, and kills it if it has not within a few seconds.
    local pid=$1
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    (sleep 5 && kill -KILL "$pid" 2>/dev/null) &
    local watchdog=$!
    wait "$pid" 2>/dev/null || true
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    set +e
    stop "$servicehost_pid"
    stop "$registryd_pid"
    [ -n "$workdir" ] && rm -rf "$workdir"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    printf 'demo: %s\n' "$1" >&2
    exit 1
}

wait_for() {
    # wait_for NAME PID LOG TEST...: polls TEST until it holds, the process dies or the
    # deadline passes.
    local what=$1 pid=$2 log=$3 tenths=0
    shift 3
    until "$@"; do
        kill -0 "$pid" 2>/dev/null || fail "$what ended before it was ready; its log: $(cat "$log")"
        [ "$tenths" -lt "$deadline_tenths" ] ||
            fail "$what not ready after $((deadline_tenths / 10)) seconds; its log: $(cat "$log")"
        sleep 0.1
        tenths=$((tenths + 1))
    done
}

dravik() {
    # Each step runs against live daemons, or the demo says why it stops.
    kill -0 "$registryd_pid" 2>/dev/null || fail "registryd has ended; its log: $(cat "$workdir/registryd.log")"
    kill -0 "$servicehost_pid" 2>/dev/null || fail "servicehost has ended; its log: $(cat "$workdir/servicehost.log")"
    show dravik "$@"
    local status=0
    "$build_dir/cli/dravik" "$@" 2>&1 || status=$?
    printf '(exit %d)\n\n' "$status"
}

build
echo

workdir=$(mktemp -d "${TMPDIR:-/tmp}/dravik-demo.XXXXXX")
# A socket's path must fit in about a hundred bytes; a long TMPDIR falls back to /tmp.
if [ ${#workdir} -gt 80 ]; then
    rm -rf "$workdir"
    workdir=$(mktemp -d /tmp/dravik-demo.XXXXXX)
fi
socket=$workdir/registry.sock

show registryd --socket "$socket" '&'
"$build_dir/registryd/registryd" --socket "$socket" 2>"$workdir/registryd.log" &
registryd_pid=$!
wait_for registryd "$registryd_pid" "$workdir/registryd.log" test -S "$socket"

services=(
    echo demo.echo demo.IEcho
    mute demo.mute demo.IMute
    blank demo.blank
    failing demo.failing demo.IFailing 5
    echo 'demo.café' demo.IMenu
)
show servicehost --socket "$socket" "${services[@]}" '&'
"$build_dir/servicehost/servicehost" --socket "$socket" "${services[@]}" \
    >"$workdir/servicehost.out" 2>"$workdir/servicehost.log" &
servicehost_pid=$!
wait_for servicehost "$servicehost_pid" "$workdir/servicehost.log" grep -qx ready "$workdir/servicehost.out"
echo ready
echo

# The registry's address is the platform's one setting; dravik itself reads no environment.
export REGISTRY_SOCKET=$socket
show export "REGISTRY_SOCKET=$socket"
echo

dravik list
dravik check demo.echo
dravik check demo.absent
dravik call demo.echo 1 i32 7 i32 -5
dravik call demo.echo 2 s16 'hello, world' null
dravik call demo.echo 3 intent action=demo.VIEW data=content://notes/1 launchFlags=16
dravik call demo.mute 1
dravik call demo.failing 4 i32 7

if [ -s "$workdir/registryd.log" ] || [ -s "$workdir/servicehost.log" ]; then
    echo "What the registry and the services logged:"
    cat "$workdir/registryd.log" "$workdir/servicehost.log"
fi
