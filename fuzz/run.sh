#!/bin/sh
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, then runs each for N seconds (default 30).
#   fuzz/run.sh [SECONDS]
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_JOBS.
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
    echo "== $name: $seconds s"
    if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -artifact_prefix="$build/$name-" "$corpus" $seeds; then
        echo "== $name FAILED (see $build/$name-*)"
        status=1
    fi
done
exit $status
