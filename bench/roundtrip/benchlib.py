"""Shared pieces of the service benchmarks: a minimal WebSocket server that
plays the cloud (plain Python sockets, one connection, no framework), the agent
in its sandbox, and /proc readings.

Nothing here is used by the tests; the benchmarks print figures and never fail
on them.
"""
from __future__ import annotations

import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "tools" / "cloudsim"))

from service_helpers import E2E_DIR, full_config, service_sandbox  # noqa: E402

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
RELEASE_BIN = REPO / "build" / "release" / "src" / "agent" / "OstraDeviceAgent"


def agent_binary() -> Path:
    env = os.environ.get("OSTRA_AGENT_BIN")
    return Path(env).resolve() if env else RELEASE_BIN


def require_root() -> None:
    if os.geteuid() != 0:
        sys.exit("this benchmark runs the agent in a private mount namespace: run it as root")
    if not agent_binary().is_file():
        sys.exit(f"agent program not found at {agent_binary()}: run scripts/build (or set OSTRA_AGENT_BIN)")


class MiniCloud:
    """Accepts one WebSocket session from the agent on 127.0.0.1 and lets the
    caller send COMMAND frames and read the agent's frames synchronously."""

    def __init__(self, tls: bool = False) -> None:
        self.tls = tls
        self.ca_file: Optional[str] = None
        self._ctx: Optional[ssl.SSLContext] = None
        self._tmp = tempfile.mkdtemp(prefix="ostra-bench-")
        if tls:
            from cloudsim import generate_tls_material
            self.ca_file, cert, key = generate_tls_material(self._tmp)
            self._ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self._ctx.load_cert_chain(cert, key)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.base_url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        self.conn = None
        self._buf = b""
        self.handshake_at: Optional[float] = None  # perf_counter when the upgrade request arrived
        self.handshake_wall: Optional[float] = None  # the same moment on the wall clock

    def accept(self, timeout: float = 20) -> None:
        self.listener.settimeout(timeout)
        conn, _ = self.listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self._ctx is not None:
            conn = self._ctx.wrap_socket(conn, server_side=True)
        conn.settimeout(timeout)
        self.conn = conn
        self._buf = b""
        request = self._read_until(b"\r\n\r\n")
        self.handshake_at = time.perf_counter()
        self.handshake_wall = time.time()
        key = ""
        for line in request.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n").encode())

    def close(self) -> None:
        for s in (self.conn, self.listener):
            try:
                if s is not None:
                    s.close()
            except OSError:
                pass

    # ---- framing (server frames are not masked; client frames are) ----
    def _read_until(self, marker: bytes) -> bytes:
        while marker not in self._buf:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise ConnectionError("agent closed the connection")
            self._buf += chunk
        head, _, self._buf = self._buf.partition(marker)
        return head

    def _read_exact(self, n: int) -> bytes:
        while len(self._buf) < n:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise ConnectionError("agent closed the connection")
            self._buf += chunk
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    @staticmethod
    def frame(text: str) -> bytes:
        data = text.encode()
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x81, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 127, n)
        return head + data

    def send_raw(self, data: bytes) -> None:
        self.conn.sendall(data)

    def send_text(self, text: str) -> None:
        self.conn.sendall(self.frame(text))

    def recv_text(self) -> str:
        """The next data frame's text (control frames answered or skipped)."""
        while True:
            b0, b1 = self._read_exact(2)
            op = b0 & 0x0F
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read_exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read_exact(8))[0]
            mask = self._read_exact(4) if b1 & 0x80 else b"\0\0\0\0"
            payload = bytearray(self._read_exact(n))
            for i in range(n):
                payload[i] ^= mask[i & 3]
            if op in (0x1, 0x2):
                return payload.decode("utf-8", errors="replace")
            if op == 0x8:
                raise ConnectionError("agent sent a close frame")
            if op == 0x9:  # ping -> pong
                self.conn.sendall(struct.pack("!BB", 0x8A, n) + bytes(payload))

    def recv_response(self) -> dict:
        """The next RESPONSE frame (PINGs from the agent are answered with PONG)."""
        while True:
            msg = json.loads(self.recv_text())
            if msg.get("type") == "RESPONSE":
                return msg
            if msg.get("type") == "PING":
                self.send_text('{"type":"PONG"}')


def command_frame(cid: str, action: str = "DIAGNOSTIC_DISK_SPACE", payload: Optional[dict] = None) -> bytes:
    return MiniCloud.frame(json.dumps({"type": "COMMAND", "id": cid, "action": action,
                                       "payload": payload if payload is not None else {"threshold_mb": 0},
                                       "timestamp": 1}, separators=(",", ":")))


def start_agent(root: Path, base_url: str, *, rate_limit_rps: int = 1_000_000_000,
                ca_file: Optional[str] = None, log_level: str = "INFO", binary: Optional[Path] = None,
                device_id: str = "bench-device", extra_env: Optional[dict] = None):
    """The agent (`binary`, default agent_binary()) in a sandbox under `root`,
    with ready credentials (no enrollment)."""
    sb = service_sandbox(root, binary=binary or agent_binary())
    sb.write_config(full_config(base_url, secret="bench-secret", device_id=device_id,
                                tenant="bench-tenant", instance_id="0f7c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f",
                                rate_limit_rps=rate_limit_rps, log_level=log_level))
    # No tool stand-ins on PATH: the stand-ins are Python scripts, far slower
    # than the tools they replace; without them `defaults` is simply absent.
    from agent_sandbox import SYSTEM_PATH
    env = {"PATH": SYSTEM_PATH}
    if ca_file:
        dst = sb.host_path(E2E_DIR + "/ca.pem")
        dst.parent.mkdir(parents=True, exist_ok=True)
        dst.write_bytes(Path(ca_file).read_bytes())
        env["SSL_CERT_FILE"] = E2E_DIR + "/ca.pem"
    env.update(extra_env or {})
    return sb, sb.start([], env=env)


# ---- /proc readings ----
CLK_TCK = os.sysconf("SC_CLK_TCK")


def _rollup_kib(pid: int, *fields: str) -> dict:
    """Fields of /proc/<pid>/smaps_rollup in KiB, read at once (0 when absent)."""
    found = dict.fromkeys(fields, 0)
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name = line.split(":", 1)[0]
            if name in found:
                found[name] = int(line.split()[1])
    return found


def pss_kib(pid: int) -> int:
    return _rollup_kib(pid, "Pss")["Pss"]


def anon_kib(pid: int) -> int:
    """The process's anonymous memory (heap, stacks, arenas): what a leak grows.
    Unlike PSS it does not move with how many other processes share its libraries."""
    return _rollup_kib(pid, "Anonymous")["Anonymous"]


def footprint(pid: int) -> dict:
    """Threads, open descriptors, PSS and anonymous memory (KiB) of a process."""
    mem = _rollup_kib(pid, "Pss", "Anonymous")
    return {"threads": threads(pid), "fds": fds(pid), "pss": mem["Pss"], "anon": mem["Anonymous"]}


def footprint_change(first: dict, last: dict, idle_threads: int) -> tuple:
    """Compares two footprint() samples of a long run: a line to print, and the
    leaks it shows (threads past the band of `idle_threads` idle task threads,
    more descriptors, anonymous memory up by more than 1 MB). PSS is printed
    but not judged: it also moves with how many other processes share the
    agent's libraries (builds starting or ending on the machine)."""
    def mb(key):
        return (last[key] - first[key]) / 1024
    line = (f"threads {first['threads']} -> {last['threads']}, fds {first['fds']} -> {last['fds']}, "
            f"PSS {first['pss']} -> {last['pss']} KiB ({mb('pss'):+.2f} MB), "
            f"anonymous {first['anon']} -> {last['anon']} KiB ({mb('anon'):+.2f} MB)")
    leaks = []
    if last["threads"] > first["threads"] + idle_threads:
        leaks.append(f"threads grew from {first['threads']} to {last['threads']}")
    if last["fds"] > first["fds"]:
        leaks.append(f"file descriptors grew from {first['fds']} to {last['fds']}")
    if mb("anon") > 1:
        leaks.append(f"anonymous memory grew by {mb('anon'):.2f} MB")
    return line, leaks


def rss_kib(pid: int) -> int:
    return int(status_field(pid, "VmRSS").split()[0])


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def sched_cpu_seconds(pid: int) -> float:
    """On-CPU time of all the process's live threads from schedstat (ns resolution)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def status_field(pid: int, name: str) -> str:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return ""


def threads(pid: int) -> int:
    return int(status_field(pid, "Threads"))


def fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def percentile(sorted_values, p: float) -> float:
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def loopback_rtt_us(count: int = 1000) -> tuple:
    """Median and p99 of a 64-byte round trip over loopback TCP, same Python client code."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)

    def echo() -> None:
        c, _ = srv.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            d = c.recv(65536)
            if not d:
                break
            c.sendall(d)
        c.close()

    t = threading.Thread(target=echo, daemon=True)
    t.start()
    cl = socket.create_connection(srv.getsockname())
    cl.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    msg = b"x" * 64
    samples = []
    for i in range(count + 100):
        t0 = time.perf_counter_ns()
        cl.sendall(msg)
        got = 0
        while got < len(msg):
            got += len(cl.recv(65536))
        if i >= 100:
            samples.append((time.perf_counter_ns() - t0) / 1000)
    cl.close()
    srv.close()
    samples.sort()
    return percentile(samples, 50), percentile(samples, 99)
