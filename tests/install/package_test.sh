#!/usr/bin/env bash
# The Debian packages: `cpack -G DEB` from a built tree makes one package per role (dravik,
# registryd, servicehost, libdravik-dev, and python3-dravik when the build has the module).
# Together they hold what `cmake --install --prefix /usr` installs and, beside it, only what
# Debian asks of every package (its copyright file, its changelog, its lintian overrides); each
# file is in the package of its role. Programs are stripped and carry no .comment, archives are
# not stripped, man pages and changelogs are compressed with no name or time in them, each
# Description is the text cmake/Package.cmake gives it, two runs of cpack a second apart give
# the same bytes, and lintian (-EvIL +pedantic) finds no error and no warning.
#
#   bash tests/install/package_test.sh [BUILD_DIR]     (default: build/release, already built)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build/release}
[ -d "$build" ] && build=$(cd "$build" && pwd)
[ -f "$build/CPackConfig.cmake" ] || { echo "FAIL: $build is not a configured build folder"; exit 1; }
for tool in cpack dpkg-deb file nm readelf sha256sum lintian pkg-config; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (see .ci/packages)"; exit 1; }
done

work=$(mktemp -d /tmp/dravik-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$1" >&2
    failures=$((failures + 1))
}

packages=(dravik registryd servicehost libdravik-dev)
# The Python binding's package, when the build has the module.
if ls "$build"/python/dravik/_native*.so >/dev/null 2>&1; then
    packages+=(python3-dravik)
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)

make_packages() {
    local out=$1
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out") >"$out.log" 2>&1 ||
        { echo "FAIL: cpack: $(cat "$out.log")"; exit 1; }
}
make_packages "$work/out"
made=$(cd "$work/out" && ls -- *.deb | sort | tr '\n' ' ')
wanted=$(for package in "${packages[@]}"; do echo "${package}_${version}_$arch.deb"; done | sort | tr '\n' ' ')
[ "$made" = "$wanted" ] || { echo "FAIL: cpack made $made, expected $wanted"; exit 1; }
echo "packages: $made"

# Each package's file list, without the leading "." and without folders; all of them together.
: >"$work/all"
for package in "${packages[@]}"; do
    dpkg-deb -c "$work/out/${package}_${version}_$arch.deb" |
        awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/$package.contents"
    cat "$work/$package.contents" >>"$work/all"
    dpkg-deb -x "$work/out/${package}_${version}_$arch.deb" "$work/root"
done
sort -o "$work/all" "$work/all"
[ -z "$(uniq -d "$work/all")" ] || fail "files in more than one package: $(uniq -d "$work/all")"

# Where each role's files go; a pattern a line, every file of the package must match one.
roles() {
    case $1 in
        dravik) printf '%s\n' '^/usr/bin/dravik$' '^/usr/libexec/dravik/service-names$' '^/usr/share/man/man1/dravik\.1\.gz$' \
            '^/usr/share/bash-completion/completions/dravik$' '^/usr/share/zsh/vendor-completions/_dravik$' \
            "^/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins/dravik\\.lua\$" ;;
        registryd) printf '%s\n' '^/usr/sbin/registryd$' '^/usr/share/man/man8/registryd\.8\.gz$' \
            '^/usr/bin/dravik-bridge$' '^/usr/share/man/man1/dravik-bridge\.1\.gz$' \
            '^/usr/lib/systemd/system/registryd\.socket$' '^/usr/lib/systemd/system/registryd\.service$' ;;
        servicehost) printf '%s\n' '^/usr/bin/servicehost$' '^/usr/share/man/man1/servicehost\.1\.gz$' ;;
        libdravik-dev) printf '%s\n' '^/usr/include/dravik/(platform|servicekit)/.*\.h$' \
            "^/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/(lib(servicekit|platform_base|platform_core|platform_unix)\\.a|cmake/dravik/dravik[A-Za-z-]*\\.cmake|pkgconfig/dravik-servicekit\\.pc)\$" ;;
        python3-dravik) printf '%s\n' '^/usr/lib/python3/dist-packages/dravik/(__init__\.pyi?|_host\.py|_types\.py|pytest_plugin\.py|py\.typed|_native\.cpython-[0-9]+-[a-z0-9_-]+\.so)$' ;;
    esac
    printf '%s\n' "^/usr/share/doc/$1/(copyright|changelog\\.gz)\$" "^/usr/share/lintian/overrides/$1\$"
}
for package in "${packages[@]}"; do
    roles "$package" >"$work/$package.roles"
    stray=$(grep -vEf "$work/$package.roles" "$work/$package.contents" || true)
    [ -z "$stray" ] || fail "$package holds files of another role: $stray"
    while IFS= read -r pattern; do
        case $pattern in *lintian*) continue ;; esac  # only the packages of programs need overrides
        grep -qE "$pattern" "$work/$package.contents" || fail "$package: nothing matches $pattern"
    done <"$work/$package.roles"
done
for package in dravik registryd servicehost; do
    grep -qx "/usr/share/lintian/overrides/$package" "$work/$package.contents" || fail "$package: no lintian overrides"
done

# The same files as an install under /usr, with only Debian's own files beside them: what other
# folders install (man pages, completion) comes along without this test naming it.
DESTDIR=$work/installed cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { echo "FAIL: cmake --install: $(cat "$work/install.log")"; exit 1; }
(cd "$work/installed" && find . ! -type d | sed 's/^\.//' | sort) >"$work/installed.list"
grep -vE '^/usr/share/(doc/[^/]*/(copyright|changelog\.gz)|lintian/overrides/[^/]*)$' "$work/all" >"$work/all.plain"
grep -vE '^/usr/share/doc/[^/]*/copyright$' "$work/installed.list" >"$work/installed.plain"
if ! diff -u "$work/installed.plain" "$work/all.plain" >"$work/diff"; then
    fail "the packages and an install under /usr differ (- install, + packages): $(cat "$work/diff")"
fi

for program in usr/bin/dravik usr/libexec/dravik/service-names usr/bin/servicehost usr/sbin/registryd usr/bin/dravik-bridge; do
    description=$(file -b "$work/root/$program")
    case $description in
        ELF*", stripped"*) ;;
        *) fail "$program is not a stripped program: $description" ;;
    esac
    ! readelf -S "$work/root/$program" | grep -q '\.comment' || fail "$program keeps a .comment section"
done
# Stripping an archive would leave nothing to link against.
for archive in $(grep '\.a$' "$work/all"); do
    nm "$work/root$archive" >"$work/symbols" 2>&1 || true
    grep -q ' T ' "$work/symbols" || fail "$archive has no symbols left to link"
done
# gzip -n: flags byte 0 (no name), and the four bytes of time after it 0.
for compressed in $(grep '\.gz$' "$work/all"); do
    header=$(od -An -tx1 -j3 -N5 "$work/root$compressed" | tr -d ' \n')
    [ "$header" = 0000000000 ] || fail "$compressed: gzip header carries a name or a time ($header)"
done
for page in /usr/share/man/man1/dravik.1.gz /usr/share/man/man8/registryd.8.gz; do
    zcat "$work/root$page" | grep -q '^\.TH ' || fail "$page: not a man page once uncompressed"
done

for package in "${packages[@]}"; do
    doc=$work/root/usr/share/doc/$package
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" ||
        fail "$package: copyright has no Format line of the machine-readable form"
    grep -qx 'License: Apache-2.0' "$doc/copyright" || fail "$package: copyright has no Apache-2.0 licence"
    first=$(zcat "$doc/changelog.gz" | head -1)
    [ "$first" = "dravik ($version) unstable; urgency=medium" ] || fail "$package: changelog begins \"$first\""
    control=$(dpkg-deb -f "$work/out/${package}_${version}_$arch.deb" Package Version Architecture)
    expected="Package: $package
Version: $version
Architecture: $arch"
    [ "$control" = "$expected" ] || fail "$package: control fields: $control"
    maintainer=$(dpkg-deb -f "$work/out/${package}_${version}_$arch.deb" Maintainer)
    [[ $maintainer =~ ^[^\<\>]+\ \<[^@\<\>]+@[^@\<\>]+\.[a-z]+\>$ && $maintainer != *@localhost* ]] ||
        fail "$package: Maintainer \"$maintainer\" is not Name <user@domain>"
done
# Each package's Description as cmake/Package.cmake's text reads: the summary, then each quoted
# line as one line of the long description, "" as the " ." between paragraphs. The packages are
# read back, so a character that CMake takes for a list separator or an escape, and that cuts
# or changes a line on the way, shows here; lintian finds nothing wrong with such a line.
package_cmake=$repo/cmake/Package.cmake
written_description() {  # written_description PACKAGE
    local component
    component=$(sed -n "s/^set(CPACK_DEBIAN_\([A-Z]*\)_PACKAGE_NAME $1)\$/\1/p" "$package_cmake")
    [ -n "$component" ] || return 0
    awk -v start="dravik_description(CPACK_DEBIAN_${component}_DESCRIPTION " '
        index($0, start) == 1 { inside = 1; first = 1 }
        !inside { next }
        {
            if (!match($0, /"([^"\\]|\\.)*"/)) { print "no quoted text in: " $0; exit }
            text = substr($0, RSTART + 1, RLENGTH - 2)
            gsub(/\\"/, "\"", text)
            if (first) print text; else if (text == "") print " ."; else print " " text
            first = 0
            if (substr($0, RSTART + RLENGTH) ~ /^\)/) exit
        }' "$package_cmake"
}
for package in "${packages[@]}"; do
    written=$(written_description "$package")
    if [ -z "$written" ]; then
        fail "$package: no dravik_description in cmake/Package.cmake"
        continue
    fi
    packaged=$(dpkg-deb -f "$work/out/${package}_${version}_$arch.deb" Description)
    [ "$packaged" = "$written" ] ||
        fail "$package: the Description differs from cmake/Package.cmake's text (- written, + packaged):
$(diff <(printf '%s\n' "$written") <(printf '%s\n' "$packaged") | grep '^[<>]' | sed 's/^</-/; s/^>/+/')"
done

grep -qx 'ExecStart=/usr/sbin/registryd' "$work/root/usr/lib/systemd/system/registryd.service" ||
    fail "registryd.service does not start /usr/sbin/registryd"
pc=$work/root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pkgconfig/dravik-servicekit.pc
cflags=$(PKG_CONFIG_LIBDIR=${pc%/*} PKG_CONFIG_SYSROOT_DIR=$work/root pkg-config --cflags dravik-servicekit) || true
[ "${cflags%"${cflags##*[! ]}"}" = "-I$work/root/usr/include/dravik -std=c++20 -pthread" ] ||
    fail "libdravik-dev's .pc gives the compiler \"$cflags\", not the headers under /usr/include/dravik"

# Reproducible: a second run, a second later, gives the same bytes.
sleep 1.1
make_packages "$work/again"
for package in "${packages[@]}"; do
    deb=${package}_${version}_$arch.deb
    first=$(sha256sum <"$work/out/$deb") second=$(sha256sum <"$work/again/$deb")
    if [ "$first" = "$second" ]; then
        echo "reproducible: $deb ${first%% *}"
    else
        fail "$deb differs between two runs of cpack: ${first%% *} and ${second%% *}"
    fi
done

# Root is warned about; the verdict is the exit status of a run without --show-overrides (with
# it, lintian 2.116 fails on the overridden tags too), and the second run shows the overrides.
lintian_status=0
lintian -EvIL +pedantic --fail-on error,warning "$work"/out/*.deb >"$work/lintian.log" 2>&1 || lintian_status=$?
lintian -EvIL +pedantic --show-overrides "$work"/out/*.deb >"$work/lintian-overrides.log" 2>&1 || true
grep -v -e '^N: ' -e 'running with root privileges' "$work/lintian-overrides.log" || true
counts=$(for tag in E W I P O; do printf '%s %s  ' "$tag:" "$(grep -c "^$tag: " "$work/lintian-overrides.log" || true)"; done)
echo "lintian: $counts"
[ "$lintian_status" -eq 0 ] || fail "lintian found errors or warnings (exit $lintian_status): $(cat "$work/lintian.log")"

[ "$failures" -eq 0 ] || exit 1
echo "package: all checks passed"
