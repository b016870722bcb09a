"""The process as operators and agents meet it: configuration errors, the
start-up gate, signals and the listener."""

import signal
import socket
import time

import pytest

from conftest import http_request, parse_responses, free_port


def get(port, path, method="GET", extra=b""):
    raw = f"{method} {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n".encode() + extra + b"\r\n"
    responses = parse_responses(http_request(port, raw))
    assert len(responses) == 1
    return responses[0][1:]


def test_gate_answers_while_loading(start_server):
    server = start_server()
    status, headers, body = get(server.port, "/healthz")
    assert (status, headers["content-type"], body) == (503, "application/json", b'{"status":"starting"}')

    status, headers, body = get(server.port, "/SKILL.md")
    assert status == 503
    assert headers["content-type"] == "text/markdown; charset=utf-8"
    assert body == b"# nimb is starting\n\nThe service is still warming up. Refresh in a few seconds.\n"

    for method, path in [("POST", "/v1alpha2/nimbs/memories"), ("GET", "/"), ("PATCH", "/healthz/"), ("GET", "/SKILL.md/x?y=1")]:
        extra = b"Content-Length: 2\r\n\r\n{}" if method == "POST" else b""
        raw = f"{method} {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n".encode()
        raw += extra if extra else b"\r\n"
        (_, status, headers, body), = parse_responses(http_request(server.port, raw))
        assert status == 503, path
        assert headers["content-type"] == "text/html; charset=utf-8", path
        assert "pelorin-nimb 正在启动".encode() in body, path


@pytest.mark.parametrize(
    "env,message",
    [
        ({"OVRIN_DSN": ""}, "OVRIN_DSN is required"),
        ({"OVRIN_INGEST_MODE": "SMART"},
         'unsupported OVRIN_INGEST_MODE "SMART"; valid values are "smart" and "raw"'),
        ({"OVRIN_INGEST_MODE": "x", "OVRIN_DB_BACKEND": "mysql"},
         'unsupported OVRIN_INGEST_MODE "x"; valid values are "smart" and "raw"'),
        ({"OVRIN_DB_BACKEND": "mysql"},
         'unsupported OVRIN_DB_BACKEND "mysql"; valid values are "tidb", "postgres", "stova", and "sqlite"'),
        ({"OVRIN_DB_FLAVOR": "oracle"},
         'unsupported OVRIN_DB_FLAVOR "oracle"; valid values are "tidb", "mysql", "postgres", and "stova"'),
        ({"OVRIN_ALLOWED_HOSTS": "*.example.com"},
         'invalid OVRIN_ALLOWED_HOSTS entry "*.example.com"; give host names such as memory.example, '
         'without scheme, path or wildcard'),
    ],
)
def test_invalid_configuration_exits_1_before_listening(start_server, env, message):
    server = start_server(env, wait=False)
    status, records, _ = server.finish()
    assert status == 1
    assert [(r["level"], r["msg"], r["err"]) for r in records] == [("ERROR", "failed to load config", message)]
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", server.port), timeout=0.5).close()


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_signal_shuts_down_in_order_and_exits_0(start_server, signo):
    server = start_server({"OVRIN_DB_CONNECT_RETRY_DELAY": "1h"})
    assert get(server.port, "/healthz")[0] == 503
    server.proc.send_signal(signo)
    server.proc.send_signal(signo)  # a second signal must not cut the shutdown short
    status, records, _ = server.finish()
    assert status == 0
    # The assembly's attempts to reach the unreachable database come between.
    records = [r for r in records if r["msg"] != "database not ready, retrying"]
    msgs = [r["msg"] for r in records]
    assert msgs == ["starting ovrin server", "received signal, shutting down", "server stopped"]
    assert records[0]["port"] == str(server.port)
    assert records[1]["signal"] == int(signo)
    for r in records:
        assert list(r)[:3] == ["time", "level", "msg"]


@pytest.mark.parametrize("port_text", ["taken", "abc", " 80x", "blank", "tab"])
def test_listener_that_cannot_open_exits_1(start_server, port_text):
    holder = None
    if port_text in ("blank", "tab"):
        # A free port behind a blank is another text, not that port.
        port_text = (" " if port_text == "blank" else "\t") + str(free_port())
    if port_text == "taken":
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", 0))
        holder.listen(1)
        port_text = str(holder.getsockname()[1])
    try:
        server = start_server({"OVRIN_PORT": port_text}, port=0, wait=False)
        status, records, _ = server.finish()
    finally:
        if holder:
            holder.close()
    assert status == 1
    records = [r for r in records if r["msg"] != "database not ready, retrying"]
    assert [r["msg"] for r in records] == ["starting ovrin server", "server error"]
    assert records[1]["err"].startswith(f"listen tcp :{port_text}: ")
    if port_text.isdigit():
        assert "in use" in records[1]["err"].lower()


def test_bad_requests_never_hang_or_crash(start_server):
    server = start_server()
    port = server.port

    # Pipelined requests come back in order on one connection.
    raw = b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\nGET /SKILL.md HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
    got = parse_responses(http_request(port, raw))
    assert [r[2].get("content-type") for r in got] == ["application/json", "text/markdown; charset=utf-8"]

    # HTTP/1.0 is answered in kind and closed.
    (line, status, _, body), = parse_responses(http_request(port, b"GET /healthz HTTP/1.0\r\n\r\n"))
    assert line.startswith("HTTP/1.0 503") and body == b'{"status":"starting"}'

    # Oversized headers are refused.
    huge = b"GET /healthz HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n"
    try:
        reply = http_request(port, huge)
    except (ConnectionResetError, BrokenPipeError):
        reply = b"HTTP/1.1 431"
    assert reply.startswith(b"HTTP/1.1 431")

    # Garbage gets 400.
    assert http_request(port, b"NOT HTTP AT ALL\r\n\r\n").startswith(b"HTTP/1.1 400")

    # A body that never finishes is cut at the 10-second read time-out.
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"POST /v1alpha2/nimbs/memories HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{")
        assert s.recv(1024) == b""
    assert 9 <= time.monotonic() - started < 15

    # Still serving afterwards.
    assert get(port, "/healthz")[0] == 503
    assert server.proc.poll() is None
