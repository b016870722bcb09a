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

free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 30000))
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
