#!/bin/sh
# The reliability runs and their summary.
#   tools/stress.sh run BUILD [FUZZ_SECONDS]
#       the long versions: every injection point of every fault loop, the
#       multi-process stress test with more processes for longer
#       (VEXLOR_STRESS_SECONDS, default 240), the fuzz seeds replayed,
#       then each libFuzzer target for FUZZ_SECONDS (default 300; 0 skips
#       them); prints the summary; non-zero when anything failed.
#   tools/stress.sh summary BUILD [STATUS]
#       prints the summary of the figures the last run left in
#       BUILD/test-tmp/harness-summary (STATUS: that run's exit status).
set -u
cmd=${1:-summary}
build=${2:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$root/$build ;; esac
figures=$build/test-tmp/harness-summary

# Sum of KEY over the summary files matching GLOB.
sum() {
    cat $figures/$2 2>/dev/null | awk -v k="$1" '$1 == k { s += $2 } END { print s + 0 }'
}

summary() {
    status=$1
    echo "== reliability summary"
    echo "injection points tried : $(sum injection_points '*.txt')" \
        "(allocation $(sum injection_points 'fault_mem.txt')," \
        "OS calls $(sum injection_points 'fault_io.txt')," \
        "power loss $(sum injection_points 'fault_powerloss.txt'))"
    echo "crashes simulated      : $(sum crashes '*.txt')"
    echo "stress processes       : $(sum processes '*.txt')" \
        "($(sum commits '*.txt') commits checked, $(sum busy_rolled_back '*.txt') busy rollbacks)"
    echo "fuzz inputs            : $(sum fuzz_inputs 'fuzz-*.txt')"
    if [ "$status" = 0 ]; then
        echo "result                 : all checks passed, nothing lost"
    else
        echo "result                 : FAILED (see the test output above)"
    fi
}

case $cmd in
summary)
    summary "${3:-0}"
    ;;
run)
    seconds=${3:-300}
    jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
    rm -rf "$figures"
    status=0
    (cd "$build" && VEXLOR_HARNESS=long ctest -j "$jobs" --output-on-failure \
        -R '^tcl\.(fault_|stress|malformed)|^fuzz\.') || status=1
    if [ "$seconds" -gt 0 ]; then
        FUZZ_SUMMARY=$figures.fuzz "$root/fuzz/run.sh" "$seconds" || status=1
        # The libFuzzer figures replace those of the seed replays.
        mkdir -p "$figures"
        for f in "$figures".fuzz/*.txt; do
            [ -f "$f" ] || continue
            n=$(awk '{ print $2 }' "$f")
            old=$(cat "$figures/$(basename "$f")" 2>/dev/null | awk '{ print $2 }')
            echo "fuzz_inputs $(( n + ${old:-0} ))" > "$figures/$(basename "$f")"
        done
        rm -rf "$figures.fuzz"
    fi
    summary $status
    exit $status
    ;;
*)
    echo "usage: tools/stress.sh run|summary BUILD [...]" >&2
    exit 2
    ;;
esac
