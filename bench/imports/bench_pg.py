"""What the import, export and soak benchmarks share: the test PostgreSQL of
OVRIN_TEST_PG_DSN (scripts/test-services), a free loopback port and a
process's resident memory."""

import os
import re
import socket
import subprocess


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    """The process's resident memory in KiB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


class TestPostgres:
    """url(db) names a database on the server; psql(db, sql, stdin) runs one
    statement there and returns its output, trimmed."""

    def __init__(self):
        m = re.match(r"postgres://([^:]+):([^@]+)@([^:]+):(\d+)/", os.environ["OVRIN_TEST_PG_DSN"])
        self.user, self.password, self.host, self.port = m.group(1), m.group(2), m.group(3), m.group(4)
        self.env = dict(os.environ, PGPASSWORD=self.password)

    def url(self, db):
        return f"postgres://{self.user}:{self.password}@{self.host}:{self.port}/{db}?sslmode=disable"

    def psql(self, db, sql, stdin=None):
        out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", self.url(db), "-c", sql],
                             env=self.env, input=stdin, capture_output=True, text=True, check=True)
        return out.stdout.strip()
