#!/usr/bin/env bash
# The HTTP API of a READY single-tenant service on PostgreSQL against
# baselines measured in the same run:
#   rss.*           resident memory idle, and with 1,000 idle keep-alive
#                   connections open;
#   healthz_chain.* GET /healthz through the whole middleware chain (request
#                   ID, request log line to a file, rate limiter, metrics)
#                   against nginx serving a file of the same size;
#   raw_writes.*    10,000 memories POSTed by 16 clients in raw mode until all
#                   are stored, against the mem0ai package (Memory.add without
#                   inference, pgvector store) and LangGraph's PostgresStore
#                   (put, with its pgvector index) on the same server, all
#                   embedding through the same fake endpoint (2 ms a call);
#   list16.*        GET /v1alpha2/nimbs/memories?limit=50 over 10,000 memories
#                   by 16 connections, against its two statements run through
#                   the sql layer by 16 threads.
#
# Usage: run-api-bench.sh BUILD_DIR (needs OVRIN_TEST_PG_DSN: scripts/test-services)
# Env:   BENCH_SECONDS (default 10) per wrk measurement; BENCH_MEM0_DIR, the
#        scratch directory mem0ai is installed into (default /tmp/ovrin-bench-mem0;
#        BENCH_MEM0=skip leaves that side out); BENCH_LANGGRAPH_DIR, the one
#        LangGraph's store is installed into (default /tmp/ovrin-bench-langgraph;
#        BENCH_LANGGRAPH=skip leaves it out); BENCH_WRITES (10000); BENCH_ONLY,
#        a space-separated choice of rss, healthz, writes, list and langgraph
#        (default: all five and mem0); BENCH_LIST_POOLS, the tenant pool sizes
#        the list is measured with besides the default (default 16).
set -euo pipefail

build_dir=${1:?usage: run-api-bench.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
server_bin="$build_dir/ovrin-server"
list_bare="$build_dir/bench/api/list_bare"
seconds=${BENCH_SECONDS:-10}
mem0_dir=${BENCH_MEM0_DIR:-/tmp/ovrin-bench-mem0}
langgraph_dir=${BENCH_LANGGRAPH_DIR:-/tmp/ovrin-bench-langgraph}
writes=${BENCH_WRITES:-10000}
clients=16
idle_conns=1000

for tool in wrk nginx curl psql; do
  command -v "$tool" >/dev/null || { echo "run-api-bench: $tool not found on PATH" >&2; exit 1; }
done
[[ -x $server_bin && -x $list_bare ]] || { echo "run-api-bench: build $server_bin and $list_bare first" >&2; exit 1; }
[[ -n ${OVRIN_TEST_PG_DSN:-} ]] || { echo "run-api-bench: OVRIN_TEST_PG_DSN is not set" >&2; exit 1; }

source "$root/bench/http/lib.sh"
wanted() { [[ -z ${BENCH_ONLY:-} || " $BENCH_ONLY " == *" $1 "* ]]; }
median() { sort -g | sed -n 2p; }
work=$(mktemp -d)
scratch_databases ""
psql "$(pg_dsn "$mem0_db")" -X -q -v ON_ERROR_STOP=1 -c "CREATE EXTENSION IF NOT EXISTS vector" >/dev/null
tenant_sql() { psql "$(pg_dsn "$tenant_db")" -X -q -At -v ON_ERROR_STOP=1 -c "$1"; }
key="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

# The fake embeddings endpoint, 2 ms a call (bench/api/embed_fake.py: the
# tests' scriptable fake would cap both sides near 400 calls a second). It
# stops when its standard input closes, at exit.
start_embed_fake --delay-ms 2 --procs 2

# The service, READY on its tenant; its log (one line a request) goes to a
# file, as it would in production. Arguments are extra VAR=value settings.
server_port=$(free_port)
# The tenant pool as configured by default (at most 10 connections, 5 kept
# idle), and sized to the 16 clients: the second separates what the pool's
# size costs from what each request costs.
pool16=(OVRIN_TENANT_POOL_MAX_OPEN="$clients" OVRIN_TENANT_POOL_MAX_IDLE="$clients")
start_bench_service

if wanted rss; then
# --- rss: resident memory ------------------------------------------------------
vmrss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
sleep 1
rss_idle=$(vmrss "$server_pid")
exec {conns_in}> >(exec /usr/bin/python3 "$root/bench/api/idle_conns.py" "$server_port" "$idle_conns" >"$work/conns.out")
conns_pid=$!
pids+=("$conns_pid")
for _ in $(seq 1 1200); do grep -q '^open' "$work/conns.out" 2>/dev/null && break; sleep 0.05; done
grep -q "^open $idle_conns\$" "$work/conns.out" || { echo "run-api-bench: the idle connections did not open" >&2; exit 1; }
sleep 1
rss_conns=$(vmrss "$server_pid")
exec {conns_in}>&-
stop "$conns_pid"
echo "rss.idle_kib=$rss_idle"
echo "rss.idle_mib=$(awk -v k="$rss_idle" 'BEGIN {printf "%.1f", k/1024}')"
echo "rss.idle_goal_mib=16"
echo "rss.conns_${idle_conns}_kib=$rss_conns"
echo "rss.per_conn_kib=$(awk -v a="$rss_conns" -v b="$rss_idle" -v n="$idle_conns" 'BEGIN {printf "%.2f", (a-b)/n}')"
echo "rss.per_conn_goal_kib=64"

fi

if wanted healthz; then
# --- healthz: through the chain against nginx -------------------------------
healthz_body=$(curl -s "http://127.0.0.1:$server_port/healthz"; echo x)
healthz_body=${healthz_body%x}
nginx_port=$(free_port)
start_nginx "$nginx_port" "$healthz_body"
check_body "http://127.0.0.1:$nginx_port/healthz" "$healthz_body"
# Three rounds side by side, each ours then nginx: on a shared machine the
# load moves between rounds; the medians are reported.
rounds=()
for round in 1 2 3; do
  a=$(measure "http://127.0.0.1:$server_port/healthz" no -t2 -c64 -d"${seconds}s")
  b=$(measure "http://127.0.0.1:$nginx_port/healthz" no -t2 -c64 -d"${seconds}s")
  rounds+=("$a $b")
done
stop "$nginx_pid"
ours_rps=$(printf '%s\n' "${rounds[@]}" | awk '{print $1}' | median)
nginx_rps=$(printf '%s\n' "${rounds[@]}" | awk '{print $2}' | median)
ratio=$(printf '%s\n' "${rounds[@]}" | awk '{printf "%.3f\n", $1 / $2}' | median)
echo "healthz_chain.log=file"
echo "healthz_chain.body_bytes=${#healthz_body}"
echo "healthz_chain.ours_rps=$ours_rps"
echo "healthz_chain.nginx_rps=$nginx_rps"
echo "healthz_chain.round_ratios=$(printf '%s\n' "${rounds[@]}" | awk '{printf "%.3f ", $1 / $2}')"
echo "healthz_chain.ratio=$ratio"
echo "healthz_chain.goal=1.0"

fi

if wanted writes; then
# --- writes: raw writes -------------------------------------------------------------
count_cmd=(psql "$(pg_dsn "$tenant_db")" -X -q -At -v ON_ERROR_STOP=1)
ours_out=$(/usr/bin/python3 "$root/bench/api/post_writes.py" "$server_port" "$key" "$writes" "$clients" -- "${count_cmd[@]}")
echo "$ours_out"
ours_s=$(sed -n 's/^raw_writes.ours_s=//p' <<<"$ours_out")
embedded=$(tenant_sql "SELECT count(*) FROM memories WHERE embedding IS NOT NULL")
echo "raw_writes.ours_embedded=$embedded"
stop "$server_pid"
tenant_sql "TRUNCATE memories"
start_bench_service "${pool16[@]}"
pool16_out=$(/usr/bin/python3 "$root/bench/api/post_writes.py" "$server_port" "$key" "$writes" "$clients" -- "${count_cmd[@]}")
sed 's/^raw_writes.ours_/raw_writes.ours_pool16_/' <<<"$pool16_out"
ours_pool16_s=$(sed -n 's/^raw_writes.ours_s=//p' <<<"$pool16_out")
stop "$server_pid"
start_bench_service

fi

if wanted list; then
# --- list: 50 over 10,000 memories -----------------------------------------
tenant_sql "TRUNCATE memories"
tenant_sql "INSERT INTO memories (id, content, source, tags, metadata, memory_type, agent_id, state, version,
                                  updated_by, created_at, updated_at)
            SELECT gen_random_uuid()::text,
                   'benchmark memory ' || g || ': the user prefers tea over coffee in the morning and works on project ' || g % 97,
                   'bench', '[\"bench\", \"tea\"]'::jsonb, '{\"n\": 1}'::jsonb, 'insight', 'bench', 'active', 1, 'bench',
                   now() - g * interval '1 second', now() - g * interval '1 second'
            FROM generate_series(1, 10000) g"
tenant_sql "VACUUM ANALYZE memories"
list_url="http://127.0.0.1:$server_port/v1alpha2/nimbs/memories?limit=50"
total=$(curl -s -H "X-API-Key: $key" "$list_url" | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["total"], len(d["memories"]))')
[[ $total == "10000 50" ]] || { echo "run-api-bench: list answered total/page '$total'" >&2; exit 1; }
# Three rounds side by side, each ours then the bare statements (the service
# stays up, idle, while they run); the medians are reported.
list_rounds=()
for round in 1 2 3; do
  a=$(OVRIN_BENCH_KEY=$key measure "$list_url" no -t2 -c"$clients" -d"${seconds}s" -s "$root/bench/api/list.lua")
  bare_out=$("$list_bare" "$(pg_dsn "$tenant_db")" "$seconds" "$clients")
  b=$(sed -n 's/^list16.bare_rps=//p' <<<"$bare_out")
  list_rounds+=("$a $b")
done
stop "$server_pid"
# The same list with the tenant pool at other sizes (open and idle alike):
# BENCH_LIST_POOLS, default 16.
declare -A list_pool_rps
for size in ${BENCH_LIST_POOLS:-$clients}; do
  start_bench_service OVRIN_TENANT_POOL_MAX_OPEN="$size" OVRIN_TENANT_POOL_MAX_IDLE="$size"
  list_pool_rps[$size]=$(OVRIN_BENCH_KEY=$key measure "$list_url" no -t2 -c"$clients" -d"${seconds}s" -s "$root/bench/api/list.lua")
  stop "$server_pid"
done
list_rps=$(printf '%s\n' "${list_rounds[@]}" | awk '{print $1}' | median)
bare_rps=$(printf '%s\n' "${list_rounds[@]}" | awk '{print $2}' | median)
echo "list16.ours_rps=$list_rps"
echo "list16.bare_rps=$bare_rps"
grep '^list16.bare_total=' <<<"$bare_out"
for size in ${BENCH_LIST_POOLS:-$clients}; do echo "list16.ours_pool${size}_rps=${list_pool_rps[$size]}"; done
echo "list16.round_ratios=$(printf '%s\n' "${list_rounds[@]}" | awk '{printf "%.3f ", $1 / $2}')"
echo "list16.ratio=$(printf '%s\n' "${list_rounds[@]}" | awk '{printf "%.3f\n", $1 / $2}' | median)"
echo "list16.goal=0.85"
for size in ${BENCH_LIST_POOLS:-$clients}; do
  awk -v n="$size" -v a="${list_pool_rps[$size]}" -v b="$bare_rps" 'BEGIN { printf "list16.ratio_pool%s=%.3f\n", n, a / b }'
done

fi

# --- raw writes through LangGraph's PostgresStore ----------------------------
# Its put embeds the text (one call to the same fake) and stores the item and
# its vector; the store's setup makes its HNSW index, so every put adds to it.
if [[ ${BENCH_LANGGRAPH:-} != skip && -n ${ours_s:-} ]] && wanted langgraph; then
  ensure_langgraph "$langgraph_dir"
  lg_out=$(langgraph "$root/bench/api/langgraph_writes.mjs" "$langgraph_dir/node_modules" "$writes" "$clients")
  echo "$lg_out"
  lg_s=$(sed -n 's/^raw_writes.langgraph_s=//p' <<<"$lg_out")
  # Its pool holds as many connections as there are clients: against ours
  # as configured by default and sized the same (pool16).
  for side in "ratio_langgraph $ours_s" "ratio_langgraph_pool16 ${ours_pool16_s:-}"; do
    read -r name ours <<<"$side"
    [[ -n $ours ]] || continue
    awk -v k="raw_writes.$name" -v a="$lg_s" -v b="$ours" 'BEGIN { r = a / b; printf "%s=%.2f\n", k, r
      printf "%s.goal=>= 3 %s\n", k, (r >= 3 ? "met" : "MISSED") }'
  done
else
  echo "raw_writes.langgraph=skipped"
fi

# --- raw writes through mem0ai ----------------------------------------------
if [[ ${BENCH_MEM0:-} == skip || -n ${BENCH_ONLY:-} ]]; then
  echo "raw_writes.mem0=skipped"
  exit 0
fi
if [[ ! -d $mem0_dir/node_modules/mem0ai ]]; then
  # A scratch install outside the repository: nothing of it is committed.
  mkdir -p "$mem0_dir"
  [[ -f $mem0_dir/package.json ]] || echo '{"name": "mem0-bench", "private": true}' >"$mem0_dir/package.json"
  (cd "$mem0_dir" && npm install --no-audit --no-fund mem0ai pg >"$work/npm.log" 2>&1) ||
    { echo "run-api-bench: npm install mem0ai failed:" >&2; tail -n 20 "$work/npm.log" >&2; exit 1; }
fi
# As shipped (its SQLite history of every change on), then with the history
# off: the ratio is given against both.
for no_history in 0 1; do
  MEM0_TELEMETRY=false MEM0_DIR="$work/mem0" MEM0_BENCH_NO_HISTORY=$no_history \
    MEM0_BENCH_COLLECTION="bench_memories_$no_history" \
    MEM0_BENCH_PG_HOST="$pg_host" MEM0_BENCH_PG_PORT="$pg_port" MEM0_BENCH_PG_USER="$pg_user" \
    MEM0_BENCH_PG_PASSWORD="$pg_pass" MEM0_BENCH_PG_DB="$mem0_db" \
    MEM0_BENCH_EMBED_URL="http://127.0.0.1:$fake_port/v1" MEM0_BENCH_HISTORY="$work/mem0-history.db" \
    node --no-deprecation "$root/bench/api/mem0_writes.mjs" "$mem0_dir/node_modules" "$writes" "$clients" \
    >"$work/mem0.out"
  cat "$work/mem0.out"
  mem0_s=$(sed -n 's/^raw_writes.mem0\(_nohistory\)\{0,1\}_s=//p' "$work/mem0.out")
  key=raw_writes.ratio
  [[ $no_history == 1 ]] && key=raw_writes.ratio_nohistory
  awk -v k="$key" -v a="$mem0_s" -v b="$ours_s" 'BEGIN { printf "%s=%.2f\n", k, a / b }'
done
echo "raw_writes.goal=5"
