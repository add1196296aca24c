#!/bin/sh
# Runs Tcl test files with the Windows tclsh86.exe under wine against the
# cross-built DLL, several files at a time, and fails if any file fails.
#   tools/windows/run-tests.sh BUILD_DIR [FILE.test...]
# Without files: every test/tcl/*.test.  The Windows Tcl comes from
# $VEXLOR_WIN_TCL (default $HOME/.cache/vexlor3/tcl-win); see build-tcl.sh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run-tests.sh BUILD_DIR [FILE.test...]}" && pwd)
shift
tcl=${VEXLOR_WIN_TCL:-$HOME/.cache/vexlor3/tcl-win}
tclsh="$tcl/bin/tclsh86.exe"
[ -x "$tclsh" ] || { echo "no $tclsh: run tools/windows/build-tcl.sh" >&2; exit 1; }
[ -f "$build/libvexlor3.dll" ] || { echo "no $build/libvexlor3.dll: run make windows" >&2; exit 1; }
if [ $# -eq 0 ]; then set -- "$root"/test/tcl/*.test; fi

# Wine maps the Unix root to drive Z:.
winpath() { echo "Z:$1"; }
export TCLLIBPATH="$(winpath "$build")"
export VEXLOR_TEST_TMP="$(winpath "$build/test-tmp")"
mkdir -p "$build/test-tmp" "$build/test-logs"
rm -f "$build"/test-logs/*.log

# One log per file; the exit status of each run is its last line.
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
for t in "$@"; do echo "$t"; done |
    xargs -P "$jobs" -I{} sh -c '
        t={}; name=$(basename "$t" .test); log="$2/test-logs/$name.log"
        if timeout 600 "$0" "$1" "$3" "Z:$t" >"$log" 2>&1; then echo "rc=0" >>"$log";
        else echo "rc=$?" >>"$log"; fi
    ' "$here/wine.sh" "$tclsh" "$build" "$(winpath "$root/test/tcl/run_test.tcl")"

failed=""
# The unit tests built for Windows: the file layer's own (lock contention
# between two processes, the OS call table, shared memory, long paths)
# and the portable folders listed at configure time.
if [ -z "${VEXLOR_SKIP_UNIT:-}" ]; then
    for exe in "$build"/*_tests.exe; do
        [ -f "$exe" ] || continue
        name=$(basename "$exe" .exe)
        log="$build/test-logs/$name.log"
        if (cd "$build" && timeout 600 "$here/wine.sh" "$(basename "$exe")") >"$log" 2>&1; then
            echo "win.$name: passed ($(grep -c '^\[       OK' "$log") tests)"
        else
            echo "win.$name: FAILED"
            grep -E '^\[  FAILED|Failure' -A4 "$log" | sed -e 's/^/    /' | head -100
            failed="$failed $name"
        fi
    done
fi
for t in "$@"; do
    name=$(basename "$t" .test)
    log="$build/test-logs/$name.log"
    if [ "$(tail -n 1 "$log")" = "rc=0" ]; then
        echo "win.$name: passed"
    else
        echo "win.$name: FAILED"
        sed -e 's/^/    /' "$log"
        failed="$failed $name"
    fi
done
if [ -n "$failed" ]; then
    echo "Windows test files failed:$failed" >&2
    exit 1
fi
echo "Windows tests: unit tests and all $# Tcl files passed"
