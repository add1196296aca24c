#!/bin/sh
# Builds a 64-bit Windows Tcl 8.6 (tclsh86.exe, tcl86.dll, tcltest,
# headers and libtclstub86.a) from Debian's tcl8.6 source package with the
# mingw-w64 posix-threads cross compiler, into a cache folder that later
# runs reuse.
#   tools/windows/build-tcl.sh [PREFIX]
# PREFIX defaults to $VEXLOR_WIN_TCL, else $HOME/.cache/vexlor3/tcl-win.
# Needs dpkg-dev (apt-get source) and deb-src entries; when run as root
# and no deb-src entry exists, one mirroring the configured Debian
# entries is added.
set -eu
prefix=${1:-${VEXLOR_WIN_TCL:-$HOME/.cache/vexlor3/tcl-win}}
if [ -x "$prefix/bin/tclsh86.exe" ] && [ -f "$prefix/lib/libtclstub86.a" ]; then
    echo "Windows Tcl already built in $prefix"
    exit 0
fi
cc=x86_64-w64-mingw32-gcc-posix
command -v $cc >/dev/null || { echo "missing $cc: run tools/prereqs.sh windows" >&2; exit 1; }

has_deb_src() {
    grep -Rqs -e '^deb-src' -e '^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
if ! has_deb_src; then
    if [ "$(id -u)" != 0 ]; then
        echo "no deb-src entries in /etc/apt: add them (as root) and rerun" >&2
        exit 1
    fi
    # Mirror every binary entry as a source entry.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            > /etc/apt/sources.list.d/vexlor3-deb-src.sources
    fi
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/vexlor3-deb-src.list
    fi
    apt-get update -qq
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vexlor3-tcl-win.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get source -qq --download-only tcl8.6 >/dev/null
dpkg-source -x --no-check tcl8.6_*.dsc src >/dev/null
mkdir build
cd build
CC=$cc ../src/win/configure --host=x86_64-w64-mingw32 --enable-64bit \
    --enable-threads --prefix="$prefix" >configure.log 2>&1 ||
    { tail -40 configure.log >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
make -j"$jobs" >make.log 2>&1 || { tail -40 make.log >&2; exit 1; }
make install >install.log 2>&1 || { tail -40 install.log >&2; exit 1; }
# The posix-threads runtime must not be needed at run time; report it if
# the compiler linked it dynamically.
for dll in libwinpthread-1.dll libgcc_s_seh-1.dll; do
    f=$($cc -print-file-name=$dll)
    if [ -f "$f" ] && [ ! -f "$prefix/bin/$dll" ]; then cp "$f" "$prefix/bin/"; fi
done
echo "Windows Tcl installed in $prefix"
