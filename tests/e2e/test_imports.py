"""The import endpoints end to end on the real binary: uploads streamed to
the upload directory with their size limits, hostile names, the task list's
aggregate status and another tenant's task, and an import that waits in the
queue for a tenant database too slow to answer."""

import http.client
import json
import os
import select
import signal
import socket
import time
import uuid
from pathlib import Path

import pytest

from api_support import _pg_parts, call_json, databases, psql, tenant_service, wait_ready, wait_until  # noqa: F401
from tcp_proxy import FreezableProxy

KEY = "e2e-import-key"
LIMIT = 52428800
CHUNK = b"x" * (256 * 1024)


@pytest.fixture
def service(tenant_service, tmp_path):
    """A service on the "postgres" backend (full-text search off) with its
    single tenant and an upload directory of its own."""
    server = tenant_service("postgres", {"OVRIN_FTS_ENABLED": "false"}, tenant_id=KEY)
    server.upload_dir = tmp_path / f"uploads-{server.tenant_db}"
    return server


def stored_files(server):
    """Every file under the upload directory, relative to it."""
    root = server.upload_dir
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()) if root.exists() else []


def field(name, value):
    return (f'--BOUNDARY\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n').encode() + value + b"\r\n"


def upload(port, size=5, filename=b"notes.md", fields=None, path="/v1alpha2/nimbs/imports", headers=None,
           content_type="multipart/form-data; boundary=BOUNDARY", extra_parts=b"", timeout=120):
    """Posts a form whose file holds size bytes, generated while sending so
    that no copy of it is held. Returns (status, parsed body)."""
    fields = {"file_type": b"memory"} if fields is None else fields
    head = b"".join(field(k, v) for k, v in fields.items())
    head += (b'--BOUNDARY\r\nContent-Disposition: form-data; name="file"; filename="' + filename +
             b'"\r\nContent-Type: application/octet-stream\r\n\r\n')
    tail = b"\r\n" + extra_parts + b"--BOUNDARY--\r\n"
    extra_size = 0
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest("POST", path)
        for k, v in {"X-API-Key": KEY, "Content-Type": content_type, **(headers or {})}.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(len(head) + size + len(tail) + extra_size))
        conn.endheaders()
        try:
            conn.send(head)
            left = size
            while left > 0:
                n = min(left, len(CHUNK))
                conn.send(CHUNK[:n])
                left -= n
            conn.send(tail)
        except OSError:
            pass  # answered early: the answer is waiting
        resp = conn.getresponse()
        raw = resp.read()
        return resp.status, (json.loads(raw) if raw else None)
    finally:
        conn.close()


def body_size(size, fields=None, filename=b"notes.md"):
    """The length of the body upload() sends for a file of size bytes."""
    fields = {"file_type": b"memory"} if fields is None else fields
    head = b"".join(field(k, v) for k, v in fields.items())
    head += (b'--BOUNDARY\r\nContent-Disposition: form-data; name="file"; filename="' + filename +
             b'"\r\nContent-Type: application/octet-stream\r\n\r\n')
    return len(head) + size + len(b"\r\n--BOUNDARY--\r\n")


def test_upload_answers_and_size_limits(service):
    port = service.port
    # The whole body may be 50 MiB, framing included, so the largest file is
    # a little smaller.
    largest = LIMIT - body_size(0)
    status, doc = upload(port, size=largest)
    assert status == 202, doc
    assert doc["status"] == "pending" and len(doc["id"]) == 36
    assert stored_files(service) == [f"{KEY}/notes.md"]
    assert (service.upload_dir / KEY / "notes.md").stat().st_size == largest

    too_large = f"invalid multipart form or file too large: request body larger than {LIMIT} bytes"
    # A body one byte over with a file under the limit, a file at it, a file over it.
    for size in [LIMIT - body_size(0, filename=b"big.md") + 1, LIMIT, LIMIT + 1]:
        assert upload(port, size=size, filename=b"big.md") == (400, {"error": too_large}), size
    # Past the limit with a file well under it, whatever else the body carries.
    filler = (b'--BOUNDARY\r\nContent-Disposition: form-data; name="other"; filename="o"\r\n\r\n' +
              b"y" * (1 << 19) + b"\r\n")
    assert upload(port, size=LIMIT - (1 << 19), filename=b"body.md", extra_parts=filler) == (
        400, {"error": too_large})
    assert upload(port, content_type="application/json") == (
        400, {"error": "invalid multipart form or file too large: request Content-Type isn't multipart/form-data"})
    status, doc = upload(port, fields={"file_type": b"memory", "agent_id": b"a" * 70000})
    assert status == 400 and doc["error"].startswith("invalid multipart form or file too large: multipart field")
    assert upload(port, fields={}) == (400, {"error": "file_type: must be session or memory"})
    assert stored_files(service) == [f"{KEY}/notes.md"], "refused uploads leave nothing behind"

    # The same name again gets a suffix; the v1alpha1 group serves the same endpoint.
    status, doc = upload(port, path=f"/v1alpha1/nimbs/{KEY}/imports", fields={"file_type": b"session",
                                                                                "session_id": b"s1"})
    assert status == 202, doc
    row = psql(service.control_db, f"SELECT file_name, file_path, file_type, session_id, agent_id IS NULL, status "
                                   f"FROM upload_tasks WHERE task_id = '{doc['id']}'").split("|")
    assert row[0].startswith("notes_") and row[0].endswith(".md") and len(row[0]) == len("notes_") + 12 + 3, row
    assert row[1] == str(service.upload_dir / KEY / row[0])
    assert row[2:] == ["session", "s1", "t", "pending"]


HOSTILE = [
    # file name, form agent, header agent, status, error or stored path
    (b"../../etc/passwd", None, None, 202, "passwd"),
    (b"/abs/dir/abs.md", None, None, 202, "abs.md"),
    (b"..\\..\\win.txt", None, None, 400, "file: invalid filename"),
    (b"nul\x00.md", None, None, 202, "nul.md"),
    (b"..", None, None, 400, "file: invalid filename"),
    (b".", None, None, 400, "file: invalid filename"),
    (b"   ", None, None, 400, "file: invalid filename"),
    (b"n" * 300, None, None, 400, "file: invalid filename"),
    ("日本語 メモ.md".encode(), None, None, 202, "日本語 メモ.md"),
    (b"a.md", b"../../escape", None, 400, "agent_id: invalid characters in agent_id"),
    (b"a.md", b"x\\y", None, 400, "agent_id: invalid characters in agent_id"),
    (b"a.md", None, "../hdr", 400, "agent_id: invalid characters in agent_id"),
    (b"b.md", b"a" * 101, None, 202, "b.md"),
    (b"c.md", b"bot-1", None, 202, "bot-1/c.md"),
]


def test_hostile_names_stay_in_the_tenant_directory(service):
    for filename, agent, header_agent, status, want in HOSTILE:
        fields = {"file_type": b"memory"}
        if agent is not None:
            fields["agent_id"] = agent
        headers = {"X-Ovrin-Agent-Id": header_agent} if header_agent else None
        got_status, doc = upload(service.port, filename=filename, fields=fields, headers=headers)
        assert got_status == status, (filename, doc)
        if status == 202:
            assert stored_files(service) == [f"{KEY}/{want}"], filename
            agent_col = psql(service.control_db, "SELECT coalesce(agent_id, '<null>') FROM upload_tasks "
                                                 f"WHERE task_id = '{doc['id']}'")
            assert agent_col == (want.split("/")[0] if "/" in want else "<null>"), filename
            (service.upload_dir / KEY / want).unlink()
        else:
            assert doc == {"error": want}, filename
            assert stored_files(service) == [], filename


def insert_task(control_db, tenant, status, error=None, file_name="f.md", age_s=0):
    task_id = str(uuid.uuid4())
    err = "NULL" if error is None else "'" + error.replace("'", "''") + "'"
    psql(control_db, "INSERT INTO upload_tasks (task_id, tenant_id, file_name, file_path, file_type, total_chunks, "
                     f"done_chunks, status, error_msg, created_at, updated_at) VALUES ('{task_id}', '{tenant}', "
                     f"'{file_name}', '/nowhere', 'memory', 2, 1, '{status}', {err}, "
                     f"NOW() - interval '{age_s} seconds', NOW())")
    return task_id


def test_task_list_and_reads(service):
    port, db = service.port, service.control_db
    h = {"X-API-Key": KEY}
    assert call_json(port, "GET", "/v1alpha2/nimbs/imports", None, h) == (200, {"status": "empty", "tasks": []})

    cases = [
        (["failed", "processing"], "partial"),
        (["done", "done"], "done"),
        (["done", "pending"], "processing"),
    ]
    for statuses, want in cases:
        psql(db, "DELETE FROM upload_tasks")
        for i, s in enumerate(statuses):
            insert_task(db, KEY, s, error="parse session file: no valid messages found in file" if s == "failed"
                        else None, age_s=10 - i)
        status, doc = call_json(port, "GET", "/v1alpha2/nimbs/imports", None, h)
        assert status == 200 and doc["status"] == want, doc
        assert [t["status"] for t in doc["tasks"]] == list(reversed(statuses)), "newest first"

    psql(db, "DELETE FROM upload_tasks")
    failed = insert_task(db, KEY, "failed", error="bulk create memories: <boom> & more")
    pending = insert_task(db, KEY, "pending")
    foreign = insert_task(db, "another-tenant", "done")
    assert call_json(port, "GET", f"/v1alpha2/nimbs/imports/{failed}", None, h) == (
        200, {"id": failed, "file": "f.md", "status": "failed", "total": 2, "done": 1,
              "error": "bulk create memories: <boom> & more"})
    status, doc = call_json(port, "GET", f"/v1alpha1/nimbs/{KEY}/imports/{pending}", None, {})
    assert (status, doc) == (200, {"id": pending, "file": "f.md", "status": "pending", "total": 2, "done": 1})
    assert call_json(port, "GET", f"/v1alpha2/nimbs/imports/{foreign}", None, h) == (404, {"error": "not found"})
    assert call_json(port, "GET", f"/v1alpha2/nimbs/imports/{uuid.uuid4()}", None, h) == (404, {"error": "not found"})
    status, doc = call_json(port, "GET", "/v1alpha2/nimbs/imports", None, h)
    assert {t["id"] for t in doc["tasks"]} == {failed, pending}, "another tenant's tasks are not listed"


PACE = {"OVRIN_UPLOAD_IDLE_TIMEOUT": "2s", "OVRIN_UPLOAD_MIN_RATE": "16384", "OVRIN_UPLOAD_RATE_WINDOW": "2s"}


def send_paced(port, piece, pieces, gap, declared):
    """Sends an upload of pieces of piece bytes, one every gap seconds (the
    wait being one for the server to close), until the body is whole or the
    server cuts it. Returns (reply bytes, cut, seconds from the last piece)."""
    head = field("file_type", b"memory") + \
        b'--BOUNDARY\r\nContent-Disposition: form-data; name="file"; filename="slow.md"\r\n\r\n'
    tail = b"\r\n--BOUNDARY--\r\n"
    length = len(head) + piece * pieces + len(tail) if declared is None else declared
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(b"POST /v1alpha2/nimbs/imports HTTP/1.1\r\nHost: t\r\nX-API-Key: " + KEY.encode() +
                  b"\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\nContent-Length: " +
                  str(length).encode() + b"\r\n\r\n" + head)
        last = time.monotonic()
        try:
            for _ in range(pieces):
                s.sendall(b"z" * piece)
                last = time.monotonic()
                if select.select([s], [], [], gap)[0] and s.recv(65536) == b"":
                    return b"", True, time.monotonic() - last
            if declared is None:
                s.sendall(tail)
            reply = b""
            while True:
                data = s.recv(65536)  # the answer, or the end of a connection cut off
                if not data:
                    return reply, reply == b"", time.monotonic() - last
                reply += data
                if b"\r\n\r\n" in reply and declared is None:
                    return reply, False, time.monotonic() - last
        except (ConnectionResetError, BrokenPipeError):
            return b"", True, time.monotonic() - last


def test_uploads_are_held_to_a_pace_not_to_the_read_timeout(tenant_service, tmp_path):
    """An upload's body may take longer than the 10-second read time-out of
    other requests, and than the bound on a request's database work, as long
    as it keeps coming at the minimum rate; one that stalls or trickles is
    cut, and its half-written file does not stay."""
    service = tenant_service("postgres", {"OVRIN_FTS_ENABLED": "false", "OVRIN_REQUEST_DB_TIMEOUT": "1s", **PACE},
                             tenant_id=KEY)
    service.upload_dir = tmp_path / f"uploads-{service.tenant_db}"
    cases = [
        # name, piece, pieces, gap (s), declared length (None: the real one), answered
        ("slow but steady for 12 s", 8192, 120, 0.1, None, True),
        ("stalls", 8192, 5, 0.1, 10_000_000, False),
        ("trickles at 1 KB/s", 100, 100_000, 0.1, 10_000_000, False),
    ]
    for name, piece, pieces, gap, declared, answered in cases:
        started = time.monotonic()
        reply, cut, since_last = send_paced(service.port, piece, pieces, gap, declared)
        took = time.monotonic() - started
        if answered:
            assert reply.startswith(b"HTTP/1.1 202 "), (name, reply)
            assert took > 10, (name, took)
            assert stored_files(service) == [f"{KEY}/slow.md"], name
            (service.upload_dir / KEY / "slow.md").unlink()
        else:
            assert cut and reply == b"", (name, reply)
            assert took < 60, (name, took)
            wait_until(lambda: stored_files(service) == [], timeout=60, what="the staged file to go")
    assert psql(service.control_db, "SELECT count(*) FROM upload_tasks") == "1"


def spooled_bytes(server):
    """Bytes written to each spool file the server holds open."""
    spool = str(server.upload_dir / ".spool") + "/"
    pid = server.proc.pid
    written = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(spool):
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    written.append(int(info.readline().split()[1]))
        except OSError:
            pass  # closed meanwhile
    return written


def test_uploads_on_their_way_in_share_the_spool_budget(tenant_service, tmp_path):
    """OVRIN_UPLOAD_SPOOL_MIB bounds the disk that uploads still arriving take
    together: past it an upload gets 503; the room comes back when the upload
    holding it goes, and nothing of either stays."""
    service = tenant_service("postgres", {"OVRIN_FTS_ENABLED": "false", "OVRIN_UPLOAD_SPOOL_MIB": "1",
                                          "OVRIN_UPLOAD_MIN_RATE": "1", "OVRIN_UPLOAD_RATE_WINDOW": "10m"},
                             tenant_id=KEY)
    service.upload_dir = tmp_path / f"uploads-{service.tenant_db}"
    holder = socket.create_connection(("127.0.0.1", service.port), timeout=60)
    try:
        holder.sendall(b"POST /v1alpha2/nimbs/imports HTTP/1.1\r\nHost: t\r\nX-API-Key: " + KEY.encode() +
                       b"\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\nContent-Length: 2000000\r\n\r\n" +
                       field("file_type", b"memory") + b"x" * 900_000)
        wait_until(lambda: spooled_bytes(service) and spooled_bytes(service)[0] >= 900_000, timeout=60,
                   what="the first upload to be spooled")
        assert upload(service.port, size=200_000) == (503, {"error": "server busy, retry later"})
    finally:
        holder.close()
    wait_until(lambda: spooled_bytes(service) == [], timeout=60, what="the abandoned upload's spool to go")
    assert upload(service.port, size=200_000)[0] == 202
    assert stored_files(service) == [f"{KEY}/notes.md"]
    assert spooled_bytes(service) == []


def upload_file(port, content, file_type="memory", filename="m.json"):
    form = (f'--B\r\nContent-Disposition: form-data; name="file_type"\r\n\r\n{file_type}\r\n'
            f'--B\r\nContent-Disposition: form-data; name="file"; filename="{filename}"\r\n\r\n').encode() + \
        content + b"\r\n--B--\r\n"
    status, doc = call_json(port, "POST", "/v1alpha2/nimbs/imports", form,
                            {"X-API-Key": KEY, "Content-Type": "multipart/form-data; boundary=B"})
    assert status == 202, doc
    return doc["id"]


def finished_task(port, task_id):
    def done():
        doc = call_json(port, "GET", f"/v1alpha2/nimbs/imports/{task_id}", None, {"X-API-Key": KEY})[1]
        return doc if doc["status"] in ("done", "failed") else None
    return wait_until(done, timeout=120, what=f"task {task_id} to finish")


def memories_file(*entries):
    return json.dumps({"memories": [{"content": f"fine {i}"} for i in range(4)] + list(entries)}).encode()


def test_failed_imports_tell_what_is_wrong_without_database_text(tenant_service):
    server = tenant_service("postgres", {"OVRIN_UPLOAD_POLL_INTERVAL": "100ms"}, tenant_id=KEY)
    port = server.port
    cases = [
        # file, error shown; nothing of the file is stored
        (memories_file({"content": "a\u0000b"}), "import: entry 5: content contains a NUL character"),
        (memories_file({"content": "x", "tags": ["ok", "t\u0000"]}), "import: entry 5: tags[1] contains a NUL character"),
        (memories_file({"content": "x", "memory_type": "t" * 21}),
         "import: entry 5: memory_type too long (max 20 characters)"),
        (memories_file({"content": "x", "metadata": {"k": "v\u0000"}}),
         "import: entry 5: metadata contains a NUL character (\\u0000)"),
    ]
    for content, error in cases:
        task = finished_task(port, upload_file(port, content))
        assert (task["status"], task.get("error")) == ("failed", error), content
    assert psql(server.tenant_db, "SELECT count(*) FROM memories") == "0"

    # A database that refuses the batch: its words go to the log only.
    psql(server.tenant_db, """CREATE FUNCTION refuse() RETURNS trigger AS $$
                              BEGIN RAISE EXCEPTION 'refused row %', NEW.content; END $$ LANGUAGE plpgsql;
                              CREATE TRIGGER refuse BEFORE INSERT ON memories FOR EACH ROW EXECUTE FUNCTION refuse();""")
    task = finished_task(port, upload_file(port, memories_file()))
    assert task["error"] == "bulk create memories: database error (details in the server log)", task
    server.proc.send_signal(signal.SIGTERM)
    status, records, _ = server.finish()
    assert status == 0
    failed = [r for r in records if r["msg"] == "upload task failed" and r["task_id"] == task["id"]]
    assert len(failed) == 1 and "refused row fine 0" in failed[0]["err"], failed


def test_a_session_chunk_repeated_after_a_crash_is_stored_once(tenant_service):
    """Raw-mode session imports write one memory per chunk; a chunk written
    again because its checkpoint was lost in a crash finds its memory."""
    server = tenant_service("postgres", {"OVRIN_UPLOAD_POLL_INTERVAL": "100ms", "OVRIN_INGEST_MODE": "raw"},
                            tenant_id=KEY)
    port = server.port
    lines = "\n".join(json.dumps({"role": "user" if i % 2 == 0 else "assistant", "content": f"line {i}"})
                      for i in range(120)).encode()
    task_id = upload_file(port, lines, "session", "session.jsonl")
    path = psql(server.control_db, f"SELECT file_path FROM upload_tasks WHERE task_id = '{task_id}'")
    assert finished_task(port, task_id)["status"] == "done"
    assert psql(server.tenant_db, "SELECT count(*) FROM memories") == "3"

    # As after a crash that lost the checkpoints of the last two chunks.
    Path(path).write_bytes(lines)
    psql(server.control_db, f"UPDATE upload_tasks SET status = 'pending', done_chunks = 1 WHERE task_id = '{task_id}'")
    assert finished_task(port, task_id)["status"] == "done"
    assert psql(server.tenant_db, "SELECT count(*) FROM memories") == "3"
    assert psql(server.tenant_db, "SELECT count(DISTINCT content) FROM memories") == "3"


def log_so_far(server):
    """The process log records written until now (a line still being written is left out)."""
    records = []
    for line in b"".join(server._out).decode(errors="replace").splitlines():
        try:
            records.append(json.loads(line))
        except ValueError:
            pass
    return records


def test_a_tenant_database_slower_than_its_check_requeues_the_import_from_its_checkpoint(tenant_service, tmp_path):
    pg = _pg_parts()
    with FreezableProxy(pg["host"], pg["port"]) as proxy:
        server = tenant_service("postgres", {"OVRIN_UPLOAD_POLL_INTERVAL": "100ms", "OVRIN_DB_CHECK_TIMEOUT": "1s",
                                             "OVRIN_BOOTSTRAP_TENANT_DB_PORT": str(proxy.port)}, tenant_id=KEY)
        # A task whose first batch of 100 is stored already, queued while the
        # tenant's database is frozen. (The pool takes a connection used within
        # the last second as live without asking; none is by then.)
        path = tmp_path / "memories.json"
        path.write_bytes(json.dumps({"memories": [{"content": f"entry {i}"} for i in range(150)]}).encode())
        task_id = str(uuid.uuid4())
        proxy.freeze()
        time.sleep(1.5)
        psql(server.control_db, "INSERT INTO upload_tasks (task_id, tenant_id, file_name, file_path, file_type, "
                                f"total_chunks, done_chunks, status) VALUES ('{task_id}', '{KEY}', 'memories.json', "
                                f"'{path}', 'memory', 2, 1, 'pending')")
        try:
            def requeued_twice():
                return len([r for r in log_so_far(server) if r["msg"] == "tenant database unavailable, requeueing task"
                            and r["task_id"] == task_id]) >= 2
            wait_until(requeued_twice, timeout=60, what="the task put back in the queue and picked up again")
            assert path.exists(), "the file is kept"
            row = psql(server.control_db, f"SELECT done_chunks, error_msg IS NULL FROM upload_tasks "
                                          f"WHERE task_id = '{task_id}'")
            assert row == "1|t", "the checkpoint is kept and nothing failed"
        finally:
            proxy.thaw()
        task = finished_task(server.port, task_id)
        assert (task["status"], task["done"]) == ("done", 2), task
        assert psql(server.tenant_db, "SELECT count(*) FROM memories") == "50", "only the batch after the checkpoint"
        assert not path.exists()
