#!/usr/bin/env bash
# The embedded SQLite backend against PostgreSQL on the same machine, same run:
#   sqlite.raw_writes.*  10,000 memories POSTed by 16 clients in raw mode until
#                        all are stored (fake embedder, 2 ms a call), on each
#                        backend, and SQLite's speed as a share of PostgreSQL's;
#   sqlite.ready_ms      from exec to /healthz answering 200 on a fresh data
#                        directory (what `make run` waits for after its build);
#   sqlite.rss_idle_kib  resident memory of the READY service on SQLite.
#
# Usage: run-sqlite-bench.sh BUILD_DIR (needs OVRIN_TEST_PG_DSN: scripts/test-services)
# Env:   BENCH_WRITES (10000).
set -euo pipefail

build_dir=${1:?usage: run-sqlite-bench.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
server_bin="$build_dir/ovrin-server"
writes=${BENCH_WRITES:-10000}
clients=16
[[ -x $server_bin ]] || { echo "run-sqlite-bench: build $server_bin first" >&2; exit 1; }
[[ -n ${OVRIN_TEST_PG_DSN:-} ]] || { echo "run-sqlite-bench: OVRIN_TEST_PG_DSN is not set" >&2; exit 1; }

source "$root/bench/http/lib.sh"
work=$(mktemp -d)
scratch_databases "sq"
key="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
start_embed_fake --delay-ms 2 --procs 2
server_port=$(free_port)

start_sqlite_service() {
  local started
  started=$(date +%s%N)
  env OVRIN_PORT="$server_port" OVRIN_DB_BACKEND=sqlite OVRIN_DATA_DIR="$work/data" \
    OVRIN_TIDB_ZERO_ENABLED=false OVRIN_FTS_ENABLED=true \
    OVRIN_BOOTSTRAP_TENANT_ENABLED=true OVRIN_BOOTSTRAP_TENANT_ID="$key" OVRIN_BOOTSTRAP_TENANT_DB_NAME=bench \
    OVRIN_UPLOAD_DIR="$work/uploads" OVRIN_EMBED_BASE_URL="http://127.0.0.1:$fake_port/v1" \
    OVRIN_RATE_LIMIT=1000000 OVRIN_RATE_BURST=1000000 \
    "$server_bin" >>"$work/sqlite.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 2000); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$server_port/healthz") == 200 ]] && break
    sleep 0.005
  done
  ready_ms=$((($(date +%s%N) - started) / 1000000))
}

# The count of stored memories, one line per statement read (post_writes.py
# polls it as it polls psql).
sqlite_counter=(/usr/bin/python3 -c '
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
for line in sys.stdin:
    print(db.execute(line).fetchone()[0], flush=True)
' "$work/data/tenants/bench.db")

start_bench_service
pg_out=$(/usr/bin/python3 "$root/bench/api/post_writes.py" "$server_port" "$key" "$writes" "$clients" -- \
  psql "$(pg_dsn "$tenant_db")" -X -q -At -v ON_ERROR_STOP=1)
stop "$server_pid"
pg_s=$(sed -n 's/^raw_writes.ours_s=//p' <<<"$pg_out")

server_port=$(free_port)
start_sqlite_service
sleep 1
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
sq_out=$(/usr/bin/python3 "$root/bench/api/post_writes.py" "$server_port" "$key" "$writes" "$clients" -- \
  "${sqlite_counter[@]}")
stop "$server_pid"
sq_s=$(sed -n 's/^raw_writes.ours_s=//p' <<<"$sq_out")

echo "sqlite.ready_ms=$ready_ms"
echo "sqlite.rss_idle_kib=$rss"
sed 's/^raw_writes.ours_/sqlite.raw_writes.postgres_/' <<<"$pg_out"
sed 's/^raw_writes.ours_/sqlite.raw_writes.sqlite_/' <<<"$sq_out"
echo "sqlite.raw_writes.ratio=$(awk -v a="$pg_s" -v b="$sq_s" 'BEGIN {printf "%.3f", a / b}')"
echo "sqlite.raw_writes.ratio_goal=0.5"
