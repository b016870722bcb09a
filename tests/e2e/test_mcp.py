"""The MCP endpoint against the real binary: the protocol's reference client
(tests/mcp, Node.js) drives every tool on two tenants, and a table of
protocol misuse checks the answers byte by byte."""

import json
import os
import shutil
import signal
import subprocess

import pytest

from api_support import call, databases, psql, tenant_service  # noqa: F401
from conftest import ROOT
from openai_fake import FakeServer

ONE, TWO, INACTIVE = "mcp-tenant-one", "mcp-tenant-two", "mcp-tenant-halfway"
NODE_SCRIPT = ROOT / "tests" / "mcp" / "tools.test.mjs"
SDK = ROOT / ".tools" / "npm" / "node_modules" / "@modelcontextprotocol" / "sdk"
MCP = "/v1alpha2/nimbs/mcp"


def require_sdk():
    """The reference client (scripts/install-deps); skipped without it on a
    developer's machine, a failure in CI."""
    missing = [what for what, ok in (("node", shutil.which("node")), (f"the MCP SDK in {SDK}", SDK.is_dir()))
               if not ok]
    if missing:
        message = f"MCP client test needs {', '.join(missing)}: run scripts/install-deps"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)


@pytest.fixture
def two_tenants(tenant_service):
    """A service whose control plane knows two active tenants (each registered
    by a start of its own) and one still being provisioned."""
    first = tenant_service(tenant_id=ONE)
    first.proc.send_signal(signal.SIGTERM)
    assert first.finish()[0] == 0
    server = tenant_service(tenant_id=TWO, control=first.control_db)
    psql(server.control_db,
         "INSERT INTO tenants (id, name, db_host, db_port, db_user, db_password, db_name, db_tls, provider, status,"
         f" schema_version) VALUES ('{INACTIVE}', 'h', '127.0.0.1', 1, 'u', 'p', 'd', false, 'postgres',"
         " 'provisioning', 0)")
    return server


def test_reference_client_drives_every_tool(two_tenants):
    require_sdk()
    run = subprocess.run(
        ["node", "--test", "--test-reporter=spec", str(NODE_SCRIPT)],
        env=dict(os.environ, MCP_BASE=f"http://127.0.0.1:{two_tenants.port}", MCP_KEY_ONE=ONE, MCP_KEY_TWO=TWO,
                 MCP_KEY_INACTIVE=INACTIVE),
        capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"MCP client test failed:\n{run.stdout}\n{run.stderr}"


def rpc(method, params=None, id_=1):
    msg = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        msg["params"] = params
    return json.dumps(msg)


def test_protocol_misuse_gets_protocol_answers(tenant_service):
    server = tenant_service(tenant_id=ONE, extra={"OVRIN_MCP_ALLOWED_ORIGINS": "https://agent.example"})
    json_headers = {"X-API-Key": ONE, "Content-Type": "application/json",
                    "Accept": "application/json, text/event-stream"}

    def error(code, id_=None):
        return ("error", code, id_)

    cases = [
        # name, body, extra headers, status, expected: ("error", code, id) / ("result", key) / None (no body)
        ("malformed JSON", '{"jsonrpc":"2.0","id":1,', {}, 400, error(-32700)),
        ("wrong jsonrpc version", '{"jsonrpc":"1.0","id":2,"method":"ping"}', {}, 400, error(-32600, 2)),
        ("batch", "[" + rpc("ping") + "]", {}, 400, error(-32600)),
        ("unknown method", rpc("resources/list", {}, 3), {}, 200, error(-32601, 3)),
        ("tools/call without params", rpc("tools/call", None, 4), {}, 200, error(-32602, 4)),
        ("tools/call with params not an object", rpc("tools/call", [1], 5), {}, 200, error(-32602, 5)),
        ("unknown tool", rpc("tools/call", {"name": "rm_rf"}, "s-6"), {}, 200, error(-32602, "s-6")),
        ("initialize without a version", rpc("initialize", {}, 7), {}, 200, error(-32602, 7)),
        ("notification", '{"jsonrpc":"2.0","method":"notifications/initialized"}', {}, 202, None),
        ("client response", '{"jsonrpc":"2.0","id":9,"result":{}}', {}, 202, None),
        ("wrong content type", rpc("ping"), {"Content-Type": "text/plain"}, 415, error(-32000)),
        ("foreign origin", rpc("ping"), {"Origin": "http://evil.example"}, 403, error(-32000)),
        ("unsupported protocol version header", rpc("ping"), {"MCP-Protocol-Version": "2024-01-01"}, 400,
         error(-32000)),
        ("answer not acceptable as JSON", rpc("ping"), {"Accept": "text/event-stream"}, 406, error(-32000)),
        ("own origin", rpc("ping", None, 10), {"Origin": f"http://127.0.0.1:{server.port}"}, 200, ("result", 10)),
        ("listed origin", rpc("ping", None, 12), {"Origin": "https://agent.example"}, 200, ("result", 12)),
        ("ping", rpc("ping", None, 11), {"MCP-Protocol-Version": "2025-06-18"}, 200, ("result", 11)),
    ]
    for name, body, extra, status, expected in cases:
        got_status, headers, raw = call(server.port, "POST", MCP, body.encode(), {**json_headers, **extra})
        assert got_status == status, (name, raw)
        if expected is None:
            assert raw == b"", name
            continue
        assert headers["content-type"] == "application/json", name
        doc = json.loads(raw)
        assert doc["jsonrpc"] == "2.0", name
        if expected[0] == "error":
            assert doc["error"]["code"] == expected[1] and doc["id"] == expected[2], (name, doc)
        else:
            assert doc["id"] == expected[1] and "result" in doc, (name, doc)

    # Version negotiation: a revision spoken here is answered as asked, any other with the newest.
    for asked, answered in (("2025-03-26", "2025-03-26"), ("2025-06-18", "2025-06-18"),
                            ("2025-11-25", "2025-11-25"), ("2024-11-05", "2025-11-25")):
        body = rpc("initialize", {"protocolVersion": asked, "capabilities": {},
                                  "clientInfo": {"name": "t", "version": "1"}})
        status, _, raw = call(server.port, "POST", MCP, body.encode(), json_headers)
        assert status == 200 and json.loads(raw)["result"]["protocolVersion"] == answered, asked

    # No server-to-client stream: GET is not allowed.
    assert call(server.port, "GET", MCP, None, {"X-API-Key": ONE, "Accept": "text/event-stream"})[0] == 405


def tool_client(port, key=ONE):
    """JSON-RPC over POST: tools/list, or the structured result of a tool
    (with isError and the text when the tool failed)."""
    headers = {"X-API-Key": key, "Content-Type": "application/json", "Accept": "application/json, text/event-stream"}

    def send(method, params=None):
        status, _, raw = call(port, "POST", MCP, rpc(method, params).encode(), headers)
        assert status == 200, raw
        return json.loads(raw)["result"]

    def tool(name, arguments):
        result = send("tools/call", {"name": name, "arguments": arguments})
        if result.get("isError"):
            return {"error": result["content"][0]["text"]}
        return result["structuredContent"]
    return send, tool


def test_tool_schemas_state_what_the_service_enforces(tenant_service):
    send, tool = tool_client(tenant_service(tenant_id=ONE).port)
    schemas = {t["name"]: t["inputSchema"]["properties"] for t in send("tools/list")["tools"]}
    for name in ("add_memory", "update_memory"):
        assert schemas[name]["metadata"]["type"] == "object", name
        assert "bytes" in schemas[name]["content"]["description"], name
    assert schemas["list_memories"]["state"]["enum"] == ["active", "archived", "deleted", "all"]
    for name in ("search_memories", "list_memories"):
        assert (schemas[name]["limit"]["minimum"], schemas[name]["limit"]["maximum"]) == (1, 200), name

    # Each limit a schema states is the one the service holds to: one more is refused.
    add = schemas["add_memory"]
    over = [
        ("content", {"content": "x" * (add["content"]["maxLength"] + 1)}),
        ("tags", {"content": "fine", "tags": ["t"] * (add["tags"]["maxItems"] + 1)}),
        ("agent_id", {"content": "fine", "agent_id": "a" * (add["agent_id"]["maxLength"] + 1)}),
    ]
    for field, arguments in over:
        assert tool("add_memory", arguments)["error"].startswith(field + ": "), field
    at_limit = {"content": "x" * add["content"]["maxLength"], "tags": ["t"] * add["tags"]["maxItems"],
                "agent_id": "a" * add["agent_id"]["maxLength"], "metadata": {"k": 1}}
    assert tool("add_memory", at_limit)["status"] == "stored"
    assert schemas["ingest_conversation"]["session_id"]["maxLength"] == 100
    assert tool("ingest_conversation", {"messages": [{"role": "user", "content": "hi"}],
                                        "session_id": "s" * 101})["error"].startswith("session_id: ")


def test_search_tool_keeps_to_the_session_it_names(tenant_service):
    server = tenant_service(tenant_id=ONE)
    _, tool = tool_client(server.port)
    for session, text in (("trip", "The ferry to Lisbon leaves at nine"), ("work", "Lisbon office opens in May")):
        status, _, raw = call(server.port, "POST", "/v1alpha2/nimbs/memories",
                              {"session_id": session, "mode": "raw", "messages": [{"role": "user", "content": text}]},
                              {"X-API-Key": ONE, "Prefer": "wait=30"})
        assert status == 200 and json.loads(raw)["status"] == "done", raw

    def sessions(arguments):
        return sorted({m["session_id"] for m in tool("search_memories", arguments)["memories"]})
    assert sessions({"query": "Lisbon"}) == ["trip", "work"]
    assert sessions({"query": "Lisbon", "session_id": "trip"}) == ["trip"]
    assert sessions({"query": "Lisbon", "session_id": "elsewhere"}) == []


def test_a_write_is_waited_for_past_the_bound_on_database_work(tenant_service):
    """add_memory waits for its write up to the tool's own bound, however
    short the bound on a request's database work."""
    with FakeServer() as fake:
        server = tenant_service(tenant_id=ONE, extra={"OVRIN_LLM_BASE_URL": fake.url + "/v1", "OVRIN_LLM_API_KEY": "k",
                                                      "OVRIN_REQUEST_DB_TIMEOUT": "1s"})
        fake.script([{"content": json.dumps({"facts": ["Likes genmaicha"]}), "delay_ms": 3000}],
                    path="/v1/chat/completions")
        body = rpc("tools/call", {"name": "add_memory", "arguments": {"content": "I like genmaicha"}})
        status, _, raw = call(server.port, "POST", MCP, body.encode(),
                              {"X-API-Key": ONE, "Content-Type": "application/json",
                               "Accept": "application/json, text/event-stream"}, timeout=120)
        assert status == 200, raw
        result = json.loads(raw)["result"]
        assert result["structuredContent"]["status"] == "stored", result


def test_tool_writes_leave_receipts_as_rest_writes_do(tenant_service):
    """A write a tool makes has a receipt under the write_id it answers with,
    telling the same outcome the tool reported."""
    server = tenant_service(tenant_id=ONE)
    _, tool = tool_client(server.port)
    cases = [
        ("add_memory", {"content": "The user keeps bees"}, "content",
         lambda result, receipt: receipt["memory_id"] == result["memory"]["id"] and receipt["outcome"] == "created"),
        ("ingest_conversation", {"mode": "raw", "messages": [{"role": "user", "content": "My hives are on the roof"}]},
         "ingest", lambda result, receipt: receipt["ingest_status"] == result["status"] == "complete"),
    ]
    for name, arguments, kind, agrees in cases:
        result = tool(name, arguments)
        assert "error" not in result and result["write_id"], (name, result)
        status, _, raw = call(server.port, "GET", f"/v1alpha2/nimbs/writes/{result['write_id']}", None,
                              {"X-API-Key": ONE})
        assert status == 200, (name, raw)
        receipt = json.loads(raw)
        assert (receipt["kind"], receipt["status"]) == (kind, "done"), (name, receipt)
        assert agrees(result, receipt), (name, result, receipt)
