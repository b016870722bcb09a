"""What a hostile client can make the HTTP layer hold: memory for request
framing and for rate-limiter keys, API keys in the request log, and open
connections; on the real binary."""

import http.client
import json
import re
import signal
import socket
import time

import pytest

from api_support import LEAN_ALLOCATOR, call, call_json, databases, tenant_service, rss_mib  # noqa: F401

KEY = "e2e-limits-tenant-key-0123456789"
MIB = 1 << 20

@pytest.fixture
def pg_service(tenant_service):
    return lambda extra=None: tenant_service("postgres", extra, tenant_id=KEY)


def report(name, before, after):
    print(f"\n{name}: VmRSS {before:.1f} -> {after:.1f} MiB (+{after - before:.1f})")


def test_chunk_extension_without_line_end_is_refused_not_held(start_server):
    server = start_server(LEAN_ALLOCATOR)
    before = rss_mib(server)
    sent = 0
    with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
        s.sendall(b"POST /anything HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1a;")
        piece = b"e" * MIB
        try:
            while sent < 96 * MIB:
                s.sendall(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused and closed: what should happen
        after = rss_mib(server)  # the connection is still open on this side
        report("chunk extension", before, after)
        try:
            answer = s.recv(4096)
        except ConnectionResetError:
            answer = b""
    assert answer == b"" or answer.startswith(b"HTTP/1.1 400 "), answer
    assert after - before < 32, f"grew {after - before:.1f} MiB"


def test_distinct_unknown_keys_leave_no_trace_and_a_known_key_keeps_its_limit(pg_service, start_server):
    server = pg_service({**LEAN_ALLOCATOR, "OVRIN_RATE_BURST": "100000"})
    path = "/v1alpha2/nimbs/memories?limit=1"
    before = rss_mib(server)
    for i in range(300):
        made_up = f"{i:06d}" + "k" * (200 * 1024)
        assert call_json(server.port, "GET", path, None, {"X-API-Key": made_up}) == \
            (400, {"error": "invalid API key"})
    after = rss_mib(server)
    report("300 distinct 200 KiB keys", before, after)
    assert after - before < 32, f"grew {after - before:.1f} MiB"

    # A tenant's key has a bucket of its own, charged once it named the tenant,
    # whether the header or the path form named it.
    server = pg_service({"OVRIN_RATE_LIMIT": "0.001", "OVRIN_RATE_BURST": "3"})
    by_path = f"/v1alpha1/nimbs/{KEY}/memories?limit=1"
    statuses = [call(server.port, "GET", p, None, h, source=f"127.0.0.{n}")[0]
                for n, (p, h) in enumerate([(by_path, {}), (path, {"X-API-Key": KEY}), (by_path, {}),
                                            (by_path, {})], start=2)]
    assert statuses == [200, 200, 200, 429]
    assert call_json(server.port, "GET", path, None, {"X-API-Key": KEY}, source="127.0.0.6") == \
        (429, {"error": "rate limit exceeded"})


def test_request_log_never_shows_a_key_in_full(pg_service):
    # Three tokens per address: the fourth request of 127.0.0.2 is refused
    # before any route matched.
    server = pg_service({"OVRIN_RATE_LIMIT": "0.001", "OVRIN_RATE_BURST": "3"})
    paths = [f"/v1alpha1/{KEY}/memories", f"/v1alpha1/nimbs/{KEY}/nothing", f"/v1alpha1/nimbs/{KEY}/memories",
             f"/v1alpha1/nimbs/{KEY}/memories"]
    statuses = [call(server.port, "GET", p, source="127.0.0.2")[0] for p in paths]
    assert statuses == [404, 404, 200, 429]
    server.proc.send_signal(signal.SIGTERM)
    status, records, stderr = server.finish()
    assert status == 0
    logged = [(r["path"], r["status"]) for r in records if r["msg"] == "request" and r["status"] != 200]
    assert logged == [("/v1alpha1/e2e-***/memories", 404), ("/v1alpha1/nimbs/{tenantID}/*", 404),
                      ("/v1alpha1/nimbs/e2e-***/memories", 429)]
    stdout = "\n".join(json.dumps(r) for r in records)
    assert KEY not in stdout
    assert KEY not in stderr


def closed_at_once(sock, wait=2.0):
    """True when the server closes a connection that has sent nothing."""
    sock.settimeout(wait)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=5)


def metric(body, name):
    m = re.search(rb"^" + name.encode() + rb" (\S+)$", body, re.M)
    assert m, f"{name} not in /metrics"
    return float(m.group(1))


def test_connection_limit_makes_room_from_idle_ones_and_refuses_when_all_are_busy(pg_service):
    server = pg_service({"OVRIN_MAX_CONNECTIONS": "50"})
    port = server.port

    # Idle connections: each one past the limit closes the one idle longest,
    # and so does a health probe.
    idle = [connect(port) for _ in range(60)]
    started = time.monotonic()
    assert call(port, "GET", "/healthz", timeout=10)[0] == 200
    assert time.monotonic() - started < 5
    assert sum(closed_at_once(s) for s in idle[:11]) == 11
    for s in idle:
        s.close()

    # Unfinished request heads hold nothing of a request either: trickled
    # heads past the limit do not keep health probes out.
    trickling = []
    try:
        for _ in range(60):
            trickling.append(connect(port))
            try:
                trickling[-1].sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
            except OSError:
                pass  # closed for a newer one already
        # Within the 10 s the heads may take; past it they are closed anyway.
        assert [call(port, "GET", "/healthz", timeout=10)[0] for _ in range(10)] == [200] * 10
    finally:
        for s in trickling:
            s.close()

    # Connections in the middle of a request (its head in, its body awaited)
    # are never closed for another: the newcomer is. One the server has not
    # read from yet still looks idle and may make room; it is replaced by
    # another busy one.
    busy_request = b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"
    busy = []
    try:
        for _ in range(50):
            busy.append(connect(port))
            try:
                busy[-1].sendall(busy_request)
            except OSError:
                pass  # refused: the idle ones closed above may not all be gone yet
        deadline = time.monotonic() + 8  # within the 10 s a request may take to arrive
        refused = False
        while not refused and time.monotonic() < deadline:
            probe = connect(port)
            refused = closed_at_once(probe, wait=1.0)
            if refused:
                probe.close()
            else:
                probe.sendall(busy_request)
                busy.append(probe)
        assert refused, "a connection past the limit was kept while every other one was busy"
    finally:
        for s in busy:
            s.close()

    # Refused until the server has seen the busy ones go.
    deadline = time.monotonic() + 10
    while True:
        try:
            status, _, body = call(port, "GET", "/metrics", source="127.0.0.2")
            break
        except (ConnectionError, http.client.RemoteDisconnected):
            assert time.monotonic() < deadline, "still refused after the busy connections closed"
    assert status == 200
    assert metric(body, "ovrin_http_connections_refused_total") >= 1
    assert metric(body, "ovrin_http_connections_idle_closed_total") >= 11
    assert metric(body, "ovrin_http_connections_open") >= 1
