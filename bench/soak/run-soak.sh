#!/usr/bin/env bash
# The soak run (bench/soak/soak.py) on test servers of its own, against the
# release binary in $1 (default build/release/ovrin-server); nice'd, as it
# shares the machine for SOAK_SECONDS (600).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=${1:-$root/build/release/ovrin-server}
export OVRIN_TEST_SERVICES_DIR=/tmp/ovrin-soak-services
"$root/scripts/test-services" start postgres
trap '"$root/scripts/test-services" stop' EXIT
while IFS= read -r line; do export "$line"; done < <("$root/scripts/test-services" env)
nice /usr/bin/python3 "$root/bench/soak/soak.py" "$binary"
