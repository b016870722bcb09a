#!/usr/bin/env bash
# Scale figures of the HTTP API on PostgreSQL, each printed with its goal:
#   scale.*    one tenant holding BENCH_SCALE_ROWS memories (1,000,000) of the
#              synthetic corpus (bench/search/corpus.hpp), loaded by binary
#              COPY with the text indexes made afterwards; the HNSW index's
#              build time; p50 and p99 of one client's searches per kind
#              (vector: a text no memory holds, so only the vector leg
#              answers; hybrid: a word in 0.2 % of the texts; keyword: a token
#              in four texts, with no embedder and full-text off; cjk: a
#              two-character word in 0.2 %, hybrid and keyword); recall@10 of
#              the vector leg and of a search filtered to an agent holding
#              1.1 % of the rows, against the exact answers (brute force over
#              the corpus).
#   tenants.*  BENCH_SCALE_TENANTS tenants (1,000), each a database of its own
#              with BENCH_SCALE_TENANT_ROWS memories, on the same server;
#              lists and searches offered at a fixed BENCH_SCALE_RATE (500 a
#              second) for BENCH_SCALE_SECONDS, tenants drawn Zipf-like; p50
#              and p99 per kind, errors, the tenant connections open on the
#              server sampled against OVRIN_TENANT_POOL_TOTAL_LIMIT, the
#              service's resident memory. Once per limit in
#              BENCH_SCALE_POOL_LIMITS ("200 1000": the default, and one that
#              holds every tenant), each twice on one service: cold (tenants
#              opened as their first requests come) and warm.
#
# Usage: run-scale-bench.sh BUILD_DIR (needs OVRIN_TEST_PG_DSN: a PostgreSQL
#        with pgvector whose max_connections exceeds the largest pool limit,
#        and a buffer cache that holds the table and its indexes)
# Env:   BENCH_SCALE_ROWS (1000000), BENCH_SCALE_DIMS (1536: the vector width,
#        given to the service as OVRIN_EMBED_DIMS), BENCH_SCALE_JOBS (4 COPY
#        connections), BENCH_SCALE_HNSW_MEM (maintenance_work_mem of the build,
#        10GB), BENCH_SCALE_HNSW_WORKERS (7), BENCH_SCALE_SEARCHES (500 per
#        kind), BENCH_SCALE_TENANTS (1000), BENCH_SCALE_TENANT_ROWS (200),
#        BENCH_SCALE_RATE (500), BENCH_SCALE_SECONDS (60),
#        BENCH_SCALE_POOL_LIMITS, BENCH_SCALE_EMBED_DELAY_MS (0: the fake
#        embedder answers at once, so latencies are the service's and the
#        database's), BENCH_SCALE_EF_SEARCH ("200 400": OVRIN_HNSW_EF_SEARCH
#        values whose vector figures are measured besides the default 100),
#        BENCH_SCALE_HNSW_WITH (the index's parameters, by default the
#        service's "ef_construction = 128"; e.g. "m = 32, ef_construction = 256"),
#        BENCH_SCALE_ONLY (million or tenants).
set -euo pipefail

build_dir=${1:?usage: run-scale-bench.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
server_bin="$build_dir/ovrin-server"
seed="$build_dir/bench/search/search_seed"
rows=${BENCH_SCALE_ROWS:-1000000}
dims=${BENCH_SCALE_DIMS:-1536}
jobs=${BENCH_SCALE_JOBS:-4}
hnsw_mem=${BENCH_SCALE_HNSW_MEM:-10GB}
hnsw_workers=${BENCH_SCALE_HNSW_WORKERS:-7}
searches=${BENCH_SCALE_SEARCHES:-500}
tenants=${BENCH_SCALE_TENANTS:-1000}
tenant_rows=${BENCH_SCALE_TENANT_ROWS:-200}
rate=${BENCH_SCALE_RATE:-500}
load_seconds=${BENCH_SCALE_SECONDS:-60}
pool_limits=${BENCH_SCALE_POOL_LIMITS:-"200 $tenants"}
embed_delay=${BENCH_SCALE_EMBED_DELAY_MS:-0}
ef_sweep=${BENCH_SCALE_EF_SEARCH:-"200 400"}
hnsw_with=${BENCH_SCALE_HNSW_WITH:-"ef_construction = 128"}
recall_queries=50
agent=agent-1  # every 90th memory but those of the agent holding a tenth: 1.1 %

for tool in curl psql; do
  command -v "$tool" >/dev/null || { echo "run-scale-bench: $tool not found on PATH" >&2; exit 1; }
done
[[ -x $server_bin && -x $seed ]] || { echo "run-scale-bench: build $server_bin and $seed first" >&2; exit 1; }
[[ -n ${OVRIN_TEST_PG_DSN:-} ]] || { echo "run-scale-bench: OVRIN_TEST_PG_DSN is not set" >&2; exit 1; }

source "$root/bench/http/lib.sh"
wanted() { [[ -z ${BENCH_SCALE_ONLY:-} || " $BENCH_SCALE_ONLY " == *" $1 "* ]]; }
work=$(mktemp -d)
scratch_databases "x"
tenant_sql() { psql "$(pg_dsn "$tenant_db")" -X -q -At -v ON_ERROR_STOP=1 -c "$1"; }
admin_sql() { psql "$admin_dsn" -X -q -At -v ON_ERROR_STOP=1 -c "$1"; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
goal() {  # key, value, comparison (le or ge), goal
  awk -v k="$1" -v v="$2" -v c="$3" -v g="$4" 'BEGIN {
    ok = (c == "le") ? (v + 0 <= g + 0) : (v + 0 >= g + 0)
    printf "%s=%s (goal %s %s: %s)\n", k, v, (c == "le" ? "<=" : ">="), g, (ok ? "met" : "MISSED") }'
}
key="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
summary=()

"$seed" "--dims=$dims" scale-queries "$rows" 100 >"$work/queries"
"$seed" "--dims=$dims" scale-vectors 300 >"$work/vectors"
start_embed_fake --delay-ms "$embed_delay" --procs 2 --dims "$dims" --vectors "$work/vectors"
# A port of its own for every start: the machine's other work may take one
# that was free at the first.
start_scale_service() {
  server_port=$(free_port)
  start_bench_service "$@"
}
service_env=(OVRIN_EMBED_DIMS="$dims" OVRIN_TENANT_POOL_MAX_OPEN=16 OVRIN_TENANT_POOL_MAX_IDLE=16)

if wanted million; then
# --- one tenant, a million memories ------------------------------------------
start_scale_service "${service_env[@]}"
stop "$server_pid"
# The GIN text indexes the service made are put back after the load (each
# row added to them one at a time would take longer than building them).
tenant_sql "SELECT indexdef FROM pg_indexes WHERE tablename = 'memories' AND indexdef LIKE '% USING gin %'" \
  >"$work/text_indexes"
while IFS= read -r def; do
  tenant_sql "DROP INDEX $(sed -E 's/^CREATE INDEX ([^ ]+) .*/\1/' <<<"$def")"
done <"$work/text_indexes"
t0=$(date +%s.%N)
"$seed" "--dims=$dims" load "$(pg_dsn "$tenant_db")" "$rows" "$jobs"
seed_s=$(seconds_since "$t0")
t0=$(date +%s.%N)
while IFS= read -r def; do
  tenant_sql "SET maintenance_work_mem = '1GB'; SET max_parallel_maintenance_workers = $hnsw_workers; $def"
done <"$work/text_indexes"
text_index_s=$(seconds_since "$t0")
t0=$(date +%s.%N)
# The service's own HNSW statement (ef_construction 128, unless
# BENCH_SCALE_HNSW_WITH says otherwise), with the memory and the workers that
# make the graph fit and the build parallel.
tenant_sql "SET maintenance_work_mem = '$hnsw_mem'; SET max_parallel_maintenance_workers = $hnsw_workers;
            CREATE INDEX IF NOT EXISTS idx_memory_embedding ON memories USING hnsw (embedding vector_cosine_ops)
            WITH ($hnsw_with)"
hnsw_s=$(seconds_since "$t0")
tenant_sql "ANALYZE memories"
stored=$(tenant_sql "SELECT count(*) FROM memories")
[[ $stored == "$rows" ]] || { echo "run-scale-bench: $stored of $rows memories stored" >&2; exit 1; }
echo "scale.rows=$rows"
echo "scale.dims=$dims"
echo "scale.seed_s=$seed_s"
echo "scale.seed_rows_per_s=$(awk -v n="$rows" -v s="$seed_s" 'BEGIN { printf "%.0f", n / s }')"
echo "scale.text_index_build_s=$text_index_s"
echo "scale.hnsw_with=$hnsw_with"
echo "scale.hnsw_build_s=$hnsw_s"
echo "scale.table_mb=$(tenant_sql "SELECT pg_total_relation_size('memories') / 1048576")"
echo "scale.hnsw_index_mb=$(tenant_sql "SELECT pg_relation_size('idx_memory_embedding') / 1048576")"

t0=$(date +%s.%N)
"$seed" "--dims=$dims" exact "$rows" "$recall_queries" "$agent" 4 >"$work/exact"
echo "scale.exact_s=$(seconds_since "$t0")"
start_scale_service "${service_env[@]}" OVRIN_PG_HNSW_INDEX=true OVRIN_HNSW_EF_SEARCH=100
latency() { /usr/bin/python3 "$root/bench/scale/search_latency.py" "$server_port" "$key" "$work/queries" "$@"; }
latency vector "$searches" vector --exact "$work/exact" --exact-set all | tee "$work/vector.out"
latency vector "$searches" vector_agent --agent "$agent" --exact "$work/exact" --exact-set agent |
  tee "$work/vector_agent.out"
latency hybrid "$searches" hybrid | tee "$work/hybrid.out"
latency cjk "$searches" cjk_hybrid | tee "$work/cjk_hybrid.out"
stop "$server_pid"
# What a wider candidate list (OVRIN_HNSW_EF_SEARCH) buys in recall and costs
# in time at this size.
for ef in $ef_sweep; do
  start_scale_service "${service_env[@]}" OVRIN_PG_HNSW_INDEX=true OVRIN_HNSW_EF_SEARCH="$ef"
  latency vector "$searches" "vector_ef$ef" --exact "$work/exact" --exact-set all | tee "$work/vector_ef$ef.out"
  latency vector "$searches" "vector_agent_ef$ef" --agent "$agent" --exact "$work/exact" --exact-set agent |
    tee "$work/vector_agent_ef$ef.out"
  stop "$server_pid"
done
# No embedder and full-text off: every search is the keyword (ILIKE) leg.
start_scale_service "${service_env[@]}" OVRIN_PG_HNSW_INDEX=true OVRIN_EMBED_BASE_URL= OVRIN_FTS_ENABLED=false
latency keyword "$searches" keyword | tee "$work/keyword.out"
latency cjk "$searches" cjk_keyword | tee "$work/cjk_keyword.out"
stop "$server_pid"
figure() { sed -n "s/^scale.$1=//p" "$work/$2.out"; }
summary+=("$(goal scale.vector_p50_ms "$(figure vector_p50_ms vector)" le 5)")
summary+=("$(goal scale.vector_recall10 "$(figure vector_recall10 vector)" ge 0.98)")
summary+=("$(goal scale.vector_agent_recall10 "$(figure vector_agent_recall10 vector_agent)" ge 0.95)")
for ef in $ef_sweep; do
  summary+=("$(goal "scale.vector_ef$ef"_p50_ms "$(figure "vector_ef$ef"_p50_ms "vector_ef$ef")" le 5)")
  summary+=("$(goal "scale.vector_ef$ef"_recall10 "$(figure "vector_ef$ef"_recall10 "vector_ef$ef")" ge 0.98)")
  summary+=("$(goal "scale.vector_agent_ef$ef"_recall10 "$(figure "vector_agent_ef$ef"_recall10 "vector_agent_ef$ef")" ge 0.95)")
done
tenant_sql "DROP TABLE memories"
fi

if wanted tenants; then
# --- many tenants on one server ------------------------------------------------
# A template tenant made by the service, copied once per tenant.
tmpl_db=bench_xtmpl_$$_$RANDOM
admin_sql "CREATE DATABASE $tmpl_db"
dbs+=("$tmpl_db")
control_sql() { psql "$(pg_dsn "$control_db")" -X -q -v ON_ERROR_STOP=1 "$@" >/dev/null; }
saved_tenant_db=$tenant_db
tenant_db=$tmpl_db
# The single tenant's row is made afresh for the template (its name is fixed).
control_sql -c "DELETE FROM tenants"
start_scale_service "${service_env[@]}"
stop "$server_pid"
"$seed" "--dims=$dims" load "$(pg_dsn "$tmpl_db")" "$tenant_rows"
tenant_db=$saved_tenant_db
control_sql -c "DELETE FROM tenants"
t0=$(date +%s.%N)
: >"$work/keys"
for i in $(seq 1 "$tenants"); do
  db=bench_xt${i}_$$
  echo "CREATE DATABASE $db TEMPLATE $tmpl_db STRATEGY FILE_COPY;" >>"$work/databases.sql"
  dbs+=("$db")
  tid="bench-t$i-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  echo "$tid" >>"$work/keys"
  printf "INSERT INTO tenants (id, name, db_host, db_port, db_user, db_password, db_name, provider, status)
          VALUES ('%s', '%s', '%s', %s, '%s', '%s', '%s', 'bench', 'active');\n" \
    "$tid" "$tid" "$pg_host" "$pg_port" "$pg_user" "$pg_pass" "$db" >>"$work/tenants.sql"
done
psql "$admin_dsn" -X -q -v ON_ERROR_STOP=1 -f "$work/databases.sql" >/dev/null
control_sql -f "$work/tenants.sql"
echo "tenants.count=$tenants"
echo "tenants.rows_each=$tenant_rows"
echo "tenants.setup_s=$(seconds_since "$t0")"
db_pattern="bench_xt%_$$"
for limit in $pool_limits; do
  server_port=$(free_port)
  env OVRIN_PORT="$server_port" OVRIN_DSN="$(pg_dsn "$control_db")" \
    OVRIN_DB_BACKEND=postgres OVRIN_DB_FLAVOR=postgres OVRIN_TIDB_ZERO_ENABLED=false OVRIN_FTS_ENABLED=true \
    OVRIN_UPLOAD_DIR="$work/uploads" OVRIN_EMBED_BASE_URL="http://127.0.0.1:$fake_port/v1" OVRIN_EMBED_DIMS="$dims" \
    OVRIN_RATE_LIMIT=1000000 OVRIN_RATE_BURST=1000000 OVRIN_TENANT_POOL_TOTAL_LIMIT="$limit" \
    "$server_bin" >>"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_listening "$server_port" "$server_pid"
  for _ in $(seq 1 600); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$server_port/healthz") == 200 ]] && break
    sleep 0.05
  done
  # Twice on the same service: cold, each tenant's handle opened when its
  # first request comes; then warm, the handles the first run opened still
  # cached (well within the pool's idle timeout).
  for phase in cold warm; do
    /usr/bin/python3 "$root/bench/scale/tenant_load.py" "$server_port" "$work/keys" "$work/queries" \
      --rate "$rate" --seconds "$load_seconds" --pid "$server_pid" --label "tenants.limit_$limit.$phase" \
      --db-pattern "$db_pattern" -- psql "$admin_dsn" -X -q -At -v ON_ERROR_STOP=1 | tee "$work/tenants_$limit.$phase.out"
    figure() { sed -n "s/^tenants.limit_$limit.$phase.$1=//p" "$work/tenants_$limit.$phase.out"; }
    summary+=("$(goal "tenants.limit_$limit.$phase.list_p99_ms" "$(figure list_p99_ms)" le 20)")
    summary+=("$(goal "tenants.limit_$limit.$phase.conns_max" "$(figure conns_max)" le "$limit")")
    summary+=("$(goal "tenants.limit_$limit.$phase.errors" "$(figure errors)" le 0)")
  done
  stop "$server_pid"
  # The next run starts with no tenant connection left over.
  admin_sql "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname LIKE '$db_pattern'" >/dev/null
done
fi

echo "scale.summary:"
for line in "${summary[@]}"; do echo "  $line"; done
