"""The history of a memory: every change it went through, and those of the
memories it replaced or that replaced it, newest first."""

import json
import signal

import pytest

from api_support import call, call_json, databases, psql, tenant_service, tenant_sql, wait_until  # noqa: F401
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


@pytest.mark.parametrize("backend", ["postgres", "tidb"])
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
