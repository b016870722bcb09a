#!/usr/bin/python3
"""Peak resident memory of ovrin-server while clients upload large files.

Starts the binary on throw-away PostgreSQL databases of the test servers
(OVRIN_TEST_PG_DSN, from scripts/test-services env) with its single tenant,
reads its idle resident size, sends eight uploads of a 50 MiB file in
parallel to POST /v1alpha2/nimbs/imports, and reads the kernel's high-water
mark of its resident size. Uploads are streamed to disk, so the growth should
stay far below the data in flight.

Usage: upload_memory.py PATH/TO/ovrin-server [clients] [file_bytes]
Prints upload_memory.* key=value lines (KiB).
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from api_support import Databases  # noqa: E402

KEY = "bench-upload-key"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{key} not found")


def upload(port, size, results, i):
    head = (b"--B\r\nContent-Disposition: form-data; name=\"file_type\"\r\n\r\nmemory\r\n"
            b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f" + str(i).encode() +
            b".md\"\r\n\r\n")
    tail = b"\r\n--B--\r\n"
    chunk = b"x" * (256 * 1024)
    status = "no answer"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
            s.sendall(f"POST /v1alpha2/nimbs/imports HTTP/1.1\r\nHost: t\r\nX-API-Key: {KEY}\r\n"
                      f"Content-Type: multipart/form-data; boundary=B\r\n"
                      f"Content-Length: {len(head) + size + len(tail)}\r\nConnection: close\r\n\r\n".encode())
            try:
                s.sendall(head)
                left = size
                while left > 0:
                    n = min(left, len(chunk))
                    s.sendall(chunk[:n])
                    left -= n
                s.sendall(tail)
            except OSError:
                pass
            reply = b""
            while b"\r\n" not in reply:
                data = s.recv(4096)
                if not data:
                    break
                reply += data
            if reply:
                status = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError as e:
        status = f"error: {e}"
    results[i] = status


def main():
    binary = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 52428800
    dbs = Databases()
    port = free_port()
    with tempfile.TemporaryDirectory() as uploads:
        try:
            control = dbs.new_pg(control_plane=True)
            tenant = dbs.new_pg()
            env = {k: v for k, v in os.environ.items() if not k.startswith("OVRIN_")}
            env.update({"OVRIN_PORT": str(port), "OVRIN_DSN": dbs.pg_dsn(control), "OVRIN_DB_BACKEND": "postgres",
                        "OVRIN_DB_FLAVOR": "postgres", "OVRIN_UPLOAD_DIR": uploads})
            env.update(dbs.pg_tenant_env(tenant, KEY))
            proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    try:
                        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                            if s.recv(64).startswith(b"HTTP/1.1 200"):
                                break
                    except OSError:
                        pass
                    time.sleep(0.1)
                time.sleep(1)
                idle = status_kib(proc.pid, "VmRSS")
                results = [None] * clients
                threads = [threading.Thread(target=upload, args=(port, size, results, i)) for i in range(clients)]
                started = time.monotonic()
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                took = time.monotonic() - started
                peak = status_kib(proc.pid, "VmHWM")
                print(f"upload_memory.clients={clients}")
                print(f"upload_memory.file_bytes={size}")
                print(f"upload_memory.answers={sorted(set(results))}")
                print(f"upload_memory.seconds={took:.1f}")
                print(f"upload_memory.idle_rss_kib={idle}")
                print(f"upload_memory.peak_rss_kib={peak}")
                print(f"upload_memory.growth_mib={(peak - idle) / 1024:.1f}")
                print("upload_memory.growth_goal_mib=64")
            finally:
                proc.terminate()
                proc.wait(timeout=30)
        finally:
            dbs.drop_all()


if __name__ == "__main__":
    main()
