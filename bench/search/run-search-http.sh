#!/usr/bin/env bash
# Hybrid search over HTTP, 16 clients, 10,000 memories of the synthetic
# corpus (bench/search/corpus.hpp): our READY service on its PostgreSQL
# tenant (full-text on, so a search is a vector leg and a full-text leg side
# by side, with the text indexes it makes by default; then with the HNSW
# index as well, OVRIN_PG_HNSW_INDEX=true) against
# the mem0ai package's Memory.search on the same server holding the same
# texts and vectors in its pgvector collection, without and with its HNSW
# option, and against LangGraph's PostgresStore search (its default, the
# vector search over its HNSW-indexed vectors, and its hybrid mode). All
# embed through the same fake endpoint (2 ms a call), which answers each
# query text with the same vector near a topic's centre.
# Prints search16.* key=value lines: requests a second and the ratios.
#
# Usage: run-search-http.sh BUILD_DIR (needs OVRIN_TEST_PG_DSN: scripts/test-services)
# Env:   BENCH_SECONDS (default 10) per measurement; BENCH_MEM0_DIR, the scratch
#        directory mem0ai is installed into by bench/api/run-api-bench.sh
#        (default /tmp/ovrin-bench-mem0; BENCH_MEM0=skip leaves that side out);
#        BENCH_LANGGRAPH_DIR, the scratch directory LangGraph's store is
#        installed into (default /tmp/ovrin-bench-langgraph; BENCH_LANGGRAPH=skip
#        leaves it out); BENCH_SEARCH_ROWS (10000).
set -euo pipefail

build_dir=${1:?usage: run-search-http.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
server_bin="$build_dir/ovrin-server"
seed="$build_dir/bench/search/search_seed"
seconds=${BENCH_SECONDS:-10}
mem0_dir=${BENCH_MEM0_DIR:-/tmp/ovrin-bench-mem0}
langgraph_dir=${BENCH_LANGGRAPH_DIR:-/tmp/ovrin-bench-langgraph}
rows=${BENCH_SEARCH_ROWS:-10000}
clients=16
queries=300

for tool in wrk curl psql; do
  command -v "$tool" >/dev/null || { echo "run-search-http: $tool not found on PATH" >&2; exit 1; }
done
[[ -x $server_bin && -x $seed ]] || { echo "run-search-http: build $server_bin and $seed first" >&2; exit 1; }
[[ -n ${OVRIN_TEST_PG_DSN:-} ]] || { echo "run-search-http: OVRIN_TEST_PG_DSN is not set" >&2; exit 1; }

source "$root/bench/http/lib.sh"
work=$(mktemp -d)
scratch_databases "s"
tenant_sql() { psql "$(pg_dsn "$tenant_db")" -X -q -At -v ON_ERROR_STOP=1 -c "$1"; }
mem0_sql() { psql "$(pg_dsn "$mem0_db")" -X -q -At -v ON_ERROR_STOP=1 -c "$1"; }
key="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

"$seed" queries "$rows" "$queries" >"$work/queries"
"$seed" vectors "$queries" >"$work/vectors"
start_embed_fake --delay-ms 2 --procs 2 --vectors "$work/vectors"

# The service with its tenant pool sized to the clients.
server_port=$(free_port)
start_service() {
  start_bench_service OVRIN_TENANT_POOL_MAX_OPEN="$clients" OVRIN_TENANT_POOL_MAX_IDLE="$clients" "$@"
}
start_service
tenant_sql "TRUNCATE memories"
"$seed" load "$(pg_dsn "$tenant_db")" "$rows"
# The service made the text indexes with the table (OVRIN_PG_TEXT_INDEXES
# is on by default).
text_indexes=$(tenant_sql "SELECT count(*) FROM pg_indexes WHERE tablename = 'memories'
                           AND indexname IN ('idx_memory_content_fts', 'idx_memory_content_trgm')")
[[ $text_indexes == 2 ]] || { echo "run-search-http: the tenant has $text_indexes of the 2 text indexes" >&2; exit 1; }

search_url="http://127.0.0.1:$server_port/v1alpha2/nimbs/memories?q=$(head -n1 "$work/queries")&limit=10"
hits=$(curl -s -H "X-API-Key: $key" "$search_url" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["memories"]))')
[[ $hits == 10 ]] || { echo "run-search-http: a search answered $hits memories, want 10" >&2; exit 1; }
ours() {
  OVRIN_BENCH_KEY=$key OVRIN_BENCH_QUERIES="$work/queries" \
    measure "http://127.0.0.1:$server_port/" no -t2 -c"$clients" -d"${seconds}s" --timeout 30s -s "$root/bench/search/search.lua"
}
ours_text=$(ours)
stop "$server_pid"
# With the HNSW index: built here as an operator adds it to a tenant that
# has memories (the service's schema step then finds it there), and the
# service told of it, so its tenant sessions get the HNSW settings.
tenant_sql "SET maintenance_work_mem = '1GB'; CREATE INDEX IF NOT EXISTS idx_memory_embedding ON memories USING hnsw (embedding vector_cosine_ops) WITH (ef_construction = 128)"
tenant_sql "ANALYZE memories"
start_service OVRIN_PG_HNSW_INDEX=true OVRIN_HNSW_EF_SEARCH=100
ours_hnsw=$(ours)
stop "$server_pid"
echo "search16.rows=$rows"
echo "search16.ours_text_indexes_rps=$ours_text"
echo "search16.ours_text_hnsw_rps=$ours_hnsw"
tenant_sql "SELECT content FROM memories ORDER BY id" >"$work/contents"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
goal() { awk -v r="$1" -v g="$2" 'BEGIN { printf ">= %g %s", g, (r >= g ? "met" : "MISSED") }'; }
report() {  # name, ours, peer, goal
  local r
  r=$(ratio "$2" "$3")
  echo "search16.ratio_$1=$r"
  echo "search16.ratio_$1.goal=$(goal "$r" "$4")"
}

# LangGraph's PostgresStore on the same server: its own put for each text,
# then the corpus's vectors put in place of the fake's and its HNSW index
# (made by its setup) rebuilt over them.
if [[ ${BENCH_LANGGRAPH:-} != skip ]]; then
  ensure_langgraph "$langgraph_dir"
  lg_sql() { psql "$(pg_dsn "$langgraph_db")" -X -q -At -v ON_ERROR_STOP=1 -c "$1"; }
  langgraph "$root/bench/search/langgraph_search.mjs" "$langgraph_dir/node_modules" load "$work/contents" "$clients"
  lg_sql "CREATE TABLE bench_vectors (content text PRIMARY KEY, embedding vector(1536))"
  psql "$(pg_dsn "$tenant_db")" -X -q -v ON_ERROR_STOP=1 -c "\copy (SELECT content, embedding FROM memories) TO STDOUT" |
    psql "$(pg_dsn "$langgraph_db")" -X -q -v ON_ERROR_STOP=1 -c "\copy bench_vectors FROM STDIN"
  updated=$(lg_sql "WITH u AS (UPDATE store_vectors s SET embedding = v.embedding FROM bench_vectors v
                    WHERE s.text_content = v.content RETURNING 1) SELECT count(*) FROM u")
  [[ $updated == "$rows" ]] || { echo "run-search-http: $updated of LangGraph's rows got their vectors" >&2; exit 1; }
  lg_sql "SET maintenance_work_mem = '1GB'; REINDEX TABLE store_vectors"
  lg_sql "VACUUM ANALYZE store_vectors"
  lg_sql "VACUUM ANALYZE store"
  lg_out=()
  for mode in auto hybrid; do
    lg_out+=("$(langgraph "$root/bench/search/langgraph_search.mjs" "$langgraph_dir/node_modules" search \
      "$work/queries" "$seconds" "$clients" "$mode")")
  done
  printf '%s\n' "${lg_out[@]}"
  lg_auto=$(printf '%s\n' "${lg_out[@]}" | sed -n 's/^search16.langgraph_auto_rps=//p')
  lg_hybrid=$(printf '%s\n' "${lg_out[@]}" | sed -n 's/^search16.langgraph_hybrid_rps=//p')
  # Its searches by default (auto: the vector search, as it has an index) and
  # in its hybrid mode, against ours without and with the HNSW index.
  report text_vs_langgraph_auto "$ours_text" "$lg_auto" 3
  report hnsw_vs_langgraph_auto "$ours_hnsw" "$lg_auto" 3
  report text_vs_langgraph_hybrid "$ours_text" "$lg_hybrid" 3
  report hnsw_vs_langgraph_hybrid "$ours_hnsw" "$lg_hybrid" 3
else
  echo "search16.langgraph=skipped"
fi

if [[ ${BENCH_MEM0:-} == skip ]]; then
  echo "search16.mem0=skipped"
  exit 0
fi
[[ -d $mem0_dir/node_modules/mem0ai ]] ||
  { echo "run-search-http: mem0ai is not installed in $mem0_dir (bench/api/run-api-bench.sh installs it)" >&2; exit 1; }
mem0() {
  env MEM0_TELEMETRY=false MEM0_DIR="$work/mem0" MEM0_BENCH_COLLECTION=bench_search \
    MEM0_BENCH_PG_HOST="$pg_host" MEM0_BENCH_PG_PORT="$pg_port" MEM0_BENCH_PG_USER="$pg_user" \
    MEM0_BENCH_PG_PASSWORD="$pg_pass" MEM0_BENCH_PG_DB="$mem0_db" \
    MEM0_BENCH_EMBED_URL="http://127.0.0.1:$fake_port/v1" "$@"
}
# Its own add for each text (so its payload is as it writes it), then the
# corpus's vectors put in place of the fake's.
mem0 node --no-deprecation "$root/bench/search/mem0_search.mjs" "$mem0_dir/node_modules" load "$work/queries" \
  "$work/contents" "$clients"
mem0_sql "CREATE TABLE bench_vectors (content text PRIMARY KEY, embedding vector(1536))"
psql "$(pg_dsn "$tenant_db")" -X -q -v ON_ERROR_STOP=1 -c "\copy (SELECT content, embedding FROM memories) TO STDOUT" |
  psql "$(pg_dsn "$mem0_db")" -X -q -v ON_ERROR_STOP=1 -c "\copy bench_vectors FROM STDIN"
updated=$(mem0_sql "WITH u AS (UPDATE bench_search b SET vector = v.embedding FROM bench_vectors v
                    WHERE b.payload->>'data' = v.content RETURNING 1) SELECT count(*) FROM u")
[[ $updated == "$rows" ]] || { echo "run-search-http: $updated of mem0's rows got their vectors" >&2; exit 1; }
mem0_sql "VACUUM ANALYZE bench_search"
mem0_flat=$(mem0 MEM0_BENCH_SUFFIX=_flat node --no-deprecation "$root/bench/search/mem0_search.mjs" \
  "$mem0_dir/node_modules" search "$work/queries" "$seconds" "$clients")
# Its HNSW option makes this index when it makes the collection (here built
# after the load, with the memory ours is built with: only its searches count).
mem0_sql "SET maintenance_work_mem = '1GB'; CREATE INDEX IF NOT EXISTS bench_search_hnsw_idx ON bench_search USING hnsw (vector vector_cosine_ops)"
mem0_sql "ANALYZE bench_search"
mem0_hnsw=$(mem0 MEM0_BENCH_SUFFIX=_hnsw MEM0_BENCH_HNSW=1 node --no-deprecation "$root/bench/search/mem0_search.mjs" \
  "$mem0_dir/node_modules" search "$work/queries" "$seconds" "$clients")
echo "$mem0_flat"
echo "$mem0_hnsw"
flat_rps=$(sed -n 's/^search16.mem0_flat_rps=//p' <<<"$mem0_flat")
hnsw_rps=$(sed -n 's/^search16.mem0_hnsw_rps=//p' <<<"$mem0_hnsw")
# Like for like first (neither side with a vector index; both with one),
# then each of ours against the other peer variant.
report text_vs_mem0_flat "$ours_text" "$flat_rps" 20
report hnsw_vs_mem0_hnsw "$ours_hnsw" "$hnsw_rps" 2
report hnsw_vs_mem0_flat "$ours_hnsw" "$flat_rps" 20
report text_vs_mem0_hnsw "$ours_text" "$hnsw_rps" 2
