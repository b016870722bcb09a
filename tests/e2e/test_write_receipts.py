"""Receipts of accepted writes: what became of each write, waiting for it
with Prefer: wait, their bounds, and raw writes carried out in batches."""

import json
import signal
import threading
import time

import pytest

from api_support import _mysql_parts, _pg_parts, call, call_json, databases, psql, tenant_service, tenant_sql, \
    wait_until  # noqa: F401
from openai_fake import FakeServer
from tcp_proxy import FreezableProxy

KEY = "e2e-tenant-key"
H = {"X-API-Key": KEY}
MEMORIES = "/v1alpha2/nimbs/memories"
UNLIMITED = {"OVRIN_RATE_LIMIT": "100000", "OVRIN_RATE_BURST": "100000"}


def write(port, body, headers=H, prefix="/v1alpha2/nimbs"):
    status, doc = call_json(port, "POST", prefix + "/memories", body, headers)
    assert status == 202 and doc["status"] == "accepted", (status, doc)
    return doc["write_id"]


def receipt(port, write_id, headers=H, prefix="/v1alpha2/nimbs"):
    return call_json(port, "GET", f"{prefix}/writes/{write_id}", None, headers)


def finished(port, write_id, headers=H):
    def done():
        status, doc = receipt(port, write_id, headers)
        assert status == 200, (status, doc)
        return doc if doc["status"] in ("done", "failed") else None
    return wait_until(done, timeout=60, what=f"write {write_id} finished")


def chat(obj):
    return {"content": json.dumps(obj)}


@pytest.mark.parametrize("backend", ["postgres", "sqlite"])
def test_receipts_tell_what_each_write_did(tenant_service, backend):
    with FakeServer() as fake:
        server = tenant_service(backend, {"OVRIN_LLM_BASE_URL": fake.url + "/v1", "OVRIN_LLM_API_KEY": "k",
                                             "OVRIN_EMBED_BASE_URL": fake.url + "/v1"})
        port = server.port
        ids = lambda: set(tenant_sql(server, "SELECT id FROM memories WHERE state = 'active'").split())  # noqa: E731

        # A raw ingest stores the conversation as one memory.
        doc = finished(port, write(port, {"messages": [{"role": "user", "content": "raw notes on tea"}],
                                          "mode": "raw"}))
        assert doc["kind"] == "ingest" and doc["status"] == "done" and doc["ingest_status"] == "complete"
        assert doc["memories_added"] == list(ids()) and doc["memories_updated"] == doc["memories_deleted"] == []
        assert doc["accepted_at"] <= doc["started_at"] <= doc["finished_at"]
        raw_id = doc["memories_added"][0]

        # A content write with the model: one fact, nothing related stored, added.
        fake.script([chat({"facts": ["Oolong drinker"]})], path="/v1/chat/completions")
        doc = finished(port, write(port, {"content": "I drink oolong"}))
        assert doc["kind"] == "content" and doc["outcome"] == "reconciled"
        assert doc["memories_added"] == [doc["memory_id"]] and doc["memory_id"] in ids()

        # A second write updates and deletes what the model is shown.
        tenant_sql(server, f"UPDATE memories SET content = 'Oolong drinker at night' WHERE id = '{raw_id}'")
        before = ids()
        fake.script([chat({"facts": ["Oolong drinker"]}),
                     chat({"memory": [{"id": "0", "event": "UPDATE", "text": "Oolong drinker every morning"},
                                      {"id": "1", "event": "DELETE", "text": ""}]})],
                    path="/v1/chat/completions")
        doc = finished(port, write(port, {"messages": [{"role": "user", "content": "I drink oolong mornings"}]}))
        assert doc["status"] == "done" and doc["ingest_status"] == "complete", doc
        assert doc["memories_added"] == []
        [successor] = doc["memories_updated"]
        [deleted] = doc["memories_deleted"]
        after = ids()
        assert deleted in before and successor in after and len(before - after) == 2, "one archived, one deleted"
        assert tenant_sql(server, f"SELECT state FROM memories WHERE id = '{deleted}'") == "deleted"
        assert tenant_sql(server, f"SELECT content FROM memories WHERE id = '{successor}'") == \
            "Oolong drinker every morning"

        # The model finds nothing new: done, no memory.
        fake.script([chat({"facts": []})], path="/v1/chat/completions")
        doc = finished(port, write(port, {"content": "hello there"}, prefix=f"/v1alpha1/nimbs/{KEY}", headers={}))
        assert doc["outcome"] == "unchanged" and "memory_id" not in doc
        # The same receipt under the other route.
        assert receipt(port, doc["write_id"], {}, f"/v1alpha1/nimbs/{KEY}") == (200, doc)


@pytest.mark.parametrize("backend", ["postgres", "sqlite"])
def test_failed_writes_say_why(tenant_service, backend):
    with FakeServer() as fake:
        server = tenant_service(backend, {"OVRIN_LLM_BASE_URL": fake.url + "/v1", "OVRIN_LLM_API_KEY": "k"})
        port = server.port
        # The model failing every call (and its retry): a content write keeps
        # its content as sent; a conversation has nothing to keep.
        fake.script([{"status": 500, "body": "down"}] * 4, path="/v1/chat/completions")
        doc = finished(port, write(port, {"content": "I like jasmine tea"}))
        assert doc["status"] == "done" and doc["outcome"] == "created", doc
        assert doc["memories_added"] == [doc["memory_id"]]
        doc = finished(port, write(port, {"messages": [{"role": "user", "content": "jasmine"}]}))
        assert doc["status"] == "failed" and doc["ingest_status"] == "failed", doc
    # The database refusing the insert; its text stays in the log.
    server = tenant_service(backend, {**UNLIMITED})
    tenant_sql(server, "ALTER TABLE memories RENAME TO gone")
    doc = finished(server.port, write(server.port, {"content": "nowhere to go"}))
    assert doc["status"] == "failed" and doc["error"] == "create raw memory: internal error", doc
    server.proc.send_signal(signal.SIGTERM)
    _, _, stderr = server.finish()
    assert "async memory create failed" in stderr and "gone" not in doc["error"]


def test_a_model_answer_that_is_refused_writes_nothing(tenant_service):
    with FakeServer() as fake:
        server = tenant_service("postgres", {"OVRIN_LLM_BASE_URL": fake.url + "/v1", "OVRIN_LLM_API_KEY": "k"})
        port = server.port
        doc = finished(port, write(port, {"messages": [{"role": "user", "content": "allergic to peanuts"}],
                                          "mode": "raw"}))
        [pinned] = doc["memories_added"]
        tenant_sql(server, f"UPDATE memories SET memory_type = 'pinned' WHERE id = '{pinned}'")
        # The model is shown the pinned memory as 0 and deletes it, and names
        # a memory it was never shown: the one refused, the other skipped.
        fake.script([chat({"facts": ["allergic to peanuts"]}),
                     chat({"memory": [{"id": "0", "event": "DELETE", "text": ""},
                                      {"id": "9", "event": "DELETE", "text": ""}]})],
                    path="/v1/chat/completions")
        doc = finished(port, write(port, {"content": "I am no longer allergic to peanuts"}))
        assert doc["status"] == "done" and doc["outcome"] == "unchanged" and "memory_id" not in doc, doc
        assert doc["memories_added"] == doc["memories_deleted"] == []
        chats = [r for r in fake.requests() if r["path"].endswith("/chat/completions")]
        assert len(chats) == 2, "the model was asked and answered"
        assert tenant_sql(server, "SELECT id, memory_type, state FROM memories") == f"{pinned}|pinned|active"


def test_prefer_wait_answers_when_done_or_when_the_wait_is_over(tenant_service):
    with FakeServer() as fake:
        server = tenant_service("postgres", {"OVRIN_LLM_BASE_URL": fake.url + "/v1", "OVRIN_LLM_API_KEY": "k",
                                             "OVRIN_WRITE_DRAIN_TIMEOUT": "1s"})
        port = server.port
        # Finished within the wait: 200 and the final receipt.
        fake.script([chat({"facts": ["Likes matcha"]})], path="/v1/chat/completions")
        status, headers, body = call(port, "POST", MEMORIES, {"content": "I like matcha"},
                                     {**H, "Prefer": "return=minimal, wait=50"}, timeout=120)
        doc = json.loads(body)
        assert (status, headers.get("preference-applied"), doc["status"]) == (200, "wait=50", "done"), doc
        assert receipt(port, doc["write_id"]) == (200, doc)

        # A model that does not answer while the test runs: 202 once the wait is over, still running.
        fake.script([{"content": "{}", "delay_ms": 600000}], path="/v1/chat/completions")
        status, headers, body = call(port, "POST", MEMORIES, {"content": "I like sencha"},
                                     {**H, "Prefer": "wait=1"}, timeout=60)
        doc = json.loads(body)
        assert (status, headers.get("preference-applied"), doc["status"]) == (202, "wait=1", "running"), doc
        assert "finished_at" not in doc

        # Values RFC 7240 says to ignore: the plain acceptance.
        for prefer in ("wait=soon", "wait=-3", "wait=0"):
            fake.script([chat({"facts": []})], path="/v1/chat/completions")
            status, headers, body = call(port, "POST", MEMORIES, {"content": "I like tea"},
                                         {**H, "Prefer": prefer})
            assert status == 202 and "preference-applied" not in headers, prefer
            assert set(json.loads(body)) == {"status", "write_id"}, prefer


def test_a_wait_outlasts_the_bound_on_database_work(tenant_service):
    """The wait is the client's to choose: a write whose model takes 3 s is
    waited for although a request's database work is bound to 1 s."""
    with FakeServer() as fake:
        server = tenant_service("postgres", {"OVRIN_LLM_BASE_URL": fake.url + "/v1", "OVRIN_LLM_API_KEY": "k",
                                             "OVRIN_REQUEST_DB_TIMEOUT": "1s"})
        fake.script([{**chat({"facts": ["Likes hojicha"]}), "delay_ms": 3000}], path="/v1/chat/completions")
        started = time.monotonic()
        status, headers, body = call(server.port, "POST", MEMORIES, {"content": "I like hojicha"},
                                     {**H, "Prefer": "wait=30"}, timeout=120)
        took = time.monotonic() - started
        doc = json.loads(body)
        assert (status, headers.get("preference-applied"), doc["status"]) == (200, "wait=30", "done"), doc
        assert took >= 3, took


def test_receipts_are_bounded_in_number_and_age(tenant_service):
    server = tenant_service("postgres", {**UNLIMITED, "OVRIN_WRITE_RECEIPTS_MAX": "2"})
    port = server.port
    first, second, third = (finished(port, write(port, {"content": f"note {i}"}))["write_id"] for i in range(3))
    assert receipt(port, first) == (404, {"error": "not found"})
    assert receipt(port, second)[0] == receipt(port, third)[0] == 200
    server.proc.send_signal(signal.SIGTERM)
    assert server.finish()[0] == 0

    server = tenant_service("postgres", {**UNLIMITED, "OVRIN_WRITE_RECEIPTS_TTL": "1s"})
    port = server.port
    status, _, body = call(port, "POST", MEMORIES, {"content": "short lived"}, {**H, "Prefer": "wait=30"})
    write_id = json.loads(body)["write_id"]
    assert status == 200
    wait_until(lambda: receipt(port, write_id)[0] == 404, timeout=30, what="the receipt expired")


def test_tenants_see_only_their_writes_and_batches_keep_them_apart(tenant_service, databases):
    control = databases.new_pg(control_plane=True)
    first = tenant_service("postgres", tenant_id="tenant-one", control=control)
    first.proc.send_signal(signal.SIGTERM)
    assert first.finish()[0] == 0
    fake = FakeServer().__enter__()
    server = tenant_service("postgres", {**UNLIMITED, "OVRIN_EMBED_BASE_URL": fake.url + "/v1"},
                            tenant_id="tenant-two", control=control)
    port = server.port
    # A rule of the database's own that the service does not know: rows it refuses.
    for db in (first.tenant_db, server.tenant_db):
        psql(db, "ALTER TABLE memories ADD CONSTRAINT not_refused CHECK (content NOT LIKE 'refused%')")
    keys = {"tenant-one": {"X-API-Key": "tenant-one"}, "tenant-two": {"X-API-Key": "tenant-two"}}
    written = {k: [] for k in keys}
    lock = threading.Lock()

    def client(n):
        for i in range(40):
            tenant = "tenant-one" if (n + i) % 2 else "tenant-two"
            body = {"content": f"{tenant} note {n}-{i}"}
            # One write in twenty the database refuses: it fails alone, its neighbours are stored.
            if i % 20 == 7:
                body = {"content": f"refused {tenant} note {n}-{i}"}
            wid = write(port, body, keys[tenant])
            with lock:
                written[tenant].append((wid, body["content"]))

    clients = [threading.Thread(target=client, args=(n,)) for n in range(8)]
    for t in clients:
        t.start()
    for t in clients:
        t.join()

    for tenant, writes in written.items():
        other = keys["tenant-two" if tenant == "tenant-one" else "tenant-one"]
        stored = {}
        for wid, content in writes:
            doc = finished(port, wid, keys[tenant])
            assert receipt(port, wid, other) == (404, {"error": "not found"}), "another tenant's receipt"
            if content.startswith("refused"):
                assert doc["status"] == "failed" and doc["error"] == "create raw memory: internal error", doc
            else:
                assert doc["status"] == "done", doc
                stored[doc["memory_id"]] = content
        status, page = call_json(port, "GET", "/v1alpha2/nimbs/memories?limit=200", None, keys[tenant])
        assert status == 200
        assert {m["id"]: m["content"] for m in page["memories"]} == stored, tenant
    fake.__exit__(None, None, None)


@pytest.mark.parametrize("backend", ["postgres", "tidb"])
def test_a_commit_whose_answer_is_lost_counts_as_stored_once(tenant_service, backend):
    parts = _pg_parts() if backend == "postgres" else _mysql_parts()
    with FreezableProxy(parts["host"], parts["port"]) as proxy:
        server = tenant_service(backend, {**UNLIMITED, "OVRIN_BOOTSTRAP_TENANT_DB_PORT": str(proxy.port)})
        port = server.port
        rows = lambda content: tenant_sql(server, f"SELECT COUNT(*) FROM memories WHERE content = '{content}'")  # noqa: E731

        # One write: its commit goes through, the answer does not; the retry finds it stored.
        proxy.cut_commits(1)
        doc = finished(port, write(port, {"content": "lost answer"}))
        assert proxy.cut.is_set(), "no commit was cut"
        assert doc["status"] == "done" and doc["outcome"] == "created", doc
        assert rows("lost answer") == "1"

        # Writes stored together: every row of the cut commit is counted once.
        proxy.cut_commits(1)
        ids = []
        lock = threading.Lock()

        def client(n):
            for i in range(5):
                wid = write(port, {"content": f"batched {n}-{i}"})
                with lock:
                    ids.append((wid, f"batched {n}-{i}"))
        clients = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        for wid, content in ids:
            doc = finished(port, wid)
            assert doc["status"] == "done", doc
            assert rows(content) == "1", content
        assert proxy.cut.is_set(), "no commit was cut"
        _, _, body = call(port, "GET", "/metrics")
        assert b'ovrin_background_writes_total{outcome="failed"} 0\n' in body
        assert b'ovrin_background_writes_total{outcome="done"} 21\n' in body
