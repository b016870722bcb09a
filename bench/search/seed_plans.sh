#!/usr/bin/env bash
# Shows the plans PostgreSQL picks for the service's vector search statement
# on a table seeded by seed_memories.sql: the statement is prepared as the
# service's client prepares it and run seven times first, so the plan cache
# has had its chance to switch to a generic plan, then EXPLAIN ANALYZE'd.
#
#   bench/search/seed_plans.sh "$DSN" [session settings]
#   bench/search/seed_plans.sh "$DSN" "SET hnsw.iterative_scan = strict_order; SET hnsw.ef_search = 100; SET random_page_cost = 1.1;"
#
# The settings of the second form are what the tenant pool gives HNSW tenants.
set -euo pipefail
dsn=$1
settings=${2:-}
cols="id, content, source, tags, metadata, memory_type, agent_id, session_id, state, version, updated_by, created_at, updated_at, superseded_by"

plan() {  # name, conditions, vector placeholder, limit placeholder, arguments
  {
    echo "$settings"
    echo "SELECT v::text AS q FROM seed_queries WHERE id = 7 \\gset"
    echo "PREPARE p AS SELECT $cols, embedding <=> \$$3 AS distance FROM memories WHERE $2 AND embedding IS NOT NULL ORDER BY embedding <=> \$$3 LIMIT \$$4;"
    for _ in 1 2 3 4 5 6 7; do echo "EXECUTE p($5) \\g /dev/null"; done
    echo "EXPLAIN (ANALYZE, TIMING OFF) EXECUTE p($5);"
  } | psql "$dsn" -q -v ON_ERROR_STOP=1 |
    grep -E "Limit|Scan|Sort|Rows Removed|Execution" |
    sed -E "s/'\[[^]]*\]'::vector/<query vector>/g; s/^/[$1] /"
}

plan "no filter" "state = 'active'" 1 2 ":'q', 30"
plan "agent 10%" "state = 'active' AND agent_id = \$1" 2 3 "'agent-3', :'q', 30"
plan "type 25%" "state = 'active' AND memory_type = \$1" 2 3 "'pinned', :'q', 30"
plan "session 2%" "state = 'active' AND session_id = \$1" 2 3 "'session-3', :'q', 30"
