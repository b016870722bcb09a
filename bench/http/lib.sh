# Helpers shared by the HTTP benchmarks (sourced, not run). The caller keeps
# the ids of what it starts in the array pids and its scratch directory in
# work; cleanup stops the one and removes the other.

pids=()

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ -n ${work:-} ]] && rm -rf "$work"
}

# A port nothing listens on, below the kernel's ephemeral range: a port in
# that range may be the local end of some outgoing connection, which the
# probe below cannot see and which makes the later bind fail.
free_port() {
  local port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  ((low > 21000)) || low=50000
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % (low - 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "bench: no free port found" >&2
  return 1
}

wait_listening() {
  local port=$1 pid=$2
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || { echo "bench: server on port $port exited" >&2; return 1; }
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench: nothing listens on port $port" >&2
  return 1
}

check_body() {
  local url=$1 want=$2 got
  got=$(curl -s "$url")
  # $( ) drops the trailing newline of the answer: compare without it.
  if [[ $got != "${want%$'\n'}" ]]; then
    echo "bench: $url answered '$got', want '$want'" >&2
    return 1
  fi
}

# Requests per second of wrk against url (further arguments go to wrk);
# non2xx_ok=no fails the run on any answer outside 2xx.
measure() {
  local url=$1 non2xx_ok=$2 out rps
  shift 2
  out=$(wrk "$@" "$url")
  if { [[ $non2xx_ok == no ]] && grep -q 'Non-2xx' <<<"$out"; } || grep -q 'Socket errors' <<<"$out"; then
    echo "bench: errors while loading $url:" >&2
    echo "$out" >&2
    return 1
  fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  [[ -n $rps ]] || { echo "$out" >&2; return 1; }
  echo "$rps"
}

stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Starts a throw-away nginx under $work/nginx serving body at /healthz on
# port; sets nginx_pid (also added to pids).
start_nginx() {
  local port=$1 body=$2 prefix="$work/nginx"
  mkdir -p "$prefix/www" "$prefix/logs" "$prefix/tmp"
  # nginx workers may run as another user when started by root: they must
  # be able to read the served file.
  chmod 755 "$work" "$prefix" "$prefix/www"
  printf '%s' "$body" >"$prefix/www/healthz"
  chmod 644 "$prefix/www/healthz"
  cat >"$prefix/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $prefix/www;
    location = /healthz { default_type application/json; }
  }
}
CONF
  nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_listening "$port" "$nginx_pid"
}

# Four scratch databases on the test PostgreSQL of OVRIN_TEST_PG_DSN: a
# control plane with its schema, a tenant, one for mem0ai and one for
# LangGraph's store, named with the given tag ("bench_<tag>cp_...") and
# dropped on exit, after cleanup. Sets pg_user, pg_pass, pg_host, pg_port,
# admin_dsn, control_db, tenant_db, mem0_db and langgraph_db, and defines
# pg_dsn DATABASE. The caller sets root.
dbs=()
finish() {
  cleanup
  for db in "${dbs[@]}"; do
    psql "$admin_dsn" -X -q -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  done
}
scratch_databases() {
  local tag=$1
  # postgres://user:pass@host:port/db?...
  if [[ ! $OVRIN_TEST_PG_DSN =~ ^postgres://([^:]+):([^@]+)@([^:]+):([0-9]+)/([^?]*) ]]; then
    echo "bench: cannot read OVRIN_TEST_PG_DSN" >&2
    return 1
  fi
  pg_user=${BASH_REMATCH[1]} pg_pass=${BASH_REMATCH[2]} pg_host=${BASH_REMATCH[3]} pg_port=${BASH_REMATCH[4]}
  admin_dsn=$(pg_dsn postgres)
  local suffix=$$_$RANDOM
  control_db=bench_${tag}cp_$suffix tenant_db=bench_${tag}tenant_$suffix mem0_db=bench_${tag}mem0_$suffix
  langgraph_db=bench_${tag}lg_$suffix
  trap finish EXIT
  trap 'exit 130' INT TERM
  local db
  for db in "$control_db" "$tenant_db" "$mem0_db" "$langgraph_db"; do
    psql "$admin_dsn" -X -q -v ON_ERROR_STOP=1 -c "CREATE DATABASE $db" >/dev/null
    dbs+=("$db")
  done
  psql "$(pg_dsn "$control_db")" -X -q -v ON_ERROR_STOP=1 -f "$root/schema/postgres/control_plane.sql" >/dev/null
}
pg_dsn() { echo "postgres://$pg_user:$pg_pass@$pg_host:$pg_port/$1?sslmode=disable"; }

# Starts the service READY on the scratch databases, with the single tenant
# of API key $key on $tenant_db, embedding through the fake on $fake_port,
# listening on $server_port and logging to $work/server.log; arguments are
# extra VAR=value settings. Sets server_pid once it answers, and has its
# memory table made by a first request.
start_bench_service() {
  env OVRIN_PORT="$server_port" OVRIN_DSN="$(pg_dsn "$control_db")" \
    OVRIN_DB_BACKEND=postgres OVRIN_DB_FLAVOR=postgres OVRIN_TIDB_ZERO_ENABLED=false OVRIN_FTS_ENABLED=true \
    OVRIN_BOOTSTRAP_TENANT_ENABLED=true OVRIN_BOOTSTRAP_TENANT_ID="$key" \
    OVRIN_BOOTSTRAP_TENANT_DB_HOST="$pg_host" OVRIN_BOOTSTRAP_TENANT_DB_PORT="$pg_port" \
    OVRIN_BOOTSTRAP_TENANT_DB_USER="$pg_user" OVRIN_BOOTSTRAP_TENANT_DB_PASS="$pg_pass" \
    OVRIN_BOOTSTRAP_TENANT_DB_NAME="$tenant_db" OVRIN_UPLOAD_DIR="$work/uploads" \
    OVRIN_EMBED_BASE_URL="http://127.0.0.1:$fake_port/v1" \
    OVRIN_RATE_LIMIT=1000000 OVRIN_RATE_BURST=1000000 "$@" \
    "$server_bin" >>"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  local ready=no
  for _ in $(seq 1 600); do
    kill -0 "$server_pid" 2>/dev/null || break
    if [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$server_port/healthz") == 200 ]]; then
      ready=yes
      break
    fi
    sleep 0.05
  done
  if [[ $ready != yes ]]; then
    echo "bench: the service did not become ready:" >&2
    tail -n 20 "$work/server.log" >&2
    exit 1
  fi
  # The first request of the tenant makes its memory table.
  [[ $(curl -s -o /dev/null -w '%{http_code}' -H "X-API-Key: $key" \
    "http://127.0.0.1:$server_port/v1alpha2/nimbs/memories?limit=1") == 200 ]] ||
    { echo "bench: the tenant's list failed" >&2; exit 1; }
}

# Starts bench/api/embed_fake.py (further arguments go to it) answering on a
# free port; it stops when the descriptor fake_in closes, at exit. Sets
# fake_port. Needs work and root.
start_embed_fake() {
  exec {fake_in}> >(exec /usr/bin/python3 "$root/bench/api/embed_fake.py" --port 0 "$@" \
    >"$work/fake.out" 2>"$work/fake.err")
  pids+=("$!")
  for _ in $(seq 1 400); do [[ -s $work/fake.out ]] && break; sleep 0.05; done
  fake_port=$(head -n1 "$work/fake.out")
  [[ -n $fake_port ]] || { echo "bench: the fake embedder did not start" >&2; cat "$work/fake.err" >&2; exit 1; }
}

# Installs LangGraph's PostgresStore (npm @langchain/langgraph-checkpoint-postgres
# with pg) into the scratch directory $1 outside the repository, unless it is
# there; nothing of it is committed. Needs work.
ensure_langgraph() {
  local dir=$1
  [[ -d $dir/node_modules/@langchain/langgraph-checkpoint-postgres ]] && return 0
  mkdir -p "$dir"
  [[ -f $dir/package.json ]] || echo '{"name": "langgraph-bench", "private": true}' >"$dir/package.json"
  (cd "$dir" && npm install --no-audit --no-fund @langchain/langgraph-checkpoint-postgres @langchain/langgraph-checkpoint \
    @langchain/core pg >"$work/npm-langgraph.log" 2>&1) ||
    { echo "bench: npm install of LangGraph's store failed:" >&2; tail -n 20 "$work/npm-langgraph.log" >&2; return 1; }
}

# Runs a LangGraph bench driver (bench/api/langgraph_store.mjs) on
# $langgraph_db with the fake embedder on $fake_port; arguments: the driver
# and its own.
langgraph() {
  LANGGRAPH_BENCH_PG_URL="$(pg_dsn "$langgraph_db")" LANGGRAPH_BENCH_EMBED_URL="http://127.0.0.1:$fake_port/v1" \
    LANGGRAPH_BENCH_POOL="${clients:-16}" node --no-deprecation "$@"
}
