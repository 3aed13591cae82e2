#!/usr/bin/env bash
# systemd-analyze accepts the registry's units as written, with the service pointed at the
# registryd built here (it checks that the program exists).
#
#   bash tests/install/units_test.sh REGISTRYD
#
# Exits 77 (skipped) without systemd-analyze (Debian package: systemd).
set -euo pipefail

registryd=$1
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze"; exit 77; }

workdir=$(mktemp -d /tmp/dravik-units.XXXXXX)
trap 'rm -rf "$workdir"' EXIT

cp "$repo/systemd/registryd.socket" "$workdir/"
grep -q '^ExecStart=/usr/sbin/registryd$' "$repo/systemd/registryd.service" ||
    { echo "FAIL: registryd.service does not start /usr/sbin/registryd, which the install rewrites"; exit 1; }
sed "s|^ExecStart=/usr/sbin/registryd\$|ExecStart=$registryd|" "$repo/systemd/registryd.service" \
    >"$workdir/registryd.service"

# The units name their page (Documentation=man:registryd(8)), which systemd-analyze looks up
# with man: the page of this checkout, where man can read pages; not at all where it cannot.
mkdir -p "$workdir/man/man8"
cp "$repo/man/registryd.8" "$workdir/man/man8/"
man_check=(--man=no)
command -v man >/dev/null && man_check=(--man=yes)

# Unknown keys and bad values are only warnings to systemd-analyze: any word about our units fails.
status=0
output=$(cd "$workdir" && MANPATH=$workdir/man systemd-analyze verify "${man_check[@]}" registryd.socket registryd.service 2>&1) ||
    status=$?
if [ "$status" -ne 0 ] || grep -q 'registryd\.' <<<"$output"; then
    printf 'FAIL: systemd-analyze verify (exit %d):\n%s\n' "$status" "$output"
    exit 1
fi

# The socket is the one the platform finds by default, owner only.
grep -qx 'ListenStream=/run/registry.sock' "$workdir/registryd.socket" || { echo "FAIL: ListenStream"; exit 1; }
grep -qx 'SocketMode=0600' "$workdir/registryd.socket" || { echo "FAIL: SocketMode"; exit 1; }
echo "units: verified"
