"""The memory accepted writes may hold: writes with huge bodies are refused
with 503 once the budget is taken, the process stays within it, and every
write that was accepted is stored; on the real binary."""

import json
import threading

from api_support import LEAN_ALLOCATOR, call, call_json, databases, tenant_service, wait_until, rss_mib  # noqa: F401
from openai_fake import FakeServer

KEY = "e2e-budget-tenant-key"
MEMORIES = "/v1alpha2/nimbs/memories"
BUDGET_MIB = 256
# Request bodies on their way in, the allocator's own and what the sanitizer
# keeps beside each block.
SLACK_MIB = 64


def test_writes_past_the_budget_are_refused_and_the_accepted_ones_stored(tenant_service):
    with FakeServer() as embedder:
        # Every write waits for its embedding while the others arrive, so that
        # what is accepted is held at once.
        embedder.configure(delay_ms=8000)
        server = tenant_service("postgres", {**LEAN_ALLOCATOR, "OVRIN_EMBED_BASE_URL": embedder.url,
                                             "OVRIN_WRITE_QUEUE_MIB": str(BUDGET_MIB),
                                             "OVRIN_RATE_LIMIT": "100000", "OVRIN_RATE_BURST": "100000"},
                                tenant_id=KEY)
        port = server.port
        body = json.dumps({"content": "a write with a large metadata", "metadata": {"blob": "x" * (15 << 20)}})
        before = rss_mib(server)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.wait(0.02):
                peak[0] = max(peak[0], rss_mib(server))

        answers = []
        lock = threading.Lock()
        left = [100]

        def client():
            while True:
                with lock:
                    if left[0] == 0:
                        return
                    left[0] -= 1
                status, headers, raw = call(port, "POST", MEMORIES, body,
                                            {"X-API-Key": KEY, "Content-Type": "application/json"}, timeout=120)
                with lock:
                    answers.append((status, headers, raw))

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        clients = [threading.Thread(target=client) for _ in range(4)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        done.set()
        sampler.join()

        accepted = [a for a in answers if a[0] == 202]
        refused = [a for a in answers if a[0] == 503]
        print(f"\n100 writes of 15 MiB: {len(accepted)} accepted, {len(refused)} refused; "
              f"VmRSS {before:.0f} -> peak {peak[0]:.0f} MiB")
        assert len(accepted) + len(refused) == 100, [a[0] for a in answers if a[0] not in (202, 503)]
        assert accepted and refused
        for _, headers, raw in refused:
            assert json.loads(raw) == {"error": "too many writes in progress, retry later"}
            assert headers.get("retry-after") == "1"
        assert peak[0] - before <= BUDGET_MIB + SLACK_MIB, f"grew {peak[0] - before:.0f} MiB"

        h = {"X-API-Key": KEY}
        wait_until(lambda: call_json(port, "GET", MEMORIES + "?limit=1", None, h)[1]["total"] == len(accepted),
                   timeout=300, what="every accepted write stored")
        # Once they are stored the budget is free again.
        embedder.configure(delay_ms=0)
        assert call(port, "POST", MEMORIES, body, {**h, "Content-Type": "application/json"}, timeout=120)[0] == 202
