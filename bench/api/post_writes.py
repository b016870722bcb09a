#!/usr/bin/env python3
"""Posts N memories to the service by C concurrent keep-alive connections
(wrk with bench/api/post.lua) and times how long until all are stored.

Usage: post_writes.py PORT API_KEY N CLIENTS -- PSQL_COMMAND...

PSQL_COMMAND is a psql session on the tenant's database, unaligned and
tuples only, reading statements from standard input; the count of stored
memories is asked every 50 ms while the run lasts. A write
refused as busy (503: the background queue is full) is posted again.

Prints raw_writes.ours_posted_s= (all accepted), raw_writes.ours_s= (all
stored), raw_writes.ours_refused= (busy answers) and raw_writes.ours_stored=.
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

LUA = Path(__file__).resolve().parent / "post.lua"


class Counter:
    """One psql session kept open for the polling: starting psql every 50 ms
    would cost more CPU than the service under test."""

    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def __call__(self):
        self.proc.stdin.write("SELECT count(*) FROM memories;\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit("post_writes: the psql session ended")
        return int(line.strip())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def main():
    args = sys.argv[1:]
    sep = args.index("--")
    port, key, total, clients = int(args[0]), args[1], int(args[2]), int(args[3])
    stored = Counter(args[sep + 1:])
    if stored() != 0:
        raise SystemExit("post_writes: the memories table is not empty")

    env = dict(os.environ, OVRIN_BENCH_WRITES=str(total), OVRIN_BENCH_KEY=key)
    start = time.monotonic()
    # One wrk thread: post.lua's counters live in its Lua state.
    wrk = subprocess.Popen(["wrk", "-t1", f"-c{clients}", "-d600s", "-s", str(LUA), f"http://127.0.0.1:{port}/"],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    accepted_all = threading.Event()
    lines = []

    def read_wrk():
        for line in wrk.stdout:
            lines.append(line)
            if line.strip() == "accepted all":
                accepted_all.set()
        accepted_all.set()

    reader = threading.Thread(target=read_wrk, daemon=True)
    reader.start()
    posted_at = None
    while True:
        if posted_at is None and accepted_all.is_set():
            posted_at = time.monotonic()
            # wrk prints its summary and post.lua's counts when interrupted.
            wrk.send_signal(signal.SIGINT)
            wrk.wait(timeout=60)
            reader.join(timeout=60)
            output = "".join(lines)
            m = re.search(r"posted issued=(\d+) accepted=(\d+) refused=(\d+) other=(\d+)", output)
            if not m or int(m.group(2)) != total or int(m.group(4)) != 0:
                raise SystemExit("post_writes: wrk did not post them all:\n" + output)
            refused = int(m.group(3))
        count = stored()
        if count >= total and posted_at is not None:
            break
        if time.monotonic() - start > 600:
            wrk.kill()
            raise SystemExit(f"post_writes: only {count} of {total} stored after 600 s")
        time.sleep(0.05)
    done_at = time.monotonic()
    stored.close()
    print(f"raw_writes.ours_posted_s={posted_at - start:.3f}")
    print(f"raw_writes.ours_s={done_at - start:.3f}")
    print(f"raw_writes.ours_refused={refused}")
    print(f"raw_writes.ours_stored={count}")


if __name__ == "__main__":
    main()
