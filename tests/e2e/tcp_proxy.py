"""A TCP proxy for black-box tests that can freeze: while frozen it holds every
byte in both directions (connections stay open, new ones are accepted and wait),
as a database server stopped with SIGSTOP would, without touching the shared
test server. It can also cut a connection right after the server has answered
a COMMIT, so that the transaction is stored but the client never hears so."""

import socket
import threading


class FreezableProxy:
    def __init__(self, upstream_host, upstream_port):
        self.upstream = (upstream_host, upstream_port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thawed = threading.Event()
        self.thawed.set()
        self.closing = threading.Event()
        self.sockets = []
        self.lock = threading.Lock()
        self.commits_to_cut = 0
        self.cut = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def freeze(self):
        self.thawed.clear()

    def thaw(self):
        self.thawed.set()

    def cut_commits(self, count):
        """The next count COMMITs reach the server; their answers are dropped
        and their connections closed."""
        with self.lock:
            self.commits_to_cut = count
        self.cut.clear()

    def close(self):
        self.closing.set()
        self.thawed.set()
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while not self.closing.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.upstream)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, server]
            link = {"cutting": False}
            threading.Thread(target=self._pump, args=(client, server, link, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, link, False), daemon=True).start()

    def _pump(self, src, dst, link, upstream):
        try:
            while True:
                data = src.recv(65536)
                self.thawed.wait()
                if not data or self.closing.is_set():
                    break
                if upstream and b"COMMIT" in data:
                    with self.lock:
                        if self.commits_to_cut > 0:
                            self.commits_to_cut -= 1
                            link["cutting"] = True
                if not upstream and link["cutting"]:
                    # The server's answer to the COMMIT: it is stored; the client hears nothing.
                    self.cut.set()
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
