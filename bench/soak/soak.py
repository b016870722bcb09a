#!/usr/bin/env python3
"""Soak: a bounded mixed load on the release binary for SOAK_SECONDS, its
resident memory sampled every 10 s.

16 clients each loop until the time is up over create (raw content), list,
search, get, update and import of a small memory file, on one tenant of a
service on the test PostgreSQL (OVRIN_TEST_PG_DSN, scripts/test-services)
with the fast fake embedding endpoint (bench/api/embed_fake.py).

Passes when the last RSS sample is within 10 % of the sample at minute 2 (at
half the run when it is shorter than four minutes) and no answer was an
error other than the rate limiter's 429. Prints key=value lines; exits 1
when it does not pass.

Usage: soak.py BINARY
Env:   SOAK_SECONDS (600), SOAK_CLIENTS (16), SOAK_RATE_LIMIT (1000 a second,
       burst twice that), SOAK_RECEIPTS_TTL (60s: the service's
       OVRIN_WRITE_RECEIPTS_TTL), BENCH_LOG (append the service's log there).
"""

import collections
import http.client
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imports"))
from bench_pg import TestPostgres, free_port, rss_kib  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SECONDS = int(os.environ.get("SOAK_SECONDS", "600"))
CLIENTS = int(os.environ.get("SOAK_CLIENTS", "16"))
RATE = os.environ.get("SOAK_RATE_LIMIT", "1000")
# Write receipts are kept an hour by default (about 650 bytes each, up to
# 100,000): kept a minute, they reach their steady number before the sample
# at minute 2, and growth after it is what a leak would leave.
RECEIPTS_TTL = os.environ.get("SOAK_RECEIPTS_TTL", "60s")
SAMPLE_S = 10
KEY = "soak-key"
MEMORIES = "/v1alpha2/nimbs/memories"
WORDS = ["tea", "coffee", "garden", "travel", "music", "budget", "meeting", "python", "health", "weather"]
# Operations and their weights.
MIX = [("create", 30), ("list", 15), ("search", 25), ("get", 12), ("update", 12), ("import", 6)]


class Client:
    def __init__(self, port):
        self.port = port
        self.conn = None

    def call(self, method, path, body=None, headers=None):
        hdrs = {"X-API-Key": KEY, **(headers or {})}
        if isinstance(body, dict):
            body = json.dumps(body)
            hdrs["Content-Type"] = "application/json"
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                self.conn.request(method, path, body=body, headers=hdrs)
                resp = self.conn.getresponse()
                data = resp.read()
                if resp.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return resp.status, data
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise
        raise AssertionError("unreachable")


def memory_file(n):
    return json.dumps({"memories": [{"content": f"imported {uuid.uuid4().hex[:8]} {random.choice(WORDS)}",
                                     "tags": ["soak"]} for _ in range(n)]}).encode()


def multipart(content):
    boundary = "soak" + uuid.uuid4().hex
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file_type"\r\n\r\nmemory\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="soak.json"\r\n'
            f"Content-Type: application/json\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


class Load:
    def __init__(self, port, deadline):
        self.port, self.deadline = port, deadline
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        self.limited = 0
        self.errors = collections.Counter()
        self.ids = []

    def record(self, op, status, data):
        with self.lock:
            self.counts[op] += 1
            if status == 429:
                self.limited += 1
            elif status >= 400:
                try:
                    text = json.loads(data)["error"]
                except (ValueError, KeyError, TypeError):
                    text = data[:80].decode(errors="replace")
                self.errors[f"{op} {status} {text}"] += 1

    def known_id(self):
        with self.lock:
            return random.choice(self.ids) if self.ids else None

    def run(self, n):
        rnd = random.Random(n)
        client = Client(self.port)
        ops, weights = zip(*MIX)
        i = 0
        while time.monotonic() < self.deadline:
            op = rnd.choices(ops, weights)[0]
            i += 1
            word = rnd.choice(WORDS)
            try:
                if op == "create":
                    status, data = client.call("POST", MEMORIES, {"content": f"client {n} note {i} about {word}",
                                                                  "tags": [word]})
                elif op == "list":
                    status, data = client.call("GET", MEMORIES + f"?limit=20&offset={rnd.randrange(0, 200)}")
                    if status == 200:
                        found = [m["id"] for m in json.loads(data)["memories"]]
                        with self.lock:
                            self.ids = (self.ids + found)[-500:]
                elif op == "search":
                    status, data = client.call("GET", MEMORIES + f"?q={word}&limit=10")
                elif op == "get" or op == "update":
                    memory_id = self.known_id()
                    if memory_id is None:
                        continue
                    if op == "get":
                        status, data = client.call("GET", f"{MEMORIES}/{memory_id}")
                    else:
                        status, data = client.call("PUT", f"{MEMORIES}/{memory_id}",
                                                   {"content": f"client {n} rewrote {i} about {word}"})
                    # Nothing in the mix deletes or archives: a 404 is an error.
                else:
                    body, headers = multipart(memory_file(5))
                    status, data = client.call("POST", "/v1alpha2/nimbs/imports", body, headers)
            except (http.client.HTTPException, OSError) as e:
                status, data = 599, json.dumps({"error": type(e).__name__}).encode()
            self.record(op, status, data)


def main():
    binary = sys.argv[1]
    pg = TestPostgres()
    suffix = uuid.uuid4().hex[:8]
    control, tenant = f"soak_cp_{suffix}", f"soak_t_{suffix}"
    work = tempfile.mkdtemp(prefix="ovrin-soak-")
    fake = service = None
    log = open(os.environ["BENCH_LOG"], "ab") if os.environ.get("BENCH_LOG") else tempfile.TemporaryFile()
    try:
        for db in (control, tenant):
            pg.psql("postgres", f"CREATE DATABASE {db}")
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", pg.url(control), "-f",
                        os.path.join(ROOT, "schema", "postgres", "control_plane.sql")],
                       env=pg.env, check=True, capture_output=True)
        fake = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "api", "embed_fake.py"),
                                 "--delay-ms", "2", "--procs", "1"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        fake_port = int(fake.stdout.readline())
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("OVRIN_")}
        env.update({"OVRIN_PORT": str(port), "OVRIN_DSN": pg.url(control), "OVRIN_DB_BACKEND": "postgres",
                    "OVRIN_DB_FLAVOR": "postgres", "OVRIN_TIDB_ZERO_ENABLED": "false", "OVRIN_FTS_ENABLED": "true",
                    "OVRIN_UPLOAD_DIR": os.path.join(work, "uploads"), "OVRIN_UPLOAD_POLL_INTERVAL": "1s",
                    "OVRIN_BOOTSTRAP_TENANT_ENABLED": "true", "OVRIN_BOOTSTRAP_TENANT_ID": KEY,
                    "OVRIN_BOOTSTRAP_TENANT_NAME": "soak", "OVRIN_BOOTSTRAP_TENANT_DB_HOST": pg.host,
                    "OVRIN_BOOTSTRAP_TENANT_DB_PORT": pg.port, "OVRIN_BOOTSTRAP_TENANT_DB_USER": pg.user,
                    "OVRIN_BOOTSTRAP_TENANT_DB_PASS": pg.password, "OVRIN_BOOTSTRAP_TENANT_DB_NAME": tenant,
                    "OVRIN_EMBED_BASE_URL": f"http://127.0.0.1:{fake_port}/v1", "OVRIN_EMBED_DIMS": "1536",
                    "OVRIN_RATE_LIMIT": RATE, "OVRIN_RATE_BURST": str(2 * int(float(RATE))),
                    "OVRIN_WRITE_RECEIPTS_TTL": RECEIPTS_TTL})
        service = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
        ready_by = time.monotonic() + 120
        while True:
            try:
                if Client(port).call("GET", "/healthz")[0] == 200:
                    break
            except (http.client.HTTPException, OSError):
                pass
            if time.monotonic() > ready_by or service.poll() is not None:
                raise SystemExit("soak: the service did not become ready")
            time.sleep(0.1)

        started = time.monotonic()
        load = Load(port, started + SECONDS)
        threads = [threading.Thread(target=load.run, args=(n,)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        samples = []  # (seconds since start, RSS KiB)
        while True:
            samples.append((time.monotonic() - started, rss_kib(service.pid)))
            if time.monotonic() >= started + SECONDS or service.poll() is not None:
                break
            time.sleep(min(SAMPLE_S, max(0.0, started + SECONDS - time.monotonic())))
        for t in threads:
            t.join()
        alive = service.poll() is None
    finally:
        if service is not None and service.poll() is None:
            service.terminate()
            service.wait(timeout=60)
        if fake is not None:
            fake.stdin.close()
            fake.wait(timeout=30)
        for db in (control, tenant):
            try:
                pg.psql("postgres", f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
            except subprocess.CalledProcessError:
                pass

    baseline_at = 120 if SECONDS >= 240 else SECONDS / 2
    baseline = next(kib for at, kib in samples if at >= baseline_at - 1)
    last = samples[-1][1]
    growth = last / baseline if baseline else 0
    requests = sum(load.counts.values())
    errors = sum(load.errors.values())
    passed = alive and errors == 0 and abs(growth - 1) <= 0.10
    print(f"soak.seconds={SECONDS}")
    print(f"soak.clients={CLIENTS}")
    print(f"soak.requests={requests}")
    print(f"soak.requests_per_s={requests / SECONDS:.1f}")
    for op, _ in MIX:
        print(f"soak.{op}={load.counts[op]}")
    print(f"soak.rate_limited={load.limited}")
    print(f"soak.errors={errors}")
    for text, n in load.errors.most_common(10):
        print(f"soak.error={n} {text}")
    print(f"soak.rss_samples={len(samples)}")
    print(f"soak.rss_first_mib={samples[0][1] / 1024:.1f}")
    print(f"soak.rss_baseline_at_s={baseline_at:.0f}")
    print(f"soak.rss_baseline_mib={baseline / 1024:.1f}")
    print(f"soak.rss_end_mib={last / 1024:.1f}")
    print(f"soak.rss_max_mib={max(k for _, k in samples) / 1024:.1f}")
    print(f"soak.rss_end_vs_baseline={growth:.3f}")
    print("soak.rss_end_vs_baseline_goal=1.10")
    print(f"soak.rss_series_mib={','.join(f'{k / 1024:.0f}' for _, k in samples)}")
    print(f"soak.pass={1 if passed else 0}")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
