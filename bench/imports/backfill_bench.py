#!/usr/bin/env python3
"""Embeddings of imports and the embedding backfill, on PostgreSQL, with the
fast fake embedding endpoint (bench/api/embed_fake.py) answering each call
after a fixed delay (5 ms) whatever its batch size.

1. Import of a memory file of ENTRIES entries (as import_bench.py makes it)
   into a tenant of a service without an embedder, then into another tenant of
   a service with one; same run. import_embed.ratio = time without over time
   with (goal at least 0.5).
2. The first tenant's memories, all without an embedding, backfilled at the
   default OVRIN_BACKFILL_RATE while 8 wrk clients search a third tenant of
   the same service (SEARCH_ENTRIES memories with embeddings, search.lua):
   backfill.per_s while the search load runs (goal at least 2,000), and
   backfill.search_ratio = search requests a second during the backfill over
   the same load just before it (goal at least 0.8).

Usage: backfill_bench.py BINARY   (needs OVRIN_TEST_PG_DSN: scripts/test-services, and wrk)
Env:   BENCH_IMPORT_ENTRIES (100000), BENCH_SEARCH_ENTRIES (10000), BENCH_SECONDS (10) per
       search measurement, BENCH_EMBED_DELAY_MS (5), BENCH_BACKFILL_RATE (the service's default).
"""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

from bench_pg import TestPostgres, free_port

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ENTRIES = int(os.environ.get("BENCH_IMPORT_ENTRIES", "100000"))
SEARCH_ENTRIES = int(os.environ.get("BENCH_SEARCH_ENTRIES", "10000"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
DELAY_MS = os.environ.get("BENCH_EMBED_DELAY_MS", "5")
RATE = os.environ.get("BENCH_BACKFILL_RATE", "")
WORDS = ["tea", "coffee", "garden", "travel", "music", "budget", "meeting", "python", "health", "weather"]



def memory_file(n, prefix):
    filler = "x" * 380
    return json.dumps({"memories": [{"content": f"{prefix} {i} {WORDS[i % len(WORDS)]} {filler}",
                                     "tags": ["import", f"t{i % 10}"], "metadata": {"n": i}}
                                    for i in range(n)]}).encode()


class Service:
    def __init__(self, binary, env):
        self.port = free_port()
        full = {k: v for k, v in os.environ.items() if not k.startswith("OVRIN_")}
        full.update(env)
        full["OVRIN_PORT"] = str(self.port)
        self.log = open(os.environ["BENCH_LOG"], "ab") if os.environ.get("BENCH_LOG") else tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary], env=full, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while True:
            try:
                if self.call("GET", "/healthz", None)[0] == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.log.seek(0)
                tail = self.log.read().decode(errors="replace")[-2000:]
                raise SystemExit(f"backfill_bench: the service did not become ready:\n{tail}")
            time.sleep(0.05)

    def call(self, method, path, key, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        try:
            conn.request(method, path, body=body, headers={**({"X-API-Key": key} if key else {}), **(headers or {})})
            resp = conn.getresponse()
            raw = resp.read()
            return resp.status, (json.loads(raw) if raw and raw[:1] in b"{[" else raw)
        finally:
            conn.close()

    def task(self, key, task_id):
        return self.call("GET", f"/v1alpha2/nimbs/imports/{task_id}", key)[1]

    def wait_task(self, key, task_id):
        while True:
            t = self.task(key, task_id)
            if t["status"] in ("done", "failed"):
                if t["status"] == "failed":
                    raise SystemExit(f"backfill_bench: task failed: {t}")
                return t
            time.sleep(0.02)

    def import_file(self, key, data):
        boundary = "b" + uuid.uuid4().hex
        head = (f'--{boundary}\r\nContent-Disposition: form-data; name="file_type"\r\n\r\nmemory\r\n'
                f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="m.json"\r\n'
                f"Content-Type: application/json\r\n\r\n").encode()
        start = time.monotonic()
        status, doc = self.call("POST", "/v1alpha2/nimbs/imports", key, head + data + f"\r\n--{boundary}--\r\n".encode(),
                                {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        if status != 202:
            raise SystemExit(f"backfill_bench: upload answered {status}: {doc}")
        self.wait_task(key, doc["id"])
        return time.monotonic() - start

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def wrk(port, key, queries, seconds):
    out = subprocess.run(["wrk", "-t2", "-c8", f"-d{seconds}s", "-s", os.path.join(ROOT, "bench", "search", "search.lua"),
                          f"http://127.0.0.1:{port}"],
                         env=dict(os.environ, OVRIN_BENCH_KEY=key, OVRIN_BENCH_QUERIES=queries),
                         capture_output=True, text=True, check=True).stdout
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        raise SystemExit(f"backfill_bench: {non2xx.group(1)} searches failed:\n{out}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    binary = sys.argv[1]
    pg = TestPostgres()
    user, password, host, port, env_pg, url, psql = pg.user, pg.password, pg.host, pg.port, pg.env, pg.url, pg.psql

    suffix = uuid.uuid4().hex[:8]
    control = f"bench_bf_cp_{suffix}"
    tenants = {name: f"bench_bf_{name}_{suffix}" for name in ("plain", "embedded", "search")}
    work = tempfile.mkdtemp(prefix="ovrin-backfill-bench-")
    fake = service = None
    try:
        for db in (control, *tenants.values()):
            psql("postgres", f"CREATE DATABASE {db}")
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", url(control), "-f",
                        os.path.join(ROOT, "schema", "postgres", "control_plane.sql")],
                       env=env_pg, check=True, capture_output=True)
        fake = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "api", "embed_fake.py"),
                                 "--delay-ms", DELAY_MS, "--procs", "2"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        fake_port = int(fake.stdout.readline())

        def env(tenant, embedder):
            e = {"OVRIN_DSN": url(control), "OVRIN_DB_BACKEND": "postgres", "OVRIN_DB_FLAVOR": "postgres",
                 "OVRIN_TIDB_ZERO_ENABLED": "false", "OVRIN_FTS_ENABLED": "true",
                 "OVRIN_UPLOAD_DIR": os.path.join(work, "uploads"), "OVRIN_UPLOAD_POLL_INTERVAL": "50ms",
                 "OVRIN_BOOTSTRAP_TENANT_ENABLED": "true", "OVRIN_BOOTSTRAP_TENANT_ID": "key-" + tenant,
                 "OVRIN_BOOTSTRAP_TENANT_NAME": "space " + tenant,
                 "OVRIN_BOOTSTRAP_TENANT_DB_HOST": host, "OVRIN_BOOTSTRAP_TENANT_DB_PORT": port,
                 "OVRIN_BOOTSTRAP_TENANT_DB_USER": user, "OVRIN_BOOTSTRAP_TENANT_DB_PASS": password,
                 "OVRIN_BOOTSTRAP_TENANT_DB_NAME": tenants[tenant], "OVRIN_RATE_LIMIT": "1000000",
                 "OVRIN_RATE_BURST": "1000000"}
            if embedder:
                e["OVRIN_EMBED_BASE_URL"] = f"http://127.0.0.1:{fake_port}/v1"
            if RATE:
                e["OVRIN_BACKFILL_RATE"] = RATE
            return e

        data = memory_file(ENTRIES, "imported memory")
        service = Service(binary, env("plain", False))
        plain_s = service.import_file("key-plain", data)
        service.stop()
        service = Service(binary, env("embedded", True))
        embedded_s = service.import_file("key-embedded", data)
        stored = psql(tenants["embedded"], "SELECT COUNT(embedding) FROM memories")
        service.stop()
        print(f"import_embed.entries={ENTRIES}")
        print(f"import_embed.without_s={plain_s:.3f}")
        print(f"import_embed.with_s={embedded_s:.3f}")
        print(f"import_embed.with_embedded={stored}")
        print(f"import_embed.ratio={plain_s / embedded_s:.3f}")
        print("import_embed.ratio_goal=0.5")

        # The search tenant; the plain tenant (every memory without an
        # embedding) stays reachable by its key on the same control plane.
        service = Service(binary, env("search", True))
        service.import_file("key-search", memory_file(SEARCH_ENTRIES, "searchable note"))
        # The imports' own clean-up (autovacuum of 100,000 new rows) would
        # otherwise run during the search load measured before the backfill.
        for tenant in ("plain", "search"):
            psql(tenants[tenant], "VACUUM ANALYZE memories")
        queries = os.path.join(work, "queries.txt")
        with open(queries, "w") as f:
            f.write("\n".join(WORDS) + "\n")
        wrk(service.port, "key-search", queries, 2)  # warm-up
        before = wrk(service.port, "key-search", queries, SECONDS)

        status, doc = service.call("POST", "/v1alpha2/nimbs/embeddings/backfill", "key-plain")
        if status != 202:
            raise SystemExit(f"backfill_bench: backfill answered {status}: {doc}")
        task_id = doc["id"]
        while service.task("key-plain", task_id)["done"] == 0:
            time.sleep(0.01)
        start, done_start = time.monotonic(), service.task("key-plain", task_id)["done"]
        during = wrk(service.port, "key-search", queries, SECONDS)
        elapsed, done_end = time.monotonic() - start, service.task("key-plain", task_id)["done"]
        finished = service.wait_task("key-plain", task_id)
        left = psql(tenants["plain"], "SELECT COUNT(*) FROM memories WHERE embedding IS NULL")
        print(f"backfill.total={finished['total']}")
        print(f"backfill.left_without={left}")
        print(f"backfill.per_s={(done_end - done_start) / elapsed:.0f}")
        print("backfill.per_s_goal=2000")
        print(f"backfill.search_before_rps={before:.1f}")
        print(f"backfill.search_during_rps={during:.1f}")
        print(f"backfill.search_ratio={during / before:.3f}")
        print("backfill.search_ratio_goal=0.8")
    finally:
        if service is not None:
            service.stop()
        if fake is not None:
            fake.stdin.close()
            fake.wait(timeout=30)
        for db in (control, *tenants.values()):
            subprocess.run(["psql", "-X", "-q", url("postgres"), "-c", f"DROP DATABASE IF EXISTS {db} WITH (FORCE)"],
                           env=env_pg, capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
