"""Resident memory of the service across MCP tool calls from many clients.

Makes `calls` tool calls (search, list and get in turn) spread over `clients`
clients, each with a connection and an agent name of its own, and prints the
service's resident set size (from /proc) after the first round of one call per
client and after all calls, in KiB:
  mcp_rss.after_first_kib=... mcp_rss.after_all_kib=... mcp_rss.growth_kib=...

Usage: tool_calls_rss.py PORT KEY PID [--clients 100] [--calls 10000]
"""

import argparse
import http.client
import json
import threading


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Client:
    def __init__(self, port, key, n):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.headers = {"X-API-Key": key, "X-Ovrin-Agent-Id": f"bench-agent-{n}",
                        "Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        self.n = n
        self.id = 0

    def rpc(self, method, params):
        self.id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.id, "method": method, "params": params})
        self.conn.request("POST", "/v1alpha2/nimbs/mcp", body, self.headers)
        resp = self.conn.getresponse()
        data = resp.read()
        if resp.status != 200:
            raise RuntimeError(f"{method}: {resp.status} {data[:200]!r}")
        doc = json.loads(data)
        if "error" in doc or doc["result"].get("isError"):
            raise RuntimeError(f"{method}: {data[:200]!r}")
        return doc["result"]

    def call(self, i):
        kind = i % 3
        if kind == 0:
            return self.rpc("tools/call", {"name": "search_memories",
                                           "arguments": {"query": f"topic {self.n} {i}", "limit": 5}})
        if kind == 1:
            return self.rpc("tools/call", {"name": "list_memories", "arguments": {"limit": 5, "offset": i % 50}})
        return self.rpc("tools/list", {})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("key")
    ap.add_argument("pid", type=int)
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--calls", type=int, default=10000)
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()

    clients = [Client(args.port, args.key, n) for n in range(args.clients)]
    for c in clients:
        c.rpc("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                             "clientInfo": {"name": f"bench-{c.n}", "version": "1"}})
    first = rss_kib(args.pid)

    per_client = (args.calls - args.clients) // args.clients
    errors = []

    def run(group):
        try:
            for i in range(per_client):
                for c in group:
                    c.call(i)
        except Exception as e:  # reported below
            errors.append(e)

    groups = [clients[t::args.threads] for t in range(args.threads)]
    threads = [threading.Thread(target=run, args=(g,)) for g in groups]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise SystemExit(f"tool calls failed: {errors[0]}")
    after = rss_kib(args.pid)
    print(f"mcp_rss.after_first_kib={first}")
    print(f"mcp_rss.after_all_kib={after}")
    print(f"mcp_rss.growth_kib={after - first}")


if __name__ == "__main__":
    main()
