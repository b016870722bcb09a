#!/usr/bin/env python3
"""A fast OpenAI-style embeddings endpoint for load runs: every POST to a
path ending in /embeddings waits the fixed delay, then answers one fixed
unit vector per input (floats, or base64 float32 when the request asks for
encoding_format "base64"). Anything else gets 404.

tests/fakes/openai_fake.py, the scriptable fake of the tests, serves about
400 calls a second at 16 concurrent callers on a small machine (it computes
and encodes each vector in one interpreter thread), which would cap both
sides of a write benchmark; this one answers from pre-encoded bodies on an
event loop, in several processes sharing one listening socket.

With --vectors FILE (lines "text<TAB>[v1,...]"), an input equal to one of
those texts gets its vector instead (the search benchmarks' queries).

Usage: embed_fake.py [--port 0] [--delay-ms 2] [--dims 1536] [--procs 2] [--vectors FILE]
Prints the port it listens on as the first line of standard output; stops
when its standard input closes.
"""

import argparse
import asyncio
import base64
import json
import math
import os
import signal
import socket
import struct
import sys


def encoded(values):
    return json.dumps(values), base64.b64encode(struct.pack("<%df" % len(values), *values)).decode()


def load_vectors(path):
    known = {}
    if path:
        with open(path, encoding="utf-8") as f:
            for line in f:
                text, _, vector = line.rstrip("\n").partition("\t")
                known[text] = encoded(json.loads(vector))
    return known


def bodies(dims, known):
    # Six digits keep the body short; the vector is of unit length to 1e-5.
    value = round(1.0 / math.sqrt(dims), 6)
    fixed = encoded([value] * dims)

    def make(vectors, b64):
        items = ",".join('{"object":"embedding","index":%d,"embedding":%s}'
                         % (i, '"%s"' % v[1] if b64 else v[0]) for i, v in enumerate(vectors))
        return ('{"object":"list","data":[%s],"model":"fake","usage":{"prompt_tokens":0,"total_tokens":0}}'
                % items).encode()

    # A batch of texts that all get the fixed vector has one answer per
    # size: built once, so that a batch of any size is answered in the delay
    # (building a large one takes longer than the delay itself).
    cached = {}

    def body(inputs, b64):
        vectors = [known.get(text, fixed) if isinstance(text, str) else fixed for text in inputs]
        if any(v is not fixed for v in vectors):
            return make(vectors, b64)
        key = (len(vectors), b64)
        if key not in cached:
            cached[key] = make(vectors, b64)
        return cached[key]

    return body


class Protocol(asyncio.Protocol):
    def __init__(self, delay, body):
        self.delay = delay
        self.body = body
        self.buf = b""
        self.transport = None
        self.queue = asyncio.Queue()
        self.task = None

    def connection_made(self, transport):
        self.transport = transport
        self.task = asyncio.get_running_loop().create_task(self.answer())

    def connection_lost(self, exc):
        self.task.cancel()

    def data_received(self, data):
        self.buf += data
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buf[:end].decode("latin-1")
            lines = head.split("\r\n")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if len(self.buf) < end + 4 + length:
                return
            body = self.buf[end + 4:end + 4 + length]
            self.buf = self.buf[end + 4 + length:]
            self.queue.put_nowait((lines[0], body))

    async def answer(self):
        # Answers go out in the order the requests came in on the connection.
        while True:
            request_line, body = await self.queue.get()
            parts = request_line.split(" ")
            path = parts[1].split("?")[0] if len(parts) > 1 else ""
            if parts[0] != "POST" or not path.endswith("/embeddings"):
                self.send(404, b'{"error":{"message":"no such endpoint"}}')
                continue
            try:
                request = json.loads(body)
                inputs = request.get("input", "")
                if not isinstance(inputs, list):
                    inputs = [inputs]
                b64 = request.get("encoding_format") == "base64"
            except (ValueError, AttributeError):
                self.send(400, b'{"error":{"message":"bad request body"}}')
                continue
            await asyncio.sleep(self.delay)
            self.send(200, self.body(inputs, b64))

    def send(self, status, payload):
        reason = {200: "OK", 400: "Bad Request", 404: "Not Found"}[status]
        self.transport.write(b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                             % (status, reason.encode(), len(payload)) + payload)


async def serve(sock, delay, body):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Protocol(delay, body), sock=sock)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--delay-ms", type=float, default=2.0)
    parser.add_argument("--dims", type=int, default=1536)
    parser.add_argument("--procs", type=int, default=2)
    parser.add_argument("--vectors", default="")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", args.port))
    sock.listen(1024)
    sock.setblocking(False)
    print(sock.getsockname()[1], flush=True)

    body = bodies(args.dims, load_vectors(args.vectors))
    children = []
    for _ in range(max(1, args.procs)):
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            asyncio.run(serve(sock, args.delay_ms / 1000.0, body))
            os._exit(0)
        children.append(pid)
    sock.close()

    def stop(*_):
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for pid in children:
            os.waitpid(pid, 0)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    sys.stdin.read()
    stop()


if __name__ == "__main__":
    main()
