"""One tenant keeping many requests busy at once (writes waiting for their
outcome with Prefer: wait, uploads whose bodies trickle in, from several
tenants) leaves the other tenants, requests without a key, /healthz and
/metrics served; on the real binary with its default handler cap."""

import json
import os
import selectors
import signal
import socket
import statistics
import time

from api_support import call, call_json, databases, psql, tenant_service, wait_until  # noqa: F401
from openai_fake import FakeServer

BUSY, OTHER = "busy-tenant-key", "other-tenant-key"
UNLIMITED = {"OVRIN_RATE_LIMIT": "100000", "OVRIN_RATE_BURST": "100000"}
# The default handler cap and, from it, the default bound per tenant.
HANDLERS, TENANT_BOUND = 256, 64


def two_tenants(tenant_service, databases, extra):
    """A service for BUSY whose control plane also holds OTHER, each with a
    database of its own (OTHER's bootstrapped by an earlier start)."""
    control = databases.new_pg(control_plane=True)
    first = tenant_service("postgres", UNLIMITED, tenant_id=OTHER, control=control)
    first.proc.send_signal(signal.SIGTERM)
    assert first.finish()[0] == 0
    server = tenant_service("postgres", {**UNLIMITED, **extra}, tenant_id=BUSY, control=control)
    server.other_db = first.tenant_db
    return server


def open_requests(port, raws):
    """Sends each raw request (its head and as much of its body as given) on
    a connection of its own and leaves it open."""
    socks = []
    for raw in raws:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(raw)
        socks.append(s)
    return socks


def read_answers(socks, want, timeout):
    """Reads whole answers from the sockets until want of them have one (or
    timeout passes): {socket: (status, headers, body)}."""
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        bufs[s] = b""
    answers = {}
    deadline = time.monotonic() + timeout
    while len(answers) < want and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, deadline - time.monotonic())):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except (ConnectionResetError, BlockingIOError):
                data = b""
            bufs[s] += data
            answer = parse_answer(bufs[s])
            if answer or not data:
                sel.unregister(s)
                answers[s] = answer
    sel.close()
    for s in socks:
        s.setblocking(True)
    return answers


def parse_answer(buf):
    head, sep, body = buf.partition(b"\r\n\r\n")
    if not sep:
        return None
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    if len(body) < int(headers.get("content-length", "0")):
        return None
    return int(lines[0].split()[1]), headers, body


def list_latencies(port, count=50):
    """Sequential lists of OTHER's memories: each one's seconds, ending with
    None at the first that got no answer within 5 s."""
    took = []
    for _ in range(count):
        started = time.monotonic()
        try:
            status, _, _ = call(port, "GET", "/v1alpha2/nimbs/memories?limit=5", None, {"X-API-Key": OTHER},
                                timeout=5)
            assert status == 200, status
            took.append(time.monotonic() - started)
        except TimeoutError:
            took.append(None)
            break  # starved: no need to wait out the rest
    return took


def assert_others_served(port, what):
    took = list_latencies(port)
    assert None not in took, f"{took.count(None)} of {len(took)} lists got no answer within 5 s {what}"
    ordered = sorted(took)
    p50, p99 = statistics.median(ordered), ordered[int(len(ordered) * 0.99) - 1]
    print(f"\nother tenant's list {what}: p50 {p50 * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms "
          f"(max {ordered[-1] * 1000:.1f} ms, {len(os.sched_getaffinity(0))} cores)")
    # Milliseconds when nothing starves; seconds when a handler is waited for.
    assert p99 < 1.0, f"p99 {p99:.3f} s"
    for path, headers, status in (("/healthz", {}, 200), ("/metrics", {}, 200),
                                  ("/v1alpha2/nimbs/memories", {}, 400)):
        started = time.monotonic()
        assert call(port, "GET", path, None, headers, timeout=5)[0] == status, path
        assert time.monotonic() - started < 1.0, path


def queue_depth(port):
    try:
        status, _, body = call(port, "GET", "/metrics", timeout=5)
    except TimeoutError:
        return None
    for line in body.decode().splitlines():
        if line.startswith("ovrin_background_write_queue_depth "):
            return float(line.split()[1])
    return None


def metric(port, series):
    for line in call(port, "GET", "/metrics", timeout=5)[2].decode().splitlines():
        if line.startswith(series + " "):
            return float(line.split()[-1])
    return 0


def test_writes_waiting_for_their_outcome_hold_no_handler(tenant_service, databases):
    writes = HANDLERS + 44
    with FakeServer() as model:
        model.configure(echo_facts=True, hold=True)
        # The bound per tenant off: the waits alone must leave the handlers free.
        server = two_tenants(tenant_service, databases, {
            "OVRIN_LLM_BASE_URL": model.url + "/v1", "OVRIN_LLM_API_KEY": "k", "OVRIN_TENANT_MAX_INFLIGHT": "0"})
        port = server.port
        raws = []
        for i in range(writes):
            body = json.dumps({"content": f"waiting write number {i}"}).encode()
            raws.append(b"POST /v1alpha2/nimbs/memories HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " +
                        BUSY.encode() + b"\r\nPrefer: wait=60\r\nContent-Type: application/json\r\n"
                        b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        socks = open_requests(port, raws)
        try:
            # Every write accepted, none finished: the model answers nothing yet.
            wait_until(lambda: queue_depth(port) == writes, timeout=120, what=f"{writes} writes accepted")
            accepted_at = time.monotonic()
            early = read_answers(socks, 1, 0.2)
            assert not early, f"answered before the model did: {list(early.values())[:1]}"
            assert_others_served(port, f"beside {writes} waiting writes")

            released_at = time.monotonic()
            model.configure(hold=False)
            answers = read_answers(socks, writes, 120)
        finally:
            model.configure(hold=False)
            for s in socks:
                s.close()
        statuses = [a[0] if a else None for a in answers.values()]
        assert len(answers) == writes and set(statuses) <= {200, 202}, \
            {st: statuses.count(st) for st in set(statuses)}
        for status, headers, body in answers.values():
            assert headers.get("preference-applied") == "wait=60"
            assert json.loads(body)["status"] == ("done" if status == 200 else "running")

        # The request log and the metrics record the real answers, timed to them.
        def logged():
            lines = [r for r in server.log_so_far() if r.get("msg") == "request" and r.get("method") == "POST"]
            return lines if len(lines) == writes else None
        lines = wait_until(logged, timeout=30, what="every write logged")
        assert sorted(r["status"] for r in lines) == sorted(statuses)
        assert {r["path"] for r in lines} == {"/v1alpha2/nimbs/memories"}
        assert min(r["duration_ms"] for r in lines) >= int((released_at - accepted_at) * 1000) - 1
        counted = metric(port, 'ovrin_http_requests_total{method="POST",route="/v1alpha2/nimbs/memories",status="200"}')
        assert counted == statuses.count(200)

        def stored():
            return psql(server.tenant_db, "SELECT count(*) FROM memories") == str(writes)
        wait_until(stored, timeout=120, what="every write stored")
        assert psql(server.tenant_db, "SELECT count(DISTINCT content) FROM memories") == str(writes)


def test_mcp_write_tools_waiting_for_their_outcome_hold_no_handler(tenant_service, databases):
    calls = 8
    with FakeServer() as model:
        model.configure(echo_facts=True, hold=True)
        # Fewer handlers than waiting tools: each would hold one for the tool's whole wait.
        server = two_tenants(tenant_service, databases, {
            "OVRIN_LLM_BASE_URL": model.url + "/v1", "OVRIN_LLM_API_KEY": "k", "OVRIN_MAX_HANDLERS": "4",
            "OVRIN_TENANT_MAX_INFLIGHT": "0"})
        port = server.port
        raws = []
        for i in range(calls):
            body = json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                               "params": {"name": "add_memory", "arguments": {"content": f"mcp note {i}"}}}).encode()
            raws.append(b"POST /v1alpha2/nimbs/mcp HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + BUSY.encode() +
                        b"\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                        b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        socks = open_requests(port, raws)
        try:
            wait_until(lambda: queue_depth(port) == calls, timeout=120, what=f"{calls} tool writes queued")
            assert_others_served(port, f"beside {calls} waiting MCP write tools")
            model.configure(hold=False)
            answers = read_answers(socks, calls, 120)
        finally:
            model.configure(hold=False)
            for s in socks:
                s.close()
        assert len(answers) == calls and None not in answers.values()
        results = sorted((json.loads(body)["id"], json.loads(body)["result"]["structuredContent"]["status"])
                         for status, _, body in answers.values() if status == 200)
        assert results == [(i, "stored") for i in range(calls)], results


def upload_request(i, key=BUSY, size=4096):
    """The head of an upload and the start of its body; the rest follows later."""
    head = (f'--B\r\nContent-Disposition: form-data; name="file_type"\r\n\r\nmemory\r\n'
            f'--B\r\nContent-Disposition: form-data; name="file"; filename="trickle-{i}.json"\r\n\r\n').encode()
    content = json.dumps({"memories": [{"content": f"uploaded {i} " + "x" * size}]}).encode()
    tail = b"\r\n--B--\r\n"
    length = len(head) + len(content) + len(tail)
    start = (b"POST /v1alpha2/nimbs/imports HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + key.encode() +
             b"\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " + str(length).encode() +
             b"\r\n\r\n" + head + content[:100])
    return start, content[100:] + tail


# Bodies that stall are kept (not cut for their pace) while the test looks.
STALL_KEPT = {"OVRIN_UPLOAD_MIN_RATE": "1", "OVRIN_UPLOAD_IDLE_TIMEOUT": "10m", "OVRIN_UPLOAD_RATE_WINDOW": "10m"}


def open_spools(server):
    """Spool files the server process holds open (they have no names on disk)."""
    spool = str(server.upload_dir / ".spool") + "/"
    fds = f"/proc/{server.proc.pid}/fd"
    held = 0
    for fd in os.listdir(fds):
        try:
            held += os.readlink(f"{fds}/{fd}").startswith(spool)
        except OSError:
            pass  # closed meanwhile
    return held


def files_under(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*") if p.is_file()) if path.exists() else []


def finish_uploads(held, batch):
    """Sends the rest of each upload, batch at a time (no tenant past its
    bound of requests in progress), and returns their statuses."""
    statuses = []
    for at in range(0, len(held), batch):
        part = held[at:at + batch]
        for s, rest in part:
            s.sendall(rest)
        answers = read_answers([s for s, _ in part], len(part), 120)
        assert len(answers) == len(part) and None not in answers.values()
        statuses += [a[0] for a in answers.values()]
    return statuses


def test_trickling_uploads_of_several_tenants_hold_no_handler(tenant_service, databases, tmp_path):
    """Four tenants with 80 uploads each trickling in would take every one
    of the 256 handlers if an upload held one while its body arrives; they
    are spooled to disk instead, and the other tenant's lists stay fast."""
    tenants, per_tenant = [BUSY, "busy-2", "busy-3", "busy-4"], 80
    server = two_tenants(tenant_service, databases, STALL_KEPT)
    server.upload_dir = tmp_path / f"uploads-{server.tenant_db}"
    for key in tenants[1:]:  # more tenants on BUSY's database
        psql(server.control_db, f"INSERT INTO tenants (id, name, db_host, db_port, db_user, db_password, db_name, "
                                f"db_tls, provider, status, schema_version) SELECT '{key}', '{key}', db_host, "
                                f"db_port, db_user, db_password, db_name, db_tls, provider, status, schema_version "
                                f"FROM tenants WHERE id = '{BUSY}'")
    port = server.port
    parts = [upload_request(i, key) for key in tenants for i in range(per_tenant)]
    socks = open_requests(port, [start for start, _ in parts])
    try:
        assert_others_served(port, f"beside {len(parts)} trickling uploads of {len(tenants)} tenants")
        wait_until(lambda: open_spools(server) == len(parts), timeout=60, what="every upload to be spooling")
        assert read_answers(socks, 1, 0.5) == {}, "no upload is answered before its body is in"
        assert files_under(server.upload_dir) == [], "nothing is staged, and spool files have no names"
        statuses = finish_uploads(list(zip(socks, [rest for _, rest in parts])), TENANT_BOUND)
    finally:
        for s in socks:
            s.close()
    assert statuses == [202] * len(parts)
    for key in tenants:
        tasks = call_json(port, "GET", "/v1alpha2/nimbs/imports", None, {"X-API-Key": key})[1]["tasks"]
        assert len(tasks) == per_tenant, key
    wait_until(lambda: open_spools(server) == 0, timeout=60, what="the spool files to go")
    assert files_under(server.upload_dir / ".spool") == []


def test_uploads_arriving_leave_a_small_handler_pool_free(tenant_service, tmp_path):
    """With 8 handlers and no bound per tenant, 30 trickling uploads leave
    the tenant's own lists served; an upload cut midway leaves nothing."""
    key = "small-pool-key"
    server = tenant_service("postgres", {**UNLIMITED, **STALL_KEPT, "OVRIN_MAX_HANDLERS": "8",
                                         "OVRIN_TENANT_MAX_INFLIGHT": "0"}, tenant_id=key)
    server.upload_dir = tmp_path / f"uploads-{server.tenant_db}"
    parts = [upload_request(i, key) for i in range(30)]
    socks = open_requests(server.port, [start for start, _ in parts])
    try:
        for path, status in (("/v1alpha2/nimbs/memories?limit=5", 200), ("/v1alpha2/nimbs/imports", 200),
                             ("/healthz", 200)):
            started = time.monotonic()
            assert call(server.port, "GET", path, None, {"X-API-Key": key}, timeout=5)[0] == status, path
            assert time.monotonic() - started < 1.0, path
        wait_until(lambda: open_spools(server) == len(parts), timeout=60, what="every upload to be spooling")
        # Cut midway: its spool goes, and nothing else appears.
        socks[0].close()
        wait_until(lambda: open_spools(server) == len(parts) - 1, timeout=60, what="the cut upload's spool to go")
        statuses = finish_uploads(list(zip(socks[1:], [rest for _, rest in parts[1:]])), 8)
    finally:
        for s in socks:
            s.close()
    assert statuses == [202] * (len(parts) - 1)
    names = psql(server.control_db, "SELECT file_name FROM upload_tasks").split("\n")
    assert sorted(names) == sorted(f"trickle-{i}.json" for i in range(1, len(parts))), names
    assert files_under(server.upload_dir / ".incoming") == [], "no staged file is left"
    assert not (server.upload_dir / key / "trickle-0.json").exists()
    wait_until(lambda: open_spools(server) == 0, timeout=60, what="the spool files to go")
