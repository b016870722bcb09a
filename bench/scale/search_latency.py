#!/usr/bin/env python3
"""Search latency through the HTTP API, one keep-alive client asking one
search after another, and optionally recall@10 against exact answers.

Usage: search_latency.py PORT API_KEY QUERIES KIND COUNT LABEL [--agent ID]
                         [--exact FILE --exact-set all|agent]

QUERIES holds "kind<TAB>q<TAB>text" lines (search_seed scale-queries); the
lines of KIND are asked in turn, first each once untimed (so the run starts
from warm caches and connections), then COUNT timed searches. With --exact
(search_seed exact output), the answers of the queries it names are
compared with its set's exact top 10.

Prints scale.LABEL_p50_ms=, _p99_ms=, _requests=, _errors=, _hits_mean= and,
with --exact, _recall10=.
"""

import argparse
import http.client
import json
import sys
import time
import urllib.parse


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("key")
    parser.add_argument("queries")
    parser.add_argument("kind")
    parser.add_argument("count", type=int)
    parser.add_argument("label")
    parser.add_argument("--agent", default="")
    parser.add_argument("--exact", default="")
    parser.add_argument("--exact-set", default="all")
    args = parser.parse_args()

    queries = []
    with open(args.queries, encoding="utf-8") as f:
        for line in f:
            kind, q, text = line.rstrip("\n").split("\t")
            if kind == args.kind:
                queries.append((int(q), text))
    if not queries:
        raise SystemExit(f"search_latency: no queries of kind {args.kind}")
    exact = {}
    if args.exact:
        with open(args.exact, encoding="utf-8") as f:
            for line in f:
                name, q, ids = line.rstrip("\n").split("\t")
                if name == args.exact_set:
                    exact[int(q)] = ids.split(",") if ids else []

    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=60)
    headers = {"X-API-Key": args.key}

    def ask(text):
        params = {"q": text, "limit": "10"}
        if args.agent:
            params["agent_id"] = args.agent
        conn.request("GET", "/v1alpha2/nimbs/memories?" + urllib.parse.urlencode(params), headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        if resp.status != 200:
            return None, body
        return [m["id"] for m in json.loads(body)["memories"]], body

    errors = 0
    found = {}
    for q, text in queries:
        ids, body = ask(text)
        if ids is None:
            errors += 1
            print(f"search_latency: {args.label} answered {body[:200]!r}", file=sys.stderr)
        else:
            found[q] = ids
    if errors == len(queries):
        raise SystemExit(f"search_latency: every {args.label} search failed")

    times = []
    hits = 0
    for i in range(args.count):
        _, text = queries[i % len(queries)]
        start = time.perf_counter()
        ids, _ = ask(text)
        times.append((time.perf_counter() - start) * 1000.0)
        if ids is None:
            errors += 1
        else:
            hits += len(ids)
    conn.close()
    times.sort()
    name = "scale." + args.label
    print(f"{name}_p50_ms={percentile(times, 50):.2f}")
    print(f"{name}_p99_ms={percentile(times, 99):.2f}")
    print(f"{name}_requests={len(times)}")
    print(f"{name}_errors={errors}")
    print(f"{name}_hits_mean={hits / max(1, len(times) - errors):.1f}")
    if exact:
        got = total = 0
        for q, want in exact.items():
            if q not in found or not want:
                continue
            got += len(set(found[q][:10]) & set(want[:10]))
            total += len(want[:10])
        print(f"{name}_recall10={got / max(1, total):.4f}")
        print(f"{name}_recall_queries={len(exact)}")


if __name__ == "__main__":
    main()
