"""Host and Origin checks against the real binary: a web page whose name an
attacker points at this machine (DNS rebinding) sends its own name in Host and
Origin; on a loopback listener it gets 403 everywhere and never the key."""

import json

from api_support import call, databases, tenant_service, wait_until  # noqa: F401
from conftest import http_request, parse_responses

KEY = "host-check-tenant-key"
MCP = "/v1alpha2/nimbs/mcp"
PING = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"}).encode()
MCP_HEADERS = {"X-API-Key": KEY, "Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
REFUSED = b'{"error":"host not allowed"}\n'


def requests_of_a_page(port, host, origin):
    """What a page can ask: (name, method, path, body, headers)."""
    page = {"Host": host, "Origin": origin}
    return [
        ("MCP", "POST", MCP, PING, {**MCP_HEADERS, **page}),
        ("REST list", "GET", "/v1alpha2/nimbs/memories?limit=1", None, {"X-API-Key": KEY, **page}),
        ("REST by path", "GET", f"/v1alpha1/nimbs/{KEY}/memories", None, page),
        ("skill document", "GET", "/SKILL.md", None, page),
        ("console", "GET", "/", None, page),
        ("health", "GET", "/healthz", None, page),
        ("unknown path", "GET", "/nowhere", None, page),
    ]


def test_rebinding_pair_is_refused_on_a_loopback_listener(tenant_service):
    server = tenant_service(tenant_id=KEY, extra={"OVRIN_LISTEN_ADDRESS": "127.0.0.1"})
    port = server.port
    for name, method, path, body, headers in requests_of_a_page(port, "evil.example:8080", "http://evil.example:8080"):
        status, got, raw = call(port, method, path, body, headers)
        assert (status, got["content-type"], raw) == (403, "application/json", REFUSED), name

    # The service's own names, with any port, are answered as before.
    for host in (f"localhost:{port}", f"127.0.0.1:{port}", f"[::1]:{port}", "LOCALHOST"):
        status, _, raw = call(port, "GET", "/v1alpha2/nimbs/memories?limit=1", None, {"X-API-Key": KEY, "Host": host})
        assert status == 200, (host, raw)
        status, _, doc = call(port, "GET", "/SKILL.md", None, {"Host": host})
        assert status == 200 and KEY.encode() in doc, host
        status, _, raw = call(port, "GET", "/nowhere", None, {"Host": host})
        assert (status, raw) == (404, b"404 page not found\n"), host
    status, _, raw = call(port, "POST", MCP, PING, {**MCP_HEADERS, "Host": f"localhost:{port}",
                                                     "Origin": f"http://localhost:{port}"})
    assert status == 200 and json.loads(raw)["id"] == 1, raw

    # Origin is compared with the service's names, never with Host.
    status, _, raw = call(port, "POST", MCP, PING, {**MCP_HEADERS, "Host": f"localhost:{port}",
                                                     "Origin": "http://evil.example"})
    assert status == 403 and json.loads(raw)["error"]["code"] == -32000, raw

    # A request without Host names nothing this service is known by.
    (_, status, _, raw), = parse_responses(http_request(port, b"GET /healthz HTTP/1.0\r\n\r\n"))
    assert (status, raw) == (403, REFUSED)


def test_listed_host_is_answered_but_gets_no_key(tenant_service):
    server = tenant_service(tenant_id=KEY, extra={"OVRIN_LISTEN_ADDRESS": "127.0.0.1",
                                                  "OVRIN_ALLOWED_HOSTS": "memory.example"})
    port = server.port
    status, _, raw = call(port, "GET", "/v1alpha2/nimbs/memories?limit=1", None,
                          {"X-API-Key": KEY, "Host": "Memory.Example:443"})
    assert status == 200, raw
    status, _, raw = call(port, "POST", MCP, PING, {**MCP_HEADERS, "Host": "memory.example",
                                                     "Origin": "https://memory.example"})
    assert status == 200, raw
    # A proxy on this machine that passes the public name on is a loopback
    # peer for every client: the key is not handed out under that name.
    status, _, doc = call(port, "GET", "/SKILL.md", None, {"Host": "memory.example"})
    assert status == 200 and KEY.encode() not in doc and b"<your-api-key>" in doc
    status, _, raw = call(port, "GET", "/healthz", None, {"Host": "other.example"})
    assert (status, raw) == (403, REFUSED)


def test_open_listener_keeps_any_host_but_not_the_pair(tenant_service):
    server = tenant_service(tenant_id=KEY)  # every interface, no names listed
    port = server.port
    for name, method, path, body, headers in requests_of_a_page(port, "evil.example:8080", "http://evil.example:8080"):
        status, _, raw = call(port, method, path, body, headers)
        if name == "MCP":
            assert status == 403 and json.loads(raw)["error"]["code"] == -32000, raw
        elif name == "skill document":
            assert status == 200 and KEY.encode() not in raw and b"<your-api-key>" in raw
        elif name == "unknown path":
            assert status == 404
        else:
            assert status == 200, (name, raw)


def test_start_up_answers_are_refused_to_foreign_hosts(start_server):
    server = start_server({"OVRIN_LISTEN_ADDRESS": "127.0.0.1", "OVRIN_DB_CONNECT_MAX_RETRIES": "1",
                           "OVRIN_DB_CONNECT_RETRY_DELAY": "1ms"})
    port = server.port
    local = {"Host": f"localhost:{port}"}
    status, _, raw = call(port, "GET", "/healthz", None, local)
    assert status == 503, raw
    # The failed start-up's answers carry its reason (database host names).
    wait_until(lambda: json.loads(call(port, "GET", "/healthz", None, local)[2])["status"] == "error",
               what="the start-up to fail")
    for name, method, path, body, headers in requests_of_a_page(port, "evil.example:8080", "http://evil.example:8080"):
        status, _, raw = call(port, method, path, body, headers)
        assert (status, raw) == (403, REFUSED), name
    status, _, raw = call(port, "GET", "/SKILL.md", None, local)
    assert status == 503 and b"open database after retries" in raw, raw
