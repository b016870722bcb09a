#!/usr/bin/python3
"""Peak resident memory of ovrin-server while clients post large bodies.

Starts the binary with an unreachable database (the start-up gate answers
every request), reads its idle resident size, sends eight 60 MB POSTs in
parallel, and reads the kernel's high-water mark of its resident size.

Usage: body_memory.py PATH/TO/ovrin-server [clients] [body_bytes]
Prints body_memory.* key=value lines (KiB).
"""

import os
import socket
import subprocess
import sys
import threading
import time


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


def post(port, size, results, i):
    chunk = b"x" * (64 * 1024)
    status = "no answer"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(f"POST /v1alpha2/nimbs/memories HTTP/1.1\r\nHost: t\r\n"
                      f"Content-Length: {size}\r\nConnection: close\r\n\r\n".encode())
            sent = 0
            try:
                while sent < size:
                    n = min(len(chunk), size - sent)
                    s.sendall(chunk[:n])
                    sent += n
            except OSError:
                pass  # refused early: the answer is already waiting
            reply = b""
            try:
                while b"\r\n" not in reply:
                    data = s.recv(4096)
                    if not data:
                        break
                    reply += data
            except OSError:
                pass
            if reply:
                status = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError as e:
        status = f"error: {e}"
    results[i] = status


def main():
    binary = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 60_000_000
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("OVRIN_")}
    env.update({"OVRIN_PORT": str(port), "OVRIN_DSN": "postgres://x@127.0.0.1:1/x",
                "OVRIN_DB_BACKEND": "postgres", "OVRIN_DB_FLAVOR": "postgres",
                "OVRIN_DB_CONNECT_RETRY_DELAY": "1h"})
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(1)
        idle = status_kib(proc.pid, "VmRSS")
        results = [None] * clients
        threads = [threading.Thread(target=post, args=(port, size, results, i)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = status_kib(proc.pid, "VmHWM")
        print(f"body_memory.clients={clients}")
        print(f"body_memory.body_bytes={size}")
        print(f"body_memory.answers={sorted(set(results))}")
        print(f"body_memory.idle_rss_kib={idle}")
        print(f"body_memory.peak_rss_kib={peak}")
        print(f"body_memory.growth_mib={(peak - idle) / 1024:.1f}")
        print("body_memory.growth_goal_mib=64")
    finally:
        proc.terminate()
        proc.wait(timeout=30)


if __name__ == "__main__":
    main()
