"""Black-box fixtures: the real ovrin-server binary started with environment
configuration, talked to over real sockets."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

from tls_mariadb import TLSMariaDB  # noqa: E402
from zero_fake import ZeroFake  # noqa: E402


def binary_path():
    path = os.environ.get("OVRIN_BINARY") or str(ROOT / "build" / "asan-ubsan" / "ovrin-server")
    if not os.path.exists(path):
        pytest.fail(f"ovrin-server binary not found at {path}; build it first (make test)")
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One running ovrin-server process with its captured logs."""

    def __init__(self, env, port, cwd=None):
        self.port = port
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("OVRIN_")}
        full_env.update(env)
        self.proc = subprocess.Popen(
            [binary_path()],
            cwd=cwd,
            env=full_env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        # Both streams are read as they come: a service whose log pipe fills
        # up would block on its next line, as no real log collector lets it.
        self._out = []
        self._err = []
        self._readers = [threading.Thread(target=self._drain, args=(stream, chunks), daemon=True)
                         for stream, chunks in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _drain(stream, chunks):
        for chunk in iter(lambda: stream.read1(65536), b""):
            chunks.append(chunk)

    def wait_listening(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited early: {self.finish()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("server did not start listening")

    def log_so_far(self):
        """The stdout log records written so far (whole lines only)."""
        data = b"".join(self._out)
        return parse_log(data[:data.rfind(b"\n") + 1])

    def finish(self, timeout=30):
        """Waits for the process to end; returns (status, stdout log records, stderr text)."""
        self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout=timeout)
        return self.proc.returncode, parse_log(b"".join(self._out)), b"".join(self._err).decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def parse_log(data):
    records = []
    for line in data.decode().splitlines():
        records.append(json.loads(line))  # every stdout line must be one JSON object
    return records


@pytest.fixture
def start_server():
    started = []

    def start(env=None, port=None, wait=True, cwd=None):
        for attempt in range(3):
            chosen = port if port is not None else free_port()
            base = {"OVRIN_DSN": "ovrin:ovrin@tcp(127.0.0.1:1)/unreachable", "OVRIN_PORT": str(chosen)}
            base.update(env or {})
            server = Server(base, chosen, cwd)
            started.append(server)
            if not wait:
                return server
            try:
                server.wait_listening()
                return server
            except AssertionError as e:
                # A free port can be taken by another process's connection
                # between its choice and the bind: choose again.
                if port is not None or "Address already in use" not in str(e) or attempt == 2:
                    raise

    yield start
    for server in started:
        server.stop()


def http_request(port, raw, timeout=5.0):
    """Sends raw bytes and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        while True:
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


def parse_responses(data):
    """Splits a byte stream into (status, headers, body) triples using Content-Length."""
    responses = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            break
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        responses.append((lines[0], status, headers, rest[:length]))
        data = rest[length:]
    return responses


def require_test_service(name):
    """The value of a test-server variable from scripts/test-services; skips
    without it on a developer's machine, fails in CI where it must exist."""
    value = os.environ.get(name, "")
    if not value:
        message = f"{name} is not set: start the test servers (scripts/test-services start)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return value


@pytest.fixture(scope="session")
def tls_mariadb():
    """A private TLS-only MariaDB with a user, a password and the database
    "test"; trust its ca_file (SSL_CERT_FILE) to reach it with verification."""
    with TLSMariaDB() as db:
        yield db


@pytest.fixture
def zero_fake():
    """The instance provisioning API fake; configure(instance={...}) sets the
    coordinates its instances carry, script([...]) queues failures."""
    with ZeroFake() as fake:
        yield fake
