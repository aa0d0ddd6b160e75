"""A small HTTP CONNECT proxy on 127.0.0.1 for the end-to-end tests. It
records every request head it gets and what it relayed, so a test can tell
that the agent's connections went through it and that it saw nothing but the
CONNECT line and encrypted bytes. `refuse` answers every CONNECT with that
status; `credentials` ("user:password") makes it ask for Basic authentication."""
import base64
import select
import socket
import threading
from typing import List, Optional


class Tunnel:
    def __init__(self, head: str):
        self.head = head                    # the request head as received
        self.request_line = head.split("\r\n", 1)[0]
        self.client_bytes = bytearray()     # what the agent sent inside the tunnel (first 256 KiB)
        self.status = 0                     # what the proxy answered


class ConnectProxy:
    def __init__(self, refuse: int = 0, credentials: Optional[str] = None):
        self.refuse = refuse
        self.credentials = credentials
        self.tunnels: List[Tunnel] = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._sock.close()

    def seen(self) -> List[Tunnel]:
        with self._lock:
            return list(self.tunnels)

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn: socket.socket):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 16384:
                chunk = conn.recv(1)
                if not chunk:
                    return
                head += chunk
            tunnel = Tunnel(head.decode("latin-1"))
            with self._lock:
                self.tunnels.append(tunnel)
            parts = tunnel.request_line.split(" ")
            if len(parts) != 3 or parts[0] != "CONNECT":
                tunnel.status = 400
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")
                return
            if self.refuse:
                tunnel.status = self.refuse
                conn.sendall(f"HTTP/1.1 {self.refuse} Refused\r\nProxy-Authenticate: Basic realm=\"t\"\r\n\r\n".encode())
                return
            if self.credentials is not None:
                want = "Proxy-Authorization: Basic " + base64.b64encode(self.credentials.encode()).decode()
                if want not in tunnel.head.split("\r\n"):
                    tunnel.status = 407
                    conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"t\"\r\n\r\n")
                    return
            host, _, port = parts[1].rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
            except OSError:
                tunnel.status = 502
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
                return
            tunnel.status = 200
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            with upstream:
                self._relay(conn, upstream, tunnel)

    @staticmethod
    def _relay(client: socket.socket, upstream: socket.socket, tunnel: Tunnel):
        upstream.settimeout(None)
        peers = {client: upstream, upstream: client}
        while True:
            ready, _, _ = select.select(list(peers), [], [], 60)
            if not ready:
                return
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                if s is client and len(tunnel.client_bytes) < 262144:
                    tunnel.client_bytes += data
                try:
                    peers[s].sendall(data)
                except OSError:
                    return
