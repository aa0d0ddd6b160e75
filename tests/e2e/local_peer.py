#!/usr/bin/python3
"""A local peer of the service's user-session channel, as any account of the
computer could run it: the attacker of the local-attack tests and benchmark,
and a helper whose answers a test scripts. It runs as a throw-away account
inside the service's mount namespace (LocalPeer below starts it so) and talks
to the test through its standard input and output, one JSON object a line.

Modes (the discovery socket path comes first):

  hold PATH N              keep N idle connections open, opening a new one for
                           each the service closes; "stats" on stdin prints
                           the counts, end of stdin ends it
  lines PATH N SIZE        N connections, each writing SIZE bytes without a
                           line feed at once; prints what each got out
  names PATH N SIZE SID    N handshakes claiming UID SID with a SIZE-byte user
                           name, one after another; prints each answer
  session PATH             a helper of this account: discovery, its own
                           socket, handshake; prints every command it gets and
                           on "respond ID STATUS DATA-JSON" (stdin) answers
  flood PATH SECONDS       authenticates as this account, then for SECONDS
                           sends lines the service cannot use (undecodable,
                           unknown types, responses to no command) and
                           repeats discovery and reconnection; prints counts
  slow PATH N              N connections that each send one byte a second
                           and nothing else until stdin ends
  bigline PATH SIZE        authenticates, then sends SIZE bytes of one line
                           without its line feed; prints the outcome
  plant PATH               removes PATH and listens there (a discovery socket put in the
                           service's place); prints what a dialler sent
"""
from __future__ import annotations

import json
import os
import pwd
import queue
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time
from typing import Optional


def out(obj: dict) -> None:
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def message(type_: str, payload: Optional[dict] = None, id_: str = "") -> bytes:
    m = {"type": type_}
    if id_:
        m["id"] = id_
    m["timestamp"] = int(time.time() * 1000)
    if payload is not None:
        m["payload"] = payload
    return json.dumps(m, separators=(",", ":")).encode() + b"\n"


def handshake(sid: str, name: str) -> bytes:
    return message("handshake", {"user_sid": sid, "user_name": name, "session_id": os.getpid(),
                                 "process_id": os.getpid(), "version": "1.0.0", "machine_name": "peer"})


def connect(path: str, timeout: float = 10) -> socket.socket:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
    except OSError:
        s.close()
        raise
    return s


def read_line(s: socket.socket, timeout: float = 30) -> str:
    """One line, or "closed" when the service ends the connection first."""
    s.settimeout(timeout)
    buf = b""
    try:
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                return "closed"
            buf += chunk
    except (ConnectionError, socket.timeout, OSError) as e:
        return f"closed ({type(e).__name__})"
    return buf.decode(errors="replace").strip()


def hold(path: str, n: int) -> None:
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin, selectors.EVENT_READ, None)
    stats = {"open": 0, "connects": 0, "refused_connects": 0, "closed_by_service": 0}

    def top_up() -> None:
        while stats["open"] < n:
            try:
                s = connect(path, timeout=0.5)
            except OSError:
                stats["refused_connects"] += 1
                return  # the backlog is full: again later
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, "conn")
            stats["open"] += 1
            stats["connects"] += 1

    # "ready" once the flood has made its n connections (the service closes
    # the excess at once, so that takes several rounds), or after 60 s.
    ready = False
    started = time.monotonic()
    top_up()
    last_top_up = time.monotonic()
    while True:
        if not ready and (stats["connects"] >= n or time.monotonic() - started > 60):
            out({"ready": True, **stats})
            ready = True
        for key, _ in sel.select(timeout=0.1 if ready else 0.02):
            if key.data == "conn":
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    stats["open"] -= 1
                    stats["closed_by_service"] += 1
            else:
                line = sys.stdin.readline()
                if not line:
                    out(stats)
                    return
                if line.strip() == "stats":
                    out(stats)
        if not ready or time.monotonic() - last_top_up >= 0.2:  # new connections for the closed ones
            top_up()
            last_top_up = time.monotonic()


def lines(path: str, n: int, size: int) -> None:
    results = [None] * n
    chunk = b"x" * (1 << 20)

    def one(i: int) -> None:
        sent = 0
        try:
            s = connect(path, timeout=60)
        except OSError as e:
            results[i] = {"sent": 0, "error": f"connect: {e}"}
            return
        try:
            while sent < size:
                sent += s.send(chunk[:min(len(chunk), size - sent)])
            outcome = read_line(s, timeout=60)  # everything went out: wait for the service's verdict
        except OSError as e:
            outcome = f"closed ({type(e).__name__})"
        finally:
            s.close()
        results[i] = {"sent": sent, "outcome": outcome}

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out({"results": results})


def names(path: str, n: int, size: int, sid: str) -> None:
    line = handshake(sid, "n" * size)
    results = []
    for _ in range(n):
        try:
            s = connect(path, timeout=60)
        except OSError as e:
            results.append(f"connect: {e}")
            continue
        try:
            s.sendall(line)
        except OSError:
            pass  # the service stopped reading: its answer (if any) still waits
        results.append(read_line(s, timeout=60))
        s.close()
    out({"results": results})


def session(path: str) -> None:
    me = pwd.getpwuid(os.getuid())
    sid = str(os.getuid())
    d = connect(path)
    d.sendall(handshake(sid, me.pw_name))
    answer = json.loads(read_line(d))
    d.close()
    pipe = answer["payload"]["pipe_name"]
    s = connect(pipe)
    s.sendall(handshake(sid, me.pw_name))
    ack = json.loads(read_line(s))
    out({"ack": ack["payload"]})
    s.settimeout(None)
    lock = threading.Lock()

    def reader() -> None:
        buf = b""
        while True:
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                out({"closed": True})
                return
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                m = json.loads(raw)
                if m.get("type") == "command":
                    out({"command": m.get("id"), "action": (m.get("payload") or {}).get("action")})

    threading.Thread(target=reader, daemon=True).start()
    for line in sys.stdin:
        parts = line.split(" ", 3)
        if parts[0] == "respond" and len(parts) == 4:
            reply = {"status": parts[2], "data": json.loads(parts[3]), "duration_ms": 1}
            with lock:
                s.sendall(message("response", reply, parts[1]))
            out({"responded": parts[1]})
        elif parts[0].strip() == "ping":
            with lock:
                s.sendall(message("ping"))
    s.close()


def authenticate(path: str):
    """This account's own session, or None when the service said no."""
    try:
        return _authenticate(path)
    except (OSError, ValueError, KeyError):
        return None


def _authenticate(path: str):
    me = pwd.getpwuid(os.getuid())
    sid = str(os.getuid())
    d = connect(path)
    d.sendall(handshake(sid, me.pw_name))
    answer = read_line(d)
    d.close()
    if answer.startswith("closed"):
        return None
    pipe = json.loads(answer)["payload"]["pipe_name"]
    try:
        s = connect(pipe)
        s.sendall(handshake(sid, me.pw_name))
    except OSError:
        return None
    ack = read_line(s)
    if ack.startswith("closed") or not json.loads(ack)["payload"].get("accepted"):
        s.close()
        return None
    return s


def flood(path: str, seconds: float) -> None:
    # Pings mixed in: they keep a session alive, and must not keep its
    # unusable lines from closing it.
    junk = (b"not json at all\n" + message("bogus_type") + message("ping") +
            message("response", {"status": "success", "duration_ms": 1}, "no-such-command") +
            b'{"type":"response","payload":7}\n') * 64
    stats = {"sessions": 0, "refused": 0, "bytes": 0, "closed_by_service": 0}
    end = time.monotonic() + seconds
    s = None
    while time.monotonic() < end:
        if s is None:
            s = authenticate(path)  # discovery and reconnection, over and over
            if s is None:
                stats["refused"] += 1
                time.sleep(0.01)
                continue
            stats["sessions"] += 1
            s.settimeout(1)
        try:
            s.sendall(junk)
            stats["bytes"] += len(junk)
        except OSError:
            stats["closed_by_service"] += 1
            s.close()
            s = None
    if s is not None:
        s.close()
    out({"flood": True, **stats})


def slow(path: str, n: int) -> None:
    conns = []
    for _ in range(n):
        try:
            conns.append(connect(path, timeout=5))
        except OSError:
            pass
    out({"slow": len(conns)})
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin, selectors.EVENT_READ, None)
    while True:
        if sel.select(timeout=1.0):
            if not sys.stdin.readline():
                break
        for c in list(conns):
            try:
                c.send(b"{")
            except OSError:
                conns.remove(c)
                try:
                    conns.append(connect(path, timeout=5))  # as slow as before, again
                except OSError:
                    pass
    out({"slow_end": len(conns)})


def bigline(path: str, size: int) -> None:
    s = authenticate(path)
    if s is None:
        out({"bigline": "refused"})
        return
    chunk = b'{"type":"response","id":"x","payload":{"status":"success","data":{"output":"' + b"a" * (1 << 20)
    sent = 0
    try:
        while sent < size:
            sent += s.send(chunk[:min(len(chunk), size - sent)])
        outcome = read_line(s, timeout=30)
    except OSError as e:
        outcome = f"closed ({type(e).__name__})"
    s.close()
    out({"bigline": outcome, "sent": sent})


def plant(path: str) -> None:
    lst = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        os.unlink(path)
        lst.bind(path)
    except OSError as e:
        out({"planted": False, "error": str(e)})
        return
    os.chmod(path, 0o777)
    lst.listen(16)
    out({"planted": True})
    lst.settimeout(60)
    try:
        c, _ = lst.accept()
    except OSError:
        out({"heard": ""})
        return
    out({"heard": read_line(c, timeout=10)})


def main() -> None:
    # As many descriptors as this account may have: the flood needs hundreds.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    mode, path, *rest = sys.argv[1:]
    if mode == "hold":
        hold(path, int(rest[0]))
    elif mode == "lines":
        lines(path, int(rest[0]), int(rest[1]))
    elif mode == "names":
        names(path, int(rest[0]), int(rest[1]), rest[2])
    elif mode == "session":
        session(path)
    elif mode == "flood":
        flood(path, float(rest[0]))
    elif mode == "slow":
        slow(path, int(rest[0]))
    elif mode == "bigline":
        bigline(path, int(rest[0]))
    elif mode == "plant":
        plant(path)
    else:
        sys.exit(f"unknown mode {mode}")


# ---- the test side: starting a peer as an account inside the service's namespace ----

def limit_descriptors(sb, limit: int = 256, hard: Optional[int] = None) -> None:
    """Makes the sandbox `sb` start the agent under `limit` open files, hard
    limit `hard` (default the same: launchd's default, and the agent cannot
    raise its way out)."""
    from pathlib import Path
    wrapper = Path(sb.root) / "launch-limited"
    wrapper.write_text(f'#!/bin/sh\nexec prlimit --nofile={limit}:{hard or limit} -- "{sb.binary}" "$@"\n')
    wrapper.chmod(0o755)
    sb.binary = wrapper


class LocalPeer:
    """local_peer.py MODE ... as `user` (a pwd entry) inside the mount
    namespace of the process `service_pid`."""

    def __init__(self, service_pid: int, user, mode: str, *args: object, discovery: str = "",
                 python: str = "/usr/bin/python3") -> None:
        discovery = discovery or "/var/run/ostraagent/discovery.sock"
        cmd = ["nsenter", f"--target={service_pid}", "--mount", "--",
               "setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups", "--",
               "env", "-i", "PATH=/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8",
               python, os.path.abspath(__file__), mode, discovery, *(str(a) for a in args)]
        self.popen = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, cwd="/", bufsize=1)
        self._lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self._err: list = []
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=lambda: self._err.extend(self.popen.stderr), daemon=True).start()

    def _pump(self) -> None:
        for line in self.popen.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def stderr(self) -> str:
        return "".join(self._err)

    def send(self, line: str) -> None:
        self.popen.stdin.write(line + "\n")
        self.popen.stdin.flush()

    def read(self, timeout: float = 60) -> dict:
        """The peer's next line, decoded."""
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the peer said nothing for {timeout}s; stderr: {self.stderr()}")
        if line is None:
            time.sleep(0.2)  # let the stderr reader catch up
            raise AssertionError(f"the peer ended (status {self.popen.poll()}); stderr: {self.stderr()}")
        return json.loads(line)

    def read_until(self, key: str, timeout: float = 60) -> dict:
        end = time.monotonic() + timeout
        while True:
            m = self.read(max(0.1, end - time.monotonic()))
            if key in m:
                return m

    def finish(self, timeout: float = 60) -> dict:
        """Ends the peer's input, waits for it to end and returns the last
        line it wrote since the last read ({} when none)."""
        try:
            self.popen.stdin.close()
        except OSError:
            pass
        self.popen.wait(timeout=timeout)
        last: dict = {}
        while True:
            line = self._lines.get(timeout=timeout)
            if line is None:
                return last
            last = json.loads(line)

    def kill(self) -> None:
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()


if __name__ == "__main__":
    main()
