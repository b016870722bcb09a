"""Export and conditional updates end to end on the real binary: an export
read back by the memory-file import into an empty tenant reproduces every
memory (restored under its id as it was, however often it is imported), it streams past one page with its filters, and If-Match is a
precondition only when the setting asks for it."""

import http.client
import json
import socket
import time
import uuid

import pytest

from api_support import LEAN_ALLOCATOR, call, call_json, databases, tenant_service, tenant_sql, wait_until, rss_mib  # noqa: F401

KEY = "e2e-export-key"
API = "/v1alpha2/nimbs"
MIB = 1 << 20

def upload_memory_file(port, data, key=KEY):
    boundary = uuid.uuid4().hex
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file_type"\r\n\r\nmemory\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="memories.jsonl"\r\n'
            f'Content-Type: application/octet-stream\r\n\r\n').encode() + data + f"\r\n--{boundary}--\r\n".encode()
    status, doc = call_json(port, "POST", f"{API}/imports", body,
                            {"X-API-Key": key, "Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert status == 202, doc
    task = doc["id"]

    def finished():
        _, t = call_json(port, "GET", f"{API}/imports/{task}", headers={"X-API-Key": key})
        return t if t["status"] in ("done", "failed") else None
    t = wait_until(finished, timeout=120, what="import task")
    assert t["status"] == "done", t


def export(port, query="", key=KEY):
    """(response headers, memories) of one export, read to its end."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("GET", f"{API}/memories/export{query}", headers={"X-API-Key": key})
        resp = conn.getresponse()
        assert resp.status == 200, resp.read()
        raw = resp.read()  # raises IncompleteRead on a body cut short
        lines = raw.decode().splitlines()
        return {k.lower(): v for k, v in resp.getheaders()}, [json.loads(line) for line in lines]
    finally:
        conn.close()


def kept(memories):
    """What an import must reproduce, with the import's defaults for what an entry leaves out."""
    def one(m):
        return {"content": m["content"], "tags": m.get("tags") or [], "metadata": m.get("metadata"),
                "memory_type": m.get("memory_type") or "insight", "source": m.get("source") or None,
                "agent_id": m.get("agent_id") or None, "session_id": m.get("session_id") or None}
    return sorted(json.dumps(one(m), sort_keys=True, ensure_ascii=False) for m in memories)


@pytest.mark.parametrize("backend", ["postgres", "mysql", "sqlite"])
def test_export_read_back_by_the_import_reproduces_every_memory(tenant_service, backend):
    source = tenant_service(backend, tenant_id=KEY)
    entries = [
        {"content": "Alice prefers green tea", "tags": ["drinks", "tea"], "metadata": {"from": "notes", "n": 1},
         "source": "onboarding", "memory_type": "pinned", "agent_id": "agent-a", "session_id": "s-1"},
        {"content": "用户住在上海浦东新区", "tags": [], "memory_type": "insight", "agent_id": "agent-b"},
        {"content": "line\nbreaks and \"quotes\" \\ kept", "metadata": {"nested": {"x": [1, 2.5, None]}}},
    ]
    upload_memory_file(source.port, "\n".join(json.dumps(e) for e in entries).encode())
    status, _ = call_json(source.port, "POST", f"{API}/memories", {"content": "written by hand", "tags": ["x"]},
                          {"X-API-Key": KEY, "X-Ovrin-Agent-Id": "agent-c"})
    assert status == 202
    wait_until(lambda: call_json(source.port, "GET", f"{API}/memories", headers={"X-API-Key": KEY})[1]["total"] == 4,
               what="the written memory")

    headers, exported = export(source.port)
    assert headers["content-type"] == "application/x-ndjson"
    assert len(exported) == 4
    by_hand = next(m for m in exported if m["content"] == "written by hand")
    assert kept(exported) == kept([*entries, {"content": "written by hand", "tags": ["x"], "agent_id": "agent-c",
                                              "source": "agent-c", "memory_type": by_hand["memory_type"]}])

    target = tenant_service(backend, tenant_id="e2e-export-target")
    lines = b"".join(json.dumps(m).encode() + b"\n" for m in exported)
    upload_memory_file(target.port, lines, key="e2e-export-target")
    _, again = export(target.port, key="e2e-export-target")
    assert kept(again) == kept(exported)


@pytest.mark.parametrize("backend", ["postgres", "mysql", "sqlite"])
def test_an_export_imported_twice_restores_every_memory_once_as_it_was(tenant_service, backend):
    source = tenant_service(backend, tenant_id=KEY)
    h = {"X-API-Key": KEY}
    upload_memory_file(source.port, "\n".join(json.dumps({"content": f"note {i}", "tags": [f"t{i}"]})
                                              for i in range(4)).encode())
    _, memories = export(source.port)
    kept_id, edited, deleted, archived = sorted(m["id"] for m in memories)
    status, _, _ = call(source.port, "PUT", f"{API}/memories/{edited}", {"content": "edited note"},
                        {**h, "If-Match": "1", "X-Ovrin-Agent-Id": "editor"})
    assert status == 200
    assert call(source.port, "DELETE", f"{API}/memories/{deleted}", headers=h)[0] == 204
    # As reconciliation leaves a memory it replaced.
    tenant_sql(source, f"UPDATE memories SET state = 'archived', superseded_by = '{kept_id}' WHERE id = '{archived}'")
    _, exported = export(source.port, "?state=all")
    by_id = {m["id"]: m for m in exported}
    assert (by_id[edited]["version"], by_id[edited]["updated_by"]) == (2, "editor")
    assert (by_id[deleted]["state"], by_id[archived]["state"], by_id[archived]["superseded_by"]) == \
        ("deleted", "archived", kept_id)

    target = tenant_service(backend, tenant_id="e2e-export-target")
    lines = b"".join(json.dumps(m).encode() + b"\n" for m in exported)
    for _ in range(2):
        upload_memory_file(target.port, lines, key="e2e-export-target")
        _, restored = export(target.port, "?state=all", key="e2e-export-target")
        assert restored == exported, "same ids, states, versions, times and writers, each once"
    status, _, _ = call(target.port, "GET", f"{API}/memories/{deleted}", headers={"X-API-Key": "e2e-export-target"})
    assert status == 404, "a deleted memory stays deleted"

    # A line that cannot be restored fails the import and names its entry.
    bad = dict(exported[0], id=exported[0]["id"].upper())
    boundary = uuid.uuid4().hex
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file_type"\r\n\r\nmemory\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="m.jsonl"\r\n\r\n').encode() + \
        lines + json.dumps(bad).encode() + f"\r\n--{boundary}--\r\n".encode()
    status, doc = call_json(target.port, "POST", f"{API}/imports", body,
                            {"X-API-Key": "e2e-export-target", "Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert status == 202, doc
    failed = wait_until(lambda: (lambda t: t if t["status"] != "pending" and t["status"] != "processing" else None)(
        call_json(target.port, "GET", f"{API}/imports/{doc['id']}", headers={"X-API-Key": "e2e-export-target"})[1]),
        timeout=120, what="the import of a bad line")
    assert (failed["status"], failed.get("error")) == \
        ("failed", "import: entry 5: id must be a UUID in canonical form (8-4-4-4-12 lower-case hex digits)")


def test_export_streams_past_one_page_with_the_listing_filters(tenant_service):
    server = tenant_service("postgres", tenant_id=KEY)
    n = 2500  # more than two database pages
    lines = "\n".join(json.dumps({"content": f"memory {i:05d}", "tags": ["even" if i % 2 == 0 else "odd"]})
                      for i in range(n))
    upload_memory_file(server.port, lines.encode())

    headers, everything = export(server.port)
    assert headers.get("transfer-encoding") == "chunked"
    assert len(everything) == n and len({m["id"] for m in everything}) == n
    assert [m["id"] for m in everything] == sorted(m["id"] for m in everything)

    _, even = export(server.port, "?tags=even")
    assert len(even) == n // 2 and all(m["tags"] == ["even"] for m in even)
    _, none = export(server.port, "?state=deleted")
    assert none == []

    victim = everything[0]["id"]
    assert call(server.port, "DELETE", f"{API}/memories/{victim}", headers={"X-API-Key": KEY})[0] == 204
    _, active = export(server.port)
    _, all_states = export(server.port, "?state=all")
    assert len(active) == n - 1 and len(all_states) == n
    assert {m["id"]: m["state"] for m in all_states}[victim] == "deleted"

    status, _, _ = call(server.port, "GET", f"{API}/memories/export", headers={"X-API-Key": "no-such-key"})
    assert status == 400

    # Text no row can hold (PostgreSQL takes no NUL, nor invalid UTF-8):
    # nothing matches, as in the listing, instead of a refused statement.
    for field in ("source", "agent_id", "session_id", "memory_type", "tags", "state"):
        for value in ("a%00b", "%FF", "%C3"):
            query = f"?{field}={value}"
            listed = call_json(server.port, "GET", f"{API}/memories{query}", headers={"X-API-Key": KEY})
            assert listed[0] == 200 and listed[1]["memories"] == [], (query, listed)
            assert export(server.port, query)[1] == [], query


@pytest.mark.parametrize("mode", ["strict", "advisory"])
def test_if_match_is_a_precondition_only_when_strict(tenant_service, mode):
    server = tenant_service("postgres", {"OVRIN_IF_MATCH": mode}, tenant_id=KEY)
    call_json(server.port, "POST", f"{API}/memories", {"content": "the first words"}, {"X-API-Key": KEY})
    memory = wait_until(lambda: call_json(server.port, "GET", f"{API}/memories",
                                          headers={"X-API-Key": KEY})[1]["memories"], what="memory")[0]
    url = f"{API}/memories/{memory['id']}"
    strict = mode == "strict"
    # (If-Match, version stored before, status when strict): advisory always answers 200.
    cases = [
        ('1', 1, 200),
        ('"2"', 2, 200),
        ('"7", "3"', 3, 200),
        ('*', 4, 200),
        (None, 5, 200),
        ('"1"', 6, 412),
        ('W/"6"', 6, 412),
        ('seven', 6, 412),
    ]
    version = 1
    for if_match, before, want in cases:
        assert version == before or not strict, (if_match, version)
        headers = {"X-API-Key": KEY}
        if if_match is not None:
            headers["If-Match"] = if_match
        status, hdrs, raw = call(server.port, "PUT", url, {"content": f"words at {if_match}"}, headers)
        doc = json.loads(raw)
        if strict and want == 412:
            assert status == 412, (if_match, doc)
            assert doc == {"error": f"precondition failed: stored version is {version}"}
            assert hdrs["etag"] == str(version)
            _, now = call_json(server.port, "GET", url, headers={"X-API-Key": KEY})
            assert now["version"] == version and now["content"] != f"words at {if_match}"
        else:
            assert status == 200, (if_match, doc)
            version += 1
            assert doc["version"] == version and hdrs["etag"] == str(version)
    assert version == (6 if strict else 9)


def stalled_export(port):
    """An export whose reader takes the head and the first body bytes, then stops reading."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {API}/memories/export HTTP/1.1\r\nHost: x\r\nX-API-Key: {KEY}\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 100:
        chunk = s.recv(4096)
        assert chunk, got
        got += chunk
    assert got.startswith(b"HTTP/1.1 200"), got[:200]
    return s


def test_exports_whose_readers_stop_hold_a_bounded_piece_each(tenant_service):
    server = tenant_service("postgres", {**LEAN_ALLOCATOR}, tenant_id=KEY)
    upload_memory_file(server.port, json.dumps({"content": "the first"}).encode())  # makes the table
    # Fat memories of control characters, each six times its size as JSON:
    # a page of them whole is hundreds of megabytes.
    n = 300
    tenant_sql(server, "INSERT INTO memories (id, content, memory_type, state, version) "
                       f"SELECT gen_random_uuid()::text, repeat(chr(1), 49000), 'insight', 'active', 1 "
                       f"FROM generate_series(1, {n})")
    _, everything = export(server.port)  # a reader that reads gets every line
    assert len(everything) == n + 1 and all(len(m["content"]) == 49000 for m in everything[1:] if m["content"] != "the first")

    before = rss_mib(server)
    stalled = [stalled_export(server.port) for _ in range(10)]
    try:
        peak = before
        for _ in range(10):
            peak = max(peak, rss_mib(server))
            time.sleep(0.2)
        print(f"\nstalled exports: VmRSS {before:.1f} -> {peak:.1f} MiB")
        assert peak - before < 64, (before, peak)
        # The server still serves while they wait.
        assert call(server.port, "GET", "/healthz")[0] == 200
    finally:
        for s in stalled:
            s.close()
