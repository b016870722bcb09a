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

source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap cleanup EXIT
trap 'exit 130' INT TERM

# Our server, with an unreachable database so that the gate keeps answering.
ovrin_port=$(free_port)
OVRIN_PORT=$ovrin_port OVRIN_DSN='bench:bench@tcp(127.0.0.1:1)/none' \
  OVRIN_DB_CONNECT_RETRY_DELAY=1h "$server_bin" >/dev/null 2>&1 &
ovrin_pid=$!
pids+=("$ovrin_pid")
wait_listening "$ovrin_port" "$ovrin_pid"
check_body "http://127.0.0.1:$ovrin_port/healthz" "$body"
ovrin_rps=$(measure "http://127.0.0.1:$ovrin_port/healthz" yes -t2 -c64 -d"${seconds}s")
stop "$ovrin_pid"

# nginx, as a throw-away instance with its own prefix.
nginx_port=$(free_port)
start_nginx "$nginx_port" "$body"
check_body "http://127.0.0.1:$nginx_port/healthz" "$body"
nginx_rps=$(measure "http://127.0.0.1:$nginx_port/healthz" no -t2 -c64 -d"${seconds}s")
stop "$nginx_pid"

echo "http.ovrin_rps=$ovrin_rps"
echo "http.nginx_rps=$nginx_rps"
awk -v a="$ovrin_rps" -v b="$nginx_rps" 'BEGIN { printf "http.ratio=%.3f\n", a / b }'
