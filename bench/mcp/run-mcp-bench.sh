#!/usr/bin/env bash
# The MCP endpoint against the REST routes on the same data: hybrid search of
# 10,000 memories of the synthetic corpus by 16 clients, as
# GET /v1alpha2/nimbs/memories?q= and as the search_memories tool (the fake
# embedder answering in 2 ms); then the service's resident memory after
# 10,000 tool calls from 100 clients against the figure after their first call.
# Prints mcp.* key=value lines.
#
# Usage: run-mcp-bench.sh BUILD_DIR (needs OVRIN_TEST_PG_DSN: scripts/test-services)
# Env:   BENCH_SECONDS (default 10) per measurement.
set -euo pipefail

build_dir=${1:?usage: run-mcp-bench.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
server_bin="$build_dir/ovrin-server"
seed="$build_dir/bench/search/search_seed"
seconds=${BENCH_SECONDS:-10}
rows=10000
clients=16
queries=300

for tool in wrk curl psql; do
  command -v "$tool" >/dev/null || { echo "run-mcp-bench: $tool not found on PATH" >&2; exit 1; }
done
[[ -x $server_bin && -x $seed ]] || { echo "run-mcp-bench: build $server_bin and $seed first" >&2; exit 1; }
[[ -n ${OVRIN_TEST_PG_DSN:-} ]] || { echo "run-mcp-bench: OVRIN_TEST_PG_DSN is not set" >&2; exit 1; }

source "$root/bench/http/lib.sh"
work=$(mktemp -d)
scratch_databases "m"
tenant_sql() { psql "$(pg_dsn "$tenant_db")" -X -q -At -v ON_ERROR_STOP=1 -c "$1"; }
key="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

"$seed" queries "$rows" "$queries" >"$work/queries"
"$seed" vectors "$queries" >"$work/vectors"
start_embed_fake --delay-ms 2 --procs 2 --vectors "$work/vectors"

server_port=$(free_port)
start_bench_service OVRIN_TENANT_POOL_MAX_OPEN="$clients" OVRIN_TENANT_POOL_MAX_IDLE="$clients"
tenant_sql "TRUNCATE memories"
"$seed" load "$(pg_dsn "$tenant_db")" "$rows"

base="http://127.0.0.1:$server_port"
word=$(head -n1 "$work/queries")
rest_ids=$(curl -s -H "X-API-Key: $key" "$base/v1alpha2/nimbs/memories?q=$word&limit=10" |
  /usr/bin/python3 -c 'import json,sys; print(",".join(m["id"] for m in json.load(sys.stdin)["memories"]))')
mcp_ids=$(curl -s -H "X-API-Key: $key" -H 'Content-Type: application/json' "$base/v1alpha2/nimbs/mcp" \
  -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memories","arguments":{"query":"'"$word"'","limit":10}}}' |
  /usr/bin/python3 -c 'import json,sys; print(",".join(m["id"] for m in json.load(sys.stdin)["result"]["structuredContent"]["memories"]))')
[[ -n $rest_ids && $rest_ids == "$mcp_ids" ]] ||
  { echo "run-mcp-bench: the tool found '$mcp_ids', the REST search '$rest_ids'" >&2; exit 1; }

load() {
  OVRIN_BENCH_KEY=$key OVRIN_BENCH_QUERIES="$work/queries" \
    measure "$base/" no -t2 -c"$clients" -d"${seconds}s" --timeout 30s -s "$1"
}
# Alternated, so that a drift of the machine touches both sides alike.
rest1=$(load "$root/bench/search/search.lua")
mcp1=$(load "$root/bench/mcp/mcp_search.lua")
rest2=$(load "$root/bench/search/search.lua")
mcp2=$(load "$root/bench/mcp/mcp_search.lua")
rest=$(awk -v a="$rest1" -v b="$rest2" 'BEGIN { printf "%.1f", (a + b) / 2 }')
mcp=$(awk -v a="$mcp1" -v b="$mcp2" 'BEGIN { printf "%.1f", (a + b) / 2 }')
echo "mcp.rows=$rows"
echo "mcp.search16_rest_rps=$rest ($rest1, $rest2)"
echo "mcp.search16_tool_rps=$mcp ($mcp1, $mcp2)"
echo "mcp.search16_ratio=$(awk -v a="$mcp" -v b="$rest" 'BEGIN { printf "%.3f", a / b }')"

/usr/bin/python3 "$root/bench/mcp/tool_calls_rss.py" "$server_port" "$key" "$server_pid" --clients 100 --calls 10000 |
  sed 's/^/mcp./'
stop "$server_pid"
