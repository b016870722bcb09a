"""Service assembly on the real binary: the decisions it logs per backend
and embedding configuration, the single tenant's bootstrap, the MySQL-
protocol backend end to end, and the metrics exposition."""

import shutil
import signal
import subprocess

import pytest

from api_support import call, call_json, databases, wait_ready, wait_until  # noqa: F401
from openai_fake import FakeServer


def run_until_ready(start_server, env):
    server = start_server(env)
    wait_ready(server)
    return server


def stop(server):
    server.proc.send_signal(signal.SIGTERM)
    status, records, stderr = server.finish()
    assert status == 0, stderr
    return records, stderr


def decisions(records):
    """The log records of the assembly after the database connected."""
    msgs = [r for r in records if r["msg"] not in ("starting ovrin server", "request")]
    start = next(i for i, r in enumerate(msgs) if r["msg"] == "database connected")
    return msgs[start:]


@pytest.mark.parametrize("name", ["mysql-with-key", "postgres-auto", "stova-auto", "base-url-only", "nothing"])
def test_assembly_logs_its_decisions(start_server, databases, name):
    with FakeServer() as fake:
        if name == "mysql-with-key":
            env = {"OVRIN_DSN": databases.mysql_dsn(databases.new_mysql()), "OVRIN_DB_BACKEND": "tidb",
                   "OVRIN_DB_FLAVOR": "mysql", "OVRIN_EMBED_API_KEY": "sk-embed", "OVRIN_EMBED_MODEL": "m1",
                   "OVRIN_LLM_API_KEY": "sk-chat", "OVRIN_LLM_MODEL": "chat-x"}
            want = [("database connected", {"backend": "tidb", "flavor": "mysql"}),
                    ("client-side embedding configured", {"model": "m1", "dims": 1536}),
                    ("plain MySQL mode disables semantic vector search; ignoring embedding provider configuration", {}),
                    ("LLM configured for smart ingest", {"model": "chat-x"})]
        elif name == "postgres-auto":
            env = {"OVRIN_DSN": databases.pg_dsn(databases.new_pg(control_plane=True)),
                   "OVRIN_DB_BACKEND": "postgres", "OVRIN_DB_FLAVOR": "postgres",
                   "OVRIN_EMBED_AUTO_MODEL": "tidbcloud_free/amazon/titan-embed-text-v2",
                   "OVRIN_EMBED_API_KEY": "sk-embed", "OVRIN_EMBED_BASE_URL": fake.url + "/v1"}
            want = [("database connected", {"backend": "postgres", "flavor": "postgres"}),
                    ("auto-embedding (EMBED_TEXT) is only supported with TiDB or stova; clearing and falling back "
                     "to client-side embedding",
                     {"model": "tidbcloud_free/amazon/titan-embed-text-v2", "backend": "postgres",
                      "flavor": "postgres"}),
                    ("no LLM configured, ingest will use raw mode", {}),
                    ("TiDB Zero provisioning is only supported with tidb backend; disabling auto-provisioning",
                     {"backend": "postgres"})]
        elif name == "stova-auto":
            env = {"OVRIN_DSN": databases.pg_dsn(databases.new_pg(control_plane=True)),
                   "OVRIN_DB_BACKEND": "stova", "OVRIN_DB_FLAVOR": "stova", "OVRIN_EMBED_AUTO_MODEL": "m-auto",
                   "OVRIN_EMBED_AUTO_DIMS": "384", "OVRIN_TIDB_ZERO_ENABLED": "false"}
            want = [("database connected", {"backend": "stova", "flavor": "stova"}),
                    ("auto-embedding enabled (EMBED_TEXT)", {"model": "m-auto", "dims": 384}),
                    ("no LLM configured, ingest will use raw mode", {})]
        elif name == "base-url-only":
            env = {"OVRIN_DSN": databases.pg_dsn(databases.new_pg(control_plane=True)),
                   "OVRIN_DB_BACKEND": "postgres", "OVRIN_DB_FLAVOR": "postgres",
                   "OVRIN_EMBED_BASE_URL": fake.url + "/v1", "OVRIN_TIDB_ZERO_ENABLED": "false"}
            want = [("database connected", {"backend": "postgres", "flavor": "postgres"}),
                    ("client-side embedding configured", {"model": "", "dims": 1536}),
                    ("no LLM configured, ingest will use raw mode", {})]
        else:
            env = {"OVRIN_DSN": databases.pg_dsn(databases.new_pg(control_plane=True)),
                   "OVRIN_DB_BACKEND": "postgres", "OVRIN_DB_FLAVOR": "postgres", "OVRIN_TIDB_ZERO_ENABLED": "0"}
            want = [("database connected", {"backend": "postgres", "flavor": "postgres"}),
                    ("no embedding configured, keyword-only search active", {}),
                    ("no LLM configured, ingest will use raw mode", {})]
        records, _ = stop(run_until_ready(start_server, env))
    # The embedding endpoint's probe runs beside the assembly: once, where
    # the service embeds, and in no fixed place among the decisions.
    probe = ("embedding endpoint probed", "embedding endpoint probe failed")
    assert len([r for r in records if r["msg"] in probe]) == (1 if name in ("postgres-auto", "base-url-only") else 0)
    got = [(r["msg"], {k: v for k, v in r.items() if k not in ("time", "level", "msg")})
           for r in decisions(records)
           if r["msg"] not in ("received signal, shutting down", "server stopped", "upload worker started",
                               "upload worker stopped", *probe)]
    assert got == want
    for r in records:
        for secret in ("sk-embed", "sk-chat"):
            assert secret not in str(r)


def test_single_tenant_bootstrap_first_and_second_start(start_server, databases):
    control = databases.new_pg(control_plane=True)
    tenant_db = databases.new_pg()
    env = {"OVRIN_DSN": databases.pg_dsn(control), "OVRIN_DB_BACKEND": "postgres", "OVRIN_DB_FLAVOR": "postgres",
           "OVRIN_TIDB_ZERO_ENABLED": "false", **databases.pg_tenant_env(tenant_db, "boot-key-4711-secret")}
    first, _ = stop(run_until_ready(start_server, env))
    boot = [r for r in first if r["msg"] == "default tenant bootstrapped"]
    # The ID is also the API key: logs show only its first characters.
    assert [(r["tenant_id"], r["provider"]) for r in boot] == [("boot***", "postgres")]
    steps = [r["step"] for r in first if r["msg"] == "provision step"]
    assert steps[:2] == ["init_schema_pgvector_extension", "init_schema_create_table"]
    assert not any(r["msg"].startswith("the single tenant uses the built-in default ID") for r in first)

    second, _ = stop(run_until_ready(start_server, env))
    assert [r.get("tenant_id") for r in second if r["msg"] == "default tenant already exists"] == ["boot***"]
    assert "boot-key-4711-secret" not in str(first + second)
    assert not any(r["msg"] == "default tenant bootstrapped" for r in second)

    # The built-in default ID is a key everyone knows: the service says so.
    env_default = dict(env)
    del env_default["OVRIN_BOOTSTRAP_TENANT_ID"]
    env_default["OVRIN_BOOTSTRAP_TENANT_NAME"] = "another"
    third, _ = stop(run_until_ready(start_server, env_default))
    warned = [r for r in third if r["msg"].startswith("the single tenant uses the built-in default ID")]
    assert len(warned) == 1 and warned[0]["level"] == "WARN"
    assert "ovrin-default-space" not in str(warned[0])


def test_mysql_backend_end_to_end(start_server, databases):
    control = databases.new_mysql()
    tenant_db = databases.new_mysql()
    env = {"OVRIN_DSN": databases.mysql_dsn(control), "OVRIN_DB_BACKEND": "tidb", "OVRIN_DB_FLAVOR": "mysql",
           "OVRIN_TIDB_ZERO_ENABLED": "false", **databases.mysql_tenant_env(tenant_db, "my-key")}
    server = run_until_ready(start_server, env)
    h = {"X-API-Key": "my-key", "X-Ovrin-Agent-Id": "bot"}
    assert call_json(server.port, "POST", "/v1alpha2/nimbs/memories", {"content": "Bob lives in Lisbon"}, h)[0] == 202
    doc = wait_until(lambda: (lambda d: d if d["total"] == 1 else None)(
        call_json(server.port, "GET", "/v1alpha2/nimbs/memories?q=lisbon", None, h)[1]), what="the memory")
    mem = doc["memories"][0]
    assert mem["content"] == "Bob lives in Lisbon" and mem["source"] == "bot"
    status, headers, _ = call(server.port, "PUT", f"/v1alpha1/nimbs/my-key/memories/{mem['id']}",
                              {"content": "Bob lives in Porto"}, {"If-Match": "1"})
    assert status == 200 and headers["etag"] == "2"
    assert call(server.port, "DELETE", f"/v1alpha2/nimbs/memories/{mem['id']}", None, h)[0] == 204
    assert call_json(server.port, "GET", "/v1alpha2/nimbs/memories", None, h)[1]["total"] == 0
    stop(server)


def test_metrics_after_a_known_sequence(start_server, databases):
    env = {"OVRIN_DSN": databases.pg_dsn(databases.new_pg(control_plane=True)), "OVRIN_DB_BACKEND": "postgres",
           "OVRIN_DB_FLAVOR": "postgres", "OVRIN_TIDB_ZERO_ENABLED": "false",
           **databases.pg_tenant_env(databases.new_pg(), "metrics-key")}
    server = run_until_ready(start_server, env)  # one GET /healthz that answered 200
    port = server.port
    h = {"X-API-Key": "metrics-key"}
    call(port, "GET", "/healthz")
    call(port, "GET", "/v1alpha2/nimbs/memories/00000000-0000-4000-8000-000000000000", None, h)
    call(port, "GET", "/v1alpha1/nimbs/metrics-key/memories")
    call(port, "GET", "/no/such/route")
    call(port, "BREW", "/healthz")
    status, headers, body = call(port, "GET", "/metrics")
    assert status == 200 and headers["content-type"].startswith("text/plain; version=0.0.4; charset=utf-8")
    text = body.decode()
    for line in [
        'ovrin_http_requests_total{method="GET",route="/healthz",status="200"} 2',
        'ovrin_http_requests_total{method="GET",route="/v1alpha2/nimbs/memories/{id}",status="404"} 1',
        'ovrin_http_requests_total{method="GET",route="/v1alpha1/nimbs/{tenantID}/memories",status="200"} 1',
        'ovrin_http_requests_total{method="GET",route="unmatched",status="404"} 1',
        'ovrin_http_requests_total{method="OTHER",route="unmatched",status="405"} 1',
        'ovrin_http_request_duration_seconds_bucket{method="GET",route="/healthz",le="0.005"}',
        'ovrin_http_request_duration_seconds_count{method="GET",route="/healthz"} 2',
        "# TYPE ovrin_http_requests_total counter",
        "# TYPE ovrin_http_request_duration_seconds histogram",
        "# TYPE ovrin_provision_step_duration_seconds histogram",
        'ovrin_provision_step_duration_seconds_count{step="init_schema_create_table"} 1',
        "# HELP ovrin_http_requests_total Total number of HTTP requests.",
        "process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds", "process_max_fds",
        "process_start_time_seconds",
    ]:
        assert line in text, (line, [l for l in text.splitlines() if l.startswith("ovrin_http_requests_total")])
    promtool = shutil.which("promtool")
    if promtool:
        out = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=60)
        assert out.returncode == 0, out.stdout + out.stderr
    # The scrape itself is counted under its route.
    body2 = call(port, "GET", "/metrics")[2].decode()
    assert 'ovrin_http_requests_total{method="GET",route="/metrics",status="200"} 1' in body2
    stop(server)


def metric_value(text, series):
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split()[-1])
    return None


def test_operator_metrics_follow_writes_imports_and_model_calls(start_server, databases):
    with FakeServer() as fake:
        env = {"OVRIN_DSN": databases.pg_dsn(databases.new_pg(control_plane=True)), "OVRIN_DB_BACKEND": "postgres",
               "OVRIN_DB_FLAVOR": "postgres", "OVRIN_TIDB_ZERO_ENABLED": "false",
               "OVRIN_EMBED_BASE_URL": fake.url + "/v1", "OVRIN_UPLOAD_POLL_INTERVAL": "100ms",
               **databases.pg_tenant_env(databases.new_pg(), "metrics-key")}
        server = run_until_ready(start_server, env)
        port = server.port
        h = {"X-API-Key": "metrics-key"}
        text = call(port, "GET", "/metrics")[2].decode()
        # Known series are there from the start, at zero; none names a tenant.
        for series in ['ovrin_background_writes_total{outcome="done"}', 'ovrin_import_tasks_total{outcome="failed"}',
                       'ovrin_model_call_failures_total{endpoint="chat",kind="timeout"}',
                       'ovrin_model_call_duration_seconds_count{endpoint="embeddings"}',
                       "ovrin_background_write_queue_depth"]:
            assert metric_value(text, series) == 0, series
        assert "metrics-key" not in text

        # One write whose first embedding call fails at the endpoint, one
        # import of a memory file, and one import that fails. (The start-up
        # probe has had its answer first.)
        assert fake.wait_requests(1)
        fake.script([{"status": 500, "body": "boom"}], path="/v1/embeddings")
        assert call_json(port, "POST", "/v1alpha2/nimbs/memories", {"content": "Alice likes tea"}, h)[0] == 202
        for content in [b'{"memories": [{"content": "imported"}]}', b'{"memories": [{"content": "a\\u0000b"}]}']:
            form = (b'--B\r\nContent-Disposition: form-data; name="file_type"\r\n\r\nmemory\r\n'
                    b'--B\r\nContent-Disposition: form-data; name="file"; filename="m.json"\r\n\r\n' + content +
                    b"\r\n--B--\r\n")
            assert call(port, "POST", "/v1alpha2/nimbs/imports", form,
                        {**h, "Content-Type": "multipart/form-data; boundary=B"})[0] == 202

        def settled():
            t = call(port, "GET", "/metrics")[2].decode()
            want = {'ovrin_background_writes_total{outcome="done"}': 1,
                    'ovrin_import_tasks_total{outcome="done"}': 1, 'ovrin_import_tasks_total{outcome="failed"}': 1,
                    'ovrin_model_call_failures_total{endpoint="embeddings",kind="http_status"}': 1}
            return t if all(metric_value(t, k) == v for k, v in want.items()) else None
        text = wait_until(settled, timeout=60, what="the writes, imports and calls counted")
        assert metric_value(text, "ovrin_background_write_queue_depth") == 0
        assert metric_value(text, 'ovrin_model_call_duration_seconds_count{endpoint="embeddings"}') >= 3
        assert metric_value(text, 'ovrin_background_writes_total{outcome="failed"}') == 0
        assert "# TYPE ovrin_model_call_duration_seconds histogram" in text
        assert "# TYPE ovrin_background_write_queue_depth gauge" in text
        promtool = shutil.which("promtool")
        if promtool:
            out = subprocess.run([promtool, "check", "metrics"], input=text.encode(), capture_output=True, timeout=60)
            assert out.returncode == 0, out.stdout + out.stderr
        stop(server)
