#!/usr/bin/env bash
# Requests per second of ovrin-server's start-up gate against nginx on this
# machine, one after the other in the same run, both answering GET /healthz
# with the same 21-byte JSON body over kept-alive connections (the gate with
# its 503 "starting" answer, nginx with a static file).
#
# Usage: run-http-bench.sh PATH/TO/ovrin-server
# Env:   BENCH_SECONDS (default 10) per measurement.
# Prints http.ovrin_rps=, http.nginx_rps= and http.ratio= lines.
set -euo pipefail

server_bin=${1:?usage: $0 PATH/TO/ovrin-server}
seconds=${BENCH_SECONDS:-10}
body='{"status":"starting"}'

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "run-http-bench: $tool not found on PATH" >&2; exit 1; }
done
[[ -x $server_bin ]] || { echo "run-http-bench: $server_bin is not executable" >&2; exit 1; }

work=$(mktemp -d)
# nginx workers may run as another user when started by root: they must be
# able to read the served file.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "run-http-bench: no free port found" >&2
  return 1
}

wait_ready() {
  local port=$1 pid=$2
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || { echo "run-http-bench: server on port $port exited" >&2; return 1; }
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "run-http-bench: nothing listens on port $port" >&2
  return 1
}

check_body() {
  local url=$1 got
  got=$(curl -s "$url")
  if [[ $got != "$body" ]]; then
    echo "run-http-bench: $url answered '$got', want '$body'" >&2
    return 1
  fi
}

measure() {
  local url=$1 non2xx_ok=$2 out rps
  out=$(wrk -t2 -c64 -d"${seconds}s" "$url")
  if { [[ $non2xx_ok == no ]] && grep -q 'Non-2xx' <<<"$out"; } || grep -q 'Socket errors' <<<"$out"; then
    echo "run-http-bench: errors while loading $url:" >&2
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

# Our server, with an unreachable database so that the gate keeps answering.
ovrin_port=$(free_port)
OVRIN_PORT=$ovrin_port OVRIN_DSN='bench:bench@tcp(127.0.0.1:1)/none' \
  OVRIN_DB_CONNECT_RETRY_DELAY=1h "$server_bin" >/dev/null 2>&1 &
ovrin_pid=$!
pids+=("$ovrin_pid")
wait_ready "$ovrin_port" "$ovrin_pid"
check_body "http://127.0.0.1:$ovrin_port/healthz"
ovrin_rps=$(measure "http://127.0.0.1:$ovrin_port/healthz" yes)
stop "$ovrin_pid"

# nginx, as a throw-away instance with its own prefix.
nginx_port=$(free_port)
prefix="$work/nginx"
mkdir -p "$prefix/www" "$prefix/logs" "$prefix/tmp"
chmod 755 "$prefix" "$prefix/www"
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
    listen 127.0.0.1:$nginx_port;
    root $prefix/www;
    location = /healthz { default_type application/json; }
  }
}
CONF
nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_ready "$nginx_port" "$nginx_pid"
check_body "http://127.0.0.1:$nginx_port/healthz"
nginx_rps=$(measure "http://127.0.0.1:$nginx_port/healthz" no)
stop "$nginx_pid"

echo "http.ovrin_rps=$ovrin_rps"
echo "http.nginx_rps=$nginx_rps"
awk -v a="$ovrin_rps" -v b="$nginx_rps" 'BEGIN { printf "http.ratio=%.3f\n", a / b }'
