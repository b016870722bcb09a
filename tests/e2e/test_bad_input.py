"""Input a database cannot hold, on the real binary: writes refused before
they are accepted, lookups and filters that can match nothing answered as
such on every backend, and model output held to the limits of client input."""

import http.client
import json
import signal

import pytest

from api_support import call, call_json, databases, tenant_service, tenant_sql, wait_until  # noqa: F401

KEY = "e2e-bad-input-key"
H = {"X-API-Key": KEY, "X-Ovrin-Agent-Id": "bot"}
MEMORIES = "/v1alpha2/nimbs/memories"


@pytest.fixture
def service(tenant_service):
    return lambda backend, extra=None: tenant_service(backend, extra, tenant_id=KEY)


def post_raw(port, body):
    """POSTs body (text, sent as is: Python's json cannot write 1e999999)."""
    status, _, raw = call(port, "POST", MEMORIES, body.encode(), {**H, "Content-Type": "application/json"})
    return status, json.loads(raw)


def upload(port, fields, filename=b"notes.json"):
    head = b"".join(b'--B\r\nContent-Disposition: form-data; name="' + k + b'"\r\n\r\n' + v + b"\r\n"
                    for k, v in fields.items())
    body = (head + b'--B\r\nContent-Disposition: form-data; name="file"; filename="' + filename +
            b'"\r\n\r\n[]\r\n--B--\r\n')
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/v1alpha2/nimbs/imports", body, {**H, "Content-Type": "multipart/form-data; boundary=B"})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def test_writes_postgres_cannot_hold_are_refused_before_acceptance(service):
    server = service("postgres")
    cases = [
        ('{"content": "a\\u0000b"}', "content: contains a NUL character"),
        ('{"content": "ok", "tags": ["x", "y\\u0000"]}', "tags: contains a NUL character"),
        ('{"content": "ok", "agent_id": "a\\u0000"}', "agent_id: contains a NUL character"),
        ('{"content": "ok", "agent_id": "%s"}' % ("a" * 101), "agent_id: too long (max 100 characters)"),
        ('{"content": "ok", "metadata": {"k": ["\\u0000"]}}', "metadata: contains a NUL character (\\u0000)"),
        ('{"content": "ok", "metadata": "\\ud800"}', "metadata: contains an unpaired surrogate escape"),
        ('{"content": "ok", "metadata": {"n": 1e999999}}', "metadata: number 1e999999 out of range"),
        ('{"content": "ok", "metadata": {"n": 1e131072}}', "metadata: number 1e131072 out of range"),
        ('{"content": "ok", "metadata": [1e-16384]}', "metadata: number 1e-16384 out of range"),
        ('{"content": "ok", "metadata": [0.0e-16383]}', "metadata: number 0.0e-16383 out of range"),
        ('{"messages": [{"role": "user", "content": "x\\u0000"}]}', "messages[0].content: contains a NUL character"),
        ('{"messages": [{"role": "user", "content": "x"}, {"role": "a\\u0000", "content": "y"}]}',
         "messages[1].role: contains a NUL character"),
        ('{"messages": [{"role": "user", "content": "x"}], "session_id": "s\\u0000"}',
         "session_id: contains a NUL character"),
        ('{"messages": [{"role": "user", "content": "x"}], "agent_id": "\\u0000"}',
         "agent_id: contains a NUL character"),
    ]
    for body, error in cases:
        assert post_raw(server.port, body) == (400, {"error": error}), body
    # The largest and smallest numbers jsonb keeps are still accepted, as is a
    # conversation next to the refused ones.
    edge = '{"content": "edge numbers", "metadata": {"big": 1e131071, "small": -1e-16383, "zero": 0e999999}}'
    status, doc = post_raw(server.port, edge)
    assert (status, doc["status"], set(doc)) == (202, "accepted", {"status", "write_id"})
    assert post_raw(server.port, '{"messages": [{"role": "user", "content": "hello"}], "mode": "raw"}')[0] == 202
    wait_until(lambda: tenant_sql(server, "SELECT count(*) FROM memories") == "2", what="the two valid writes")
    assert tenant_sql(server, "SELECT content FROM memories ORDER BY content") == "User: hello\nedge numbers"
    assert tenant_sql(server, "SELECT metadata->>'zero' FROM memories WHERE content = 'edge numbers'") == "0"


def mcp_result(port, name, arguments):
    """The result of one MCP tool call, as the protocol carries it."""
    body = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
    status, _, raw = call(port, "POST", "/v1alpha2/nimbs/mcp", json.dumps(body).encode(),
                          {**H, "Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
    assert status == 200, raw
    return json.loads(raw)["result"]


# Writes that could only fail once accepted, refused with the text the write
# would have failed with: a REST body and the MCP tool's arguments alike.
BEYOND_LIMITS = [
    ({"content": "x" * 50001}, "add_memory", "content: too long (max 50000)"),
    ({"content": "€" * 16667}, "add_memory", "content: too long (max 50000)"),
    ({"content": "x", "tags": [f"t{i}" for i in range(21)]}, "add_memory", "tags: too many (max 20)"),
    ({"messages": [{"role": "user", "content": "x"}], "mode": "fast"}, "ingest_conversation",
     'mode: unsupported mode "fast"'),
    # In raw mode the messages are what is stored.
    ({"messages": [{"role": "user", "content": "x\u0000"}], "mode": "raw"}, "ingest_conversation",
     "messages[0].content: contains a NUL character"),
]


def test_writes_that_would_fail_are_refused_before_acceptance(service):
    from openai_fake import FakeServer
    with FakeServer() as fake:
        server = service("postgres", {"OVRIN_LLM_BASE_URL": fake.url + "/v1", "OVRIN_LLM_API_KEY": "k"})
        port = server.port
        for body, tool, error in BEYOND_LIMITS:
            assert post_raw(port, json.dumps(body)) == (400, {"error": error}), error
            result = mcp_result(port, tool, body)
            assert result.get("isError") is True and result["content"][0]["text"] == error, (tool, result)
        # At the limits, and with a NUL in what only the model reads (smart
        # mode, named or by default), the writes are accepted and carried out.
        accepted = [{"content": "x" * 50000, "tags": [f"t{i}" for i in range(20)]},
                    {"messages": [{"role": "user", "content": "tea\u0000"}]},
                    {"messages": [{"role": "user", "content": "tea\u0000"}], "mode": "smart"},
                    {"messages": [{"role": "user", "content": "kept"}], "mode": "raw"}]
        for body in accepted:
            status, doc = post_raw(port, json.dumps(body))
            assert status == 202, (body, doc)

            def done(write_id=doc["write_id"]):
                got = call_json(port, "GET", f"/v1alpha2/nimbs/writes/{write_id}", None, H)[1]
                return got if got["status"] in ("done", "failed") else None
            receipt = wait_until(done, timeout=60, what="the accepted write")
            assert receipt["status"] == "done", receipt
        assert tenant_sql(server, "SELECT content FROM memories") == "User: kept", "nothing else was stored"


def test_bodies_of_put_follow_what_the_backend_holds(service):
    for backend in ("postgres", "mysql"):
        server = service(backend)
        assert post_raw(server.port, '{"content": "to be changed"}')[0] == 202
        wait_until(lambda: tenant_sql(server, "SELECT count(*) FROM memories") == "1", what="the memory")
        mid = tenant_sql(server, "SELECT id FROM memories")
        path = f"{MEMORIES}/{mid}"
        # PostgreSQL refuses NUL and numbers beyond numeric; MariaDB stores them.
        cases = [
            ('{"content": "a\\u0000b"}', "content: contains a NUL character"),
            ('{"tags": ["\\u0000"]}', "tags: contains a NUL character"),
            ('{"metadata": {"k": "\\u0000"}}', "metadata: contains a NUL character (\\u0000)"),
            ('{"metadata": 1e999999}', "metadata: number 1e999999 out of range"),
        ]
        for body, error in cases:
            status, _, raw = call(server.port, "PUT", path, body.encode(), {**H, "Content-Type": "application/json"})
            if backend == "postgres":
                assert (status, json.loads(raw)) == (400, {"error": error}), body
            else:
                assert status == 200, (body, raw)
        status, _, raw = call(server.port, "PUT", path, b'{"content": "changed"}',
                              {**H, "Content-Type": "application/json"})
        assert status == 200 and json.loads(raw)["content"] == "changed"
        assert call(server.port, "PUT", path, b"{}", {**H, "X-Ovrin-Agent-Id": "b" * 101})[0] == 400


def nested(levels):
    """Metadata nesting objects and arrays, alternately, levels deep around a number."""
    doc = 1
    for i in range(levels):
        doc = [doc] if i % 2 else {"k": doc}
    return doc


def mcp_tool(port, name, arguments):
    """The structured result of an MCP tool, or {"error": text} when it failed."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}}).encode()
    status, _, raw = call(port, "POST", "/v1alpha2/nimbs/mcp", body,
                          {**H, "Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
    assert status == 200, raw
    result = json.loads(raw)["result"]
    return {"error": result["content"][0]["text"]} if result.get("isError") else result["structuredContent"]


@pytest.mark.parametrize("backend", ["postgres", "mysql"])
def test_metadata_a_json_column_cannot_hold_is_refused_up_front(service, backend):
    # Read off MariaDB 10.11: its JSON column takes 31 nested arrays and
    # objects but not 32, and paired surrogate escapes but no lone one, in
    # keys as in values. jsonb takes the depth, not the lone surrogate.
    too_deep = "metadata: nests arrays and objects more than 31 levels deep"
    lone = "metadata: contains an unpaired surrogate escape"
    server = service(backend)
    cases = [
        (nested(32), too_deep if backend == "mysql" else None),
        ({"\ud800": 1}, lone),
        ({"a": [{"\udfff b": True}]}, lone),
    ]
    for metadata, error in cases:
        status, doc = call_json(server.port, "POST", MEMORIES, {"content": "refused?", "metadata": metadata}, H)
        outcome = mcp_tool(server.port, "add_memory", {"content": "refused?", "metadata": metadata})
        if error:
            assert (status, doc, outcome) == (400, {"error": error}, {"error": error})
        else:
            assert (status, doc["status"], outcome["status"]) == (202, "accepted", "stored")

    assert mcp_tool(server.port, "add_memory", {"content": "to be changed"})["status"] == "stored"
    mid = tenant_sql(server, "SELECT id FROM memories WHERE content = 'to be changed'")
    for metadata, error in cases:
        status, doc = call_json(server.port, "PUT", f"{MEMORIES}/{mid}", {"metadata": metadata}, H)
        outcome = mcp_tool(server.port, "update_memory", {"id": mid, "metadata": metadata})
        if error:
            assert (status, doc, outcome) == (400, {"error": error}, {"error": error})
        else:
            assert (status, doc["metadata"], "error" in outcome) == (200, metadata, False)

    # What the column does take is stored and reads back as sent.
    kept = [nested(31), {"\ud83d\ude00": "\udbff\udfff"}]
    for metadata in kept:
        assert call(server.port, "POST", MEMORIES, {"content": "kept", "metadata": metadata}, H)[0] == 202
    wait_until(lambda: tenant_sql(server, "SELECT count(*) FROM memories WHERE content = 'kept'") == "2",
               what="the memories the column takes")
    _, listed = call_json(server.port, "GET", MEMORIES + "?q=kept", None, H)
    assert sorted(json.dumps(m["metadata"]) for m in listed["memories"]) == sorted(json.dumps(m) for m in kept)
    refused = sum(1 for _, error in cases if error)
    assert tenant_sql(server, "SELECT count(*) FROM memories WHERE content = 'refused?'") == str(
        2 * (len(cases) - refused))


# Lookups and filters with NUL or invalid UTF-8: no stored value can equal
# them, so they answer as an unknown value does, alike on every backend.
LOOKUPS = [
    ("GET", MEMORIES + "/x%00", None, 404, {"error": "not found"}),
    ("GET", MEMORIES + "/%ff%fe", None, 404, {"error": "not found"}),
    ("PUT", MEMORIES + "/x%00", {"content": "y"}, 404, {"error": "not found"}),
    ("PUT", MEMORIES + "/%ff", {}, 404, {"error": "not found"}),
    ("DELETE", MEMORIES + "/x%00", None, 404, {"error": "not found"}),
    ("DELETE", MEMORIES + "/%c3%28", None, 404, {"error": "not found"}),
    ("GET", "/v1alpha2/nimbs/imports/x%00", None, 404, {"error": "not found"}),
    ("GET", "/v1alpha2/nimbs/imports/%ff", None, 404, {"error": "not found"}),
]
EMPTY = {"memories": [], "total": 0, "limit": 50, "offset": 0}
FILTERS = ["q=a%00", "q=%ff", "tags=a%00", "tags=x,%fe", "state=%00", "memory_type=%ff", "agent_id=b%00",
           "source=%ff", "session_id=%00", "q=stored&agent_id=%ff"]
UPLOADS = [
    ({b"file_type": b"memory", b"session_id": b"s" * 101}, b"a.json",
     400, {"error": "session_id: too long (max 100 characters)"}),
    ({b"file_type": b"memory", b"session_id": b"s\xff"}, b"a.json", 400, {"error": "session_id: is not valid UTF-8"}),
    ({b"file_type": b"memory", b"agent_id": b"a\xff"}, b"a.json",
     400, {"error": "agent_id: invalid characters in agent_id"}),
]


@pytest.mark.parametrize("backend", ["postgres", "mysql", "sqlite"])
def test_lookups_and_filters_that_match_nothing(service, backend):
    server = service(backend)
    port = server.port
    assert post_raw(port, '{"content": "stored memory"}')[0] == 202
    wait_until(lambda: tenant_sql(server, "SELECT count(*) FROM memories") == "1", what="the memory")
    answers = []
    for method, path, body, status, doc in LOOKUPS:
        answers.append(((method, path), call_json(port, method, path, body, H), (status, doc)))
    for query in FILTERS:
        answers.append((query, call_json(port, "GET", MEMORIES + "?" + query, None, H), (200, EMPTY)))
    for fields, name, status, doc in UPLOADS:
        answers.append((fields, upload(port, fields, name), (status, doc)))
    failures = [(what, got) for what, got, want in answers if got != want]
    assert failures == [], f"{sum(1 for _, got in failures if got[0] == 500)} answers of 500"
    # A file name that is not UTF-8 is stored under a sound one.
    status, doc = upload(port, {b"file_type": b"memory"}, b"notes\xff\xfe.json")
    assert status == 202, doc
    tasks = call_json(port, "GET", "/v1alpha2/nimbs/imports", None, H)[1]["tasks"]
    assert [t["file"] for t in tasks] == ["notes__.json"]
    # The stored memory is still found by valid criteria.
    assert call_json(port, "GET", MEMORIES + "?agent_id=bot", None, H)[1]["total"] == 1


def test_model_output_is_held_to_client_limits(service):
    from openai_fake import FakeServer
    with FakeServer() as fake:
        big = "€" * ((1 << 20) // 3 + 1)  # over a MiB of three-byte characters
        facts = [big, "nul\u0000 inside"] + [f"small fact number {i}" for i in range(10000)]
        fake.script([{"content": json.dumps({"facts": facts})}], path="/v1/chat/completions")
        server = service("postgres", {"OVRIN_LLM_BASE_URL": fake.url + "/v1", "OVRIN_LLM_API_KEY": "k",
                                      "OVRIN_EMBED_BASE_URL": fake.url + "/v1"})
        assert post_raw(server.port, '{"content": "remember all of this"}')[0] == 202
        wait_until(lambda: int(tenant_sql(server, "SELECT count(*) FROM memories")) >= 50, timeout=120,
                   what="the facts")
        server.proc.send_signal(signal.SIGTERM)
        status, _, stderr = server.finish(timeout=120)
        embeds = sum(1 for r in fake.requests() if r["path"].endswith("/embeddings"))
    stored = int(tenant_sql(server, "SELECT count(*) FROM memories"))
    longest = int(tenant_sql(server, "SELECT max(octet_length(content)) FROM memories"))
    print(f"facts stored {stored}, embedding calls {embeds}, longest content {longest} bytes")
    assert status == 0
    assert stored == 50 and longest <= 50000
    # One vector per fact to gather related memories, one to store it, and
    # the start-up probe.
    assert embeds <= 2 * 50 + 1
    assert tenant_sql(server, "SELECT count(*) FROM memories WHERE content = 'nul inside'") == "1"
    assert "extracted fact over the content limit, cut" in stderr
    assert "reconcileContent: truncating extracted facts" in stderr
