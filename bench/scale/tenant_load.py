#!/usr/bin/env python3
"""An open-loop load over many tenants: requests are sent at a fixed rate
whatever the answers' speed (each timed from when it was due, so a slow
answer is not hidden by the requests it held back), tenants drawn from a
Zipf-like distribution (the k-th most active tenant asked about 1/k as often
as the first), half lists of 50 and half searches.

Usage: tenant_load.py PORT KEYS QUERIES --rate R --seconds S --pid SERVICE_PID
                      --label LABEL --db-pattern LIKE -- PSQL_COMMAND...

KEYS holds one API key a line, most active first; QUERIES the
"kind<TAB>q<TAB>text" lines of search_seed scale-queries (the hybrid texts
are asked). PSQL_COMMAND is a psql session (unaligned, tuples only) on the
server of the tenants' databases: every 250 ms it counts the connections open
to databases whose name is LIKE the pattern; the service's resident memory is
read at the same moments.

Prints LABEL.list_p50_ms=, .list_p99_ms=, .search_p50_ms=, .search_p99_ms=,
.offered_rps=, .answered_rps=, .errors=, .error_statuses=, .tenants_asked=,
.conns_max=, .conns_mean=, .rss_max_mib=, .rss_end_mib=.
"""

import argparse
import asyncio
import bisect
import collections
import random
import subprocess
import sys
import threading
import time
import urllib.parse

MAX_CLIENT_CONNS = 256


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


class Sampler(threading.Thread):
    """Connections on the database server and the service's memory, sampled
    from one psql session kept open (starting psql four times a second would
    load the machine more than the figure is worth)."""

    def __init__(self, command, pattern, pid):
        super().__init__(daemon=True)
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.query = ("SELECT count(*) FROM pg_stat_activity WHERE datname LIKE '%s';\n"
                      % pattern.replace("'", "''"))
        self.pid = pid
        self.conns = []
        self.rss_kib = []
        self.stopped = threading.Event()

    def rss(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def run(self):
        while not self.stopped.is_set():
            self.proc.stdin.write(self.query)
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
            if not line:
                return
            self.conns.append(int(line.strip()))
            self.rss_kib.append(self.rss())
            self.stopped.wait(0.25)

    def stop(self):
        self.stopped.set()
        self.join(timeout=30)
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Client:
    def __init__(self, port):
        self.port = port
        self.idle = []
        self.open = 0
        self.freed = asyncio.Condition()

    async def acquire(self):
        async with self.freed:
            while not self.idle and self.open >= MAX_CLIENT_CONNS:
                await self.freed.wait()
            if self.idle:
                return self.idle.pop()
            self.open += 1
        try:
            return await asyncio.open_connection("127.0.0.1", self.port)
        except OSError:
            async with self.freed:
                self.open -= 1
                self.freed.notify()
            raise

    async def release(self, conn, reusable):
        async with self.freed:
            if reusable:
                self.idle.append(conn)
            else:
                self.open -= 1
                conn[1].close()
            self.freed.notify()

    async def get(self, target, key):
        conn = await self.acquire()
        reader, writer = conn
        ok = False
        try:
            writer.write(f"GET {target} HTTP/1.1\r\nHost: bench\r\nX-API-Key: {key}\r\n\r\n".encode())
            await writer.drain()
            status_line = await reader.readline()
            status = int(status_line.split()[1])
            length, chunked, closing = 0, False, False
            while True:
                line = await reader.readline()
                if line in (b"\r\n", b""):
                    break
                name, _, value = line.decode("latin-1").partition(":")
                name, value = name.strip().lower(), value.strip().lower()
                if name == "content-length":
                    length = int(value)
                elif name == "transfer-encoding" and "chunked" in value:
                    chunked = True
                elif name == "connection" and value == "close":
                    closing = True
            if chunked:
                while True:
                    size = int((await reader.readline()).split(b";")[0], 16)
                    await reader.readexactly(size + 2)
                    if size == 0:
                        break
            else:
                await reader.readexactly(length)
            ok = not closing
            return status
        finally:
            await self.release(conn, ok)


async def run_load(args, keys, texts):
    client = Client(args.port)
    cumulative = []
    total = 0.0
    for k in range(len(keys)):
        total += 1.0 / (k + 1)
        cumulative.append(total)
    rng = random.Random(42)
    results = []  # (kind, status, latency ms)
    asked = collections.Counter()
    tasks = []

    async def one(kind, target, key, due):
        try:
            status = await client.get(target, key)
        except (OSError, ValueError, IndexError, asyncio.IncompleteReadError):
            status = 0
        results.append((kind, status, (time.perf_counter() - due) * 1000.0))

    count = int(args.rate * args.seconds)
    start = time.perf_counter() + 0.1
    for i in range(count):
        due = start + i / args.rate
        delay = due - time.perf_counter()
        if delay > 0:
            await asyncio.sleep(delay)
        tenant = bisect.bisect_left(cumulative, rng.random() * total)
        key = keys[min(tenant, len(keys) - 1)]
        asked[key] += 1
        if i % 2 == 0:
            kind, target = "list", "/v1alpha2/nimbs/memories?limit=50"
        else:
            kind = "search"
            target = "/v1alpha2/nimbs/memories?" + urllib.parse.urlencode({"q": texts[i % len(texts)], "limit": "10"})
        tasks.append(asyncio.create_task(one(kind, target, key, due)))
    sent_for = time.perf_counter() - start
    await asyncio.gather(*tasks)
    elapsed = time.perf_counter() - start
    for conn in client.idle:
        conn[1].close()
    return results, asked, count / sent_for, len(results) / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("keys")
    parser.add_argument("queries")
    parser.add_argument("--rate", type=float, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--label", required=True)
    parser.add_argument("--db-pattern", required=True)
    argv = sys.argv[1:]
    if "--" not in argv:
        raise SystemExit("tenant_load: give the psql command after --")
    sep = argv.index("--")
    args = parser.parse_args(argv[:sep])
    command = argv[sep + 1:]

    with open(args.keys, encoding="utf-8") as f:
        keys = [line.strip() for line in f if line.strip()]
    with open(args.queries, encoding="utf-8") as f:
        texts = [parts[2] for parts in (line.rstrip("\n").split("\t") for line in f) if parts[0] == "hybrid"]

    sampler = Sampler(command, args.db_pattern, args.pid)
    sampler.start()
    try:
        results, asked, offered, answered = asyncio.run(run_load(args, keys, texts))
    finally:
        sampler.stop()

    label = args.label
    statuses = collections.Counter(status for _, status, _ in results if status != 200)
    for kind in ("list", "search"):
        times = sorted(ms for k, status, ms in results if k == kind and status == 200)
        print(f"{label}.{kind}_p50_ms={percentile(times, 50):.2f}")
        print(f"{label}.{kind}_p99_ms={percentile(times, 99):.2f}")
    print(f"{label}.offered_rps={offered:.1f}")
    print(f"{label}.answered_rps={answered:.1f}")
    print(f"{label}.errors={sum(statuses.values())}")
    print(f"{label}.error_statuses={','.join(f'{s}:{n}' for s, n in sorted(statuses.items())) or 'none'}")
    print(f"{label}.tenants_asked={len(asked)}")
    conns = sampler.conns or [0]
    print(f"{label}.conns_max={max(conns)}")
    print(f"{label}.conns_mean={sum(conns) / len(conns):.1f}")
    print(f"{label}.conns_samples={len(sampler.conns)}")
    rss = sampler.rss_kib or [0]
    print(f"{label}.rss_max_mib={max(rss) / 1024:.1f}")
    print(f"{label}.rss_end_mib={rss[-1] / 1024:.1f}")


if __name__ == "__main__":
    main()
