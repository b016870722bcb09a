"""Embeddings for imported memories and the embedding backfill, end to end on
the real binary with the model fake as the embedding endpoint: batched calls
whose answers come back out of order, a failing endpoint (the import stored
without embeddings, a backfill adding them), and a backfill
killed half-way that resumes without embedding twice what was done."""

import collections
import json
import signal
import uuid

import pytest

from api_support import call_json, databases, psql, tenant_service, wait_ready, wait_until  # noqa: F401
from openai_fake import FakeServer

KEY = "e2e-backfill-key"
H = {"X-API-Key": KEY}
BACKFILL = "/v1alpha2/nimbs/embeddings/backfill"


@pytest.fixture
def service(tenant_service, databases):
    """start(extra) runs the service on one control plane and one tenant
    database (PostgreSQL) for the whole test, so that it can be restarted."""
    control, tenant_db = databases.new_pg(control_plane=True), databases.new_pg()

    def start(extra=None):
        return tenant_service(extra={"OVRIN_UPLOAD_POLL_INTERVAL": "100ms", "OVRIN_RATE_LIMIT": "100000",
                                     "OVRIN_RATE_BURST": "100000", **(extra or {})},
                              tenant_id=KEY, control=control, tenant_db=tenant_db)
    return start


def upload(port, content):
    boundary = "b" + uuid.uuid4().hex
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file_type"\r\n\r\nmemory\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="m.json"\r\n'
            f"Content-Type: application/json\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    status, doc = call_json(port, "POST", "/v1alpha2/nimbs/imports", body,
                            {**H, "Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert status == 202, doc
    return doc["id"]


def wait_task(port, task_id, statuses=("done", "failed"), timeout=120):
    def finished():
        status, doc = call_json(port, "GET", f"/v1alpha2/nimbs/imports/{task_id}", None, H)
        return doc if status == 200 and doc["status"] in statuses else None
    return wait_until(finished, timeout=timeout, what=f"task {task_id}")


def sql(server, statement):
    return psql(server.tenant_db, statement)


def vector_hit(port, fake, query, content):
    """The first result of a search whose query shares no word with content
    but embeds exactly as it: only the vector leg can find it."""
    fake.configure(aliases={**fake.server.state.config["aliases"], query: content})
    status, doc = call_json(port, "GET", "/v1alpha2/nimbs/memories?q=" + query, None, H)
    assert status == 200, doc
    return doc["memories"][0]["content"] if doc["memories"] else None


def settle_probe(fake):
    """Waits for the start-up call that probes the endpoint's width, then
    forgets it: the test sees only the calls it causes."""
    assert fake.wait_requests(1), "the start-up probe"
    fake.reset()


def stop(server):
    server.proc.send_signal(signal.SIGTERM)
    status, _, stderr = server.finish()
    assert status == 0, stderr


@pytest.mark.parametrize("concurrency", ["1", "4"])
def test_imports_embed_in_batches_that_land_on_their_memories(service, concurrency):
    with FakeServer() as fake:
        server = service({"OVRIN_EMBED_BASE_URL": fake.url + "/v1", "OVRIN_EMBED_BATCH_SIZE": "8",
                          "OVRIN_EMBED_BATCH_MAX_BYTES": "4096", "OVRIN_EMBED_CONCURRENCY": concurrency})
        settle_probe(fake)
        fake.configure(reverse=True)  # every answer lists its vectors last input first
        port = server.port
        # 150 entries: two batches of the import (100 and 50). The first is
        # over the byte bound of a call; one has no content to embed.
        big = "oversized " + "word " * 1000
        contents = [big] + [f"imported fact {i} on subject s{i}" for i in range(1, 150)]
        contents[120] = ""
        entries = [{"content": c} for c in contents]
        task = wait_task(port, upload(port, json.dumps({"memories": entries}).encode()))
        assert task["status"] == "done" and (task["total"], task["done"]) == (2, 2), task

        calls = fake.embedding_inputs()
        assert [big] in calls, "a text over the byte bound goes alone"
        if concurrency == "1":
            assert calls[0] == [big], "calls one after the other keep the order of the texts"
        assert all(len(c) <= 8 for c in calls)
        # 99 small texts in calls of 8, then 49: 1 + 13 + 7 calls.
        assert len(calls) == 21, [len(c) for c in calls]
        sent = collections.Counter(t for c in calls for t in c)
        assert sent == collections.Counter(c for c in contents if c), "each text once"
        assert sql(server, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL") == "1"
        assert sql(server, "SELECT content FROM memories WHERE embedding IS NULL") == ""

        # Answers came back reversed; each vector is on its own memory.
        for i in (1, 7, 99, 100, 149):
            assert vector_hit(port, fake, f"zzq{i}", contents[i]) == contents[i], i


def test_an_import_during_an_endpoint_outage_is_stored_without_embeddings_until_a_backfill(service):
    with FakeServer() as fake:
        server = service({"OVRIN_EMBED_BASE_URL": fake.url + "/v1"})
        settle_probe(fake)
        port = server.port
        data = json.dumps({"memories": [{"content": f"outage entry {i}"} for i in range(5)]}).encode()
        fake.script([{"status": 500, "body": "boom"}] * 3, path="/v1/embeddings")
        task_id = upload(port, data)
        done = wait_task(port, task_id)
        assert (done["status"], done.get("error")) == ("done", None), done
        assert len(fake.requests()) == 3, "the batch was asked for three times"
        assert sql(server, "SELECT COUNT(*), COUNT(embedding) FROM memories") == "5|0"

        status, doc = call_json(port, "POST", BACKFILL, None, H)
        assert status == 202, doc
        assert wait_task(port, doc["id"])["status"] == "done"
        assert sql(server, "SELECT COUNT(*), COUNT(DISTINCT content), COUNT(embedding) FROM memories") == "5|5|5"
        server.proc.send_signal(signal.SIGTERM)
        _, records, _ = server.finish()
    warned = [r for r in records if r["msg"] == "embedding failed, import batch stored without embeddings"]
    assert len(warned) == 1 and warned[0]["level"] == "WARN" and warned[0]["task_id"] == task_id, warned


def test_backfill_refused_where_it_cannot_run(service, start_server, databases):
    server = service()
    assert call_json(server.port, "POST", BACKFILL, None, H) == (
        409, {"error": "embedding backfill unavailable: no embedding service configured"})
    # Stova embedding in the database.
    stova = start_server({"OVRIN_DSN": databases.pg_dsn(databases.new_pg(control_plane=True)),
                          "OVRIN_DB_BACKEND": "stova", "OVRIN_DB_FLAVOR": "stova", "OVRIN_EMBED_AUTO_MODEL": "m-auto",
                          "OVRIN_EMBED_AUTO_DIMS": "1536", "OVRIN_TIDB_ZERO_ENABLED": "false",
                          "OVRIN_EMBED_BASE_URL": "http://127.0.0.1:1/v1",
                          **databases.pg_tenant_env(databases.new_pg(), KEY)})
    wait_ready(stova)
    assert call_json(stova.port, "POST", f"/v1alpha1/nimbs/{KEY}/embeddings/backfill") == (
        409, {"error": "embedding backfill unavailable: the database computes the embeddings"})
    assert call_json(stova.port, "GET", "/v1alpha2/nimbs/imports", None, H)[1]["tasks"] == []


def test_a_killed_backfill_resumes_without_embedding_anything_twice(service):
    # Written before any embedder was configured.
    server = service()
    n = 600
    for i in range(n):
        assert call_json(server.port, "POST", "/v1alpha2/nimbs/memories", {"content": f"note {i} on t{i}"}, H)[0] == 202
    wait_until(lambda: sql(server, "SELECT COUNT(*) FROM memories") == str(n), what="the writes")
    stop(server)
    before = sql(server, "SELECT md5(string_agg(id || updated_at::text || version, ',' ORDER BY id)) FROM memories")

    with FakeServer() as fake:
        # Pages of 200 at 200 memories a second: a pause of a second after
        # each, time enough to kill the process between two pages.
        embedded = {"OVRIN_EMBED_BASE_URL": fake.url + "/v1", "OVRIN_BACKFILL_RATE": "200",
                    "OVRIN_TASK_STALE_TIMEOUT": "100ms"}
        server = service(embedded)
        port = server.port
        live = "written while the embedder answers"
        assert call_json(port, "POST", "/v1alpha2/nimbs/memories", {"content": live}, H)[0] == 202
        wait_until(lambda: sql(server, f"SELECT COUNT(embedding) FROM memories WHERE content = '{live}'") == "1",
                   what="the live write")

        status, first = call_json(port, "POST", BACKFILL, None, H)
        assert status == 202 and first["status"] == "pending", first
        assert call_json(port, "POST", f"/v1alpha1/nimbs/{KEY}/embeddings/backfill")[1]["id"] == first["id"]
        task_row = f"SELECT status, done_chunks, total_chunks FROM upload_tasks WHERE task_id = '{first['id']}'"
        wait_until(lambda: int(psql(server.control_db, task_row).split("|")[1]) > 0, what="the first page")
        server.proc.kill()
        server.proc.wait()
        killed = psql(server.control_db, task_row).split("|")
        assert killed[0] == "processing" and 0 < int(killed[1]) < n and killed[2] == str(n), killed
        wait_until(lambda: psql(server.control_db, "SELECT NOW() - updated_at > INTERVAL '200 ms' FROM upload_tasks "
                                                    f"WHERE task_id = '{first['id']}'") == "t",
                   what="the claim to age")

        server = service(embedded)
        port = server.port
        done = wait_task(port, first["id"])
        assert (done["status"], done["file"], done["total"], done["done"]) == ("done", "embedding backfill", n, n)
        assert sql(server, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL") == "0"
        listed = call_json(port, "GET", "/v1alpha2/nimbs/imports", None, H)[1]
        assert [t["id"] for t in listed["tasks"]] == [first["id"]]

        sent = collections.Counter(t for c in fake.embedding_inputs() for t in c)
        assert sent[live] == 1, "a memory stored with its embedding is not embedded again"
        twice = [t for t, k in sent.items() if k > 1]
        assert len(twice) <= 200, "at most the page in flight at the kill"
        assert all(sent[f"note {i} on t{i}"] >= 1 for i in range(n))
        after = sql(server, "SELECT md5(string_agg(id || updated_at::text || version, ',' ORDER BY id)) "
                            f"FROM memories WHERE content <> '{live}'")
        assert after == before, "updated_at and version as they were"
        assert vector_hit(port, fake, "zzq", "note 417 on t417") == "note 417 on t417"

        # A new backfill once the last is done: nothing is left to embed.
        status, again = call_json(port, "POST", BACKFILL, None, H)
        assert status == 202 and again["id"] != first["id"]
        assert wait_task(port, again["id"])["status"] == "done"
        stop(server)


def test_an_endpoint_that_takes_only_strings_embeds_writes_and_imports(service):
    with FakeServer() as fake:
        server = service({"OVRIN_EMBED_BASE_URL": fake.url + "/v1"})
        port = server.port
        settle_probe(fake)
        fake.configure(string_only=True)  # 400 to every "input" array
        # A raw write, batched on its own: one text, sent as a string.
        status, doc = call_json(port, "POST", "/v1alpha2/nimbs/memories", {"content": "single write on tea"},
                                {**H, "Prefer": "wait=60"})
        assert (status, doc["status"]) == (200, "done"), doc
        assert [json.loads(r["body"])["input"] for r in fake.requests()] == ["single write on tea"]
        # An import's batch: refused as an array, then asked one text per call.
        entries = [{"content": f"imported line {i}"} for i in range(5)]
        task = wait_task(port, upload(port, json.dumps({"memories": entries}).encode()))
        assert task["status"] == "done", task
        assert sql(server, "SELECT COUNT(*), COUNT(embedding) FROM memories") == "6|6"
        assert vector_hit(port, fake, "zzqsingle", "single write on tea") == "single write on tea"
        assert vector_hit(port, fake, "zzqline", "imported line 3") == "imported line 3"
        server.proc.send_signal(signal.SIGTERM)
        status, _, stderr = server.finish()
        assert status == 0 and stderr.count("sending one text per call") == 1, stderr
