"""What the service acknowledges it keeps, and what it cannot do it answers
promptly: clients hanging up mid-request, an embedding endpoint failing, a
database that stops answering, and keys that differ only in case."""

import signal
import socket
import threading
import time

import pytest

from api_support import (_pg_parts, call, call_json, databases, tenant_service, tenant_sql,  # noqa: F401
                         wait_until)
from openai_fake import FakeServer
from tcp_proxy import FreezableProxy

KEY = "e2e-tenant-key"
MEMORIES = "/v1alpha2/nimbs/memories"
UNLIMITED = {"OVRIN_RATE_LIMIT": "100000", "OVRIN_RATE_BURST": "100000"}


def total(port):
    status, doc = call_json(port, "GET", MEMORIES + "?limit=1", None, {"X-API-Key": KEY})
    assert status == 200, doc
    return doc["total"]


@pytest.mark.parametrize("backend", ["postgres", "tidb", "sqlite"])
def test_clients_hanging_up_do_not_lose_other_clients_writes(tenant_service, backend):
    server = tenant_service(backend, {**UNLIMITED, "OVRIN_WRITE_QUEUE": "100000"})
    port = server.port
    stop = threading.Event()
    hang_up = (f"GET {MEMORIES}?limit=1 HTTP/1.1\r\nHost: x\r\nX-API-Key: {KEY}\r\n\r\n").encode()

    def hang_up_loop():
        # Paced: a flood of connections would only measure the accept queue.
        while not stop.wait(0.02):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(hang_up)

    acknowledged = []

    def writer(n):
        for i in range(100):
            status, _ = call_json(port, "POST", MEMORIES, {"content": f"writer {n} note {i}"}, {"X-API-Key": KEY})
            if status == 202:
                acknowledged.append((n, i))

    loops = [threading.Thread(target=hang_up_loop) for _ in range(2)]
    writers = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in loops + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in loops:
        t.join()

    assert len(acknowledged) == 400
    try:
        wait_until(lambda: total(port) >= len(acknowledged), timeout=60, what="every acknowledged write stored")
    except AssertionError:
        pass
    assert total(port) == len(acknowledged), f"{total(port)} of {len(acknowledged)} acknowledged writes stored"
    server.proc.send_signal(signal.SIGTERM)
    _, _, stderr = server.finish()
    assert "async memory create failed" not in stderr


def test_a_failing_embedding_endpoint_does_not_lose_the_write(tenant_service):
    with FakeServer() as fake:
        server = tenant_service("postgres", {"OVRIN_EMBED_BASE_URL": fake.url + "/v1"})
        assert fake.wait_requests(1), "the start-up probe of the endpoint, before the cases count calls"
        port = server.port
        cases = [
            # content, word to search, embedding calls failing, stored with an embedding
            ("one hiccup of the embedding endpoint", "hiccup", 1, True),
            ("the embedding endpoint unreachable throughout", "unreachable", 50, False),
        ]
        for content, word, failures, embedded in cases:
            fake.reset()
            fake.script([{"status": 500, "body": "boom"}] * failures, path="/v1/embeddings")
            assert call_json(port, "POST", MEMORIES, {"content": content}, {"X-API-Key": KEY})[0] == 202
            has_vector = wait_until(
                lambda: tenant_sql(server, f"SELECT embedding IS NOT NULL FROM memories WHERE content = '{content}'"),
                what=content)
            assert has_vector == ("t" if embedded else "f"), content
            assert len(fake.requests()) == min(failures + 1, 3), "a short, bounded retry"
            fake.reset()
            status, doc = call_json(port, "GET", MEMORIES + "?q=" + word, None, {"X-API-Key": KEY})
            assert status == 200 and [m["content"] for m in doc["memories"]] == [content]
        server.proc.send_signal(signal.SIGTERM)
        _, _, stderr = server.finish()
    assert stderr.count("embedding failed, memory stored without embedding") == 1


def test_a_database_that_stops_answering_gets_503_within_the_bound(tenant_service):
    pg = _pg_parts()
    with FreezableProxy(pg["host"], pg["port"]) as proxy:
        server = tenant_service("postgres", {"OVRIN_BOOTSTRAP_TENANT_DB_PORT": str(proxy.port),
                                             "OVRIN_DB_CHECK_TIMEOUT": "2s", "OVRIN_REQUEST_DB_TIMEOUT": "3s"})
        port = server.port
        h = {"X-API-Key": KEY}
        assert call_json(port, "POST", MEMORIES, {"content": "acknowledged before the freeze"}, h)[0] == 202
        proxy.freeze()
        try:
            for method, body in (("GET", None), ("POST", {"content": "refused during the freeze"})):
                started = time.monotonic()
                status, headers, _ = call(port, method, MEMORIES, body, h, timeout=60)
                elapsed = time.monotonic() - started
                assert status == 503, (method, status)
                assert elapsed < 25, f"{method} answered after {elapsed:.1f} s"
        finally:
            proxy.thaw()
        wait_until(lambda: call(port, "GET", MEMORIES + "?q=acknowledged", None, h)[0] == 200, timeout=60,
                   what="the tenant answering again")
        stored = wait_until(lambda: call_json(port, "GET", MEMORIES, None, h)[1]["memories"], timeout=60,
                            what="the acknowledged write")
        assert [m["content"] for m in stored] == ["acknowledged before the freeze"]


def test_a_key_must_match_its_tenant_byte_for_byte_on_mysql(tenant_service):
    # The control plane's collation ignores case and trailing blanks.
    port = tenant_service("tidb").port
    assert call(port, "GET", MEMORIES, None, {"X-API-Key": KEY})[0] == 200
    for spelling in (KEY.upper(), "E2e-Tenant-Key"):
        assert call_json(port, "GET", MEMORIES, None, {"X-API-Key": spelling}) == (400, {"error": "invalid API key"})
    for segment in (KEY.upper(), "E2e-Tenant-Key", KEY + "%20"):
        assert call_json(port, "GET", f"/v1alpha1/nimbs/{segment}/memories") == (404, {"error": "tenant not found"})
