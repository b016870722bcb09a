"""The service under faults, on the real binary with a write load: the
database stalled (SIGSTOP) and restarted, the model and embedding endpoints
failing, slow and talking nonsense, and the service itself stopped (SIGTERM)
and killed (SIGKILL). Each test prints one line of figures (acknowledged
writes, rows stored, errors the clients got, recovery time) and appends it
to build/test-artifacts/fault-figures.txt.

The database is a PostgreSQL cluster of this module's own, so stopping it
disturbs no other test."""

import collections
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import uuid

import pytest

from api_support import call, databases, psql, tenant_service, wait_until  # noqa: F401
from conftest import ROOT
from openai_fake import FakeServer

KEY = "e2e-tenant-key"
H = {"X-API-Key": KEY}
MEMORIES = "/v1alpha2/nimbs/memories"
PG_BIN = "/usr/lib/postgresql/15/bin"
# Short bounds on the database waits of a request, so a stalled database is
# answered within seconds; no rate limit, so every error is the fault's. The
# clients write as fast as they are answered, far faster than a slow model
# lets the writes be carried out: a smaller queue than the default keeps the
# backlog left to store after a fault to a minute's work on a busy machine.
BASE_ENV = {"OVRIN_RATE_LIMIT": "100000", "OVRIN_RATE_BURST": "100000", "OVRIN_DB_CHECK_TIMEOUT": "2s",
            "OVRIN_REQUEST_DB_TIMEOUT": "3s", "OVRIN_WRITE_QUEUE": "2000"}
FIGURES = ROOT / "build" / "test-artifacts" / "fault-figures.txt"


class OwnPostgres:
    """A PostgreSQL cluster started by scripts/test-services in a directory
    of its own: its port, databases, and its processes to stop and restart."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ovrin-faults-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.env = dict(os.environ, OVRIN_TEST_SERVICES_DIR=self.dir)
        script = str(ROOT / "scripts" / "test-services")
        subprocess.run([script, "start", "postgres"], env=self.env, check=True, capture_output=True, timeout=300)
        lines = subprocess.run([script, "env"], env=self.env, check=True, capture_output=True, text=True,
                               timeout=60).stdout.split()
        values = dict(line.split("=", 1) for line in lines)
        self.port = int(values["OVRIN_TEST_PG_PORT"])
        self.parts = {"user": "ovrin", "password": "ovrin", "host": "127.0.0.1", "port": self.port}
        self.datadir = os.path.join(self.dir, "postgres", "data")
        self.log = os.path.join(self.dir, "postgres", "server.log")
        self.stopped = []

    def close(self):
        self.thaw()
        subprocess.run([str(ROOT / "scripts" / "test-services"), "stop"], env=self.env, capture_output=True,
                       timeout=300)

    def sql(self, db, statement):
        return psql(db, statement, self.parts)

    def new_db(self, control_plane=False):
        name = "f_" + uuid.uuid4().hex[:12]
        self.sql("postgres", f"CREATE DATABASE {name}")
        if control_plane:
            env = dict(os.environ, PGPASSWORD="ovrin")
            subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(self.port),
                            "-U", "ovrin", "-d", name, "-f", str(ROOT / "schema" / "postgres" / "control_plane.sql")],
                           env=env, check=True, capture_output=True, timeout=60)
        return name

    def dsn(self, db):
        return f"postgres://ovrin:ovrin@127.0.0.1:{self.port}/{db}?sslmode=disable"

    def processes(self):
        """The postmaster and every process it started."""
        with open(os.path.join(self.datadir, "postmaster.pid")) as f:
            master = int(f.readline())
        found = [master]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == master:
                found.append(int(entry))
        return found

    def freeze(self):
        self.stopped = self.processes()
        for pid in self.stopped:
            os.kill(pid, signal.SIGSTOP)

    def thaw(self):
        for pid in self.stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.stopped = []

    def restart_fast(self):
        subprocess.run(["runuser", "-u", "postgres", "--", f"{PG_BIN}/pg_ctl", "-D", self.datadir, "-l", self.log,
                        "-w", "-t", "120", "-m", "fast", "restart"], check=True, capture_output=True, timeout=180)


@pytest.fixture(scope="module")
def own_pg():
    pg = OwnPostgres()
    yield pg
    pg.close()


@pytest.fixture
def service_on(tenant_service, own_pg):
    """A ready service with its single tenant on the module's cluster; pass
    the databases of an earlier one to restart it on the same data."""
    def start(extra=None, control=None, tenant_db=None):
        control = control or own_pg.new_db(control_plane=True)
        tenant_db = tenant_db or own_pg.new_db()
        env = {**BASE_ENV, "OVRIN_DSN": own_pg.dsn(control), "OVRIN_BOOTSTRAP_TENANT_DB_PORT": str(own_pg.port),
               "OVRIN_BOOTSTRAP_TENANT_DB_USER": "ovrin", "OVRIN_BOOTSTRAP_TENANT_DB_PASS": "ovrin",
               **(extra or {})}
        return tenant_service("postgres", env, control=control, tenant_db=tenant_db)
    return start


def error_text(status, body):
    try:
        return f"{status} {json.loads(body)['error']}"
    except (ValueError, KeyError, TypeError):
        return str(status)


class WriteLoad:
    """Client threads POSTing memories with unique contents until stopped;
    what was acknowledged (202) and every other answer, by status and text."""

    def __init__(self, port, label, clients=4):
        self.port, self.label = port, label
        self.acknowledged = []
        self.errors = collections.Counter()
        self.stop_event = threading.Event()
        self.lock = threading.Condition()
        self.threads = [threading.Thread(target=self._run, args=(n,)) for n in range(clients)]
        for t in self.threads:
            t.start()

    def _run(self, n):
        i = 0
        while not self.stop_event.is_set():
            content = f"{self.label} w{n} #{i}"
            i += 1
            try:
                status, _, body = call(self.port, "POST", MEMORIES, {"content": content}, H, timeout=60)
                outcome = "ok" if status == 202 else error_text(status, body)
            except OSError as e:
                outcome = type(e).__name__
            with self.lock:
                if outcome == "ok":
                    self.acknowledged.append(content)
                else:
                    self.errors[outcome] += 1
                self.lock.notify_all()
            # A refused connection answers at once: no busy loop on it.
            if outcome != "ok" and self.stop_event.wait(0.05):
                return

    def wait_acknowledged(self, count, timeout=120):
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.acknowledged) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"only {len(self.acknowledged)} writes acknowledged; "
                                         f"errors {dict(self.errors)}")
                self.lock.wait(left)
            return len(self.acknowledged)

    def stop(self):
        self.stop_event.set()
        for t in self.threads:
            t.join(timeout=120)


def stored_counts(pg, db, label):
    rows = pg.sql(db, f"SELECT content, count(*) FROM memories WHERE content LIKE '{label} %' GROUP BY content")
    return {line.split("|")[0]: int(line.split("|")[1]) for line in rows.splitlines() if line}


def settle(pg, db, load, stall=60, timeout=900):
    """Waits until every acknowledged write is stored, for as long as rows
    keep arriving (a backlog drains at the machine's pace) but no longer than
    stall seconds without a new one, and returns (stored rows of the load,
    lost acknowledged writes, duplicates)."""
    acked = set(load.acknowledged)
    deadline = time.monotonic() + timeout
    counts, seen, progressed = {}, -1, time.monotonic()
    while time.monotonic() < deadline:
        counts = stored_counts(pg, db, load.label)
        if acked <= set(counts):
            break
        now = time.monotonic()
        if len(counts) > seen:
            seen, progressed = len(counts), now
        elif now - progressed > stall:
            break
        time.sleep(0.5)
    lost = sorted(acked - set(counts))
    duplicates = sum(n - 1 for n in counts.values() if n > 1)
    return sum(counts.values()), lost, duplicates


def recover(port, pg, db, since, timeout=120):
    """Seconds from since until a new write is acknowledged and stored, and
    until a search answers."""
    probe = f"probe {uuid.uuid4().hex}"

    def acknowledged():
        try:
            return call(port, "POST", MEMORIES, {"content": probe}, H, timeout=60)[0] == 202
        except OSError:
            return False

    wait_until(acknowledged, timeout=timeout, what="a write acknowledged after the fault")
    wait_until(lambda: pg.sql(db, f"SELECT count(*) FROM memories WHERE content = '{probe}'") == "1",
               timeout=timeout, what="the probe write stored")
    write_s = time.monotonic() - since

    def searched():
        try:
            return call(port, "GET", MEMORIES + "?q=probe", None, H, timeout=60)[0] == 200
        except OSError:
            return False

    wait_until(searched, timeout=timeout, what="a search answered after the fault")
    return write_s, time.monotonic() - since


def report(name, load, stored, lost, duplicates, recovery):
    line = (f"fault={name} acknowledged={len(load.acknowledged)} stored={stored} lost={len(lost)} "
            f"duplicates={duplicates} errors={json.dumps(dict(load.errors), sort_keys=True)} "
            f"recovery_write_s={recovery[0]:.1f} recovery_search_s={recovery[1]:.1f}")
    print(line)
    FIGURES.parent.mkdir(parents=True, exist_ok=True)
    with open(FIGURES, "a") as f:
        f.write(line + "\n")
    return line


def assert_nothing_lost(pg, db, load, name, recovery):
    """Settles the load, reports its figures and fails on any acknowledged
    write lost or stored twice; the figures' line."""
    stored, lost, duplicates = settle(pg, db, load)
    line = report(name, load, stored, lost, duplicates, recovery)
    assert lost == [], f"{line}; lost e.g. {lost[:3]}"
    assert duplicates == 0, line
    return line


def test_database_stalled_then_resumed(service_on, own_pg):
    server = service_on()
    load = WriteLoad(server.port, "stall")
    try:
        load.wait_acknowledged(20)
        own_pg.freeze()
        try:
            time.sleep(20)  # the length of the fault itself
        finally:
            own_pg.thaw()
        ended = time.monotonic()
        recovery = recover(server.port, own_pg, server.tenant_db, ended)
    finally:
        load.stop()
    assert_nothing_lost(own_pg, server.tenant_db, load, "pg-sigstop-20s", recovery)


def test_database_restarted_under_load(service_on, own_pg):
    server = service_on()
    load = WriteLoad(server.port, "restart")
    try:
        load.wait_acknowledged(20)
        own_pg.restart_fast()
        ended = time.monotonic()
        before = len(load.acknowledged)
        recovery = recover(server.port, own_pg, server.tenant_db, ended)
        load.wait_acknowledged(before + 20)
    finally:
        load.stop()
    assert_nothing_lost(own_pg, server.tenant_db, load, "pg-restart-fast", recovery)


@pytest.mark.parametrize("name,answer", [
    # every model and embedding call while the fault lasts gets
    ("status-500", {"status": 500, "body": "boom"}),
    ("slower-than-timeout", {"delay_ms": 3000}),
    ("garbage", {"status": 200, "body": "this is not json"}),
], ids=["500", "slow", "garbage"])
def test_model_and_embedding_endpoints_failing(service_on, own_pg, name, answer):
    with FakeServer() as fake:
        fake.configure(echo_facts=True)
        server = service_on({"OVRIN_LLM_BASE_URL": fake.url + "/v1", "OVRIN_LLM_API_KEY": "k",
                             "OVRIN_EMBED_BASE_URL": fake.url + "/v1", "OVRIN_LLM_TIMEOUT": "1s",
                             "OVRIN_EMBED_TIMEOUT": "1s"})
        load = WriteLoad(server.port, f"model-{name}")
        try:
            load.wait_acknowledged(10)
            fake.configure(fault=answer)
            # The fault lasts until the service has met it many times.
            assert fake.wait_requests(len(fake.requests()) + 20, timeout=120), "the service stopped calling the model"
            load.wait_acknowledged(len(load.acknowledged) + 5)
            fake.configure(fault=None)
            ended = time.monotonic()
            recovery = recover(server.port, own_pg, server.tenant_db, ended)
        finally:
            fake.configure(fault=None)
            load.stop()
        line = assert_nothing_lost(own_pg, server.tenant_db, load, f"model-{name}", recovery)
    # The model's faults reach no client: a write is answered before the
    # model is asked. A busy machine may still make a database check miss
    # its bound (503, retry later); nothing else.
    assert all(e.startswith("503 ") for e in load.errors), line


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["sigterm", "sigkill"])
def test_service_stopped_under_load(service_on, own_pg, sig):
    server = service_on()
    load = WriteLoad(server.port, f"stop-{sig.name.lower()}", clients=6)
    try:
        load.wait_acknowledged(50)
        server.proc.send_signal(sig)
        status, _, stderr = server.finish(timeout=120)
        ended = time.monotonic()
    finally:
        load.stop()
    again = service_on(control=server.control_db, tenant_db=server.tenant_db)
    recovery = recover(again.port, own_pg, again.tenant_db, ended)
    stored, lost, duplicates = settle(own_pg, again.tenant_db, load, timeout=60 if sig == signal.SIGTERM else 10)
    line = report(f"service-{sig.name.lower()}", load, stored, lost, duplicates, recovery)
    assert duplicates == 0, line
    if sig == signal.SIGTERM:
        assert status == 0, stderr[-2000:]
        assert lost == [], f"{line}; lost e.g. {lost[:3]}"
    else:
        # Writes acknowledged but still queued or running die with the
        # process: counted, not prevented.
        assert status == -signal.SIGKILL
        # A write accepted as the process died may be stored unanswered.
        assert stored <= len(load.acknowledged) + len(load.threads), line
