"""Embedding widths end to end: OVRIN_EMBED_DIMS sizes the vector column of a
new tenant, and an embedding that does not fit (an endpoint answering another
width, a table made with another width) never loses a write."""

import json

import pytest

from api_support import call, call_json, databases, tenant_service, wait_until  # noqa: F401
from openai_fake import FakeServer
from test_assembly import metric_value
from test_embeddings_backfill import BACKFILL, H, KEY, sql, stop, upload, vector_hit, wait_task

MEMORIES = "/v1alpha2/nimbs/memories"
COLUMN_TYPE = ("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
               "WHERE attrelid = 'memories'::regclass AND attname = 'embedding'")


@pytest.fixture
def service(tenant_service, databases):
    """start(extra) on one control plane and one tenant database, so that the
    service can be restarted on the same tenant."""
    control, tenant_db = databases.new_pg(control_plane=True), databases.new_pg()

    def start(extra=None):
        return tenant_service(extra={"OVRIN_UPLOAD_POLL_INTERVAL": "100ms", **(extra or {})},
                              tenant_id=KEY, control=control, tenant_db=tenant_db)
    return start


def write(server, content):
    """Writes content and waits for it: the length of its stored embedding, "0" for none."""
    assert call_json(server.port, "POST", MEMORIES, {"content": content}, H)[0] == 202
    return wait_until(lambda: sql(server, "SELECT coalesce(vector_dims(embedding), 0) FROM memories "
                                          f"WHERE content = '{content}'"), what=content)


def probe_outcome(server):
    """The log record of the start-up probe of the endpoint, once it is written."""
    probe = ("embedding endpoint probe", "the embedding endpoint answers another width")
    return wait_until(lambda: [r for r in server.log_so_far() if r["msg"].startswith(probe)], what="the probe")


def searched(server, word):
    status, doc = call_json(server.port, "GET", MEMORIES + "?q=" + word, None, H)
    assert status == 200, doc
    return [m["content"] for m in doc["memories"]]


@pytest.mark.parametrize("dims", [768, 384])
def test_the_configured_width_makes_the_column_and_its_vectors_are_searched(service, dims):
    with FakeServer() as fake:
        fake.configure(dims=dims)
        server = service({"OVRIN_EMBED_BASE_URL": fake.url + "/v1", "OVRIN_EMBED_DIMS": str(dims)})
        assert sql(server, COLUMN_TYPE) == f"vector({dims})"
        content = f"a note embedded {dims} wide"
        assert write(server, content) == str(dims)
        assert vector_hit(server.port, fake, "zzqwidth", content) == content, "found by the vector leg alone"
        assert [(r["msg"], r["dims"], r["configured_dims"]) for r in probe_outcome(server)] == [
            ("embedding endpoint probed", dims, dims)]
        stop(server)


def test_embeddings_that_do_not_fit_never_lose_a_write(service):
    with FakeServer() as fake:
        fake.configure(dims=768)
        # The endpoint answers 768 wide where 1536 is configured (the default).
        server = service({"OVRIN_EMBED_BASE_URL": fake.url + "/v1"})
        port = server.port
        assert sql(server, COLUMN_TYPE) == "vector(1536)"
        assert write(server, "answered too narrow") == "0", "stored, without the embedding"
        assert searched(server, "narrow") == ["answered too narrow"], "the search skips the vector leg"
        mid = sql(server, "SELECT id FROM memories WHERE content = 'answered too narrow'")
        status, doc = call_json(port, "PUT", f"{MEMORIES}/{mid}", {"content": "answered too narrow, changed"}, H)
        assert (status, doc["content"]) == (200, "answered too narrow, changed"), doc
        text = call(port, "GET", "/metrics")[2].decode()
        assert metric_value(text, 'ovrin_model_call_failures_total{endpoint="embeddings",kind="dimensions"}') >= 3
        # An import whose embeddings do not fit stores its entries without them.
        entries = [{"content": f"imported entry {i}"} for i in range(3)]
        task = wait_task(port, upload(port, json.dumps({"memories": entries}).encode()))
        assert task["status"] == "done", task
        assert sql(server, "SELECT COUNT(*), COUNT(embedding) FROM memories WHERE content LIKE 'imported entry %'") \
            == "3|0"
        assert [(r["level"], r["dims"], r["configured_dims"]) for r in probe_outcome(server)] == [("WARN", 768, 1536)]
        stop(server)
        _, _, stderr = server.finish()
        assert "embedding failed, memory stored without embedding" in stderr
        assert "the embedding has 768 dimensions, not the configured 1536" in stderr

        # The same tenant with OVRIN_EMBED_DIMS=768: its table keeps 1536.
        server = service({"OVRIN_EMBED_BASE_URL": fake.url + "/v1", "OVRIN_EMBED_DIMS": "768"})
        port = server.port
        assert write(server, "a column too wide") == "0"
        assert searched(server, "wide") == ["a column too wide"]
        status, doc = call_json(port, "POST", BACKFILL, None, H)
        assert (status, doc) == (409, {"error": "embedding backfill unavailable: the tenant's embedding column is "
                                                "vector(1536) and the embeddings are configured for 768 dimensions "
                                                "(OVRIN_EMBED_DIMS)"})
        assert sql(server, COLUMN_TYPE) == "vector(1536)"
        stop(server)
        _, log, _ = server.finish()
    misfit = [r for r in log if r["msg"].startswith("the tenant's embedding column has another width")]
    assert [(r["level"], r["column_dims"], r["configured_dims"]) for r in misfit] == [("WARN", 1536, 768)]
