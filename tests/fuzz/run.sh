#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 20), one after another.
# Exits non-zero when a target crashes, hangs or breaks one of its checks; the input that did it
# is left beside the build as <target>-crash-*, and the target's log is printed.
#   tests/fuzz/run.sh [SECONDS]        FUZZ_BUILD_DIR overrides the build folder
set -euo pipefail

seconds=${1:-20}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
targets=(fuzz_frame fuzz_parcel fuzz_string16)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DDRAVIK_FUZZ=ON -DDRAVIK_TESTS=OFF -DDRAVIK_BENCHMARKS=OFF -DDRAVIK_STATIC=OFF -DDRAVIK_SANITIZE=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" >/dev/null

# A few well-formed inputs to start from, so the time goes into variations of them.
seed() { mkdir -p "$build/corpus/$1"; printf "$3" >"$build/corpus/$1/$2"; }
seed fuzz_frame request '\x01\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x06\x00\x00\x00\x01\x07\x00\x00\x00\x04\x00\x00\x00\x00'
seed fuzz_frame reply '\x02\xe0\xff\xff\xff\x05\x00\x00\x00\x05\x00\x00\x00\x00\x01\x00\x00\x00\x1d@ipc-ep.12.00000000000000ab\x07\x00\x00\x00\x00\x00\x00\x00'
seed fuzz_parcel values '\x01\x03\x01\x00\x00\x00x\x00\x01\x07\x00\x00\x00\x02\x02\x00\x00\x00h\x00i\x00\x04\x05\x00\x00\x00\x00'
seed fuzz_string16 text 'h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\xa0\x80 \xc0\xaf'

status=0
for target in "${targets[@]}"; do
    log="$build/$target.log"
    if "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/$target-" "$build/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        echo "$target: no findings in $seconds s, $runs executions"
    else
        echo "$target: FAILED (log: $log)"
        tail -n 40 "$log"
        status=1
    fi
done
exit $status
