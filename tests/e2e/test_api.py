"""The HTTP API end to end: routes, identity, the memory endpoints, the
background writes and the chain's rate limiting, on the real binary."""

import json
import re
import signal

import pytest

from api_support import call, call_json, databases, psql, mysql, tenant_service, wait_ready, wait_until  # noqa: F401

KEY = "e2e-tenant-key"


@pytest.fixture
def pg_service(tenant_service):
    """A service on the "postgres" backend with its single tenant."""
    def start(extra=None, tenant_id=KEY, control=None, tenant_db=None):
        return tenant_service("postgres", extra, tenant_id, control=control, tenant_db=tenant_db)
    return start


@pytest.fixture(params=["postgres", "sqlite"])
def any_service(request, tenant_service):
    """The same on each backend whose answers these tests pin down."""
    def start(extra=None, tenant_id=KEY):
        return tenant_service(request.param, extra, tenant_id)
    return start


def key(k=KEY, agent=None):
    h = {"X-API-Key": k}
    if agent:
        h["X-Ovrin-Agent-Id"] = agent
    return h


def store(port, content, headers, **extra):
    body = {"content": content, **extra}
    status, doc = call_json(port, "POST", "/v1alpha2/nimbs/memories", body, headers)
    assert (status, doc["status"], set(doc)) == (202, "accepted", {"status", "write_id"})


def listed(port, headers, query=""):
    status, doc = call_json(port, "GET", "/v1alpha2/nimbs/memories" + query, None, headers)
    assert status == 200, doc
    return doc


def wait_stored(port, headers, count, query=""):
    return wait_until(lambda: (lambda d: d if d["total"] >= count else None)(listed(port, headers, query)),
                      what=f"{count} memories")


def test_route_table_and_router_defaults(pg_service):
    port = pg_service().port
    cases = [
        # method, path, headers, status, content type prefix, body
        ("GET", "/healthz", {}, 200, "application/json", b'{"status":"ok"}\n'),
        ("GET", "/nowhere", {}, 404, "text/plain; charset=utf-8", b"404 page not found\n"),
        ("GET", "/v1alpha2/nimbs/elsewhere", key(), 404, "text/plain; charset=utf-8", b"404 page not found\n"),
        ("GET", "/v1alpha2/nimbs/elsewhere", {}, 400, "application/json", b'{"error":"missing API key"}\n'),
        ("GET", "/v1alpha2/nimbs/memories", {}, 400, "application/json", b'{"error":"missing API key"}\n'),
        ("GET", "/v1alpha2/nimbs/memories", key("nobody"), 400, "application/json",
         b'{"error":"invalid API key"}\n'),
        ("GET", "/v1alpha1/nimbs/nobody/memories", {}, 404, "application/json", b'{"error":"tenant not found"}\n'),
        ("POST", "/v1alpha1/nimbs", {}, 400, "application/json",
         b'{"error":"auto-provisioning requires tidb backend; got \\"postgres\\""}\n'),
    ]
    for method, path, headers, status, ctype, body in cases:
        got_status, got_headers, got_body = call(port, method, path, None, headers)
        assert (got_status, got_body) == (status, body), (method, path)
        assert got_headers["content-type"].startswith(ctype), (method, path)
        if status == 404 and ctype.startswith("text/plain"):
            assert got_headers["x-content-type-options"] == "nosniff"

    for prefix, headers in (("/v1alpha2/nimbs", key()), (f"/v1alpha1/nimbs/{KEY}", {})):
        status, got_headers, body = call(port, "PATCH", prefix + "/memories/abc", None, headers)
        assert status == 405 and body == b""
        assert sorted(m.strip() for m in got_headers["allow"].split(",")) == ["DELETE", "GET", "PUT"]


def test_memory_lifecycle_through_both_groups(any_service):
    server = any_service()
    port = server.port
    store(port, "Alice prefers green tea in the morning", key(agent="agent-a"), tags=["drink", "pref"],
          metadata={"source": "chat", "n": 1.50})
    doc = wait_stored(port, key(), 1)
    mem = doc["memories"][0]
    assert mem["content"] == "Alice prefers green tea in the morning"
    assert mem["tags"] == ["drink", "pref"] and mem["metadata"] == {"source": "chat", "n": 1.5}
    assert mem["agent_id"] == "agent-a" and mem["version"] == 1
    assert (doc["limit"], doc["offset"]) == (50, 0)

    by_path = f"/v1alpha1/nimbs/{KEY}/memories/{mem['id']}"
    status, got = call_json(port, "GET", by_path)
    assert status == 200 and got["id"] == mem["id"]

    # A stale If-Match does not fail: the last writer wins.
    status, headers, raw = call(port, "PUT", f"/v1alpha2/nimbs/memories/{mem['id']}",
                                {"content": "Alice prefers oolong"}, {**key(), "If-Match": "0"})
    assert status == 200 and headers["etag"] == "2"
    assert json.loads(raw)["content"] == "Alice prefers oolong"
    status, headers, raw = call(port, "PUT", by_path, {}, {"If-Match": "1"})
    assert status == 200 and headers["etag"] == "3" and json.loads(raw)["tags"] == ["drink", "pref"]
    status, headers, raw = call(port, "PUT", by_path, {"tags": [], "metadata": None})
    updated = json.loads(raw)
    assert status == 200 and "tags" not in updated or updated.get("tags") in ([], None)

    search = listed(port, key(), "?q=oolong")
    assert [m["id"] for m in search["memories"]] == [mem["id"]]
    assert "score" in search["memories"][0] and search["memories"][0]["relative_age"]

    for _ in range(2):
        status, headers, body = call(port, "DELETE", f"/v1alpha2/nimbs/memories/{mem['id']}", None, key())
        assert (status, body) == (204, b"")
    assert call_json(port, "GET", by_path)[0] == 404
    status, doc = call_json(port, "DELETE", "/v1alpha2/nimbs/memories/00000000-0000-4000-8000-000000000000",
                            None, key())
    assert status == 404 and "error" in doc


def test_create_validation_and_list_parameters(any_service):
    port = any_service().port
    path = "/v1alpha2/nimbs/memories"
    msgs = [{"role": "user", "content": "hi"}]
    cases = [
        ({"content": "   "}, 400, {"error": "content: content or messages required"}),
        ({}, 400, {"error": "content: content or messages required"}),
        ({"content": "x", "messages": msgs}, 400, {"error": "body: provide either content or messages, not both"}),
        ({"content": "x", "mode": "raw"}, 400, {"error": "body: content mode does not accept mode"}),
        ({"content": " ", "messages": msgs, "mode": "raw"}, 202, {"status": "accepted"}),
        ({"Content": "capital key", "messages": []}, 202, {"status": "accepted"}),
        ({"content": 5}, 400, None),
    ]
    for body, status, want in cases:
        got_status, got = call_json(port, "POST", path, body, key())
        assert got_status == status, body
        if want is not None:
            if status == 202:
                assert got.pop("write_id"), body
            assert got == want, body
        else:
            assert got["error"].startswith("invalid JSON: ")
    status, _, raw = call(port, "POST", path, b"", key())
    assert status == 400 and json.loads(raw)["error"].startswith("invalid JSON: ")

    wait_stored(port, key(), 2)
    for query, limit, offset in [("?limit=200", 200, 0), ("?limit=201", 50, 0), ("?limit=0", 50, 0),
                                 ("?limit=-1", 50, 0), ("?limit=ten", 50, 0), ("?offset=-5", 50, 0),
                                 ("?offset=x&limit=1", 1, 0), ("?offset=1&limit=1", 1, 1)]:
        doc = listed(port, key(), query)
        assert (doc["limit"], doc["offset"]) == (limit, offset), query
    assert listed(port, key(), "?tags=a,,b")["memories"] == []
    assert listed(port, key(), "?q=zzzznothing")["memories"] == []


def test_background_failures_only_reach_the_log(pg_service):
    server = pg_service()
    # Content over the limit is refused before acceptance; a row the database
    # refuses can only fail in the background.
    status, doc = call_json(server.port, "POST", "/v1alpha2/nimbs/memories", {"content": "x" * 60000}, key())
    assert (status, doc) == (400, {"error": "content: too long (max 50000)"})
    psql(server.tenant_db, "ALTER TABLE memories ADD CONSTRAINT no_refused CHECK (content <> 'refused')")
    store(server.port, "refused", key(agent="actor-1"), agent_id="owner-1")
    store(server.port, "fine", key())
    wait_stored(server.port, key(), 1)
    server.proc.send_signal(signal.SIGTERM)
    status, records, stderr = server.finish()
    assert status == 0
    assert "async memory create failed" in stderr and 'agent=owner-1 actor=actor-1' in stderr
    assert "async memory create complete" in stderr


def test_tenants_are_isolated(pg_service, databases):
    control = databases.new_pg(control_plane=True)
    first = pg_service(tenant_id="tenant-one", control=control)
    first.proc.send_signal(signal.SIGTERM)
    assert first.finish()[0] == 0
    server = pg_service(tenant_id="tenant-two", control=control)
    port = server.port
    store(port, "secret of one", key("tenant-one"))
    store(port, "secret of two", key("tenant-two"))
    one = wait_stored(port, key("tenant-one"), 1)["memories"][0]
    two = wait_stored(port, key("tenant-two"), 1)["memories"][0]

    for mine, other, mem in (("tenant-one", "tenant-two", two), ("tenant-two", "tenant-one", one)):
        for base, headers in (("/v1alpha2/nimbs", key(mine)), (f"/v1alpha1/nimbs/{mine}", {})):
            url = f"{base}/memories/{mem['id']}"
            assert call(port, "GET", url, None, headers)[0] == 404
            assert call(port, "PUT", url, {"content": "overwritten"}, headers)[0] == 404
            assert call(port, "DELETE", url, None, headers)[0] == 404
            status, doc = call_json(port, "GET", f"{base}/memories?q=secret", None, headers)
            assert [m["content"] for m in doc["memories"]] == [f"secret of {mine.split('-')[1]}"]
    # The other tenant's memories are untouched.
    for k, mem in (("tenant-one", one), ("tenant-two", two)):
        status, doc = call_json(port, "GET", f"/v1alpha2/nimbs/memories/{mem['id']}", None, key(k))
        assert status == 200 and doc["content"] == mem["content"] and doc["version"] == 1


def test_identity_refusals_by_tenant_state(pg_service, databases):
    server = pg_service()
    port = server.port
    psql(server.control_db,
         "INSERT INTO tenants (id, name, db_host, db_port, db_user, db_password, db_name, db_tls, provider, status,"
         " schema_version) VALUES ('halfway', 'h', '127.0.0.1', 1, 'u', 'p', 'd', false, 'postgres',"
         " 'provisioning', 0), ('unreachable', 'u', '127.0.0.1', 1, 'u', 'p', 'd', false, 'postgres', 'active', 1)")
    cases = [
        ("/v1alpha2/nimbs/memories", key("halfway"), 400, "invalid API key"),
        ("/v1alpha1/nimbs/halfway/memories", {}, 403, "tenant not active"),
        ("/v1alpha2/nimbs/memories", key("unreachable"), 503, "cannot connect to tenant database"),
        ("/v1alpha1/nimbs/unreachable/memories", {}, 503, "cannot connect to tenant database"),
    ]
    for path, headers, status, message in cases:
        assert call_json(port, "GET", path, None, headers) == (status, {"error": message}), path


def test_bearer_keys_on_rest_routes(pg_service):
    server = pg_service({"OVRIN_RATE_LIMIT": "0.001", "OVRIN_RATE_BURST": "6"})
    port = server.port
    api = "/v1alpha2/nimbs"
    status, doc = call_json(port, "POST", api + "/memories", {"content": "bearer notes"},
                            {**key(), "Prefer": "wait=30"}, source="127.0.1.100")
    assert (status, doc["status"]) == (200, "done"), doc
    mem = f"{api}/memories/{doc['memory_id']}"

    def bearer(token, scheme="Bearer"):
        return {"Authorization": f"{scheme} {token}"}

    # Every request comes from its own address: only the key's bucket is shared.
    cases = [
        # method, path, body, headers, status, error text (None: a success)
        ("GET", api + "/memories", None, bearer(KEY), 200, None),
        ("GET", mem, None, bearer(KEY, "bEARER"), 200, None),
        ("POST", api + "/memories", {"content": "sent with a bearer token"}, bearer(KEY), 202, None),
        ("GET", mem, None, {**key(), **bearer("not-the-key")}, 200, None),
        ("GET", mem, None, {**key("not-the-key"), **bearer(KEY)}, 400, "invalid API key"),
        ("GET", mem, None, bearer(KEY, "Basic"), 400, "missing API key"),
        ("GET", mem, None, bearer(""), 400, "missing API key"),
    ]
    for n, (method, path, body, headers, status, error) in enumerate(cases):
        got_status, got = call_json(port, method, path, body, headers, source=f"127.0.1.{n + 1}")
        assert got_status == status, (headers, got)
        if error is not None:
            assert got == {"error": error}, headers
    # The first create and the four requests above that named the tenant
    # (three of them by bearer token) took five of the key's six tokens: a
    # bearer token is charged as the same key as the X-API-Key header.
    assert call(port, "GET", mem, None, bearer(KEY), source="127.0.2.1")[0] == 200
    assert call_json(port, "GET", mem, None, key(), source="127.0.2.2") == (429, {"error": "rate limit exceeded"})


def test_oversized_bodies_get_json_errors_on_api_routes(pg_service):
    port = pg_service().port
    from conftest import http_request, parse_responses
    raw = (b"POST /v1alpha2/nimbs/memories HTTP/1.1\r\nHost: x\r\nX-API-Key: " + KEY.encode() +
           b"\r\nContent-Type: application/json\r\nContent-Length: " + str(17 << 20).encode() + b"\r\n\r\n")
    (_, status, headers, body), = parse_responses(http_request(port, raw))
    assert status == 413
    assert headers["content-type"] == "application/json"
    assert json.loads(body) == {"error": "request body too large"}


def test_rate_limit_by_address_and_by_key(pg_service):
    server = pg_service({"OVRIN_RATE_LIMIT": "0.001", "OVRIN_RATE_BURST": "3"})
    port = server.port
    path = "/v1alpha2/nimbs/memories?limit=1"
    # Three requests drain both the address's bucket and the key's.
    assert [call(port, "GET", path, None, key(), source="127.0.0.2")[0] for _ in range(4)] == [200, 200, 200, 429]
    # Another address: its own bucket is full, the key's is empty.
    assert call_json(port, "GET", path, None, key(), source="127.0.0.3") == (429, {"error": "rate limit exceeded"})
    assert call(port, "GET", "/healthz", source="127.0.0.3")[0] == 200
    status, headers, body = call(port, "GET", "/metrics", source="127.0.0.4")
    assert status == 200
    server.proc.send_signal(signal.SIGTERM)
    _, records, _ = server.finish()
    logged = [(r["path"], r["status"]) for r in records if r["msg"] == "request"]
    # The address is refused before routing; the key once it named its
    # tenant, inside the group.
    assert logged.count(("/v1alpha2/nimbs/memories", 429)) == 1
    assert logged.count(("/v1alpha2/nimbs/*", 429)) == 1
    # A request refused by address never reaches the metrics; one refused
    # by key is counted under its group.
    assert re.findall(rb'status="429"', body) == [b'status="429"']
    assert b'ovrin_http_requests_total{method="GET",route="/v1alpha2/nimbs/*",status="429"} 1' in body
    assert b'ovrin_http_requests_total{method="GET",route="/v1alpha2/nimbs/memories",status="200"} 3' in body


def test_shutdown_drains_accepted_writes(pg_service):
    from openai_fake import FakeServer
    with FakeServer() as fake:
        fake.configure(delay_ms=150)
        server = pg_service({"OVRIN_EMBED_BASE_URL": fake.url + "/v1", "OVRIN_WRITE_WORKERS": "2"})
        for i in range(12):
            store(server.port, f"write number {i}", key())
        server.proc.send_signal(signal.SIGTERM)
        status, records, stderr = server.finish(timeout=60)
    assert status == 0, stderr
    assert stderr.count("async memory create complete") == 12, stderr
    count = psql(server.tenant_db, "SELECT count(*) FROM memories")
    assert count == "12"
    assert not any(r["msg"] == "background writes abandoned at shutdown" for r in records)


def test_startup_failure_is_shown_by_the_gate(start_server):
    server = start_server({"OVRIN_DSN": "postgres://u:p@127.0.0.1:1/db?sslmode=disable",
                           "OVRIN_DB_BACKEND": "postgres", "OVRIN_DB_CONNECT_MAX_RETRIES": "2",
                           "OVRIN_DB_CONNECT_RETRY_DELAY": "10ms"})

    def failed():
        status, _, body = call(server.port, "GET", "/healthz")
        doc = json.loads(body)
        return doc if doc["status"] == "error" else None

    doc = wait_until(failed, what="the gate's error")
    assert doc["error"].startswith("open database after retries: ")
    server.proc.send_signal(signal.SIGTERM)
    _, records, _ = server.finish()
    retries = [r for r in records if r["msg"] == "database not ready, retrying"]
    assert [(r["attempt"], r["max_retries"], r["retry_delay"]) for r in retries] == [(1, 2, "10ms"), (2, 2, "10ms")]
    assert list(retries[0].keys())[3:] == ["attempt", "max_retries", "retry_delay", "err"]


def test_head_wherever_get_and_cors_preflight_before_identity(pg_service):
    server = pg_service({"OVRIN_CORS_ALLOWED_ORIGINS": "https://app.example"})
    port = server.port
    for path, headers in (("/healthz", {}), ("/", {}), ("/v1alpha2/nimbs/memories?limit=1", key())):
        status, got, body = call(port, "HEAD", path, None, headers)
        assert (status, body) == (200, b""), path
        assert int(got["content-length"]) > 0, path
    assert call(port, "HEAD", "/v1alpha1/nimbs", None, {})[0] == 405

    preflight = {"Origin": "https://app.example", "Access-Control-Request-Method": "POST",
                 "Access-Control-Request-Headers": "x-api-key, content-type"}
    status, got, body = call(port, "OPTIONS", "/v1alpha2/nimbs/memories", None, preflight)
    assert (status, body) == (204, b"")
    assert got["access-control-allow-origin"] == "https://app.example"
    assert "x-api-key" in got["access-control-allow-headers"].lower()
    # An origin not listed gets today's answer: the identity check refuses it.
    status, got, _ = call(port, "OPTIONS", "/v1alpha2/nimbs/memories", None,
                          {**preflight, "Origin": "https://evil.example"})
    assert status == 400 and "access-control-allow-origin" not in got
    status, got, _ = call(port, "GET", "/v1alpha2/nimbs/memories?limit=1", None,
                          {**key(), "Origin": "https://app.example"})
    assert status == 200 and got["access-control-allow-origin"] == "https://app.example"
