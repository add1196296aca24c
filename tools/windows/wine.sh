#!/bin/sh
# Runs a Windows program under wine, headless, in the project's own wine
# prefix (created on first use).
#   tools/windows/wine.sh PROGRAM.exe [ARG...]
# WINEPREFIX defaults to $HOME/.cache/vexlor3/wine.  The prefix gets the
# null graphics driver (without it sockets and tcltest's socket checks
# fail) and the crash debugger is disabled (a crashing program would
# otherwise wait forever for a debugger).  Give a Tcl shell its script as
# a file: piped stdin does nothing under wine.
set -eu
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/vexlor3/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="winedbg.exe=d;${WINEDLLOVERRIDES:-}"
export DISPLAY=
if [ ! -f "$WINEPREFIX/.vexlor3-ready" ]; then
    # Several runs may start at once on a fresh prefix: one sets it up.
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.vexlor3-ready" ]; then
            mkdir -p "$WINEPREFIX"
            wineboot -i >/dev/null 2>&1
            wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
            wineserver -w
            touch "$WINEPREFIX/.vexlor3-ready"
        fi
    ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
