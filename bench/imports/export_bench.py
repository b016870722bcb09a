#!/usr/bin/env python3
"""Export throughput and memory: ENTRIES memories (about 450 bytes of content
each, tags and metadata) in a tenant's PostgreSQL table, exported through
GET /v1alpha2/nimbs/memories/export and read to the end, against
COPY (SELECT <the same columns>) TO STDOUT by psql on the same server, same
run (best of three each). The service's resident memory is sampled every
10 ms during the export.

Usage: export_bench.py BINARY   (needs OVRIN_TEST_PG_DSN: scripts/test-services)
Prints key=value lines: export.ours_s, export.copy_s, export.ratio (COPY time
over ours: goal at least 0.5), export.rss_growth_kib (peak during the exports
over the resident memory before them: goal under 32 MiB).
"""

import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from backfill_bench import ROOT, Service
from bench_pg import TestPostgres, rss_kib

ENTRIES = int(os.environ.get("BENCH_EXPORT_ENTRIES", "100000"))
COLUMNS = ("id, content, source, tags, metadata, memory_type, agent_id, session_id, state, version, updated_by, "
           "created_at, updated_at, superseded_by")


def export_once(port, key):
    """Seconds to read a whole export, and its lines."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    start = time.monotonic()
    conn.request("GET", "/v1alpha2/nimbs/memories/export?state=all", headers={"X-API-Key": key})
    resp = conn.getresponse()
    if resp.status != 200:
        raise SystemExit(f"export_bench: export answered {resp.status}: {resp.read()[:200]}")
    lines = 0
    while True:
        chunk = resp.read(1 << 20)
        if not chunk:
            break
        lines += chunk.count(b"\n")
    took = time.monotonic() - start
    conn.close()
    return took, lines


def main():
    binary = sys.argv[1]
    pg = TestPostgres()
    suffix = os.urandom(4).hex()
    control, tenant = f"bench_ex_cp_{suffix}", f"bench_ex_t_{suffix}"
    work = tempfile.mkdtemp(prefix="ovrin-export-bench-")
    service = None
    try:
        for db in (control, tenant):
            pg.psql("postgres", f"CREATE DATABASE {db}")
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", pg.url(control), "-f",
                        os.path.join(ROOT, "schema", "postgres", "control_plane.sql")],
                       env=pg.env, check=True, capture_output=True)
        key = "key-export-" + suffix
        service = Service(binary, {
            "OVRIN_DSN": pg.url(control), "OVRIN_DB_BACKEND": "postgres", "OVRIN_DB_FLAVOR": "postgres",
            "OVRIN_TIDB_ZERO_ENABLED": "false", "OVRIN_UPLOAD_DIR": os.path.join(work, "uploads"),
            "OVRIN_BOOTSTRAP_TENANT_ENABLED": "true", "OVRIN_BOOTSTRAP_TENANT_ID": key,
            "OVRIN_BOOTSTRAP_TENANT_DB_HOST": pg.host, "OVRIN_BOOTSTRAP_TENANT_DB_PORT": pg.port,
            "OVRIN_BOOTSTRAP_TENANT_DB_USER": pg.user, "OVRIN_BOOTSTRAP_TENANT_DB_PASS": pg.password,
            "OVRIN_BOOTSTRAP_TENANT_DB_NAME": tenant, "OVRIN_RATE_LIMIT": "1000000", "OVRIN_RATE_BURST": "1000000"})
        # The rows go in by SQL: the export is measured, not the import.
        pg.psql(tenant, f"""INSERT INTO memories (id, content, source, tags, metadata, memory_type, agent_id,
                session_id, state, version, updated_by, created_at, updated_at)
            SELECT gen_random_uuid(), 'exported memory ' || i || ' ' || repeat('x', 430), 'bench',
                   jsonb_build_array('export', 't' || (i % 10)), jsonb_build_object('n', i), 'insight',
                   'agent-' || (i % 7), 'session-' || (i % 100), 'active', 1, 'agent-' || (i % 7), NOW(), NOW()
            FROM generate_series(1, {ENTRIES}) AS i""")
        pg.psql(tenant, "VACUUM ANALYZE memories")

        before = rss_kib(service.proc.pid)
        peak = [before]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_kib(service.proc.pid))
                time.sleep(0.01)
        sampler = threading.Thread(target=sample)
        sampler.start()
        ours, lines = min(export_once(service.port, key) for _ in range(3))
        sampling.set()
        sampler.join()
        if lines != ENTRIES:
            raise SystemExit(f"export_bench: {lines} lines exported of {ENTRIES}")

        def copy_once():
            start = time.monotonic()
            with open(os.devnull, "wb") as sink:
                subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", pg.url(tenant), "-c",
                                f"COPY (SELECT {COLUMNS} FROM memories ORDER BY id) TO STDOUT"],
                               env=pg.env, stdout=sink, check=True)
            return time.monotonic() - start
        copy = min(copy_once() for _ in range(3))

        print(f"export.entries={ENTRIES}")
        print(f"export.ours_s={ours:.3f}")
        print(f"export.copy_s={copy:.3f}")
        print(f"export.ratio={copy / ours:.3f}")
        print("export.ratio_goal=0.5")
        print(f"export.rss_before_kib={before}")
        print(f"export.rss_peak_kib={peak[0]}")
        print(f"export.rss_growth_kib={peak[0] - before}")
        print("export.rss_growth_goal_kib=32768")
    finally:
        if service:
            service.stop()
        for db in (tenant, control):
            try:
                pg.psql("postgres", f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
            except subprocess.CalledProcessError:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
