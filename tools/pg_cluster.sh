#!/bin/sh
# A private PostgreSQL cluster for the differential test and the
# benchmarks: created under a folder of the caller's choice, listening on
# a Unix socket in that folder only (no TCP port), and removed again.
#
#   tools/pg_cluster.sh install        install postgresql (and the Tcl
#                                      tdbc driver) when missing
#   tools/pg_cluster.sh start DIR      create and start; prints the socket
#                                      folder, port and user on one line:
#                                      "host=DIR/socket port=5432 user=U"
#   tools/pg_cluster.sh stop DIR       stop the cluster and remove DIR
#
# The server refuses to run as root, so as root the cluster belongs to
# the "postgres" account.  Exit status 2 means PostgreSQL is not
# available here (the caller skips with a message).
set -e

find_bin() {
    for d in /usr/lib/postgresql/*/bin; do
        if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then echo "$d"; return 0; fi
    done
    command -v initdb >/dev/null 2>&1 && dirname "$(command -v initdb)" && return 0
    return 1
}

as_owner() {
    if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$1" in
install)
    missing=""
    find_bin >/dev/null || missing="postgresql"
    echo 'exit [catch {package require tdbc::postgres}]' | tclsh >/dev/null 2>&1 || missing="$missing tcl8.6-tdbc-postgres"
    [ -z "$missing" ] && exit 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >/dev/null 2>&1 || {
            apt-get update -q >/dev/null 2>&1 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >/dev/null 2>&1; } || {
            echo "pg_cluster: could not install:$missing" >&2; exit 2; }
    else
        echo "pg_cluster: missing:$missing (run: sudo apt-get install$missing)" >&2
        exit 2
    fi
    ;;
start)
    dir="$2"
    [ -n "$dir" ] || { echo "usage: $0 start DIR" >&2; exit 1; }
    bin=$(find_bin) || { echo "pg_cluster: PostgreSQL is not installed" >&2; exit 2; }
    mkdir -p "$dir/socket"
    if [ "$(id -u)" = 0 ]; then
        id postgres >/dev/null 2>&1 || { echo "pg_cluster: no postgres account" >&2; exit 2; }
        chown -R postgres "$dir"
        user=postgres
    else
        user=$(id -un)
    fi
    as_owner "$bin/initdb" -D "$dir/data" -U "$user" -A trust -E UTF8 --locale=C >"$dir/initdb.log" 2>&1 ||
        { echo "pg_cluster: initdb failed (see $dir/initdb.log)" >&2; exit 2; }
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
        -o "-c listen_addresses='' -c unix_socket_directories='$dir/socket' -p 5432" start >/dev/null ||
        { echo "pg_cluster: server did not start (see $dir/server.log)" >&2; exit 2; }
    echo "host=$dir/socket port=5432 user=$user"
    ;;
stop)
    dir="$2"
    [ -n "$dir" ] || { echo "usage: $0 stop DIR" >&2; exit 1; }
    if [ -d "$dir/data" ]; then
        bin=$(find_bin) && as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 install | start DIR | stop DIR" >&2
    exit 1
    ;;
esac
