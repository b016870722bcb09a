"""The history of a memory: every change it went through, and those of the
memories it replaced or that replaced it, newest first."""

import concurrent.futures
import json
import signal
import threading

import pytest

from api_support import LEAN_ALLOCATOR, call, call_json, databases, psql, tenant_service, tenant_sql, wait_until, rss_mib  # noqa: F401
from openai_fake import FakeServer

KEY = "e2e-tenant-key"


def key(k=KEY, agent=None):
    h = {"X-API-Key": k}
    if agent:
        h["X-Ovrin-Agent-Id"] = agent
    return h


def stored(port, body, headers):
    """Writes a memory and waits for its receipt: the new memory's id."""
    status, doc = call_json(port, "POST", "/v1alpha2/nimbs/memories", body, headers)
    assert status == 202, doc
    write_id = doc["write_id"]

    def done():
        status, doc = call_json(port, "GET", f"/v1alpha2/nimbs/writes/{write_id}", None, headers)
        assert status == 200, doc
        return doc if doc["status"] in ("done", "failed") else None
    return wait_until(done, timeout=60, what=f"write {write_id}")


def history(port, mem_id, headers):
    status, doc = call_json(port, "GET", f"/v1alpha2/nimbs/memories/{mem_id}/history", None, headers)
    assert status == 200, doc
    assert doc["id"] == mem_id
    return [(v["memory_id"], v["event"], v["version"], v["content"], v.get("agent")) for v in doc["versions"]]


@pytest.mark.parametrize("backend", ["postgres", "tidb", "sqlite"])
def test_every_change_of_a_memory_is_a_version_newest_first(tenant_service, backend):
    server = tenant_service(backend)
    port = server.port
    mem = stored(port, {"content": "likes green tea", "tags": ["drink"]}, key(agent="alice"))["memory_id"]
    status, doc = call_json(port, "PUT", f"/v1alpha2/nimbs/memories/{mem}", {"content": "likes oolong"},
                            key(agent="bob"))
    assert status == 200 and doc["version"] == 2
    assert call(port, "DELETE", f"/v1alpha2/nimbs/memories/{mem}", None, key(agent="carol"))[0] == 204

    want = [(mem, "deleted", 2, "likes oolong", "carol"), (mem, "updated", 2, "likes oolong", "bob"),
            (mem, "created", 1, "likes green tea", "alice")]
    # Deleted, the memory is gone from GET but its history stays, on both routes.
    assert call(port, "GET", f"/v1alpha2/nimbs/memories/{mem}", None, key())[0] == 404
    assert history(port, mem, key()) == want
    status, doc = call_json(port, "GET", f"/v1alpha1/nimbs/{KEY}/memories/{mem}/history")
    assert status == 200 and [v["event"] for v in doc["versions"]] == ["deleted", "updated", "created"]
    first = doc["versions"][-1]
    assert first["tags"] == ["drink"] and first["memory_type"] and first["changed_at"] <= doc["versions"][0]["changed_at"]

    # An unknown id answers as GET does.
    unknown = "00000000-0000-4000-8000-000000000000"
    got = call(port, "GET", f"/v1alpha2/nimbs/memories/{unknown}", None, key())
    assert call(port, "GET", f"/v1alpha2/nimbs/memories/{unknown}/history", None, key())[::2] == got[::2]
    assert got[0] == 404


def test_reconciliation_chain_reads_the_same_from_every_id(tenant_service):
    with FakeServer() as fake:
        server = tenant_service("postgres", {"OVRIN_LLM_BASE_URL": fake.url + "/v1", "OVRIN_LLM_API_KEY": "k",
                                             "OVRIN_EMBED_BASE_URL": fake.url + "/v1"})
        port = server.port
        fake.script([{"content": json.dumps({"facts": ["Oolong drinker"]})}], path="/v1/chat/completions")
        old = stored(port, {"content": "I drink oolong"}, key(agent="alice"))
        assert old["outcome"] == "reconciled", old
        old = old["memory_id"]
        status, _ = call_json(port, "PUT", f"/v1alpha2/nimbs/memories/{old}", {"content": "Oolong drinker daily"},
                              key(agent="bob"))
        assert status == 200
        # Reconciliation sees the memories of the writing agent only.
        fake.script([{"content": json.dumps({"facts": ["Oolong drinker"]})},
                     {"content": json.dumps({"memory": [{"id": "0", "event": "UPDATE",
                                                         "text": "Oolong drinker every morning"}]})}],
                    path="/v1/chat/completions")
        doc = stored(port, {"messages": [{"role": "user", "content": "oolong every morning"}]}, key(agent="alice"))
        assert len(doc["memories_updated"]) == 1, doc
        [new] = doc["memories_updated"]
        assert tenant_sql(server, f"SELECT state, superseded_by FROM memories WHERE id = '{old}'") == f"archived|{new}"

        want = [(new, "created", 1, "Oolong drinker every morning", "alice"),
                (old, "superseded", 2, "Oolong drinker daily", "alice"),
                (old, "updated", 2, "Oolong drinker daily", "bob"),
                (old, "created", 1, "Oolong drinker", "alice")]
        assert history(port, old, key()) == want
        assert history(port, new, key()) == want


def test_other_tenants_get_404_and_tenants_from_before_gain_the_table(tenant_service, databases):
    control = databases.new_pg(control_plane=True)
    first = tenant_service("postgres", tenant_id="tenant-one", control=control)
    mem = stored(first.port, {"content": "written before versions"}, key("tenant-one", "alice"))["memory_id"]
    first.proc.send_signal(signal.SIGTERM)
    assert first.finish()[0] == 0
    # A tenant made before versions were kept has no table.
    psql(first.tenant_db, "DROP TABLE memory_versions")

    server = tenant_service("postgres", tenant_id="tenant-two", control=control)
    port = server.port
    assert history(port, mem, key("tenant-one")) == [(mem, "created", 1, "written before versions", "alice")]
    for base, headers in (("/v1alpha2/nimbs", key("tenant-two")), ("/v1alpha1/nimbs/tenant-two", {})):
        got = call(port, "GET", f"{base}/memories/{mem}", None, headers)
        assert got[0] == 404
        assert call(port, "GET", f"{base}/memories/{mem}/history", None, headers)[::2] == got[::2]

    status, _ = call_json(port, "PUT", f"/v1alpha2/nimbs/memories/{mem}", {"content": "edited"},
                          key("tenant-one", "bob"))
    assert status == 200
    assert history(port, mem, key("tenant-one")) == [(mem, "updated", 2, "edited", "bob")]
    assert psql(first.tenant_db, "SELECT COUNT(*) FROM memory_versions") == "1"


HISTORY = "/v1alpha2/nimbs/memories/{}/history"

def pages(port, mem_id, limit=None):
    """Every page of a history, followed by its cursors to the end."""
    got, cursor = [], None
    for _ in range(1000):
        query = "&".join(f"{k}={v}" for k, v in (("limit", limit), ("cursor", cursor)) if v is not None)
        status, doc = call_json(port, "GET", HISTORY.format(mem_id) + (f"?{query}" if query else ""), None, key())
        assert status == 200, doc
        got.append(doc)
        cursor = doc.get("cursor")
        assert bool(cursor) == bool(doc.get("truncated")), doc.keys()
        if not cursor:
            return got
    raise AssertionError("the cursor never ended")


def seed_table(server):
    """Makes the tenant's tables through the API; the rows of a test go in with SQL."""
    return stored(server.port, {"content": "seed"}, key())["memory_id"]


def test_a_long_chain_and_a_wide_fan_in_page_to_the_end_with_every_version_once(tenant_service):
    server = tenant_service("postgres")
    seed_table(server)
    # A chain c0 -> c1 -> ... -> c299 (each superseded by the next), of rows
    # without recorded versions: each shows its row as its one version.
    tenant_sql(server, "INSERT INTO memories (id, content, memory_type, state, version, superseded_by, updated_at) "
                       "SELECT 'c' || i, 'chain ' || i, 'insight', CASE WHEN i < 299 THEN 'archived' ELSE 'active' END, "
                       "1, CASE WHEN i < 299 THEN 'c' || (i + 1) END, TIMESTAMP '2026-01-01' + i * INTERVAL '1 second' "
                       "FROM generate_series(0, 299) i")
    for start in ("c0", "c150", "c299"):
        got = pages(server.port, start, limit=70)
        ids = [v["memory_id"] for doc in got for v in doc["versions"]]
        assert ids == [f"c{i}" for i in range(299, -1, -1)], start  # newest first, each once
        assert [len(doc["versions"]) for doc in got] == [70, 70, 70, 70, 20]

    # A fan-in wider than a statement may have placeholders: 70,000
    # memories all replaced by one.
    n = 70_000
    tenant_sql(server, "INSERT INTO memories (id, content, memory_type, state, version, superseded_by, updated_at) "
                       "SELECT 'f' || i, 'fan ' || i, 'insight', 'archived', 1, 'root', "
                       f"TIMESTAMP '2025-01-01' + i * INTERVAL '1 second' FROM generate_series(1, {n}) i")
    tenant_sql(server, "INSERT INTO memories (id, content, memory_type, state, version) "
                       "VALUES ('root', 'the merged one', 'insight', 'active', 1)")
    got = pages(server.port, "f17", limit=1000)
    ids = [v["memory_id"] for doc in got for v in doc["versions"]]
    assert len(ids) == n + 1 and len(set(ids)) == n + 1
    assert ids[0] == "root" and ids[1] == f"f{n}" and ids[-1] == "f1"


@pytest.mark.parametrize("limit, want", [(None, 100), ("1000", 1000), ("7", 7), ("0", 100), ("1001", 100),
                                         ("-3", 100), ("abc", 100)])
def test_limit_is_lenient_and_a_foreign_cursor_is_refused(tenant_service, limit, want):
    server = tenant_service("postgres")
    mem = seed_table(server)
    tenant_sql(server, "INSERT INTO memory_versions (memory_id, version, event, content, memory_type) "
                       f"SELECT '{mem}', i, 'updated', 'v' || i, 'insight' FROM generate_series(2, 1200) i")
    query = f"?limit={limit}" if limit is not None else ""
    status, doc = call_json(server.port, "GET", HISTORY.format(mem) + query, None, key())
    assert status == 200 and len(doc["versions"]) == want and doc["truncated"] is True and doc["cursor"]
    if limit is None:
        status, doc = call_json(server.port, "GET", HISTORY.format(mem) + "?cursor=nonsense", None, key())
        assert status == 400, doc


def test_concurrent_reads_of_a_large_history_hold_a_page_each(tenant_service):
    server = tenant_service("postgres", LEAN_ALLOCATOR)
    mem = seed_table(server)
    # 2,000 versions of 50 KB: a 100 MB history.
    tenant_sql(server, "INSERT INTO memory_versions (memory_id, version, event, content, memory_type) "
                       f"SELECT '{mem}', i, 'updated', repeat('x', 50000), 'insight' FROM generate_series(2, 2001) i")
    versions = [v["version"] for doc in pages(server.port, mem, limit=1000) for v in doc["versions"]]
    assert versions == list(range(2001, 0, -1))  # recorded in that order at one instant: the later first

    before = rss_mib(server)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_mib(server))
            done.wait(0.05)

    def read():
        status, doc = call_json(server.port, "GET", HISTORY.format(mem), None, key())
        return status, len(doc["versions"])

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(lambda _: read(), range(8)))
    finally:
        done.set()
        sampler.join()
    print(f"\nconcurrent history reads: VmRSS {before:.1f} -> {peak[0]:.1f} MiB")
    assert results == [(200, 100)] * 8
    assert peak[0] - before < 128, (before, peak[0])
