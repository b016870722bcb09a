"""Helpers for black-box tests of the API: throw-away databases on the test
servers, a service started on them with its single tenant, and a small HTTP
client."""

import http.client
import json
import os
import re
import sqlite3
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from conftest import ROOT, binary_path, require_test_service

sys.path.insert(0, str(ROOT / "tests" / "fakes"))


def _pg_parts():
    dsn = require_test_service("OVRIN_TEST_PG_DSN")
    m = re.match(r"postgres://([^:]+):([^@]+)@([^:]+):(\d+)/", dsn)
    return {"user": m.group(1), "password": m.group(2), "host": m.group(3), "port": int(m.group(4))}


def _mysql_parts():
    dsn = require_test_service("OVRIN_TEST_MYSQL_DSN")
    m = re.match(r"([^:]+):([^@]+)@tcp\(([^:]+):(\d+)\)/", dsn)
    return {"user": m.group(1), "password": m.group(2), "host": m.group(3), "port": int(m.group(4))}


def psql(dbname, sql, parts=None):
    p = parts or _pg_parts()
    env = dict(os.environ, PGPASSWORD=p["password"])
    out = subprocess.run(
        ["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", p["host"], "-p", str(p["port"]),
         "-U", p["user"], "-d", dbname, "-c", sql],
        env=env, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"psql failed: {out.stderr}")
    return out.stdout.strip()


def mysql(dbname, sql):
    p = _mysql_parts()
    out = subprocess.run(
        ["mariadb", "--no-defaults", "--protocol=tcp", f"-h{p['host']}", f"-P{p['port']}", f"-u{p['user']}",
         f"-p{p['password']}", "-N", "-B", *( [dbname] if dbname else [] ), "-e", sql],
        capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"mariadb failed: {out.stderr}")
    return out.stdout.strip()


class Databases:
    """Throw-away databases on the test servers, dropped at the end."""

    def __init__(self):
        self.pg = []
        self.my = []

    def new_pg(self, control_plane=False):
        name = "e2e_" + uuid.uuid4().hex[:12]
        psql("postgres", f"CREATE DATABASE {name}")
        self.pg.append(name)
        if control_plane:
            p = _pg_parts()
            env = dict(os.environ, PGPASSWORD=p["password"])
            subprocess.run(
                ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", p["host"], "-p", str(p["port"]), "-U",
                 p["user"], "-d", name, "-f", str(ROOT / "schema" / "postgres" / "control_plane.sql")],
                env=env, check=True, capture_output=True, timeout=60)
        return name

    def new_mysql(self):
        name = "e2e_" + uuid.uuid4().hex[:12]
        mysql("", f"CREATE DATABASE {name} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci")
        self.my.append(name)
        return name

    def pg_dsn(self, name):
        p = _pg_parts()
        return f"postgres://{p['user']}:{p['password']}@{p['host']}:{p['port']}/{name}?sslmode=disable"

    def mysql_dsn(self, name):
        p = _mysql_parts()
        return f"{p['user']}:{p['password']}@tcp({p['host']}:{p['port']})/{name}?parseTime=true"

    def pg_tenant_env(self, name, tenant_id):
        p = _pg_parts()
        return {"OVRIN_BOOTSTRAP_TENANT_ENABLED": "true", "OVRIN_BOOTSTRAP_TENANT_ID": tenant_id,
                "OVRIN_BOOTSTRAP_TENANT_NAME": "space " + tenant_id,
                "OVRIN_BOOTSTRAP_TENANT_DB_HOST": p["host"], "OVRIN_BOOTSTRAP_TENANT_DB_PORT": str(p["port"]),
                "OVRIN_BOOTSTRAP_TENANT_DB_USER": p["user"], "OVRIN_BOOTSTRAP_TENANT_DB_PASS": p["password"],
                "OVRIN_BOOTSTRAP_TENANT_DB_NAME": name}

    def mysql_tenant_env(self, name, tenant_id):
        p = _mysql_parts()
        return {"OVRIN_BOOTSTRAP_TENANT_ENABLED": "true", "OVRIN_BOOTSTRAP_TENANT_ID": tenant_id,
                "OVRIN_BOOTSTRAP_TENANT_NAME": "space " + tenant_id,
                "OVRIN_BOOTSTRAP_TENANT_DB_HOST": p["host"], "OVRIN_BOOTSTRAP_TENANT_DB_PORT": str(p["port"]),
                "OVRIN_BOOTSTRAP_TENANT_DB_USER": p["user"], "OVRIN_BOOTSTRAP_TENANT_DB_PASS": p["password"],
                "OVRIN_BOOTSTRAP_TENANT_DB_NAME": name}

    def drop_all(self):
        for name in self.pg:
            try:
                psql("postgres", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
            except AssertionError:
                pass
        for name in self.my:
            try:
                mysql("", f"DROP DATABASE IF EXISTS {name}")
            except AssertionError:
                pass


@pytest.fixture
def databases():
    dbs = Databases()
    yield dbs
    dbs.drop_all()


def call(port, method, path, body=None, headers=None, timeout=30, source=None):
    """One request on a fresh connection: (status, headers dict lower-cased,
    body bytes). source picks the client's loopback address (127.0.0.2, ...)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        data = body
        hdrs = dict(headers or {})
        if body is not None and not isinstance(body, (bytes, str)):
            data = json.dumps(body)
            hdrs.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=data, headers=hdrs)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def call_json(port, method, path, body=None, headers=None, source=None):
    status, hdrs, raw = call(port, method, path, body, headers, source=source)
    return status, (json.loads(raw) if raw else None)


def wait_ready(server, timeout=60):
    """Waits until the gate has handed over to the router (or shows a failure)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if server.proc.poll() is not None:
            raise AssertionError(f"server exited: {server.finish()}")
        status, _, body = call(server.port, "GET", "/healthz")
        doc = json.loads(body)
        if status == 200:
            return
        if doc.get("status") == "error":
            raise AssertionError(f"start-up failed: {doc}")
        time.sleep(0.05)
    raise AssertionError("service did not become ready")


def wait_until(predicate, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture
def tenant_service(start_server, databases, tmp_path):
    """A ready service with its single tenant, on the "postgres" backend (full-text
    search on) or the MySQL-protocol one ("tidb" on MariaDB, no provisioning), with
    an upload directory of its own. extra overrides any variable, the tenant's
    database coordinates included; control and tenant_db name a control plane and
    a tenant database to share with an earlier service, as a restart or a second
    replica does; cwd is the process's working directory (a relative upload
    directory is found from there)."""
    def start(backend="postgres", extra=None, tenant_id="e2e-tenant-key", control=None, tenant_db=None, cwd=None):
        if backend == "sqlite":
            # control is the data directory: the same one again is a restart.
            control = control or str(tmp_path / f"data-{uuid.uuid4().hex[:8]}")
            tenant_db = tenant_db or "ovrins"
            env = {"OVRIN_DB_BACKEND": "sqlite", "OVRIN_DATA_DIR": control, "OVRIN_FTS_ENABLED": "true",
                   "OVRIN_BOOTSTRAP_TENANT_ENABLED": "true", "OVRIN_BOOTSTRAP_TENANT_ID": tenant_id,
                   "OVRIN_BOOTSTRAP_TENANT_NAME": "space " + tenant_id, "OVRIN_BOOTSTRAP_TENANT_DB_NAME": tenant_db}
        elif backend == "postgres":
            control = control or databases.new_pg(control_plane=True)
            tenant_db = tenant_db or databases.new_pg()
            env = {"OVRIN_DSN": databases.pg_dsn(control), "OVRIN_DB_BACKEND": "postgres",
                   "OVRIN_DB_FLAVOR": "postgres", "OVRIN_FTS_ENABLED": "true",
                   **databases.pg_tenant_env(tenant_db, tenant_id)}
        else:
            control, tenant_db = control or databases.new_mysql(), tenant_db or databases.new_mysql()
            env = {"OVRIN_DSN": databases.mysql_dsn(control), "OVRIN_DB_BACKEND": "tidb",
                   "OVRIN_DB_FLAVOR": "mysql", "OVRIN_TIDB_ZERO_ENABLED": "false",
                   **databases.mysql_tenant_env(tenant_db, tenant_id)}
        env["OVRIN_UPLOAD_DIR"] = str(tmp_path / f"uploads-{tenant_db}")
        env.update(extra or {})
        server = start_server(env, cwd=cwd)
        wait_ready(server)
        server.backend, server.control_db, server.tenant_db = backend, control, tenant_db
        return server
    return start


def cjk_extension():
    """The service's CJK tokenizer as a loadable extension, built beside the
    binary under test: the tenant file's full-text triggers need it."""
    return os.path.join(os.path.dirname(binary_path()), "internal", "platform", "sql", "sqlite", "libovrin_cjk")


def sqlite_sql(path, sql):
    """One statement on a SQLite file, printed as psql -At prints it."""
    db = sqlite3.connect(path, timeout=30)
    try:
        db.enable_load_extension(True)
        db.load_extension(cjk_extension())
        rows = db.execute(sql).fetchall()
        db.commit()
    finally:
        db.close()
    return "\n".join("|".join("" if v is None else str(v) for v in row) for row in rows).strip()


def tenant_sql(server, sql):
    """One statement on the server's tenant database, on its backend."""
    if server.backend == "sqlite":
        return sqlite_sql(os.path.join(server.control_db, "tenants", server.tenant_db + ".db"), sql)
    return psql(server.tenant_db, sql) if server.backend == "postgres" else mysql(server.tenant_db, sql)


# Memory figures are the server's own: the sanitizer's quarantine of freed
# blocks would otherwise count every byte the server ever let go of.
LEAN_ALLOCATOR = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                        "quarantine_size_mb=0",
                                                        "thread_local_quarantine_size_kb=0"]))}


def rss_mib(server):
    """The server process's resident memory, in MiB."""
    with open(f"/proc/{server.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")
