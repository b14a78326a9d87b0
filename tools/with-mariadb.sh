#!/usr/bin/env bash
# Runs a command against a private, throw-away MariaDB server.
#
#   tools/with-mariadb.sh CMD [ARGS...]
#
# The server runs as the current user (root in CI) without systemd, from a
# temporary directory of its own, listening only on a Unix socket. Its
# temporary files go into that directory too: a server removes every `#sql*`
# file of its temporary directory when it starts, so servers that shared one
# (this script run twice side by side, by `make test`, `make bench` and
# `make demo`) would delete each other's temporary tables.  The database
# `tessaly_test` (utf8mb4) is created and TESSALY_TEST_DB points at it while
# CMD runs.  The server is stopped and the directory removed on exit, also
# when CMD fails; the script exits with CMD's status.
set -euo pipefail

if [ "$#" -eq 0 ]; then
    echo "usage: $0 CMD [ARGS...]" >&2
    exit 2
fi

find_bin() {
    local name
    for name in "$@"; do
        if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
        for dir in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
            if [ -x "$dir/$name" ]; then echo "$dir/$name"; return 0; fi
        done
    done
    return 1
}

INSTALL_DB=$(find_bin mariadb-install-db mysql_install_db) || { echo "mariadb-install-db not found" >&2; exit 1; }
SERVER=$(find_bin mariadbd mysqld) || { echo "mariadbd not found" >&2; exit 1; }
CLIENT=$(find_bin mariadb mysql) || { echo "mariadb client not found" >&2; exit 1; }

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-mariadb.XXXXXX")
DATA="$TMP/data"
SCRATCH="$TMP/tmp"
SOCK="$TMP/mysqld.sock"
LOG="$TMP/server.log"
PIDFILE="$TMP/mysqld.pid"
SERVER_PID=""

cleanup() {
    local status=$?
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill "$SERVER_PID" 2>/dev/null || true
        # Bounded wait for a clean shutdown, then force it.
        for _ in $(seq 1 100); do
            kill -0 "$SERVER_PID" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$TMP"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir "$SCRATCH"

if ! "$INSTALL_DB" --no-defaults --user="$(id -un)" --auth-root-authentication-method=normal \
        --skip-test-db --datadir="$DATA" --tmpdir="$SCRATCH" >"$TMP/install.log" 2>&1; then
    echo "mariadb-install-db failed:" >&2
    cat "$TMP/install.log" >&2
    exit 1
fi

"$SERVER" --no-defaults --user="$(id -un)" --datadir="$DATA" --tmpdir="$SCRATCH" --socket="$SOCK" \
    --pid-file="$PIDFILE" --skip-networking --log-error="$LOG" \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    >"$TMP/server.out" 2>&1 &
SERVER_PID=$!

# Wait (at most 60 s) until the server answers on its socket.
ready=0
for _ in $(seq 1 600); do
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then break; fi
    if "$CLIENT" --no-defaults -uroot --socket="$SOCK" -e "select 1" >/dev/null 2>&1; then
        ready=1; break
    fi
    sleep 0.1
done
if [ "$ready" -ne 1 ]; then
    echo "MariaDB did not start; server log:" >&2
    cat "$TMP/server.out" "$LOG" >&2 2>/dev/null || true
    exit 1
fi

"$CLIENT" --no-defaults -uroot --socket="$SOCK" \
    -e "CREATE DATABASE tessaly_test CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"

export TESSALY_TEST_DB="mysql+pymysql://root@localhost/tessaly_test?unix_socket=$SOCK&charset=utf8mb4"

set +e
"$@"
status=$?
set -e
exit "$status"
