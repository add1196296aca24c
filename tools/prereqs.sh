#!/bin/sh
# Checks the build's prerequisites; installs what is missing with apt-get
# when run as root, otherwise says exactly what to install.
#   tools/prereqs.sh [bench|fuzz|windows]
set -e
missing=""
need() { # need PACKAGE TEST...
    pkg=$1; shift
    if ! "$@" >/dev/null 2>&1; then missing="$missing $pkg"; fi
}
need cmake        command -v cmake
need g++          command -v g++
need make         command -v make
need tcl          command -v tclsh
need tcl-dev      test -f /usr/include/tcl8.6/tcl.h -o -f /usr/include/tcl/tcl.h
need tcl-dev      sh -c 'ls /usr/lib/*/libtclstub*.a /usr/lib/libtclstub*.a 2>/dev/null | grep -q .'
need libgtest-dev sh -c 'ls /usr/lib/*/libgtest.a /usr/lib/libgtest.a /usr/lib/*/cmake/GTest 2>/dev/null | grep -q .'
if [ "${1:-}" = fuzz ]; then
    need clang              command -v clang++
    need libclang-rt-14-dev sh -c 'ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | grep -q .'
fi
if [ "${1:-}" = windows ]; then
    # WINDOWS_PREREQS: the posix-threads mingw-w64 compilers (always called by
    # their -posix names), wine to run the results, dpkg-dev for apt-get
    # source (the Windows Tcl is built from Debian's tcl8.6 source package),
    # and the GoogleTest sources for the Windows unit tests.
    need g++-mingw-w64-x86-64-posix command -v x86_64-w64-mingw32-g++-posix
    need gcc-mingw-w64-x86-64-posix command -v x86_64-w64-mingw32-gcc-posix
    need wine         command -v wine
    need wine64       sh -c 'command -v wine64 || test -x /usr/lib/wine/wine64'
    need dpkg-dev     command -v dpkg-source
    need googletest   test -f /usr/src/googletest/CMakeLists.txt
fi
if [ "${1:-}" = bench ]; then
    need postgresql command -v pg_ctlcluster
fi
missing=$(echo "$missing" | tr ' ' '\n' | sort -u | tr '\n' ' ')
[ -z "$(echo $missing)" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    apt-get install -y -qq $missing
else
    echo "missing prerequisites; install them with:" >&2
    echo "  sudo apt-get install$missing" >&2
    exit 1
fi
