"""The embedded SQLite backend end to end on the real binary: one process
owns a data directory (control.db, tenants/<name>.db, LOCK), and everything
the API does on a server database it does there, across restarts and a kill
in the middle of writes."""

import json
import math
import os
import shutil
import signal
import sqlite3
import struct
import threading
import uuid
from urllib.parse import quote

from api_support import call, call_json, databases, tenant_service, tenant_sql, wait_until  # noqa: F401
from openai_fake import FakeServer, hashed_embedding
from test_export import export, upload_memory_file

KEY = "e2e-export-key"  # the key test_export's helpers use
H = {"X-API-Key": KEY}
API = "/v1alpha2/nimbs"
UNLIMITED = {"OVRIN_RATE_LIMIT": "100000", "OVRIN_RATE_BURST": "100000"}


def write(port, body, headers=H):
    status, doc = call_json(port, "POST", f"{API}/memories", body, headers)
    assert status == 202 and doc["status"] == "accepted", (status, doc)
    return doc["write_id"]


def stored(port, write_id):
    """The receipt of a write once it is done; its memory's id."""
    def done():
        status, doc = call_json(port, "GET", f"{API}/writes/{write_id}", None, H)
        assert status == 200, (status, doc)
        return doc if doc["status"] in ("done", "failed") else None
    doc = wait_until(done, timeout=60, what=f"write {write_id}")
    assert doc["status"] == "done", doc
    return doc["memory_id"]


def listing(port, query=""):
    status, doc = call_json(port, "GET", f"{API}/memories{query}", None, H)
    assert status == 200, doc
    return doc


def contents(port, query=""):
    return sorted(m["content"] for m in listing(port, query)["memories"])


def stop(server):
    server.proc.send_signal(signal.SIGTERM)
    status, _, err = server.finish()
    assert status == 0, err


def test_memories_live_their_whole_life_in_the_data_directory(tenant_service):
    server = tenant_service("sqlite", {**UNLIMITED, "OVRIN_INGEST_MODE": "raw"}, tenant_id=KEY)
    port, data = server.port, server.control_db
    assert {"LOCK", "control.db", "tenants"} <= set(os.listdir(data))
    assert "ovrins.db" in os.listdir(os.path.join(data, "tenants")), "the tenant's file is named from its row"

    fox = stored(port, write(port, b'{"content": "The quick brown fox jumps", "tags": ["animals", "fast"], '
                                   b'"metadata": {"weight": 1.50, "deep": {"x": [1, null]}}}',
                             {**H, "Content-Type": "application/json"}))
    tea = stored(port, write(port, {"content": "Alice prefers green tea", "tags": ["drinks"]}))
    cjk = stored(port, write(port, {"content": "用户住在上海浦东新区", "tags": ["place"]}))

    status, got = call_json(port, "GET", f"{API}/memories/{fox}", None, H)
    assert status == 200 and got["metadata"] == {"weight": 1.5, "deep": {"x": [1, None]}}
    _, _, body = call(port, "GET", f"{API}/memories/{fox}", headers=H)
    assert b'"weight":1.50' in body, "metadata is kept as sent"
    assert got["created_at"] == got["updated_at"] and got["created_at"].endswith("Z")

    # Filters, keyword and full-text search, CJK substrings.
    assert contents(port, "?tags=animals,fast") == ["The quick brown fox jumps"]
    assert contents(port, "?tags=animals,drinks") == []
    assert contents(port, "?q=FOX") == ["The quick brown fox jumps"]
    assert contents(port, "?q=green%20tea") == ["Alice prefers green tea"]
    assert contents(port, "?q=" + quote("浦东")) == ["用户住在上海浦东新区"]
    assert contents(port, "?q=unicorn") == []

    # Update with its version, then history newest first.
    status, _, _ = call(port, "PUT", f"{API}/memories/{tea}", {"content": "Alice prefers oolong"},
                        {**H, "If-Match": "1", "X-Ovrin-Agent-Id": "editor"})
    assert status == 200
    status, hist = call_json(port, "GET", f"{API}/memories/{tea}/history", None, H)
    assert status == 200, hist
    assert [(v["version"], v["event"], v["content"]) for v in hist["versions"]] == \
        [(2, "updated", "Alice prefers oolong"), (1, "created", "Alice prefers green tea")]
    assert contents(port, "?q=oolong") == ["Alice prefers oolong"], "the full-text table follows the update"

    # Delete: gone from reads and searches, kept as deleted.
    assert call(port, "DELETE", f"{API}/memories/{cjk}", headers=H)[0] == 204
    assert call(port, "GET", f"{API}/memories/{cjk}", headers=H)[0] == 404
    assert contents(port, "?q=" + quote("浦东")) == []
    assert tenant_sql(server, f"SELECT state FROM memories WHERE id = '{cjk}'") == "deleted"
    assert listing(port)["total"] == 2

    # Export, then restore into a new deployment: the same memories, as they were.
    _, exported = export(port, "?state=all")
    assert len(exported) == 3
    target = tenant_service("sqlite", UNLIMITED, tenant_id=KEY)
    upload_memory_file(target.port, b"".join(json.dumps(m).encode() + b"\n" for m in exported))
    _, restored = export(target.port, "?state=all")
    assert restored == exported


def test_semantic_search_finds_what_no_substring_matches(tenant_service):
    with FakeServer() as fake:
        server = tenant_service("sqlite", {**UNLIMITED, "OVRIN_INGEST_MODE": "raw", "OVRIN_FTS_ENABLED": "false",
                                           "OVRIN_EMBED_BASE_URL": fake.url + "/v1"},
                                tenant_id=KEY)
        port = server.port
        tea = stored(port, write(port, {"content": "green tea in the morning"}))
        stored(port, write(port, {"content": "the stock market fell sharply"}))
        assert tenant_sql(server, f"SELECT length(embedding) FROM memories WHERE id = '{tea}'") == str(1536 * 4), \
            "the embedding is kept whole, as 32-bit floats"
        found = listing(port, "?q=" + quote("morning tea"))["memories"]
        assert found and found[0]["id"] == tea, found
        assert 0 < found[0]["score"] <= 1


def test_an_import_is_claimed_once_and_everything_survives_a_restart(tenant_service):
    server = tenant_service("sqlite", UNLIMITED, tenant_id=KEY)
    lines = "\n".join(json.dumps({"content": f"imported note {i}", "tags": [f"t{i % 3}"]}) for i in range(250))
    upload_memory_file(server.port, lines.encode())
    status, tasks = call_json(server.port, "GET", f"{API}/imports", None, H)
    assert status == 200 and [t["status"] for t in tasks["tasks"]] == ["done"], tasks
    assert listing(server.port)["total"] == 250
    before = export(server.port, "?state=all")[1]

    stop(server)
    again = tenant_service("sqlite", UNLIMITED, tenant_id=KEY, control=server.control_db)
    assert export(again.port, "?state=all")[1] == before
    assert contents(again.port, "?q=note%20249") == ["imported note 249"]
    status, tasks = call_json(again.port, "GET", f"{API}/imports", None, H)
    assert [t["status"] for t in tasks["tasks"]] == ["done"], "the task is not claimed again"


def test_a_second_process_on_the_directory_is_refused(tenant_service, start_server):
    first = tenant_service("sqlite", tenant_id=KEY)
    second = start_server({"OVRIN_DB_BACKEND": "sqlite", "OVRIN_DATA_DIR": first.control_db}, wait=False)
    status, log, _ = second.finish()
    assert status == 1
    [failure] = [r for r in log if r["level"] == "ERROR"]
    assert failure["msg"] == "failed to prepare the service"
    assert failure["err"] == (f"data directory {first.control_db} is in use by another process "
                              f"(it holds {first.control_db}/LOCK)")
    # The first one is untouched.
    assert call(first.port, "GET", "/healthz")[0] == 200


def test_a_kill_during_writes_keeps_every_acknowledged_memory(tenant_service):
    server = tenant_service("sqlite", {**UNLIMITED, "OVRIN_INGEST_MODE": "raw"}, tenant_id=KEY)
    acknowledged = []
    lock = threading.Lock()
    stop_writing = threading.Event()

    def writer(n):
        i = 0
        while not stop_writing.is_set():
            content = f"writer {n} note {i} {uuid.uuid4()}"
            i += 1
            try:
                status, doc = call_json(server.port, "POST", f"{API}/memories", {"content": content},
                                        {**H, "Prefer": "wait=30"})
            except OSError:
                return  # the process is gone
            # Acknowledged and stored: the answer says the write is done.
            if status in (200, 201) and doc.get("status") == "done":
                with lock:
                    acknowledged.append(content)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    wait_until(lambda: len(acknowledged) >= 40, timeout=120, what="acknowledged writes")
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait()
    stop_writing.set()
    for t in threads:
        t.join()

    tenant_file = os.path.join(server.control_db, "tenants", "ovrins.db")
    db = sqlite3.connect(tenant_file)
    try:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    finally:
        db.close()

    again = tenant_service("sqlite", UNLIMITED, tenant_id=KEY, control=server.control_db)
    present = {m["content"] for m in export(again.port)[1]}
    missing = [c for c in acknowledged if c not in present]
    assert not missing, f"{len(missing)} of {len(acknowledged)} acknowledged memories are lost"


WORDS = ["tea", "coffee", "morning", "evening", "garden", "market", "river", "train", "music", "book"]
# Punctuation no content holds: the keyword leg finds nothing, so the
# answer's order is the vector leg's alone.
QUERY = "tea, garden! train"


def exact_top(tenant_file, query_filter, k):
    """The exact scan, done here: the cosine similarity of every active
    memory's stored embedding to the query's that the filter allows, the k
    best from 0.3 on, the search's default least score (as similarities,
    since equal ones may come in any order)."""
    q = hashed_embedding(QUERY, 1536)
    db = sqlite3.connect(tenant_file)
    try:
        rows = db.execute("SELECT id, embedding, agent_id, tags FROM memories "
                          "WHERE state = 'active' AND embedding IS NOT NULL").fetchall()
    finally:
        db.close()
    scores = {}
    for memory_id, blob, agent, tags in rows:
        if not query_filter(agent, json.loads(tags or "[]")):
            continue
        v = struct.unpack(f"<{len(blob) // 4}f", blob)
        norm = math.sqrt(sum(x * x for x in v))
        scores[memory_id] = sum(a * b for a, b in zip(q, v)) / norm
    return scores, sorted((s for s in scores.values() if s >= 0.3), reverse=True)[:k]


def check_vector_search(server):
    """Filtered searches answer the best k of the exact scan, best first."""
    tenant_file = os.path.join(server.control_db, "tenants", "ovrins.db")
    cases = [
        ("", lambda agent, tags: True),
        ("&agent_id=a", lambda agent, tags: agent == "a"),
        ("&tags=even", lambda agent, tags: "even" in tags),
        ("&agent_id=b&tags=even", lambda agent, tags: agent == "b" and "even" in tags),
    ]
    for query, allows in cases:
        found = [m["id"] for m in listing(server.port, f"?q={quote(QUERY)}&limit=5{query}")["memories"]]
        scores, best = exact_top(tenant_file, allows, 5)
        assert all(m in scores for m in found), (query, found)
        got = [scores[m] for m in found]
        assert best and [round(s, 5) for s in got] == [round(s, 5) for s in best], (query, found, got, best)


def stop_and_log(server):
    server.proc.send_signal(signal.SIGTERM)
    status, _, err = server.finish()
    assert status == 0, err
    return [line for line in err.splitlines() if "vector index" in line]


def test_vector_search_runs_on_a_saved_index_that_restarts_load(tenant_service):
    with FakeServer() as fake:
        env = {**UNLIMITED, "OVRIN_INGEST_MODE": "raw", "OVRIN_FTS_ENABLED": "false",
               "OVRIN_EMBED_BASE_URL": fake.url + "/v1"}
        server = tenant_service("sqlite", env, tenant_id=KEY)
        for i in range(40):
            words = f"{WORDS[i % 10]} {WORDS[i * 3 % 7]} {WORDS[(i * i + 2) % 10]} note{i}"
            stored(server.port, write(server.port, {"content": words, "agent_id": "ab"[i // 3 % 2],
                                                    "tags": ["even" if i % 2 == 0 else "odd"]}))
        check_vector_search(server)
        first = stop_and_log(server)
        assert any("vector index built" in line and "reason=missing" in line for line in first), first
        assert any("vector index saved" in line for line in first), first
        index_file = os.path.join(server.control_db, "tenants", "ovrins.vectors")
        shutil.copy(index_file, index_file + ".first")

        # A restart loads the saved index and keeps it in step.
        again = tenant_service("sqlite", env, tenant_id=KEY, control=server.control_db)
        check_vector_search(again)
        newest = stored(again.port, write(again.port, {"content": "tea garden train", "agent_id": "a"}))
        assert listing(again.port, f"?q={quote(QUERY)}&limit=1")["memories"][0]["id"] == newest
        check_vector_search(again)
        second = stop_and_log(again)
        assert any("vector index loaded" in line for line in second), second
        assert not any("vector index built" in line for line in second), second

        # An index file older than the tenant file's record is built again.
        os.replace(index_file + ".first", index_file)
        third = tenant_service("sqlite", env, tenant_id=KEY, control=server.control_db)
        assert listing(third.port, f"?q={quote(QUERY)}&limit=1")["memories"][0]["id"] == newest
        check_vector_search(third)
        log = stop_and_log(third)
        assert any("vector index built" in line and "reason=stale" in line for line in log), log
