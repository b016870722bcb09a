# shellcheck shell=bash
# The OVRIN_* settings of the local single-tenant service that `make run`
# starts (scripts/run-local). They live here, in one place, because the test
# of the README's quick start (tests/e2e/test_readme_quickstart.py) runs the
# service with exactly these settings: it cannot drift from `make run`.
# Sourced; defines the functions below. Any OVRIN_* variable already set wins.

# ovrin_local_sqlite_settings DATA_DIR RUN_DIR
#   Exports the settings of a service that keeps the control plane and its
#   single tenant in SQLite files under DATA_DIR (the default of `make run`),
#   with the tenant's key in RUN_DIR/api-key and uploads under RUN_DIR/uploads.
ovrin_local_sqlite_settings() {
  local data_dir=$1 run_dir=$2
  export OVRIN_DB_BACKEND=${OVRIN_DB_BACKEND:-sqlite}
  export OVRIN_DATA_DIR=${OVRIN_DATA_DIR:-$data_dir}
  ovrin_local_common_settings "$run_dir"
}

# ovrin_local_settings DSN RUN_DIR
#   Exports the settings of a service whose control plane and single tenant
#   both live in the PostgreSQL database DSN
#   (postgres://USER:PASS@HOST:PORT/DB?...), with the tenant's ID, which is
#   its API key, kept in RUN_DIR/api-key (made on first use) and uploads under
#   RUN_DIR/uploads (`OVRIN_DB_BACKEND=postgres make run`).
ovrin_local_settings() {
  local dsn=$1 run_dir=$2
  local url_form='^postgres(ql)?://([^:@/]+):([^@/]*)@([^:/]+):([0-9]+)/([^?]+)'
  if [[ ! $dsn =~ $url_form ]]; then
    echo "local settings: not a postgres://user:pass@host:port/db URL" >&2
    return 1
  fi
  local db_user=${BASH_REMATCH[2]} db_pass=${BASH_REMATCH[3]} db_host=${BASH_REMATCH[4]}
  local db_port=${BASH_REMATCH[5]} db_name=${BASH_REMATCH[6]}

  export OVRIN_DSN=${OVRIN_DSN:-$dsn}
  export OVRIN_DB_BACKEND=${OVRIN_DB_BACKEND:-postgres}
  export OVRIN_DB_FLAVOR=${OVRIN_DB_FLAVOR:-postgres}
  export OVRIN_PG_TEXT_INDEXES=${OVRIN_PG_TEXT_INDEXES:-true}
  export OVRIN_PG_HNSW_INDEX=${OVRIN_PG_HNSW_INDEX:-false}
  export OVRIN_BOOTSTRAP_TENANT_DB_HOST=${OVRIN_BOOTSTRAP_TENANT_DB_HOST:-$db_host}
  export OVRIN_BOOTSTRAP_TENANT_DB_PORT=${OVRIN_BOOTSTRAP_TENANT_DB_PORT:-$db_port}
  export OVRIN_BOOTSTRAP_TENANT_DB_USER=${OVRIN_BOOTSTRAP_TENANT_DB_USER:-$db_user}
  export OVRIN_BOOTSTRAP_TENANT_DB_PASS=${OVRIN_BOOTSTRAP_TENANT_DB_PASS:-$db_pass}
  export OVRIN_BOOTSTRAP_TENANT_DB_NAME=${OVRIN_BOOTSTRAP_TENANT_DB_NAME:-$db_name}
  ovrin_local_common_settings "$run_dir"
}

# ovrin_local_common_settings RUN_DIR
#   What both local set-ups share: one bootstrapped tenant, full-text search,
#   no provisioning, this machine only.
ovrin_local_common_settings() {
  local run_dir=$1
  export OVRIN_TIDB_ZERO_ENABLED=${OVRIN_TIDB_ZERO_ENABLED:-false}
  export OVRIN_FTS_ENABLED=${OVRIN_FTS_ENABLED:-true}
  export OVRIN_BOOTSTRAP_TENANT_ENABLED=${OVRIN_BOOTSTRAP_TENANT_ENABLED:-true}
  # The single tenant's ID is its API key: a random one, made on the first run
  # and kept (readable only by you) so that later runs serve the same memories.
  # Tenant IDs hold at most 36 characters: "ovrin-" and 120 random bits.
  mkdir -p "$run_dir"
  local key_file=$run_dir/api-key
  if [[ -z ${OVRIN_BOOTSTRAP_TENANT_ID:-} ]]; then
    if [[ ! -s $key_file ]]; then
      (umask 077; od -An -N15 -tx1 /dev/urandom | tr -d ' \n' | sed 's/^/ovrin-/' >"$key_file")
    fi
    OVRIN_BOOTSTRAP_TENANT_ID=$(<"$key_file")
  fi
  export OVRIN_BOOTSTRAP_TENANT_ID
  export OVRIN_UPLOAD_DIR=${OVRIN_UPLOAD_DIR:-$run_dir/uploads}
  export OVRIN_PORT=${OVRIN_PORT:-${PORT:-8080}}
  # This machine only, unless told otherwise: /SKILL.md hands the tenant's key to
  # local clients, and a development instance has no business on the network.
  export OVRIN_LISTEN_ADDRESS=${OVRIN_LISTEN_ADDRESS:-127.0.0.1}
}
