"""The import worker end to end on the real binary: batches and chunks,
resumption after a crash with every entry stored exactly once, requeued
missing files, failed tasks and a lost final status write."""

import json
import os
import signal
import time
import uuid

import pytest

from api_support import call, call_json, databases, psql, wait_ready, wait_until  # noqa: F401

KEY = "e2e-worker-key"


@pytest.fixture
def worker_service(start_server, databases, tmp_path):
    control = databases.new_pg(control_plane=True)
    tenant_db = databases.new_pg()

    def start():
        env = {"OVRIN_DSN": databases.pg_dsn(control), "OVRIN_DB_BACKEND": "postgres",
               "OVRIN_DB_FLAVOR": "postgres", "OVRIN_TIDB_ZERO_ENABLED": "false",
               "OVRIN_UPLOAD_DIR": str(tmp_path / "uploads"), "OVRIN_UPLOAD_POLL_INTERVAL": "100ms"}
        env.update(databases.pg_tenant_env(tenant_db, KEY))
        server = start_server(env)
        wait_ready(server)
        server.control_db, server.tenant_db, server.upload_dir = control, tenant_db, tmp_path / "uploads"
        return server
    return start


def upload(port, content, file_type="memory", filename="memories.json"):
    boundary = "b" + uuid.uuid4().hex
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file_type"\r\n\r\n{file_type}\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{filename}"\r\n'
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    status, doc = call_json(port, "POST", "/v1alpha2/nimbs/imports", body,
                            {"X-API-Key": KEY, "Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert status == 202, doc
    return doc["id"]


def task(port, task_id):
    return call_json(port, "GET", f"/v1alpha2/nimbs/imports/{task_id}", None, {"X-API-Key": KEY})[1]


def wait_task(port, task_id, status, timeout=120):
    return wait_until(lambda: (lambda t: t if t["status"] == status else None)(task(port, task_id)),
                      timeout=timeout, what=f"task {task_id} {status}")


def memory_file(n, prefix="entry"):
    return json.dumps({"memories": [{"content": f"{prefix} {i}", "tags": ["imp"], "metadata": {"i": i}}
                                    for i in range(n)]}).encode()


def count(server, where="true"):
    return int(psql(server.tenant_db, f"SELECT COUNT(*) FROM memories WHERE {where}"))


def stop(server):
    server.proc.send_signal(signal.SIGTERM)
    status, records, stderr = server.finish()
    assert status == 0, stderr
    return records


def test_memory_and_session_files_in_batches(worker_service):
    server = worker_service()
    port = server.port
    task_id = upload(port, memory_file(250))
    done = wait_task(port, task_id, "done")
    assert (done["total"], done["done"]) == (3, 3) and "error" not in done
    assert count(server) == 250
    assert count(server, "memory_type = 'insight' AND updated_by = 'upload-worker'") == 250
    assert list(server.upload_dir.rglob("*.json")) == []

    lines = "\n".join(json.dumps({"role": "user" if i % 2 == 0 else "assistant", "content": f"line {i}"})
                      for i in range(120)).encode()
    session = upload(port, lines, "session", "session.jsonl")
    done = wait_task(port, session, "done")
    assert (done["total"], done["done"]) == (3, 3)
    assert count(server) > 250  # the conversation's chunks were ingested

    bad = upload(port, b"not a conversation", "session", "broken.jsonl")
    failed = wait_task(port, bad, "failed")
    assert failed["error"] == "parse session file: no valid messages found in file"
    stop(server)


def test_a_killed_import_resumes_with_every_entry_once(worker_service):
    server = worker_service()
    n = 60000
    task_id = upload(server.port, memory_file(n, "bulk"))
    # Kill the process as soon as the first batches are in, mid-import.
    wait_until(lambda: int(psql(server.control_db,
                                f"SELECT done_chunks FROM upload_tasks WHERE task_id = '{task_id}'")) > 0,
               timeout=120, what="the first checkpoint")
    server.proc.kill()
    server.proc.wait()
    state = psql(server.control_db, f"SELECT status FROM upload_tasks WHERE task_id = '{task_id}'")
    # Age the claim so that the next start's reset takes the task up again.
    psql(server.control_db, "UPDATE upload_tasks SET updated_at = NOW() - INTERVAL '31 minutes' "
                            f"WHERE task_id = '{task_id}'")
    # And pretend the last batch committed without its checkpoint.
    psql(server.control_db, "UPDATE upload_tasks SET done_chunks = GREATEST(done_chunks - 1, 0) "
                            f"WHERE task_id = '{task_id}' AND status = 'processing'")

    second = worker_service()
    done = wait_task(second.port, task_id, "done", timeout=300)
    assert done["total"] == n // 100 and done["done"] == n // 100
    assert count(second, "content LIKE 'bulk %'") == n
    assert int(psql(second.tenant_db, "SELECT COUNT(DISTINCT content) FROM memories WHERE content LIKE 'bulk %'")) == n
    records = stop(second)
    if state == "processing":
        assert any(r["msg"] == "reset processing upload tasks" and r["count"] == 1 for r in records)


def test_missing_files_unsupported_types_and_lost_status_writes(worker_service, tmp_path):
    server = worker_service()
    stop(server)
    control = server.control_db
    tenant_dir = server.upload_dir / KEY
    tenant_dir.mkdir(parents=True, exist_ok=True)
    pdf = tenant_dir / "report.pdf"
    pdf.write_bytes(b"%PDF")
    kept = tenant_dir / "kept.json"
    kept.write_bytes(memory_file(3, "kept"))
    rows = [("t-missing", str(tenant_dir / "gone.json"), "memory"), ("t-pdf", str(pdf), "pdf"),
            ("t-kept", str(kept), "memory")]
    for task_id, path, kind in rows:
        psql(control, "INSERT INTO upload_tasks (task_id, tenant_id, file_name, file_path, file_type) "
                      f"VALUES ('{task_id}', '{KEY}', 'f', '{path}', '{kind}')")
    # The final "done" write of one task fails.
    psql(control, """CREATE FUNCTION refuse_done() RETURNS trigger AS $$
                     BEGIN IF NEW.status = 'done' AND NEW.task_id = 't-kept' THEN
                       RAISE EXCEPTION 'status write refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;
                     CREATE TRIGGER refuse_done BEFORE UPDATE ON upload_tasks
                       FOR EACH ROW EXECUTE FUNCTION refuse_done();""")

    server = worker_service()
    port = server.port
    failed = wait_task(port, "t-pdf", "failed")
    assert failed["error"] == 'unsupported file type "pdf"'
    assert not pdf.exists()
    wait_until(lambda: count(server, "content LIKE 'kept %'") == 3, what="the kept file's memories")
    records = stop(server)
    assert psql(control, "SELECT status FROM upload_tasks WHERE task_id = 't-kept'") == "processing"
    assert kept.exists()
    assert any(r["msg"] == "task completed but status update failed - file retained for retry" for r in records)
    # Requeued at every poll; the stop may catch it claimed again.
    assert psql(control, "SELECT status FROM upload_tasks WHERE task_id = 't-missing'") in ("pending", "processing")
    requeued = [r for r in records if r["msg"] == "upload file not found locally, requeueing task"]
    assert len(requeued) >= 1 and all(r["task_id"] == "t-missing" for r in requeued)
