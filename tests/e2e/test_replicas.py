"""Two service processes on one control plane and one tenant database, as
behind a load balancer: each sees what the other wrote, and an upload
accepted by one is imported by whichever holds its file."""

import json
import signal
import threading

from api_support import call, call_json, databases, psql, tenant_service, wait_until  # noqa: F401
from conftest import parse_log

KEY = "e2e-tenant-key"
H = {"X-API-Key": KEY}
MEMORIES = "/v1alpha2/nimbs/memories"
IMPORTS = "/v1alpha2/nimbs/imports"
# The replica that accepts uploads never polls during a test; the other one
# polls often, so which of them imports a file is decided, not raced.
IDLE_WORKER = {"OVRIN_UPLOAD_POLL_INTERVAL": "1h"}
BUSY_WORKER = {"OVRIN_UPLOAD_POLL_INTERVAL": "100ms"}


def upload(port, content, filename="notes.json"):
    boundary = "replicaboundary"
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file_type"\r\n\r\nmemory\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{filename}"\r\n'
            f"Content-Type: application/json\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    status, doc = call_json(port, "POST", IMPORTS, body,
                            {**H, "Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert status == 202, doc
    return doc["id"]


def memory_file(prefix, n=3):
    return json.dumps({"memories": [{"content": f"{prefix} entry {i}"} for i in range(n)]}).encode()


def task_status(port, task_id):
    status, doc = call_json(port, "GET", f"{IMPORTS}/{task_id}", None, H)
    assert status == 200, doc
    return doc


def contents(port, query=""):
    status, doc = call_json(port, "GET", MEMORIES + "?limit=200" + query, None, H)
    assert status == 200, doc
    return sorted(m["content"] for m in doc["memories"])


def log_records(server):
    """The JSON log lines written so far (a line still being written is left out)."""
    data = b"".join(server._out)
    return parse_log(data[:data.rfind(b"\n") + 1])


def test_each_replica_sees_the_others_writes_and_imports(tenant_service):
    a = tenant_service("postgres", IDLE_WORKER)
    b = tenant_service("postgres", BUSY_WORKER, control=a.control_db, tenant_db=a.tenant_db)

    for server, name in ((a, "alpha"), (b, "bravo")):
        for i in range(3):
            assert call_json(server.port, "POST", MEMORIES, {"content": f"{name} wrote note {i}"}, H)[0] == 202
    written = sorted(f"{name} wrote note {i}" for name in ("alpha", "bravo") for i in range(3))
    for server in (a, b):
        wait_until(lambda: contents(server.port) == written, timeout=60, what="both replicas' writes")
        assert contents(server.port, "&q=bravo") == [f"bravo wrote note {i}" for i in range(3)]

    # A change made through one is what the other reads.
    memory = next(m for m in call_json(a.port, "GET", MEMORIES + "?q=alpha", None, H)[1]["memories"]
                  if m["content"] == "alpha wrote note 0")
    status, updated = call_json(a.port, "PUT", f"{MEMORIES}/{memory['id']}", {"content": "alpha rewrote note 0"}, H)
    assert status == 200
    assert call_json(b.port, "GET", f"{MEMORIES}/{memory['id']}", None, H)[1]["version"] == updated["version"]
    assert call(b.port, "DELETE", f"{MEMORIES}/{memory['id']}", None, H)[0] == 204
    assert call(a.port, "GET", f"{MEMORIES}/{memory['id']}", None, H)[0] == 404

    # Accepted by the idle replica, imported by the busy one from the shared directory.
    task_id = upload(a.port, memory_file("shared"))
    wait_until(lambda: task_status(a.port, task_id)["status"] == "done", timeout=60, what="the import")
    assert contents(a.port, "&q=shared") == [f"shared entry {i}" for i in range(3)]
    assert any(r["msg"] == "upload task completed" and r["task_id"] == task_id for r in log_records(b))


def test_a_replica_without_the_file_hands_the_task_back(tenant_service, tmp_path):
    # Each process keeps its uploads under its own working directory.
    here = {"OVRIN_UPLOAD_DIR": "uploads"}
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
    a = tenant_service("postgres", {**IDLE_WORKER, **here}, cwd=tmp_path / "a")
    b = tenant_service("postgres", {**BUSY_WORKER, **here}, control=a.control_db, tenant_db=a.tenant_db,
                       cwd=tmp_path / "b")

    task_id = upload(a.port, memory_file("local"))
    wait_until(lambda: any(r["msg"] == "upload file not found locally, requeueing task" and r["task_id"] == task_id
                           for r in log_records(b)), timeout=60, what="the task handed back")
    assert task_status(b.port, task_id)["status"] in ("pending", "processing")

    # The replica holding the file starts polling: it imports it, once.
    a.proc.send_signal(signal.SIGTERM)
    assert a.finish()[0] == 0
    a2 = tenant_service("postgres", {**BUSY_WORKER, **here}, control=a.control_db, tenant_db=a.tenant_db,
                        cwd=tmp_path / "a")
    wait_until(lambda: task_status(a2.port, task_id)["status"] == "done", timeout=60, what="the import")
    assert contents(b.port, "&q=local") == [f"local entry {i}" for i in range(3)]

    # A file no replica has: once the task is older than any replica would
    # take to claim it, it fails instead of bouncing between them for ever.
    psql(a.control_db, "INSERT INTO upload_tasks (task_id, tenant_id, file_name, file_path, file_type, created_at) "
                       f"VALUES ('t-gone', '{KEY}', 'gone.json', 'uploads/gone.json', 'memory', "
                       "now() - interval '2 hours')")
    failed = wait_until(lambda: (lambda t: t if t["status"] == "failed" else None)(task_status(b.port, "t-gone")),
                        timeout=60, what="the task with no file failing")
    assert failed["error"] == "upload file not found on any replica within 1h0m0s of the upload: uploads/gone.json"


def test_backfill_posts_racing_on_two_replicas_queue_one_task(tenant_service):
    # Neither replica polls, so the task stays pending and every POST of a
    # round has it to find; an embedding endpoint need only be configured.
    # (The MySQL flavour has no embedding client, so no backfill to race.)
    env = {**IDLE_WORKER, "OVRIN_EMBED_BASE_URL": "http://127.0.0.1:1/v1"}
    a = tenant_service("postgres", env)
    b = tenant_service("postgres", env, control=a.control_db, tenant_db=a.tenant_db)

    def control_sql(statement):
        return psql(a.control_db, statement)

    for round_ in range(10):
        start = threading.Barrier(2)
        answers = {}

        def post(server):
            start.wait(timeout=60)
            answers[server.port] = call_json(server.port, "POST", "/v1alpha2/nimbs/embeddings/backfill", None, H)
        threads = [threading.Thread(target=post, args=(s,)) for s in (a, b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        (status_a, doc_a), (status_b, doc_b) = answers[a.port], answers[b.port]
        assert (status_a, status_b) == (202, 202), (round_, doc_a, doc_b)
        assert doc_a == doc_b, round_
        assert control_sql("SELECT task_id FROM upload_tasks WHERE status = 'pending'") == doc_a["id"], round_
        # Done: the next round's POSTs queue a new one.
        control_sql(f"UPDATE upload_tasks SET status = 'done' WHERE task_id = '{doc_a['id']}'")
