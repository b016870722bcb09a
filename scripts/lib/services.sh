# shellcheck shell=bash
# Helpers for running throw-away and local database servers on loopback: free ports,
# PostgreSQL clusters owned by the postgres user, MariaDB servers, and stopping exactly the
# processes we started. Sourced by scripts/test-services and scripts/local-postgres.
#
# Callers set OVRIN_SCRIPT_NAME (used in messages) and run with `set -euo pipefail`.

readonly OVRIN_PG_BIN=/usr/lib/postgresql/15/bin
readonly OVRIN_MARIADBD=/usr/sbin/mariadbd
readonly OVRIN_PYTHON=/usr/bin/python3
readonly OVRIN_START_TIMEOUT=60
readonly OVRIN_STOP_TIMEOUT=30
# The kernel limits unix socket paths to 107 bytes; keep room for PostgreSQL's file name.
readonly OVRIN_MAX_SOCKET_DIR=90

ovrin_die() {
  echo "${OVRIN_SCRIPT_NAME:-services}: $*" >&2
  exit 1
}

ovrin_note() {
  echo "${OVRIN_SCRIPT_NAME:-services}: $*" >&2
}

ovrin_repo_root() {
  (cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
}

# Makes a path absolute without requiring it to exist.
ovrin_abspath() {
  if [[ $1 == /* ]]; then printf '%s\n' "$1"; else printf '%s\n' "$PWD/$1"; fi
}

ovrin_is_root() {
  [[ $(id -u) -eq 0 ]]
}

ovrin_as_root() {
  if ovrin_is_root; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo -- "$@"
  else
    ovrin_die "need root for '$1' and sudo is not installed"
  fi
}

# Runs a command as the postgres OS user (PostgreSQL refuses to run as root). Runs from /
# so that a working directory the postgres user cannot read does not matter.
ovrin_as_postgres() {
  id postgres >/dev/null 2>&1 || ovrin_die "no 'postgres' OS user; run scripts/install-deps"
  if [[ $(id -un) == postgres ]]; then
    (cd / && "$@")
  elif ovrin_is_root; then
    (cd / && runuser -u postgres -- "$@")
  else
    (cd / && sudo -u postgres -- "$@")
  fi
}

ovrin_require() {
  local f
  for f in "$@"; do
    [[ -x $f ]] || ovrin_die "$f is missing; run scripts/install-deps"
  done
}

# Prints a TCP port on 127.0.0.1 that is free right now (the kernel picks it).
ovrin_free_port() {
  ovrin_require "$OVRIN_PYTHON"
  "$OVRIN_PYTHON" -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

ovrin_port_is_free() {
  ovrin_require "$OVRIN_PYTHON"
  "$OVRIN_PYTHON" -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}

ovrin_check_socket_dir() {
  ((${#1} <= OVRIN_MAX_SOCKET_DIR)) ||
    ovrin_die "path too long for a unix socket (${#1} > $OVRIN_MAX_SOCKET_DIR bytes): $1;" \
      "use a shorter directory (e.g. OVRIN_TEST_SERVICES_DIR=/tmp/ovrin-test-services)"
}

# --- processes ----------------------------------------------------------------------------

# True while the process exists and is not a zombie.
ovrin_pid_alive() {
  local stat
  [[ $1 =~ ^[0-9]+$ ]] || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# True when the process runs BINARY with DATADIR among its arguments (as `DATADIR` or
# `--opt=DATADIR`), so that a recycled PID is never mistaken for our server.
ovrin_pid_matches() {
  local pid=$1 binary=$2 datadir=$3 args arg
  ovrin_pid_alive "$pid" || return 1
  mapfile -d '' -t args <"/proc/$pid/cmdline" 2>/dev/null || return 1
  [[ ${#args[@]} -gt 0 ]] || return 1
  [[ ${args[0]} == "$binary" || ${args[0]##*/} == "${binary##*/}" ]] || return 1
  for arg in "${args[@]:1}"; do
    [[ $arg == "$datadir" || $arg == *="$datadir" ]] && return 0
  done
  return 1
}

# Waits up to TIMEOUT seconds for PID to end; returns 1 if it did not.
ovrin_wait_exit() {
  local pid=$1 deadline=$((SECONDS + $2))
  while ovrin_pid_alive "$pid"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

ovrin_signal() {
  kill -s "$1" "$2" 2>/dev/null || ovrin_as_root kill -s "$1" "$2" 2>/dev/null || true
}

# Stops our server process: graceful signal, then SIGKILL after a time-out. Does nothing
# when the PID is gone or now belongs to something else.
ovrin_stop_pid() {
  local pid=$1 binary=$2 datadir=$3 signal=$4 name=$5
  ovrin_pid_matches "$pid" "$binary" "$datadir" || return 0
  ovrin_signal "$signal" "$pid"
  if ! ovrin_wait_exit "$pid" "$OVRIN_STOP_TIMEOUT"; then
    ovrin_note "$name (pid $pid) did not stop within ${OVRIN_STOP_TIMEOUT}s; killing it"
    ovrin_signal KILL "$pid"
    ovrin_wait_exit "$pid" 10 || ovrin_die "$name (pid $pid) survived SIGKILL"
  fi
}

# Prints the PIDs of live server processes (one of BINARIES, compared by file name) with an
# argument inside DIR (`DIR/...` or `--opt=DIR/...`): servers started from a throw-away
# directory whose record was lost. Other programs (a `tail -f` on a log) are left alone.
ovrin_pids_using_dir() {
  local dir=$1 proc pid args arg
  shift
  local binaries=" ${*##*/} "
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    mapfile -d '' -t args <"$proc/cmdline" 2>/dev/null || continue
    [[ ${#args[@]} -gt 1 && $binaries == *" ${args[0]##*/} "* ]] || continue
    for arg in "${args[@]:1}"; do
      if [[ $arg == "$dir"/* || $arg == *="$dir"/* ]]; then
        ovrin_pid_alive "$pid" && echo "$pid"
        break
      fi
    done
  done
}

# Stops (TERM, then KILL after the stop time-out) every process ovrin_pids_using_dir finds.
ovrin_stop_strays() {
  local dir=$1 pids pid deadline
  shift
  mapfile -t pids < <(ovrin_pids_using_dir "$dir" "$@")
  [[ ${#pids[@]} -gt 0 ]] || return 0
  ovrin_note "stopping unrecorded processes using $dir: ${pids[*]}"
  for pid in "${pids[@]}"; do ovrin_signal TERM "$pid"; done
  deadline=$((SECONDS + OVRIN_STOP_TIMEOUT))
  for pid in "${pids[@]}"; do
    ovrin_wait_exit "$pid" $((deadline > SECONDS ? deadline - SECONDS : 0)) ||
      ovrin_signal KILL "$pid"
  done
}

# Polls a command until it succeeds. Fails with a message naming LOG when PID (if given)
# exits first or when the start time-out passes.
ovrin_wait_ready() {
  local name=$1 pid=$2 log=$3
  shift 3
  local deadline=$((SECONDS + OVRIN_START_TIMEOUT))
  until "$@" >/dev/null 2>&1; do
    if [[ -n $pid ]] && ! ovrin_pid_alive "$pid"; then
      ovrin_die "$name exited during start-up; see $log"
    fi
    ((SECONDS < deadline)) ||
      ovrin_die "$name did not answer a query within ${OVRIN_START_TIMEOUT}s; see $log"
    sleep 0.2
  done
}

# Service records: one file per started server with its PID, binary, data directory, stop
# signal and port, so that stopping needs nothing but the record.
ovrin_record_write() {
  local file=$1
  shift
  printf '%s\n' "$@" >"$file"
}

# Reads a record into REC_PID, REC_BINARY, REC_DATADIR, REC_SIGNAL, REC_PORT.
# shellcheck disable=SC2034 # the REC_ variables are this function's output
ovrin_record_read() {
  REC_PID='' REC_BINARY='' REC_DATADIR='' REC_SIGNAL='' REC_PORT=''
  {
    read -r REC_PID
    read -r REC_BINARY
    read -r REC_DATADIR
    read -r REC_SIGNAL
    read -r REC_PORT
  } <"$1" || true
}

# --- PostgreSQL ---------------------------------------------------------------------------

ovrin_pg_quote() {
  printf "'%s'" "${1//\'/\'\'}"
}

# Creates DIR owned by postgres and proves the postgres user can write there (it cannot
# when a parent directory is private to another user).
ovrin_pg_prepare_dir() {
  local dir=$1
  if [[ ! -d $dir ]]; then
    mkdir -p "$dir"
    chmod 755 "$dir"
    ovrin_as_root chown postgres:postgres "$dir"
  fi
  ovrin_as_postgres test -w "$dir" ||
    ovrin_die "the postgres OS user cannot write to $dir (a parent directory is not" \
      "reachable for it); put the directory elsewhere"
}

# Creates a cluster in DATADIR. Sockets trust local OS users (admin only); TCP needs a
# password, as in production.
ovrin_pg_init() {
  local datadir=$1 log=$2
  ovrin_require "$OVRIN_PG_BIN/initdb"
  if ! ovrin_as_postgres "$OVRIN_PG_BIN/initdb" -D "$datadir" -U postgres \
    --auth-local=trust --auth-host=scram-sha-256 \
    --encoding=UTF8 --locale=C.UTF-8 >"$log" 2>&1; then
    ovrin_die "initdb failed; see $log"
  fi
  echo "include_if_exists = 'ovrin.conf'" |
    ovrin_as_postgres tee -a "$datadir/postgresql.conf" >/dev/null
}

# Writes the settings of this run (port, socket directory, extra `name = value` lines) to
# the cluster's ovrin.conf, rewritten on every start so a moved directory or a new port
# takes effect.
ovrin_pg_configure() {
  local datadir=$1 port=$2 sockdir=$3
  shift 3
  ovrin_check_socket_dir "$sockdir"
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "port = $port"
    echo "unix_socket_directories = $(ovrin_pg_quote "$sockdir")"
    echo "timezone = 'UTC'"
    echo "log_timezone = 'UTC'"
    (($# == 0)) || printf '%s\n' "$@"
  } | ovrin_as_postgres tee "$datadir/ovrin.conf" >/dev/null
}

# Returns non-zero (after saying where to look) when the server did not come up in time;
# the postmaster may still be running then, so callers can record and stop it.
ovrin_pg_start() {
  local datadir=$1 log=$2
  if ! ovrin_as_postgres "$OVRIN_PG_BIN/pg_ctl" -D "$datadir" -l "$log" \
    -w -t "$OVRIN_START_TIMEOUT" start >/dev/null 2>&1; then
    ovrin_note "PostgreSQL did not start within ${OVRIN_START_TIMEOUT}s; see $log"
    return 1
  fi
}

# Prints the postmaster's PID from DATADIR/postmaster.pid (empty when there is none).
ovrin_pg_pid() {
  local file=$1/postmaster.pid
  if [[ -r $file ]]; then
    head -n 1 "$file"
  else
    # shellcheck disable=SC2016 # expanded by the inner shell
    ovrin_as_postgres sh -c 'test -f "$1" && head -n 1 "$1" || true' sh "$file" 2>/dev/null ||
      true
  fi
}

ovrin_pg_dsn() {
  local port=$1 db=$2
  printf 'postgres://ovrin:ovrin@127.0.0.1:%s/%s?sslmode=disable\n' "$port" "$db"
}

# Runs SQL from stdin as the postgres superuser over the unix socket.
ovrin_pg_admin() {
  local sockdir=$1 port=$2 db=$3
  PGOPTIONS='-c client_min_messages=warning' \
    "$OVRIN_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$sockdir" -p "$port" -U postgres -d "$db" \
    -f - >/dev/null
}

# PostgreSQL's extension directory (where CREATE EXTENSION finds NAME.control).
ovrin_pg_extension_dir() {
  if [[ -x $OVRIN_PG_BIN/pg_config ]]; then
    echo "$("$OVRIN_PG_BIN/pg_config" --sharedir)/extension"
  else
    echo /usr/share/postgresql/15/extension
  fi
}

# Installs the SQL-only extension files of SRC (*.control and *--*.sql) into PostgreSQL's
# extension directory where they are missing or differ. Quiet, and needs root only when
# something has to be written.
ovrin_pg_install_extension_files() {
  local src=$1 dest file target
  dest=$(ovrin_pg_extension_dir)
  [[ -d $dest ]] || ovrin_die "$dest is missing; run scripts/install-deps"
  for file in "$src"/*.control "$src"/*--*.sql; do
    [[ -f $file ]] || continue
    target=$dest/${file##*/}
    cmp -s -- "$file" "$target" && continue
    # Copy beside the target, then rename: a server reading the file never sees half of it.
    if ! ovrin_as_root install -m 644 -T -- "$file" "$target.ovrin-new" ||
      ! ovrin_as_root mv -f -- "$target.ovrin-new" "$target"; then
      ovrin_die "cannot install ${file##*/} into $dest"
    fi
  done
}

# Makes sure the superuser `ovrin` (password `ovrin`) and database DB exist with pgvector in
# it, then proves a password login over TCP answers a query.
ovrin_pg_ensure_database() {
  local sockdir=$1 port=$2 db=$3 log=$4
  ovrin_pg_admin "$sockdir" "$port" postgres <<SQL || ovrin_die "creating user/database failed"
SELECT 'CREATE ROLE ovrin LOGIN SUPERUSER PASSWORD ''ovrin'''
  WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'ovrin') \gexec
SELECT 'CREATE DATABASE $db OWNER ovrin'
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '$db') \gexec
SQL
  ovrin_pg_admin "$sockdir" "$port" "$db" <<<"CREATE EXTENSION IF NOT EXISTS vector;" ||
    ovrin_die "CREATE EXTENSION vector failed in $db; is pgvector installed (scripts/install-deps)?"
  ovrin_wait_ready PostgreSQL "" "$log" \
    "$OVRIN_PG_BIN/psql" -X -q -t "$(ovrin_pg_dsn "$port" "$db")" -c 'SELECT 1'
}

# --- MariaDB ------------------------------------------------------------------------------

# Creates a fresh MariaDB data directory in DIR/data. root@localhost logs in through the
# unix socket as the OS user running this, so no password is ever set for it.
# No --user here: with it, mariadb-install-db also re-owns the system's PAM plugin
# directory, and it breaks on data paths with spaces. Bootstrapping as root works without.
ovrin_mariadb_init() {
  local dir=$1
  ovrin_require "$OVRIN_MARIADBD" /usr/bin/mariadb-install-db
  mkdir -p "$dir/data" "$dir/tmp"
  if ! (cd / && mariadb-install-db --no-defaults --datadir="$dir/data" \
    --skip-test-db --skip-name-resolve \
    --auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)" \
    >"$dir/install.log" 2>&1); then
    ovrin_die "mariadb-install-db failed; see $dir/install.log"
  fi
}

# Starts mariadbd on 127.0.0.1:PORT from DIR (initialised by ovrin_mariadb_init), detached
# from our session, and waits until root can run a query. Prints the server's PID.
# Server time zone stays the default: our client pins each session to UTC itself.
ovrin_mariadb_start() {
  local dir=$1 port=$2
  local user_opts=()
  ovrin_is_root && user_opts=(--user=root)
  ovrin_check_socket_dir "$dir"
  setsid "$OVRIN_MARIADBD" --no-defaults "${user_opts[@]}" \
    --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --log-error="$dir/server.log" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=32M \
    --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-use-native-aio=0 \
    --max-connections=300 \
    </dev/null >>"$dir/server.log" 2>&1 &
  local pid=$!
  # Not a process-group leader, so setsid ran mariadbd in place: $! is the server itself.
  echo "$pid"
}

ovrin_mariadb_root() {
  local dir=$1
  shift
  mariadb --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -uroot "$@"
}

ovrin_mariadb_dsn() {
  local port=$1 db=$2
  printf 'ovrin:ovrin@tcp(127.0.0.1:%s)/%s?parseTime=true\n' "$port" "$db"
}

# Waits for the server, then creates database DB and user ovrin/ovrin with all rights
# (including creating other databases, and CREATE ROUTINE for the stored functions tests
# install; the server keeps no binary log, so creating them needs nothing more) and proves
# a password login over TCP works.
ovrin_mariadb_ensure_database() {
  local dir=$1 port=$2 db=$3 pid=$4
  ovrin_wait_ready MariaDB "$pid" "$dir/server.log" ovrin_mariadb_root "$dir" -e 'SELECT 1'
  ovrin_mariadb_root "$dir" <<SQL || ovrin_die "creating user/database failed on MariaDB"
CREATE DATABASE IF NOT EXISTS \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER IF NOT EXISTS 'ovrin'@'%' IDENTIFIED BY 'ovrin';
CREATE USER IF NOT EXISTS 'ovrin'@'localhost' IDENTIFIED BY 'ovrin';
GRANT ALL PRIVILEGES ON *.* TO 'ovrin'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'ovrin'@'localhost' WITH GRANT OPTION;
SQL
  ovrin_wait_ready MariaDB "$pid" "$dir/server.log" \
    mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$port" -uovrin -povrin "$db" \
    -e 'SELECT 1'
}
