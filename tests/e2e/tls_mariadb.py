#!/usr/bin/env python3
"""A private MariaDB that accepts TLS connections only, for tests of the
provisioning path, whose tenant databases are always reached over verified
TLS.

It makes a throw-away certificate authority and a server certificate (for
127.0.0.1 and localhost by default) with the openssl command, starts mariadbd
from a temporary data directory on a free loopback port with
--require-secure-transport=ON and utf8mb4 (as scripts/test-services does),
and creates a password user with every right on a database named "test".

From pytest (see the tls_mariadb fixture in conftest.py):

    with TLSMariaDB() as db:
        db.host, db.port, db.user, db.password, db.database, db.ca_file
        db.client(sql, tls=True)   # runs the mariadb command-line client

Clients verify the server against db.ca_file; the service under test trusts
it through SSL_CERT_FILE. As a program it prints one JSON line with those
coordinates once the server is ready, and stops the server and removes every
file when its standard input closes (so a test that dies leaves nothing).
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MARIADBD = "/usr/sbin/mariadbd"
INSTALL_DB = "/usr/bin/mariadb-install-db"
CLIENT = "/usr/bin/mariadb"
READY_TIMEOUT = 120.0  # seconds; a cold start takes a few on a busy machine


class StartError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)
    if done.returncode != 0:
        raise StartError("%s failed: %s" % (argv[0], (done.stderr or done.stdout).strip()))
    return done.stdout


def make_certificates(directory, names):
    """A CA and a server certificate signed by it, whose subjectAltName lists
    names (IP addresses as IP entries, anything else as DNS entries).
    Returns (ca_file, cert_file, key_file)."""
    d = Path(directory)
    ca_key, ca_cert = d / "ca-key.pem", d / "ca.pem"
    key, csr, cert = d / "server-key.pem", d / "server.csr", d / "server-cert.pem"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=ovrin throw-away test CA", "-keyout", str(ca_key), "-out", str(ca_cert)])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + names[0],
         "-keyout", str(key), "-out", str(csr)])
    alt = ",".join(("IP:" if is_ip(n) else "DNS:") + n for n in names)
    ext = d / "server.ext"
    ext.write_text("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n" % alt)
    run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
         "-CAcreateserial", "-days", "2", "-extfile", str(ext), "-out", str(cert)])
    return str(ca_cert), str(cert), str(key)


def is_ip(name):
    try:
        socket.inet_pton(socket.AF_INET6 if ":" in name else socket.AF_INET, name)
        return True
    except OSError:
        return False


class TLSMariaDB:
    """One TLS-only MariaDB server; a context manager that starts and removes it."""

    def __init__(self, names=("127.0.0.1", "localhost"), user="tenant", database="test"):
        self.names = list(names)
        self.host = "127.0.0.1"
        self.port = 0
        self.user = user
        self.password = "pw-" + secrets.token_hex(8)
        self.database = database
        self.ca_file = ""
        self.dir = None
        self.proc = None

    # --- lifecycle -------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        for tool in (MARIADBD, INSTALL_DB, CLIENT):
            if not os.access(tool, os.X_OK):
                raise StartError(tool + " is missing (scripts/install-deps installs MariaDB)")
        # Short path under /tmp: the server's socket path must stay short.
        self.dir = tempfile.mkdtemp(prefix="ovrin-tlsdb-", dir="/tmp")
        d = Path(self.dir)
        (d / "data").mkdir()
        (d / "tmp").mkdir()
        self.ca_file, cert, key = make_certificates(self.dir, self.names)
        run([INSTALL_DB, "--no-defaults", "--datadir=" + str(d / "data"), "--skip-test-db",
             "--skip-name-resolve", "--auth-root-authentication-method=socket",
             "--auth-root-socket-user=" + current_user()], cwd="/",
            # Its bootstrap server names temporary tables without regard to
            # other servers bootstrapping beside it: a directory of its own.
            env=dict(os.environ, TMPDIR=str(d / "tmp")))
        self.port = free_port()
        argv = [MARIADBD, "--no-defaults"]
        if os.geteuid() == 0:
            argv.append("--user=root")
        argv += [
            "--datadir=" + str(d / "data"), "--tmpdir=" + str(d / "tmp"),
            "--socket=" + self.socket, "--pid-file=" + str(d / "mysqld.pid"),
            "--log-error=" + str(d / "server.log"),
            "--port=%d" % self.port, "--bind-address=127.0.0.1", "--skip-name-resolve",
            "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_ci",
            "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=16M",
            "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0",
            "--innodb-use-native-aio=0",
            "--require-secure-transport=ON",
            "--ssl-ca=" + self.ca_file, "--ssl-cert=" + cert, "--ssl-key=" + key,
        ]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.wait_ready()
        self.root_sql(
            "CREATE DATABASE IF NOT EXISTS `{db}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
            "CREATE USER '{u}'@'%' IDENTIFIED BY '{p}';"
            "GRANT ALL PRIVILEGES ON `{db}`.* TO '{u}'@'%';".format(
                db=self.database, u=self.user, p=self.password))

    def wait_ready(self):
        deadline = time.monotonic() + READY_TIMEOUT
        last = ""
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise StartError("mariadbd exited with %s: %s" % (self.proc.returncode, self.server_log()))
            done = subprocess.run(self.root_argv() + ["-e", "SELECT 1"], capture_output=True, text=True,
                                  timeout=60)
            if done.returncode == 0:
                return
            last = done.stderr.strip()
            time.sleep(0.1)
        raise StartError("mariadbd did not become ready: %s; %s" % (last, self.server_log()))

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    # --- use -------------------------------------------------------------

    @property
    def socket(self):
        return str(Path(self.dir) / "mysqld.sock")

    def coordinates(self):
        return {"host": self.host, "port": self.port, "user": self.user, "password": self.password,
                "database": self.database, "ca_file": self.ca_file}

    def root_argv(self):
        return [CLIENT, "--no-defaults", "--protocol=socket", "--socket=" + self.socket, "-uroot"]

    def root_sql(self, sql):
        return run(self.root_argv() + ["--batch", "--skip-column-names"], input=sql)

    def client(self, sql, tls=True, host=None):
        """Runs sql as the user over TCP; returns the CompletedProcess (rows
        tab-separated on stdout). tls=False refuses TLS on the client side."""
        argv = [CLIENT, "--no-defaults", "--protocol=tcp", "-h", host or self.host, "-P", str(self.port),
                "-u", self.user, "-p" + self.password, "--batch", "--skip-column-names", self.database]
        if tls:
            argv += ["--ssl", "--ssl-ca=" + self.ca_file, "--ssl-verify-server-cert"]
        else:
            argv += ["--skip-ssl"]
        return subprocess.run(argv, input=sql, capture_output=True, text=True, timeout=60)

    def server_log(self):
        try:
            return (Path(self.dir) / "server.log").read_text()[-2000:]
        except (OSError, TypeError):
            return ""


def current_user():
    import pwd

    return pwd.getpwuid(os.geteuid()).pw_name


def main():
    parser = argparse.ArgumentParser(description="A throw-away TLS-only MariaDB for tests")
    parser.add_argument("--name", action="append",
                        help="a name the server certificate is valid for (repeatable; "
                             "default 127.0.0.1 and localhost)")
    args = parser.parse_args()
    db = TLSMariaDB(names=args.name or ("127.0.0.1", "localhost"))
    # Clean up on SIGTERM as on the end of standard input.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        try:
            db.start()
        except StartError as e:
            print(json.dumps({"error": str(e)}), flush=True)
            return 1
        print(json.dumps(db.coordinates()), flush=True)
        sys.stdin.buffer.read()
        return 0
    finally:
        db.stop()


if __name__ == "__main__":
    sys.exit(main())
