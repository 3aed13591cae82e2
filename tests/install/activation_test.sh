#!/usr/bin/env bash
# registryd started by socket activation: it serves the socket it is handed, admits whom that
# socket's mode admits, and refuses descriptors that are not one listening Unix stream socket.
#
#   bash tests/install/activation_test.sh DRAVIK REGISTRYD SERVICEHOST
#
# Exits 77 (skipped) without systemd-socket-activate (Debian package: systemd).
set -euo pipefail

dravik=$1 registryd=$2 servicehost=$3
command -v systemd-socket-activate >/dev/null || { echo "skipped: no systemd-socket-activate"; exit 77; }

# Who is admitted is seen from another user's side, which only root can take.
as_other=no
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
    as_other=yes
else
    echo "note: not root, so the cases of another user are not run"
fi

workdir=$(mktemp -d /tmp/dravik-activation.XXXXXX)
chmod 0755 "$workdir"  # another user must reach the socket inside
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$workdir"
}
trap cleanup EXIT

failures=0
fail() {
    printf 'FAIL: %s\n' "$1" >&2
    failures=$((failures + 1))
}

# Waits (at most 10 s) until FILE holds a line that grep, with OPTIONS, finds PATTERN in.
# registryd writes its log from a thread of its own, so a line comes some time after what it
# tells of: after the answer that followed its start, after the refusal it reports.
wait_grep() {
    local options=$1 pattern=$2 file=$3 tenths=0
    until grep "$options" -- "$pattern" "$file" 2>/dev/null; do
        [ "$tenths" -lt 100 ] || return 1
        sleep 0.1
        tenths=$((tenths + 1))
    done
}

# Waits (at most 10 s) until FILE holds a line equal to TEXT.
wait_line() { wait_grep -qxF "$2" "$1"; }

# Starts registryd behind systemd-socket-activate on ADDRESS (a socket file gets MODE first),
# then a servicehost with one echo service against it; the socket-activate tool starts registryd
# at the first connection, which is servicehost's, so registryd sees the mode set here.
start() {
    local address=$1 mode=$2 tag=$3
    systemd-socket-activate -l "$address" "$registryd" >"$workdir/$tag.activate.log" 2>&1 &
    activated_pid=$!  # registryd itself once a peer connects: the tool execs it
    pids+=("$activated_pid")
    wait_line "$workdir/$tag.activate.log" "Listening on $address as 3." ||
        { fail "$tag: systemd-socket-activate did not listen: $(cat "$workdir/$tag.activate.log")"; return 1; }
    [ "$mode" = - ] || chmod "$mode" "$address"
    "$servicehost" --socket "$address" --any-user echo "act.$tag" act.IEcho >"$workdir/$tag.host.out" 2>&1 &
    pids+=($!)
    wait_line "$workdir/$tag.host.out" ready ||
        { fail "$tag: servicehost not ready: $(cat "$workdir/$tag.host.out" "$workdir/$tag.activate.log")"; return 1; }
}

# list_as USER ADDRESS: dravik list's output and exit status as that user (root or nobody).
list_as() {
    local user=$1 address=$2 status=0
    if [ "$user" = root ]; then
        REGISTRY_SOCKET=$address "$dravik" list 2>&1 || status=$?
    else
        REGISTRY_SOCKET=$address setpriv --reuid=nobody --regid=nogroup --clear-groups "$dravik" list 2>&1 ||
            status=$?
    fi
    echo "(exit $status)"
}

listed() {
    printf 'Found 1 services:\n0\tact.%s: [act.IEcho]\n(exit 0)\n' "$1"
}
# A socket file open to everyone admits everyone.
start "$workdir/open.sock" 0666 open && {
    got=$(list_as root "$workdir/open.sock")
    [ "$got" = "$(listed open)" ] || fail "open: list as root gave: $got"
    if [ "$as_other" = yes ]; then
        got=$(list_as nobody "$workdir/open.sock")
        [ "$got" = "$(listed open)" ] || fail "open: list as nobody gave: $got"
    fi
    # The start line shows the mode the file has, not the default of --mode.
    wait_grep -q "^registryd: serving at \"$workdir/open.sock\" (mode 0666, activated); admits every uid" \
        "$workdir/open.activate.log" || fail "open: the start line does not show mode 0666: $(cat "$workdir/open.activate.log")"
    # The file belongs to whoever made the socket: a stop of registryd leaves it in place.
    kill -TERM "$activated_pid"
    status=0
    wait "$activated_pid" || status=$?
    [ "$status" -eq 0 ] || fail "open: registryd exited $status after SIGTERM: $(cat "$workdir/open.activate.log")"
    [ -S "$workdir/open.sock" ] || fail "open: registryd removed the socket file it was handed"
}
# An abstract socket has no mode: its own user and root only, and the refusal is logged.
abstract=@dravik-activation-$$
start "$abstract" - abstract && {
    got=$(list_as root "$abstract")
    [ "$got" = "$(listed abstract)" ] || fail "abstract: list as root gave: $got"
    if [ "$as_other" = yes ]; then
        got=$(list_as nobody "$abstract")
        [ "$got" != "$(listed abstract)" ] || fail "abstract: another user was shown the registry"
        wait_grep -q "^registryd: refused pid [0-9]* uid $(id -u nobody): another user\$" \
            "$workdir/abstract.activate.log" ||
            fail "abstract: no refusal of another user logged: $(cat "$workdir/abstract.activate.log")"
    fi
}

# Descriptors that registryd must refuse, each with its reason and status 1.
expect_refusal() {
    local what=$1 expected=$2 status=0 got
    shift 2
    got=$("$@" 2>&1) || status=$?
    [ "$status" -eq 1 ] || fail "$what: exit $status, expected 1 ($got)"
    case $got in
        *"$expected"*) ;;
        *) fail "$what: said \"$got\", expected it to say \"$expected\"" ;;
    esac
}
# `exec` keeps the shell's pid, so LISTEN_PID=$$ names registryd itself.
expect_refusal "a file on descriptor 3" "descriptor 3 is not a socket" \
    sh -c 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" 3</dev/null' "$registryd"
expect_refusal "two descriptors" "expected exactly one socket, LISTEN_FDS is 2" \
    sh -c 'LISTEN_PID=$$ LISTEN_FDS=2 exec "$0" 3</dev/null 4</dev/null' "$registryd"
expect_refusal "a count that is not a number" "LISTEN_FDS is not a number" \
    sh -c 'LISTEN_PID=$$ LISTEN_FDS=one exec "$0" 3</dev/null' "$registryd"

# The address options belong to a socket registryd makes itself: with one handed over, a usage error.
systemd-socket-activate -l "$workdir/given.sock" "$registryd" --socket "$workdir/given.sock" \
    >"$workdir/given.log" 2>&1 &
pids+=($!)
wait_line "$workdir/given.log" "Listening on $workdir/given.sock as 3." || fail "given: did not listen"
list_as root "$workdir/given.sock" >/dev/null
wait_line "$workdir/given.log" "registryd: --socket and --mode do not apply to a socket from socket activation" ||
    fail "--socket with an activated socket was not refused: $(cat "$workdir/given.log")"

# Variables meant for another process (LISTEN_PID is not ours) are not an activation.
LISTEN_PID=1 LISTEN_FDS=1 "$registryd" --socket "$workdir/plain.sock" 2>"$workdir/plain.log" &
pids+=($!)
tenths=0
until [ -S "$workdir/plain.sock" ] || [ "$tenths" -ge 100 ]; do sleep 0.1; tenths=$((tenths + 1)); done
got=$(list_as root "$workdir/plain.sock")
[ "$got" = $'Found 0 services:\n(exit 0)' ] || fail "LISTEN_PID of another process: list gave: $got $(cat "$workdir/plain.log")"

[ "$failures" -eq 0 ] || exit 1
echo "socket activation: all cases passed"
