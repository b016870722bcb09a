"""The README's quick start, run from the README's own text: the fenced sh
blocks marked <!-- quickstart --> run in order, as one bash script with
`set -euo pipefail`, in a scratch directory holding `.run/api-key`, against
the service started with the settings `make run` gives it
(scripts/lib/local-settings.sh, which scripts/run-local reads too): its
default, SQLite files in a data directory, and OVRIN_DB_BACKEND=postgres,
a local PostgreSQL."""

import json
import os
import signal
import subprocess

import pytest

from api_support import call_json, databases, wait_ready, wait_until  # noqa: F401
from conftest import ROOT, free_port

MARKER = "<!-- quickstart -->"


def quickstart_blocks(text):
    """The bodies of the ```sh blocks that directly follow a marker line."""
    lines = text.splitlines()
    blocks = []
    for i, line in enumerate(lines):
        if line.strip() != MARKER:
            continue
        assert i + 1 < len(lines) and lines[i + 1].strip() == "```sh", \
            f"README line {i + 1}: {MARKER} is not followed by a ```sh block"
        end = next((j for j in range(i + 2, len(lines)) if lines[j].strip() == "```"), None)
        assert end is not None, f"README line {i + 2}: the quick-start block is not closed"
        blocks.append("\n".join(lines[i + 2:end]))
    return blocks


def clean_env():
    """This process's environment without any service setting: what a shell
    in which nobody set one has."""
    return {k: v for k, v in os.environ.items() if not k.startswith("OVRIN_") and k != "PORT"}


def make_run_settings(function, where, run_dir, port):
    """The OVRIN_* settings scripts/run-local exports through one of its
    functions (ovrin_local_sqlite_settings DATA_DIR, ovrin_local_settings
    DSN) and its .run directory, on another port than 8080."""
    env = dict(clean_env(), OVRIN_PORT=str(port))
    out = subprocess.run(
        ["bash", "-c", f'set -euo pipefail; source "$0"; {function} "$1" "$2"; env -0',
         str(ROOT / "scripts" / "lib" / "local-settings.sh"), where, str(run_dir)],
        env=env, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    pairs = (entry.split("=", 1) for entry in out.stdout.decode().split("\0") if entry)
    return {k: v for k, v in pairs if k.startswith("OVRIN_")}


def search_results(stdout):
    """The contents found by the quick start's search (its one listing asked
    for ten)."""
    for line in stdout.splitlines():
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        if isinstance(doc, dict) and "memories" in doc and doc.get("limit") == 10:
            return [m["content"] for m in doc["memories"]]
    raise AssertionError(f"no search answer in the quick start's output:\n{stdout}")


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_readme_quickstart_runs_as_pasted_on_the_make_run_setup(start_server, databases, tmp_path, backend):
    blocks = quickstart_blocks((ROOT / "README.md").read_text())
    writes_file = next((i for i, b in enumerate(blocks) if "cat > memories.json" in b), None)
    imports_file = next((i for i, b in enumerate(blocks) if "file=@memories.json" in b), None)
    assert imports_file is not None, "the quick start imports a memory file"
    assert writes_file is not None and writes_file < imports_file, \
        "the quick start writes the memory file before it imports it"
    assert any("embeddings/backfill" in b for b in blocks), "the backfill example is part of the quick start"

    # As make run: by default SQLite files in a data directory; with
    # OVRIN_DB_BACKEND=postgres one local database holds the control plane
    # and the tenant.
    if backend == "sqlite":
        function, where = "ovrin_local_sqlite_settings", str(tmp_path / "data")
    else:
        function, where = "ovrin_local_settings", databases.pg_dsn(databases.new_pg(control_plane=True))
    run_dir = tmp_path / ".run"
    for attempt in range(3):
        port = free_port()
        settings = make_run_settings(function, where, run_dir, port)
        assert settings["OVRIN_DB_BACKEND"] == backend
        try:
            server = start_server(settings, port=port)
            break
        except AssertionError as e:
            # The free port was taken between its choice and the bind.
            if "Address already in use" not in str(e) or attempt == 2:
                raise
    wait_ready(server)
    key = (run_dir / "api-key").read_text().strip()
    assert key == settings["OVRIN_BOOTSTRAP_TENANT_ID"]

    script = "set -euo pipefail\n" + "\n".join(blocks) + '\nprintf "quickstart-task-id=%s\\n" "$TASK_ID"\n'
    run = subprocess.run(["bash", "-c", script], cwd=tmp_path, env=dict(clean_env(), OVRIN_PORT=str(port)),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"the quick start failed:\n{run.stdout}\n{run.stderr}"

    assert "Alice prefers green tea in the morning" in search_results(run.stdout)
    # The backfill example shows make run's answer: no embedding endpoint.
    assert "409" in run.stdout.splitlines()
    task_id = run.stdout.splitlines()[-1].removeprefix("quickstart-task-id=")

    def import_finished():
        status, task = call_json(port, "GET", f"/v1alpha2/nimbs/imports/{task_id}", headers={"X-API-Key": key})
        assert status == 200, task
        return task if task["status"] in ("done", "failed") else None

    task = wait_until(import_finished, timeout=120, what="the quick start's import to finish")
    assert task["status"] == "done", task
    _, listed = call_json(port, "GET", "/v1alpha2/nimbs/memories?q=Lisbon&limit=10", headers={"X-API-Key": key})
    assert "Alice lives in Lisbon" in [m["content"] for m in listed["memories"]]

    # Every request the quick start made succeeded, but the backfill's.
    server.proc.send_signal(signal.SIGTERM)
    code, records, _ = server.finish(timeout=60)
    assert code == 0
    failed = [(r["method"], r["path"], r["status"]) for r in records if r["msg"] == "request" and r["status"] >= 400]
    assert failed == [("POST", "/v1alpha2/nimbs/embeddings/backfill", 409)]
