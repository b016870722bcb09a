#!/usr/bin/env python3
"""Posts N memories to the service by C concurrent keep-alive clients and
times how long until all of them are stored.

Usage: post_writes.py PORT API_KEY N CLIENTS -- COUNT_COMMAND...

COUNT_COMMAND prints the number of stored memories (a psql call on the
tenant's database); it is polled every 50 ms once the first POST is out.
A write refused as busy (503: the background queue is full) is sent again
after a short pause, as a client that retries would.

Prints raw_writes.ours_posted_s= (all accepted), raw_writes.ours_s= (all
stored) and raw_writes.ours_refused= (busy answers that were retried).
"""

import http.client
import itertools
import json
import subprocess
import sys
import threading
import time


def stored(command):
    out = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise SystemExit("post_writes: count failed: " + out.stderr.strip())
    return int(out.stdout.strip() or 0)


def main():
    args = sys.argv[1:]
    sep = args.index("--")
    port, key, total, clients = int(args[0]), args[1], int(args[2]), int(args[3])
    count_command = args[sep + 1:]
    if stored(count_command) != 0:
        raise SystemExit("post_writes: the memories table is not empty")

    numbers = itertools.count()
    refused = itertools.count()
    failures = []
    headers = {"X-API-Key": key, "Content-Type": "application/json"}

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            for i in iter(lambda: next(numbers), None):
                if i >= total:
                    return
                body = json.dumps({"content": f"benchmark memory {i}: the user prefers tea over coffee "
                                              f"in the morning and works on project {i % 97}"})
                while True:
                    conn.request("POST", "/v1alpha2/nimbs/memories", body=body, headers=headers)
                    resp = conn.getresponse()
                    resp.read()
                    if resp.status == 202:
                        break
                    if resp.status != 503:
                        failures.append(f"memory {i}: status {resp.status}")
                        return
                    next(refused)
                    time.sleep(0.01)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))
        finally:
            conn.close()

    start = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    posted_at = None
    count = 0
    while True:
        if posted_at is None and not any(t.is_alive() for t in threads):
            posted_at = time.monotonic()
        if failures:
            raise SystemExit("post_writes: " + "; ".join(failures[:5]))
        count = stored(count_command)
        if count >= total and posted_at is not None:
            break
        if time.monotonic() - start > 600:
            raise SystemExit(f"post_writes: only {count} of {total} stored after 600 s")
        time.sleep(0.05)
    done_at = time.monotonic()
    print(f"raw_writes.ours_posted_s={posted_at - start:.3f}")
    print(f"raw_writes.ours_s={done_at - start:.3f}")
    print(f"raw_writes.ours_refused={next(refused)}")
    print(f"raw_writes.ours_stored={count}")


if __name__ == "__main__":
    main()
