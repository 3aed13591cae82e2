#!/usr/bin/env bash
# The project as a user gets it: installed with `cmake --install` under /usr and under
# /usr/local (each into a folder of its own through DESTDIR), then the README's example service,
# the first ```cpp block of README.md, built against the installed tree three ways (find_package,
# pkg-config, add_subdirectory of this checkout), run against the installed registryd and called
# with the installed dravik. The output must be the README's, byte for byte: the ```console block
# that follows the example. Last, the README's by-hand block runs ten times over in one shell.
#
#   bash tests/install/install_test.sh [BUILD_DIR]     (default: build/release, already built)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build/release}
[ -d "$build" ] && build=$(cd "$build" && pwd)
[ -f "$build/CMakeCache.txt" ] || { echo "FAIL: $build is not a configured build folder"; exit 1; }

work=$(mktemp -d /tmp/dravik-install.XXXXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    printf 'FAIL: %s\n' "$1" >&2
    failures=$((failures + 1))
}
die() {
    printf 'FAIL: %s\n' "$1" >&2
    exit 1
}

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

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
[ -n "$libdir" ] || libdir=lib

echo "== cmake --install under /usr and /usr/local"
for prefix in /usr /usr/local; do
    destdir=$work/dest${prefix//\//-}
    root=$destdir$prefix
    DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" >"$work/install${prefix//\//-}.log" ||
        die "cmake --install --prefix $prefix: $(cat "$work/install${prefix//\//-}.log")"
    for path in bin/dravik libexec/dravik/service-names bin/servicehost sbin/registryd bin/dravik-bridge \
        lib/systemd/system/registryd.socket lib/systemd/system/registryd.service \
        include/dravik/platform/ipc/Parcel.h include/dravik/platform/base/String16.h \
        include/dravik/servicekit/ServiceHost.h \
        "$libdir/libservicekit.a" "$libdir/libplatform_base.a" \
        "$libdir/cmake/dravik/dravikConfig.cmake" "$libdir/cmake/dravik/dravikConfigVersion.cmake" \
        "$libdir/cmake/dravik/dravikTargets.cmake" "$libdir/pkgconfig/dravik-servicekit.pc" \
        share/doc/dravik/copyright; do
        [ -e "$root/$path" ] || fail "--prefix $prefix: $prefix/$path not installed"
    done
    for program in bin/dravik libexec/dravik/service-names bin/servicehost sbin/registryd bin/dravik-bridge; do
        [ -x "$root/$program" ] || fail "--prefix $prefix: $program is not executable"
    done
    grep -qx "ExecStart=$prefix/sbin/registryd" "$root/lib/systemd/system/registryd.service" ||
        fail "--prefix $prefix: the service does not start $prefix/sbin/registryd"
    # The .pc names the prefix it was installed under, as pkg-config prints it to a compiler:
    # plain paths, with DESTDIR's staging root put back in front by the sysroot.
    cflags=$(PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$destdir pkg-config --cflags dravik-servicekit) ||
        fail "--prefix $prefix: pkg-config --cflags failed"
    cflags=${cflags%"${cflags##*[! ]}"}  # pkgconf ends the line with a space
    [ "$cflags" = "-I$root/include/dravik -std=c++20 -pthread" ] ||
        fail "--prefix $prefix: pkg-config --cflags gives \"$cflags\", expected \"-I$root/include/dravik -std=c++20 -pthread\""
    libs=$(PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$destdir pkg-config --libs dravik-servicekit) ||
        fail "--prefix $prefix: pkg-config --libs failed"
    libs=${libs%"${libs##*[! ]}"}
    [[ $libs == "-L$root/$libdir -lservicekit "* ]] ||
        fail "--prefix $prefix: pkg-config --libs gives \"$libs\", expected it to begin \"-L$root/$libdir -lservicekit\""
    # Only headers go under include/: no sources, no build files.
    others=$(find "$root/include" -type f ! -name '*.h')
    [ -z "$others" ] || fail "--prefix $prefix: not headers: $others"
done

prefix=$work/dest-usr-local/usr/local
version=$(cache_value CMAKE_PROJECT_VERSION)
for program in sbin/registryd bin/servicehost; do
    name=${program#*/}
    got=$("$prefix/$program" --version 2>&1) || fail "$name --version: exit $?"
    [ "$got" = "$name $version" ] || fail "$name --version printed \"$got\", expected \"$name $version\""
done

echo "== the README's example service"
readme=$repo/README.md
awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$readme" >"$work/greeter.cpp"
awk '/^```cpp$/ { cpp = 1 } cpp && /^```console$/ { inside = 1; next } inside && /^```$/ { exit } inside' \
    "$readme" >"$work/expected.console"
[ -s "$work/greeter.cpp" ] || die "README.md has no \`\`\`cpp block"
[ -s "$work/expected.console" ] || die "README.md has no \`\`\`console block after its first \`\`\`cpp block"
grep -q '^\$ dravik ' "$work/expected.console" || die "the console block runs no dravik command"

# The same warnings as the project's own code: the installed headers must pass them too.
warnings="-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror"

echo "== the installed headers: the README's list, and each one whole on its own"
installed=$(cd "$prefix/include/dravik" && find . -type f -name '*.h' | sed 's|^\./||' | sort)
listed=$(awk '/^The installed headers are the API/ { inside = 1 } inside && /^$/ { exit } inside' "$readme" |
    grep -o '`[^`]*\.h`' | tr -d '`' | sort)
[ -n "$listed" ] || die "README.md lists no installed headers"
[ "$installed" = "$listed" ] ||
    fail "installed headers differ from README.md's list:"$'\n'"$(diff <(echo "$listed") <(echo "$installed"))"
for header in $installed; do
    # Includes only what is installed, and passes the project's own warnings.
    printf '#include "%s"\n' "$header" |
        c++ -std=c++20 $warnings -fsyntax-only -I"$prefix/include/dravik" -x c++ - >"$work/header.log" 2>&1 ||
        fail "$header does not compile on its own from the install: $(cat "$work/header.log")"
done

mkdir -p "$work/package" "$work/subdir"
cat >"$work/package/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(greeter LANGUAGES CXX)
find_package(dravik $version REQUIRED)
add_executable(greeter $work/greeter.cpp)
target_link_libraries(greeter PRIVATE dravik::servicekit)
CMAKE
cat >"$work/subdir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(greeter LANGUAGES CXX)
add_subdirectory($repo dravik)
add_executable(greeter $work/greeter.cpp)
target_link_libraries(greeter PRIVATE dravik::servicekit)
CMAKE

build_with() {
    local how=$1
    shift
    if ! "$@" >"$work/$how.log" 2>&1; then
        fail "building the example with $how: $(cat "$work/$how.log")"
        return 1
    fi
}
built=()
build_with find_package sh -c \
    'cmake -S "$1/package" -B "$1/package/build" -G Ninja -DCMAKE_PREFIX_PATH="$2" -DCMAKE_CXX_FLAGS="$3" &&
     cmake --build "$1/package/build"' sh "$work" "$prefix" "$warnings" && built+=("$work/package/build/greeter")
build_with pkg-config sh -c \
    'PKG_CONFIG_LIBDIR="$2/$4/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$5" && export PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR &&
     c++ $3 $(pkg-config --cflags dravik-servicekit) "$1/greeter.cpp" -o "$1/greeter-pc" $(pkg-config --libs dravik-servicekit)' \
    sh "$work" "$prefix" "$warnings" "$libdir" "$work/dest-usr-local" && built+=("$work/greeter-pc")
build_with add_subdirectory sh -c \
    'cmake -S "$1/subdir" -B "$1/subdir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
     cmake --build "$1/subdir/build" --target greeter -j6' sh "$work" && built+=("$work/subdir/build/greeter")
# A project that adds this one as a folder builds none of its tests or benchmarks.
if [ -f "$work/subdir/build/CMakeCache.txt" ] && grep -q '^DRAVIK_TESTS:BOOL=ON' "$work/subdir/build/CMakeCache.txt"; then
    fail "add_subdirectory: the tests are configured in another project"
fi

echo "== run against the installed registryd, call with the installed dravik"
socket=$work/registry.sock
"$prefix/sbin/registryd" --socket "$socket" 2>"$work/registryd.log" &
registryd_pid=$!
pids+=("$registryd_pid")
wait_until "$registryd_pid" test -S "$socket" || die "registryd did not start: $(cat "$work/registryd.log")"
export REGISTRY_SOCKET=$socket

# Runs each "$ dravik ..." line of the console block with the installed dravik and compares
# what it writes (standard output and error) with the lines under it.
run_console() {
    local label=$1 line command="" expected="" got status
    compare() {
        [ -n "$command" ] || return 0
        status=0
        got=$(cd "$work" && PATH="$prefix/bin:$PATH" eval "$command" 2>&1) || status=$?
        [ "$status" -eq 0 ] || fail "$label: \`$command\` exited $status"
        [ "$got" = "$expected" ] ||
            fail "$label: \`$command\` printed:"$'\n'"$got"$'\n'"README.md says:"$'\n'"$expected"
    }
    while IFS= read -r line || [ -n "$line" ]; do
        if [[ $line == '$ '* ]]; then
            compare
            command=${line#'$ '}
            expected=""
        else
            expected+=${expected:+$'\n'}$line
        fi
    done <"$work/expected.console"
    compare
}

for greeter in "${built[@]}"; do
    label=${greeter#"$work/"}
    "$greeter" >"$work/greeter.out" 2>&1 &
    greeter_pid=$!
    pids+=("$greeter_pid")
    if wait_until "$greeter_pid" grep -qx ready "$work/greeter.out"; then
        run_console "$label"
    else
        fail "$label did not print ready: $(cat "$work/greeter.out")"
    fi
    kill -TERM "$greeter_pid" 2>/dev/null || true
    status=0
    wait "$greeter_pid" || status=$?
    [ "$status" -eq 0 ] || fail "$label: exit $status after SIGTERM, expected 0"
done
[ "${#built[@]}" -eq 3 ] || fail "only ${#built[@]} of the three builds of the example succeeded"

echo "== the installed bash completion, loaded by bash-completion, with the installed service-names"
# bash-completion loads a command's completion the first time it is asked for one, through the
# function it registers for every command (complete -D), from the folders of XDG_DATA_DIRS
# (/usr/local/share:/usr/share unless set). The completion finds service-names from the dravik
# it completes: bin/../libexec/dravik.
bash_completion=/usr/share/bash-completion/bash_completion
[ -f "$bash_completion" ] || fail "no $bash_completion (Debian package bash-completion, see .ci/packages)"
"$prefix/bin/servicehost" echo 'café au lait' demo.IEcho >"$work/host.out" 2>&1 &
host_pid=$!
pids+=("$host_pid")
if wait_until "$host_pid" grep -qx ready "$work/host.out"; then
    got=$(LC_ALL=C.UTF-8 PATH="$prefix/bin:$PATH" XDG_DATA_DIRS="$prefix/share" bash --norc -c '
        source "$1" || exit 1
        ! complete -p dravik 2>/dev/null || { echo "a completion for dravik before any was asked for"; exit 1; }
        loader=$(complete -p -D) && loader=${loader#complete -F } && loader=${loader%% *}
        "$loader" dravik "" check
        [ "$(complete -p dravik)" = "complete -F _dravik dravik" ] || { echo "not loaded: $(complete -p dravik)"; exit 1; }
        COMP_LINE="dravik check caf" COMP_POINT=16 COMP_WORDS=(dravik check caf) COMP_CWORD=2
        _dravik dravik caf check
        printf "[%s]" "${COMPREPLY[@]}"' bash "$bash_completion" 2>&1) ||
        fail "the installed completion: exit $?: $got"
    [ "$got" = '[café\ au\ lait]' ] || fail "the installed completion offered $got, expected [café\ au\ lait]"
else
    fail "the installed servicehost did not print ready: $(cat "$work/host.out")"
fi
kill -TERM "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true

echo "== the README's by-hand block, ten times over in one shell"
# The block is written for a shell at the top of a checkout built with the release preset.
awk '/^## Running the registry and services by hand$/ { section = 1 }
     section && /^```sh$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$readme" |
    sed "s|build/release/|$build/|g" >"$work/by-hand.sh"
grep -q 'registryd' "$work/by-hand.sh" || die "README.md has no \`\`\`sh block under \"Running the registry and services by hand\""
unset REGISTRY_SOCKET
for round in $(seq 10); do cat "$work/by-hand.sh"; done >"$work/by-hand-10.sh"
status=0
(cd "$repo" && TMPDIR=$work timeout 120 bash "$work/by-hand-10.sh") >"$work/by-hand.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the by-hand block ten times: exit $status: $(cat "$work/by-hand.out")"
rounds=$(grep -c '^Found 2 services:$' "$work/by-hand.out" || true)
calls=$(grep -c '^Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token "demo.IEcho", i32 7 (0x00000007), s16 "hi", null)$' \
    "$work/by-hand.out" || true)
[ "$rounds" -eq 10 ] && [ "$calls" -eq 10 ] ||
    fail "the by-hand block ten times: $rounds listings and $calls replies, expected 10 of each: $(cat "$work/by-hand.out")"
left=$(find /tmp -maxdepth 1 -newer "$work/by-hand.sh" -name 'dravik.??????' 2>/dev/null)
[ -z "$left" ] || fail "the by-hand block left folders behind: $left"

[ "$failures" -eq 0 ] || exit 1
echo "install: all checks passed"
