"""The browser console at "/" in headless Chromium (tests/browser), against
the real binary with its single tenant on PostgreSQL."""

import os
import shutil
import subprocess

import pytest

from api_support import databases, wait_ready  # noqa: F401
from conftest import ROOT

KEY = "console-tenant-key"
NODE_SCRIPT = ROOT / "tests" / "browser" / "console.test.mjs"
PLAYWRIGHT = ROOT / ".tools" / "npm" / "node_modules" / "playwright-core"


def require_browser():
    """Chromium and playwright-core (scripts/install-deps); skipped without
    them on a developer's machine, a failure in CI."""
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    missing = []
    if not chromium:
        missing.append("chromium")
    if not PLAYWRIGHT.is_dir():
        missing.append(f"playwright-core in {PLAYWRIGHT.parent}")
    if not shutil.which("node"):
        missing.append("node")
    if missing:
        message = f"browser test needs {', '.join(missing)}: run scripts/install-deps"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return chromium


def test_console_in_chromium(start_server, databases):
    chromium = require_browser()
    control = databases.new_pg(control_plane=True)
    tenant_db = databases.new_pg()
    env = {"OVRIN_DSN": databases.pg_dsn(control), "OVRIN_DB_BACKEND": "postgres",
           "OVRIN_DB_FLAVOR": "postgres", "OVRIN_FTS_ENABLED": "true"}
    env.update(databases.pg_tenant_env(tenant_db, KEY))
    server = start_server(env)
    wait_ready(server)

    artifacts = ROOT / "build" / "test-artifacts"
    run = subprocess.run(
        ["node", "--test", "--test-reporter=spec", str(NODE_SCRIPT)],
        env=dict(os.environ, CONSOLE_URL=f"http://127.0.0.1:{server.port}", CONSOLE_API_KEY=KEY,
                 CHROMIUM=chromium, CONSOLE_SCREENSHOT=str(artifacts / "console.png")),
        capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"browser test failed:\n{run.stdout}\n{run.stderr}"
