#!/usr/bin/env python3
"""A scriptable stand-in for an OpenAI-style model endpoint, for tests.

Every request outside /_fake/ is recorded (method, path, headers in arrival
order, body, client port) and answered with, in this order of preference:
  1. the next scripted answer queued for its exact path,
  2. the next scripted answer of the shared queue,
  3. the default answer: paths ending in /chat/completions get a chat
     completion whose content is the configured chat content; paths ending in
     /embeddings get one deterministic vector per input (a hashed bag of
     words, unit length, of the configured width); anything else gets 404.

An answer is a JSON object; every key is optional:
  status          HTTP status (200)
  headers         {"Name": "value", ...} added to the answer
  body            raw body text, sent as is
  json            any JSON value, sent as the body
  content         chat content: the body becomes a chat completion with it
  embedding       a vector: the body becomes an embeddings answer with it
  body_size       a body of this many "x" bytes (oversized answers)
  delay_ms        wait before answering (default: the configured delay)
  body_delay_ms   send status and headers, then wait before the body
  chunked         true: send the body in chunks, without a length up front
  close           true: drop the connection without answering

Control endpoints (JSON in and out):
  POST /_fake/script   {"path": "/v1/embeddings" (optional), "answers": [...]}
  POST /_fake/config   {"chat_content": "{}", "dims": 1536, "delay_ms": 0,
                        "reverse": false, "aliases": {}, "echo_facts": false,
                        "fault": null, "string_only": false, "hold": false}
                        reverse: embeddings answers list their items last
                        input first (each still carries its "index");
                        aliases: {"text": "other text"}, an input equal to
                        a key gets the vector of its value;
                        echo_facts: chat answers play a model that keeps
                        what it is told: an extraction gets the user's text
                        as its one fact, a reconciliation adds every new fact;
                        fault: an answer (as above) merged over the default
                        one of every unscripted model call while it is set,
                        for an endpoint that keeps failing: {"status": 500,
                        "body": "boom"}, {"delay_ms": 5000} (slow) or
                        {"body": "garbage"};
                        string_only: an embeddings call whose "input" is
                        an array gets 400 (before any scripted answer), as
                        from an endpoint that takes one string per call;
                        hold: model calls are recorded and then held, unanswered,
                        until hold is set false again (a model that answers
                        when the test says so)
  GET  /_fake/requests {"requests": [{"method", "path", "headers": [[n, v]...],
                        "body", "peer_port"}, ...]}
  GET  /_fake/wait?count=N&timeout_ms=T   waits until N requests have been
                        recorded: 200 {"count": n}, or 504 when T passes first
  POST /_fake/reset    forgets queues, records and configuration

Run as a program it prints the port it listens on as the first line of
standard output (pass --port 0 for a free one). With --exit-on-stdin-eof it
stops when its standard input closes, so a test that dies leaves no server
behind. From Python, use FakeServer as a context manager.
"""

import argparse
import hashlib
import http.server
import json
import math
import re
import ssl
import sys
import threading
import time
import urllib.parse

CONTROL_PREFIX = "/_fake/"
DEFAULT_CONFIG = {"chat_content": "{}", "dims": 1536, "delay_ms": 0, "reverse": False, "aliases": {},
                  "echo_facts": False, "fault": None, "string_only": False, "hold": False}
NEW_FACTS = "New facts extracted from recent conversation:\n\n"


def echoed_chat_content(request):
    """What a model that keeps everything answers: the extraction prompt's
    user text as the one fact; a reconciliation an ADD of each new fact."""
    messages = request.get("messages") or []
    user = next((m.get("content", "") for m in reversed(messages) if m.get("role") == "user"), "")
    if NEW_FACTS in user:
        listed = user.split(NEW_FACTS, 1)[1].split("\n\n", 1)[0]
        try:
            facts = json.loads(listed)
        except ValueError:
            facts = []
        texts = [f if isinstance(f, str) else str(f.get("text", f)) if isinstance(f, dict) else str(f) for f in facts]
        return json.dumps({"memory": [{"id": str(i), "text": t, "event": "ADD"} for i, t in enumerate(texts)]})
    return json.dumps({"facts": [user.split("User: ", 1)[1] if "User: " in user else user]})


def hashed_embedding(text, dims):
    """A unit vector of the words of text: equal texts give equal vectors and
    texts sharing words point in similar directions."""
    vec = [0.0] * dims
    words = re.findall(r"\w+", str(text).lower())
    for word in words:
        digest = hashlib.sha256(word.encode()).digest()
        index = int.from_bytes(digest[:4], "big") % dims
        vec[index] += 1.0 if digest[4] & 1 else -1.0
    norm = math.sqrt(sum(v * v for v in vec))
    if norm == 0:
        vec[0] = 1.0
        return vec
    return [v / norm for v in vec]


def chat_body(content, model):
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion",
        "created": int(time.time()),
        "model": model or "fake",
        "choices": [
            {"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}
        ],
    }


def embeddings_body(vectors, model, reverse=False):
    data = [{"object": "embedding", "index": i, "embedding": v} for i, v in enumerate(vectors)]
    return {
        "object": "list",
        "data": data[::-1] if reverse else data,
        "model": model or "fake",
        "usage": {"prompt_tokens": 0, "total_tokens": 0},
    }


class State:
    """Everything the fake remembers, behind one lock."""

    def __init__(self, defaults=None):
        self.defaults = dict(DEFAULT_CONFIG if defaults is None else defaults)
        self.cond = threading.Condition()
        self.stopping = threading.Event()
        self.reset()

    def reset(self):
        with self.cond:
            self.config = dict(self.defaults)
            self.shared = []
            self.by_path = {}
            self.requests = []
            self.cond.notify_all()

    def record(self, entry):
        with self.cond:
            self.requests.append(entry)
            self.cond.notify_all()

    def next_answer(self, path):
        with self.cond:
            queue = self.by_path.get(path)
            if queue:
                return queue.pop(0)
            if self.shared:
                return self.shared.pop(0)
            return None

    def wait_for(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "openai-fake"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    @property
    def state(self):
        return self.server.state

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def do_PATCH(self):
        self.handle_any()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body, headers=None, body_delay=0.0, chunked=False):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        has_type = False
        for name, value in (headers or {}).items():
            has_type = has_type or name.lower() == "content-type"
            self.send_header(name, value)
        if not has_type:
            self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body_delay > 0:
            self.wfile.flush()
            if self.state.stopping.wait(body_delay):
                return
        if not chunked:
            self.wfile.write(body)
            return
        step = 64 * 1024
        for start in range(0, len(body), step):
            piece = body[start : start + step]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    def handle_any(self):
        try:
            body = self.read_body()
            path = urllib.parse.urlsplit(self.path).path
            if path.startswith(CONTROL_PREFIX):
                self.control(path[len(CONTROL_PREFIX):], body)
            else:
                self.model_call(path, body)
        except (BrokenPipeError, ConnectionResetError):
            # The client went away (a cancelled or timed-out call).
            self.close_connection = True

    # --- the model endpoints --------------------------------------------

    def model_call(self, path, body):
        text = body.decode("utf-8", errors="replace")
        self.state.record(
            {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": text,
                "peer_port": self.client_address[1],
            }
        )
        try:
            request = json.loads(text) if text else {}
        except ValueError:
            request = {}
        if not isinstance(request, dict):
            request = {}
        model = request.get("model")
        with self.state.cond:
            while self.state.config.get("hold") and not self.state.stopping.is_set():
                self.state.cond.wait()
            config = dict(self.state.config)

        if config.get("string_only") and path.endswith("/embeddings") and isinstance(request.get("input"), list):
            answer = {"status": 400, "json": {"error": {"message": "input must be a string", "type": "invalid_request_error"}}}
        else:
            answer = self.state.next_answer(path)
        if answer is None:
            answer = self.default_answer(path, request, model, config)
            if config.get("fault"):
                answer = {**answer, **config["fault"]}
        delay = answer.get("delay_ms", config["delay_ms"]) / 1000.0
        if delay > 0 and self.state.stopping.wait(delay):
            return
        if answer.get("close"):
            self.close_connection = True
            return

        if "body" in answer:
            payload = answer["body"]
        elif "json" in answer:
            payload = json.dumps(answer["json"])
        elif "content" in answer:
            payload = chat_body(answer["content"], model)
        elif "embedding" in answer:
            payload = embeddings_body([answer["embedding"]], model)
        elif "body_size" in answer:
            payload = "x" * int(answer["body_size"])
        else:
            payload = ""
        self.send(
            int(answer.get("status", 200)),
            payload,
            answer.get("headers"),
            answer.get("body_delay_ms", 0) / 1000.0,
            bool(answer.get("chunked")),
        )

    @staticmethod
    def default_answer(path, request, model, config):
        if path.endswith("/chat/completions"):
            content = echoed_chat_content(request) if config.get("echo_facts") else config["chat_content"]
            return {"json": chat_body(content, model)}
        if path.endswith("/embeddings"):
            inputs = request.get("input", "")
            if not isinstance(inputs, list):
                inputs = [inputs]
            aliases = config.get("aliases") or {}
            vectors = [hashed_embedding(aliases.get(i, i) if isinstance(i, str) else i, int(config["dims"]))
                       for i in inputs]
            return {"json": embeddings_body(vectors, model, bool(config.get("reverse")))}
        return {"status": 404, "json": {"error": {"message": "no such endpoint: " + path}}}

    # --- control --------------------------------------------------------

    def control(self, name, body):
        try:
            data = json.loads(body) if body else {}
        except ValueError as e:
            self.send(400, {"error": "bad control body: %s" % e})
            return
        if name == "script" and self.command == "POST":
            answers = data.get("answers", [])
            path = data.get("path")
            with self.state.cond:
                queue = self.state.by_path.setdefault(path, []) if path else self.state.shared
                queue.extend(answers)
            self.send(200, {"queued": len(answers)})
        elif name == "config" and self.command == "POST":
            with self.state.cond:
                for key in self.state.defaults:
                    if key in data:
                        self.state.config[key] = data[key]
                config = dict(self.state.config)
                self.state.cond.notify_all()
            self.send(200, config)
        elif name == "requests" and self.command == "GET":
            with self.state.cond:
                recorded = list(self.state.requests)
            self.send(200, {"requests": recorded})
        elif name == "wait" and self.command == "GET":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            count = int(query.get("count", ["1"])[0])
            timeout = int(query.get("timeout_ms", ["10000"])[0]) / 1000.0
            reached = self.state.wait_for(count, timeout)
            with self.state.cond:
                seen = len(self.state.requests)
            self.send(200 if reached else 504, {"count": seen})
        elif name == "reset" and self.command == "POST":
            self.state.reset()
            self.send(200, {})
        else:
            self.send(404, {"error": "unknown control call " + name})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, tls_context=None, handler=None, defaults=None):
        super().__init__(address, handler or Handler)
        self.state = State(defaults)
        if tls_context is not None:
            self.socket = tls_context.wrap_socket(self.socket, server_side=True)

    def shutdown(self):
        with self.state.cond:
            self.state.stopping.set()
            self.state.cond.notify_all()
        super().shutdown()


class FakeServer:
    """The fake in this process, for pytest:

        with FakeServer() as fake:
            fake.script([{"status": 500, "body": "boom"}])
            ... point the code under test at fake.url + "/v1" ...
            assert fake.requests()[0]["path"] == "/v1/chat/completions"
    """

    def __init__(self, host="127.0.0.1", port=0, tls_cert=None, tls_key=None, handler=None, defaults=None):
        self.scheme = "https" if tls_cert else "http"
        self.server = Server((host, port), tls_context(tls_cert, tls_key), handler, defaults)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def port(self):
        return self.server.server_address[1]

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def script(self, answers, path=None):
        state = self.server.state
        with state.cond:
            queue = state.by_path.setdefault(path, []) if path else state.shared
            queue.extend(answers)

    def configure(self, **settings):
        state = self.server.state
        with state.cond:
            for key, value in settings.items():
                if key not in state.defaults:
                    raise KeyError(key)
                state.config[key] = value
            state.cond.notify_all()

    def requests(self):
        with self.server.state.cond:
            return list(self.server.state.requests)

    def embedding_inputs(self):
        """The inputs of every embeddings call, one list per call, in order."""
        calls = []
        for r in self.requests():
            if urllib.parse.urlsplit(r["path"]).path.endswith("/embeddings"):
                inputs = json.loads(r["body"]).get("input", [])
                calls.append(inputs if isinstance(inputs, list) else [inputs])
        return calls

    def wait_requests(self, count, timeout=10.0):
        return self.server.state.wait_for(count, timeout)

    def reset(self):
        self.server.state.reset()


def tls_context(cert, key):
    if not cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def main(description="Scriptable OpenAI-style endpoint for tests", handler=None, defaults=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert", help="PEM certificate chain: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    server = Server((args.host, args.port), tls_context(args.tls_cert, args.tls_key), handler, defaults)
    print(server.server_address[1], flush=True)

    if args.exit_on_stdin_eof:

        def watch_stdin():
            sys.stdin.buffer.read()
            threading.Thread(target=server.shutdown, daemon=True).start()

        threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
