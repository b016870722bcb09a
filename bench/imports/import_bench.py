#!/usr/bin/env python3
"""Import throughput: a memory file of 100,000 entries (about 50 MiB) uploaded
to a READY single-tenant service on PostgreSQL without embeddings, timed from
the upload until its task is "done", against COPY of the same rows into a
table of the same shape on the same server, same run.

Usage: import_bench.py BINARY   (needs OVRIN_TEST_PG_DSN: scripts/test-services)
Prints key=value lines: import.ours_s, import.copy_s, import.ratio (COPY time
over ours: our speed as a share of COPY's; goal at least 0.25).

BENCH_IMPORT_INDEXES=none|text|hnsw|both starts the service with that set of
search indexes for its tenant (OVRIN_PG_TEXT_INDEXES: full-text GIN and
trigram GIN on content; OVRIN_PG_HNSW_INDEX: HNSW on the embeddings), to show
what they cost an import, and prints only our figures, as import_<set>.*;
without it the service runs with its defaults and is compared with COPY.

BENCH_BACKEND=sqlite runs the same import on the embedded backend instead (a
data directory of its own, no server) and prints import_sqlite.* (compare
them with import.ours_* of a run without it).
"""

import http.client
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

from bench_pg import TestPostgres, free_port

ENTRIES = int(os.environ.get("BENCH_IMPORT_ENTRIES", "100000"))
INDEXES = os.environ.get("BENCH_IMPORT_INDEXES", "")
SQLITE = os.environ.get("BENCH_BACKEND", "") == "sqlite"


def main():
    binary = sys.argv[1]
    if not SQLITE:
        pg = TestPostgres()
        user, password, host, port, env_pg, url, psql = pg.user, pg.password, pg.host, pg.port, pg.env, pg.url, pg.psql

    suffix = uuid.uuid4().hex[:8]
    control, tenant = f"bench_imp_cp_{suffix}", f"bench_imp_t_{suffix}"
    work = tempfile.mkdtemp(prefix="ovrin-import-bench-")
    server = None
    try:
        for db in (control, tenant):
            if SQLITE:
                break
            psql("postgres", f"CREATE DATABASE {db}")
        if not SQLITE:
            subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", url(control), "-f",
                        os.path.join(os.path.dirname(__file__), "..", "..", "schema", "postgres",
                                     "control_plane.sql")], env=env_pg, check=True, capture_output=True)
            env_db = {"OVRIN_DSN": url(control), "OVRIN_DB_BACKEND": "postgres", "OVRIN_DB_FLAVOR": "postgres",
                      "OVRIN_BOOTSTRAP_TENANT_DB_HOST": host, "OVRIN_BOOTSTRAP_TENANT_DB_PORT": port,
                      "OVRIN_BOOTSTRAP_TENANT_DB_USER": user, "OVRIN_BOOTSTRAP_TENANT_DB_PASS": password,
                      "OVRIN_BOOTSTRAP_TENANT_DB_NAME": tenant}
        else:
            env_db = {"OVRIN_DB_BACKEND": "sqlite", "OVRIN_DATA_DIR": os.path.join(work, "data"),
                      "OVRIN_BOOTSTRAP_TENANT_DB_NAME": tenant}
        key = "bench-" + uuid.uuid4().hex[:16]
        http_port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("OVRIN_")}
        env.update(env_db)
        env.update({"OVRIN_PORT": str(http_port), "OVRIN_TIDB_ZERO_ENABLED": "false",
                    "OVRIN_UPLOAD_DIR": os.path.join(work, "uploads"), "OVRIN_UPLOAD_POLL_INTERVAL": "50ms",
                    "OVRIN_BOOTSTRAP_TENANT_ENABLED": "true", "OVRIN_BOOTSTRAP_TENANT_ID": key,
                    "OVRIN_RATE_LIMIT": "1000000",
                    "OVRIN_RATE_BURST": "1000000"})
        if INDEXES:
            env["OVRIN_PG_TEXT_INDEXES"] = "true" if INDEXES in ("text", "both") else "false"
            env["OVRIN_PG_HNSW_INDEX"] = "true" if INDEXES in ("hnsw", "both") else "false"
        server = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def get(path):
            conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=60)
            try:
                conn.request("GET", path, headers={"X-API-Key": key})
                resp = conn.getresponse()
                return resp.status, resp.read()
            finally:
                conn.close()

        deadline = time.monotonic() + 120
        while True:
            try:
                if get("/healthz")[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise SystemExit("import_bench: the service did not become ready")
            time.sleep(0.05)

        filler = "x" * 380
        entries = [{"content": f"imported memory {i} {filler}", "tags": ["import", f"t{i % 10}"],
                    "metadata": {"n": i}} for i in range(ENTRIES)]
        body_file = json.dumps({"memories": entries}).encode()
        boundary = "b" + uuid.uuid4().hex
        head = (f'--{boundary}\r\nContent-Disposition: form-data; name="file_type"\r\n\r\nmemory\r\n'
                f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="m.json"\r\n'
                f"Content-Type: application/json\r\n\r\n").encode()
        tail = f"\r\n--{boundary}--\r\n".encode()

        start = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=120)
        conn.request("POST", "/v1alpha2/nimbs/imports", body=head + body_file + tail,
                     headers={"X-API-Key": key, "Content-Type": f"multipart/form-data; boundary={boundary}"})
        resp = conn.getresponse()
        answer = json.loads(resp.read())
        conn.close()
        if resp.status != 202:
            raise SystemExit(f"import_bench: upload answered {resp.status}: {answer}")
        task_id = answer["id"]
        while True:
            status, raw = get(f"/v1alpha2/nimbs/imports/{task_id}")
            task = json.loads(raw)
            if task["status"] in ("done", "failed"):
                break
            time.sleep(0.02)
        ours = time.monotonic() - start
        if task["status"] != "done":
            raise SystemExit(f"import_bench: the import failed: {task}")
        if SQLITE:
            db = sqlite3.connect(os.path.join(work, "data", "tenants", tenant + ".db"))
            stored = db.execute("SELECT COUNT(*) FROM memories").fetchone()[0]
            db.close()
            print(f"import_sqlite.entries={ENTRIES}")
            print(f"import_sqlite.ours_stored={stored}")
            print(f"import_sqlite.ours_s={ours:.3f}")
            print(f"import_sqlite.ours_per_s={ENTRIES / ours:.0f}")
            return
        stored = int(psql(tenant, "SELECT COUNT(*) FROM memories"))
        if INDEXES:
            # Only what the indexes change: our import's speed.
            print(f"import_{INDEXES}.entries={ENTRIES}")
            print(f"import_{INDEXES}.ours_stored={stored}")
            print(f"import_{INDEXES}.ours_s={ours:.3f}")
            print(f"import_{INDEXES}.ours_per_s={ENTRIES / ours:.0f}")
            return

        # COPY of the same rows into a table of the same shape (indexes included).
        psql(tenant, "CREATE TABLE memories_copy (LIKE memories INCLUDING ALL)")
        lines = []
        for i, e in enumerate(entries):
            lines.append("\t".join([str(uuid.uuid4()), e["content"], json.dumps(e["tags"]), json.dumps(e["metadata"]),
                                    "insight", "", "active", "1", "upload-worker"]))
        copy_text = "\n".join(lines) + "\n"
        copy_path = os.path.join(work, "rows.tsv")
        with open(copy_path, "w") as f:
            f.write(copy_text)
        start = time.monotonic()
        psql(tenant, "\\copy memories_copy (id, content, tags, metadata, memory_type, agent_id, state, version, "
                     f"updated_by) FROM '{copy_path}'")
        copied = time.monotonic() - start
        copied_rows = int(psql(tenant, "SELECT COUNT(*) FROM memories_copy"))

        print(f"import.entries={ENTRIES}")
        print(f"import.file_mib={len(body_file) / 1048576:.1f}")
        print(f"import.ours_stored={stored}")
        print(f"import.ours_s={ours:.3f}")
        print(f"import.ours_per_s={ENTRIES / ours:.0f}")
        print(f"import.copy_rows={copied_rows}")
        print(f"import.copy_s={copied:.3f}")
        print(f"import.copy_per_s={ENTRIES / copied:.0f}")
        print(f"import.ratio={copied / ours:.3f}")
        print("import.ratio_goal=0.25")
    finally:
        if server is not None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                server.kill()
        for db in (control, tenant):
            if SQLITE:
                break
            subprocess.run(["psql", "-X", "-q", url("postgres"), "-c", f"DROP DATABASE IF EXISTS {db} WITH (FORCE)"],
                           env=env_pg, capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
