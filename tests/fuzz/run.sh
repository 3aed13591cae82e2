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
targets=(fuzz_frame fuzz_parcel fuzz_string16 fuzz_registry fuzz_link)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DDRAVIK_FUZZ=ON -DDRAVIK_TESTS=OFF -DDRAVIK_BENCHMARKS=OFF -DDRAVIK_STATIC=OFF -DDRAVIK_SANITIZE=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" >/dev/null

# Each run starts from the kept corpus (tests/fuzz/corpus/<target>: the seeds and every input
# that ever crashed), copied so that what the fuzzer adds stays out of the checkout. When a run
# finds a crash, fix it and commit the input there as crash-<what>; ctest replays it from then on.
# The frame and parcel seeds are made by the encoders; after a change of the wire format:
#   cmake --build --preset release --target fuzz_make_seeds && build/release/tests/fuzz_make_seeds tests/fuzz/corpus
for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target"
    cp "$root/tests/fuzz/corpus/$target/"* "$build/corpus/$target/"
done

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
