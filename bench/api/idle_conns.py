#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET /healthz
on each and reads its answer, prints "open N" and holds them until its
standard input closes.

Usage: idle_conns.py PORT N
"""

import resource
import socket
import sys


def main():
    port, n = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = n + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    request = b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(request)
        got = b""
        # Headers, then a body of the announced length.
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("idle_conns: connection closed before an answer")
            got += chunk
        head, _, body = got.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit("idle_conns: answer " + head.split(b"\r\n")[0].decode())
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("idle_conns: connection closed inside an answer")
            body += chunk
        conns.append(s)
    print(f"open {len(conns)}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
