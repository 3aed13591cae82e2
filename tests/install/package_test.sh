#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` from a built tree, then its contents. Everything that
# `cmake --install --prefix /usr` installs is in it and nothing else, the programs are stripped,
# the archives are not, and its copyright file is in Debian's machine-readable form.
#
#   bash tests/install/package_test.sh [BUILD_DIR]     (default: build/release, already built)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build/release}
[ -d "$build" ] && build=$(cd "$build" && pwd)
[ -f "$build/CPackConfig.cmake" ] || { echo "FAIL: $build is not a configured build folder"; exit 1; }
for tool in cpack dpkg-deb file nm; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (see .ci/packages)"; exit 1; }
done

work=$(mktemp -d /tmp/dravik-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$1" >&2
    failures=$((failures + 1))
}

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 ||
    { echo "FAIL: cpack: $(cat "$work/cpack.log")"; exit 1; }
debs=("$work"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: cpack made no single .deb: $(ls "$work/out")"; exit 1; }
deb=${debs[0]}
echo "package: ${deb##*/}"

# Its file list, without the leading "." and without folders.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/contents"

for path in /usr/bin/dravik /usr/bin/servicehost /usr/sbin/registryd \
    /usr/lib/systemd/system/registryd.socket /usr/lib/systemd/system/registryd.service \
    /usr/include/dravik/platform/ipc/Parcel.h /usr/include/dravik/servicekit/ServiceHost.h \
    /usr/share/doc/dravik/copyright; do
    grep -qxF "$path" "$work/contents" || fail "not in the package: $path"
done
for pattern in '^/usr/lib/(.*/)?libservicekit\.a$' '^/usr/lib/(.*/)?libplatform_base\.a$' \
    '^/usr/lib/(.*/)?cmake/dravik/dravikConfig\.cmake$' '^/usr/lib/(.*/)?cmake/dravik/dravikConfigVersion\.cmake$' \
    '^/usr/lib/(.*/)?pkgconfig/dravik-servicekit\.pc$'; do
    grep -qE "$pattern" "$work/contents" || fail "nothing in the package matches $pattern"
done

# The same files as an install under /usr: what other folders install (man pages, completion)
# comes along without this test naming it.
DESTDIR=$work/installed cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { echo "FAIL: cmake --install: $(cat "$work/install.log")"; exit 1; }
(cd "$work/installed" && find . ! -type d | sed 's/^\.//' | sort) >"$work/installed.list"
if ! diff -u "$work/installed.list" "$work/contents" >"$work/diff"; then
    fail "the package and an install under /usr differ (- install, + package): $(cat "$work/diff")"
fi

dpkg-deb -x "$deb" "$work/root"
for program in usr/bin/dravik usr/bin/servicehost usr/sbin/registryd; do
    description=$(file -b "$work/root/$program")
    case $description in
        ELF*", stripped"*) ;;
        *) fail "$program is not a stripped program: $description" ;;
    esac
done
# Stripping an archive would leave nothing to link against.
for archive in $(grep '\.a$' "$work/contents"); do
    nm "$work/root$archive" >"$work/symbols" 2>&1 || true
    grep -q ' T ' "$work/symbols" || fail "$archive has no symbols left to link"
done

grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$work/root/usr/share/doc/dravik/copyright" || fail "copyright: no Format line of the machine-readable form"
grep -qx 'License: Apache-2.0' "$work/root/usr/share/doc/dravik/copyright" || fail "copyright: no Apache-2.0 licence"
grep -qx 'ExecStart=/usr/sbin/registryd' "$work/root/usr/lib/systemd/system/registryd.service" ||
    fail "registryd.service does not start /usr/sbin/registryd"

control=$(dpkg-deb -f "$deb" Package Version Architecture)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
expected="Package: dravik
Version: $version
Architecture: $(dpkg --print-architecture)"
[ "$control" = "$expected" ] || fail "control fields: $control"

[ "$failures" -eq 0 ] || exit 1
echo "package: all checks passed"
