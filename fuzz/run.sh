#!/bin/sh
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, then runs each for N seconds (default 30).
#   fuzz/run.sh [SECONDS]
# A target with a dictionary beside it (fuzz/<target>.dict) runs with it.
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_JOBS,
# FUZZ_SUMMARY (a folder: each target writes "fuzz_inputs N" to
# fuzz-<target>.txt there, N being the inputs libFuzzer ran).
set -e
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DVEXLOR_SANITIZE=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" -j "$jobs" --target vexlor_engine

status=0
for src in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
        -fno-sanitize-recover=undefined -I"$root/src" -I"$build/generated" \
        "$src" "$build/libvexlor_engine.a" -lpthread -ldl -o "$build/$name"
    corpus="$build/corpus-$name"
    mkdir -p "$corpus"
    # Seeds: the files in fuzz/seeds/<target>/, when there are any.
    seeds=""
    [ -d "$root/fuzz/seeds/$name" ] && seeds="$root/fuzz/seeds/$name"
    dict=""
    [ -f "$root/fuzz/$name.dict" ] && dict="-dict=$root/fuzz/$name.dict"
    echo "== $name: $seconds s"
    if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 $dict \
        -artifact_prefix="$build/$name-" "$corpus" $seeds 2>"$build/$name.log"; then
        tail -n 40 "$build/$name.log"
        echo "== $name FAILED (see $build/$name-*)"
        status=1
    fi
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$build/$name.log" | tail -n 1)
    echo "== $name: ${runs:-0} inputs"
    if [ -n "$FUZZ_SUMMARY" ]; then
        mkdir -p "$FUZZ_SUMMARY"
        echo "fuzz_inputs ${runs:-0}" > "$FUZZ_SUMMARY/fuzz-$name.txt"
    fi
done
exit $status
