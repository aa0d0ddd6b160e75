#!/usr/bin/python3
"""Local stand-in for the Ostra cloud service.

It speaks the two endpoints the agent uses:

  POST /api/device-agent/register   enrollment (JSON body with an enrollment token)
  GET  /api/device-agent/stream     WebSocket session (Authorization: Bearer <secret>)

and records everything it sees so tests can look at it afterwards.

Use from Python:

    from cloudsim import CloudSim
    with CloudSim(tls=True, tokens={"tok-1"}) as sim:
        ...  # sim.base_url, sim.ca_file, sim.send_command("GET_SYSTEM_INFO"), ...

Use from other languages: ``cloudsim.py serve --control-port 0`` prints one JSON
line ({"base_url", "ca_file", "control_url"}) and serves a small HTTP JSON
control API on the control URL until SIGTERM or SIGINT.

For people: ``cloudsim.py console`` prints the base URL and reads lines
``ACTION [json-payload]`` from stdin, sending each as a command to the agent.
"""

from __future__ import annotations

import argparse
import asyncio
import email.utils
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from typing import Any, Callable, Optional

from aiohttp import WSMsgType, web
from multidict import CIMultiDict

REGISTER_PATH = "/api/device-agent/register"
STREAM_PATH = "/api/device-agent/stream"

# Largest request body the simulator reads (enrollment and control API).
MAX_BODY = 4 * 1024 * 1024


class CloudSimError(Exception):
    """A control call could not be carried out (no connection, bad argument)."""


def _normalise_path(raw: str) -> str:
    """The request path without query, with runs of slashes folded into one."""
    path = raw.split("?", 1)[0]
    while "//" in path:
        path = path.replace("//", "/")
    return path


def generate_tls_material(directory: str) -> tuple[str, str, str]:
    """Make a throw-away CA and a server certificate for 127.0.0.1/localhost.

    Returns (ca_file, cert_file, key_file). Uses the openssl command line.
    """
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write(
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
        )

    def run(*args: str) -> None:
        proc = subprocess.run(
            ["openssl", *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=60,
            check=False,
        )
        if proc.returncode != 0:
            raise CloudSimError(
                f"openssl {args[0]} failed: {proc.stderr.decode(errors='replace').strip()}"
            )

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *curve, "-keyout", ca_key, "-out", ca_pem, "-days", "3",
        "-subj", "/CN=Ostra CloudSim Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-new", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "3", "-extfile", ext)
    return ca_pem, cert, key


class CloudSim:
    """The simulated cloud service, running its own event loop in a thread."""

    def __init__(self, tls: bool = False, tokens: Optional[set] = None,
                 host: str = "127.0.0.1", port: int = 0) -> None:
        self.tls = tls
        self.tokens = set(tokens) if tokens is not None else {"tok-1"}
        self.host = host
        self.port = port
        self.tenant_uuid = str(uuid.uuid4())

        # Behaviour switches (plain attributes; read on every request).
        self.enroll_override: Any = None  # (status, body[, delay]) or callable(record)
        self.refuse_status = 0            # answer every upgrade with this HTTP status
        self.stall_handshake = False      # accept TCP, never answer the upgrade
        self.auto_pong = True             # answer {"type":"PING"} with {"type":"PONG"}
        self.date_offset = 0.0            # seconds added to the Date header of every answer
        self.refuse_until = 0.0           # monotonic time until which upgrades get 503
        self.reading = True               # False: stop reading frames (a cloud that hangs)

        # Answers by correlation id, each counted once; repeats (at-least-once
        # delivery) are counted apart.
        self.answered: dict[str, int] = {}
        self.repeats = 0

        # Recordings (lists only grow; guarded by _cond).
        self.enrollments: list[dict] = []
        self.connections: list[dict] = []
        self.frames: list[dict] = []

        self.ca_file: Optional[str] = None
        self.base_url = ""
        self._devices: dict[str, dict] = {}
        self._device_counter = 0
        self._cmd_counter = 0
        self._cond = threading.Condition()
        self._sockets: dict[int, Any] = {}       # conn index -> (ws, transport)
        self._close_codes: dict[int, int] = {}   # conn index -> code asked by close()
        self._listeners: list[Callable[[str, dict], None]] = []
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runner: Optional[web.AppRunner] = None
        self._stopping: Optional[asyncio.Event] = None
        self._tmpdir: Optional[str] = None
        self._ssl_ctx: Optional[ssl.SSLContext] = None

    # ----------------------------------------------------------------- life
    def __enter__(self) -> "CloudSim":
        self.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def start(self) -> "CloudSim":
        if self._thread is not None:
            return self
        self._tmpdir = tempfile.mkdtemp(prefix="cloudsim-")
        if self.tls:
            self.ca_file, cert, key = generate_tls_material(self._tmpdir)
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(cert, key)
            self._ssl_ctx = ctx
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self.port))
        sock.listen(128)
        self.port = sock.getsockname()[1]
        scheme = "https" if self.tls else "http"
        self.base_url = f"{scheme}://{self.host}:{self.port}"

        self._loop = asyncio.new_event_loop()
        ready = threading.Event()
        failure: list[BaseException] = []

        async def boot() -> None:
            self._stopping = asyncio.Event()
            app = web.Application(client_max_size=MAX_BODY)
            app.router.add_route("*", "/{tail:.*}", self._dispatch)
            app.on_response_prepare.append(self._stamp_date)
            self._runner = web.AppRunner(app, handle_signals=False, access_log=None)
            await self._runner.setup()
            site = web.SockSite(self._runner, sock, ssl_context=self._ssl_ctx,
                                shutdown_timeout=0.5)
            await site.start()

        def run() -> None:
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(boot())
            except BaseException as e:  # noqa: BLE001 - reported to start()
                failure.append(e)
                ready.set()
                return
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="cloudsim", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            self._thread.join()
            self._thread = None
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._thread is None or self._loop is None:
            return
        loop = self._loop

        async def shutdown() -> None:
            assert self._stopping is not None
            self._stopping.set()
            for ws, transport in list(self._sockets.values()):
                if transport is not None:
                    transport.abort()
            if self._runner is not None:
                await self._runner.cleanup()

        try:
            asyncio.run_coroutine_threadsafe(shutdown(), loop).result(timeout=10)
        except Exception:  # noqa: BLE001 - stopping anyway
            pass
        loop.call_soon_threadsafe(loop.stop)
        self._thread.join(timeout=10)
        self._thread = None
        try:
            loop.close()
        except RuntimeError:
            pass
        if self._tmpdir:
            shutil.rmtree(self._tmpdir, ignore_errors=True)
            self._tmpdir = None

    # -------------------------------------------------------------- devices
    def add_device(self, device_id: str, secret: str, tenant: str = "") -> None:
        with self._cond:
            self._devices[device_id] = {"secret": secret, "tenant": tenant}

    def devices(self) -> dict[str, dict]:
        with self._cond:
            return {k: dict(v) for k, v in self._devices.items()}

    def add_listener(self, fn: Callable[[str, dict], None]) -> None:
        """fn(kind, record) is called on the simulator's thread for "enrollment",
        "connect", "disconnect" and "frame" events."""
        self._listeners.append(fn)

    def _emit(self, kind: str, record: dict) -> None:
        for fn in list(self._listeners):
            try:
                fn(kind, record)
            except Exception:  # noqa: BLE001 - a listener must not break the server
                pass

    def _record(self, lst: list, item: dict) -> int:
        with self._cond:
            lst.append(item)
            self._cond.notify_all()
            return len(lst) - 1

    # ------------------------------------------------------------- handlers
    async def _stamp_date(self, _request: web.Request, response: web.StreamResponse) -> None:
        """With a date offset, every answer's Date header shows a clock that far
        off (the server's clock as a client sees it)."""
        if self.date_offset:
            response.headers["Date"] = email.utils.formatdate(time.time() + self.date_offset,
                                                              usegmt=True)

    async def _dispatch(self, request: web.Request) -> web.StreamResponse:
        try:
            path = _normalise_path(request.raw_path)
            if path == REGISTER_PATH:
                if request.method != "POST":
                    return _json_response(405, {"error": "method not allowed"})
                return await self._register(request)
            if path == STREAM_PATH:
                if request.method != "GET":
                    return _json_response(405, {"error": "method not allowed"})
                return await self._stream(request)
            return _json_response(404, {"error": "not found"})
        except (asyncio.CancelledError, ConnectionError):
            raise
        except web.HTTPException:
            raise
        except Exception as e:  # noqa: BLE001 - never let a request kill the server
            return _json_response(400, {"error": f"bad request: {e}"})

    async def _register(self, request: web.Request) -> web.Response:
        try:
            raw_bytes = await request.read()
        except web.HTTPRequestEntityTooLarge:
            return _json_response(413, {"error": "request body too large"})
        raw = raw_bytes.decode("utf-8", errors="replace")
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        record = {
            "t": time.monotonic(),
            "method": request.method,
            "path": request.raw_path,
            "headers": CIMultiDict(request.headers),
            "raw": raw,
            "json": body,
        }
        self._record(self.enrollments, record)
        self._emit("enrollment", record)

        override = self.enroll_override
        if override is not None:
            answer = override(record) if callable(override) else override
            status, text = int(answer[0]), answer[1]
            delay = float(answer[2]) if len(answer) > 2 and answer[2] else 0.0
            if delay > 0:
                try:
                    assert self._stopping is not None
                    await asyncio.wait_for(self._stopping.wait(), timeout=delay)
                except asyncio.TimeoutError:
                    pass
            record["status"] = status
            if isinstance(text, (dict, list)):
                text = json.dumps(text)
            return web.Response(status=status, text="" if text is None else str(text),
                                content_type="application/json")

        if not isinstance(body, dict):
            record["status"] = 400
            return _json_response(400, {"error": "request body must be a JSON object"})
        token = body.get("enrollment_token")
        if not isinstance(token, str) or token not in self.tokens:
            record["status"] = 401
            return _json_response(401, {"error": "invalid enrollment token"})
        with self._cond:
            self._device_counter += 1
            device_id = f"dev-{self._device_counter}"
            secret = secrets.token_hex(24)
            self._devices[device_id] = {"secret": secret, "tenant": self.tenant_uuid}
        record["status"] = 200
        record["device_id"] = device_id
        return _json_response(200, {"deviceId": device_id, "deviceSecret": secret,
                                    "tenantUuid": self.tenant_uuid})

    def _known_secret(self, secret: str) -> bool:
        with self._cond:
            return any(secrets.compare_digest(d["secret"], secret)
                       for d in self._devices.values() if d["secret"])

    async def _stream(self, request: web.Request) -> web.StreamResponse:
        if self.refuse_status:
            return _json_response(int(self.refuse_status), {"error": "refused by simulator"})
        if time.monotonic() < self.refuse_until:
            return _json_response(503, {"error": "refused by simulator for a while"})
        if self.stall_handshake:
            # Hold the request open without an answer until the client gives up
            # (the handler is cancelled) or the simulator stops.
            assert self._stopping is not None
            await self._stopping.wait()
            raise ConnectionResetError("simulator stopping")
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or not self._known_secret(auth[len("Bearer "):]):
            return _json_response(401, {"error": "unauthorized"})
        ws = web.WebSocketResponse(autoping=True, max_msg_size=64 * 1024 * 1024)
        if not ws.can_prepare(request).ok:
            return _json_response(400, {"error": "expected a WebSocket upgrade"})
        transport = request.transport
        await ws.prepare(request)
        conn = {
            "headers": CIMultiDict(request.headers),
            "path": request.raw_path,
            "connected_at": time.monotonic(),
            "closed_at": None,
            "close_code": None,
        }
        with self._cond:
            index = len(self.connections)
            conn["index"] = index
            self.connections.append(conn)
            self._sockets[index] = (ws, transport)
            self._cond.notify_all()
        self._emit("connect", conn)
        try:
            async for msg in ws:
                while not self.reading and not ws.closed:
                    # Hung: nothing more is taken off this connection.
                    await asyncio.sleep(0.05)
                if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                    binary = msg.type == WSMsgType.BINARY
                    text = msg.data.decode("utf-8", errors="replace") if binary else msg.data
                    try:
                        parsed = json.loads(text)
                    except ValueError:
                        parsed = None
                    frame = {"conn": index, "t": time.monotonic(), "text": text,
                             "json": parsed, "binary": binary, "repeat": False}
                    if isinstance(parsed, dict) and parsed.get("type") == "RESPONSE":
                        cid = str(parsed.get("correlation_id"))
                        with self._cond:
                            seen = self.answered.get(cid, 0)
                            self.answered[cid] = seen + 1
                            if seen:
                                self.repeats += 1
                                frame["repeat"] = True
                    self._record(self.frames, frame)
                    self._emit("frame", frame)
                    if (self.auto_pong and isinstance(parsed, dict)
                            and parsed.get("type") == "PING"):
                        await ws.send_str('{"type":"PONG"}')
                elif msg.type == WSMsgType.ERROR:
                    break
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            # When close() woke the reader, finish the close handshake here with
            # the code it asked for (otherwise aiohttp would close with 1000).
            code = self._close_codes.pop(index, None)
            if code is not None and not ws.closed:
                try:
                    await ws.close(code=code)
                except Exception:  # noqa: BLE001 - the peer may be gone already
                    pass
            with self._cond:
                conn["closed_at"] = time.monotonic()
                conn["close_code"] = ws.close_code
                self._sockets.pop(index, None)
                self._cond.notify_all()
            self._emit("disconnect", conn)
        return ws

    # -------------------------------------------------------------- control
    def _call(self, coro: Any, timeout: float = 10.0) -> Any:
        if self._loop is None or self._thread is None:
            coro.close()
            raise CloudSimError("simulator is not running")
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout=timeout)

    def open_connections(self) -> int:
        with self._cond:
            return len(self._sockets)

    def _newest(self) -> Any:
        with self._cond:
            if not self._sockets:
                raise CloudSimError("no open connection")
            return self._sockets[max(self._sockets)][0]

    def send_raw(self, data: Any, binary: bool = False) -> None:
        ws = self._newest()
        if binary:
            payload = data.encode("utf-8") if isinstance(data, str) else bytes(data)
            self._call(ws.send_bytes(payload))
        else:
            text = data.decode("utf-8") if isinstance(data, (bytes, bytearray)) else str(data)
            self._call(ws.send_str(text))

    def send_partial(self, data: Any, keep: int) -> None:
        """Writes the start of a text frame to the newest connection: its header
        announces all of `data`, but only the first `keep` bytes follow (a cloud
        stalling mid-frame). Anything sent on that connection afterwards lands
        inside the announced payload, so switch `auto_pong` off first."""
        payload = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        if not 0 <= keep < len(payload):
            raise CloudSimError("keep must be shorter than the frame's payload")
        n = len(payload)
        if n < 126:
            header = bytes([0x81, n])
        elif n < 1 << 16:
            header = bytes([0x81, 126]) + n.to_bytes(2, "big")
        else:
            header = bytes([0x81, 127]) + n.to_bytes(8, "big")
        with self._cond:
            if not self._sockets:
                raise CloudSimError("no open connection")
            transport = self._sockets[max(self._sockets)][1]

        async def go() -> None:
            transport.write(header + payload[:keep])

        self._call(go())

    def send_raw_many(self, texts: list) -> None:
        """Send text frames back to back (one call into the loop) to the newest connection."""
        ws = self._newest()

        async def go() -> None:
            for text in texts:
                await ws.send_str(text)
        self._call(go())

    def send_command(self, action: str, payload: Any = None, *, id: Optional[str] = None,
                     timestamp: Optional[int] = None, parameters: Any = None,
                     extra: Optional[dict] = None) -> str:
        """Send a COMMAND frame to the newest open connection; returns its id.

        "payload" and "parameters" are left out when None; "timestamp" defaults
        to the current time in seconds; `extra` keys are merged in last.
        """
        if id is None:
            with self._cond:
                self._cmd_counter += 1
                id = f"cmd-{self._cmd_counter}"
        frame: dict[str, Any] = {"type": "COMMAND", "id": id, "action": action}
        if payload is not None:
            frame["payload"] = payload
        frame["timestamp"] = int(time.time()) if timestamp is None else timestamp
        if parameters is not None:
            frame["parameters"] = parameters
        if extra:
            frame.update(extra)
        self.send_raw(json.dumps(frame))
        return id

    def drop(self) -> int:
        """Abort every open connection's TCP without a close frame."""
        async def go() -> int:
            n = 0
            for _, transport in list(self._sockets.values()):
                if transport is not None:
                    transport.abort()
                    n += 1
            return n
        return self._call(go())

    def close(self, code: int = 1000) -> int:
        """Send a close frame with `code` on every open connection."""
        async def go() -> int:
            items = list(self._sockets.items())
            for index, (ws, _) in items:
                # The close handshake completes in the background.
                if code != 1005:
                    self._close_codes[index] = code
                asyncio.ensure_future(_close_ws(ws, code))
            await asyncio.sleep(0)
            return len(items)
        return self._call(go())

    def refuse_for(self, seconds: float) -> None:
        """Answer every upgrade with 503 for the next `seconds`."""
        self.refuse_until = time.monotonic() + seconds

    def stop_reading(self, on: bool = True) -> None:
        """Stop (or resume) reading frames on every connection; TCP stays up."""
        self.reading = not on

    def responses(self, id: str) -> list[dict]:
        with self._cond:
            return [f["json"] for f in self.frames if _is_response(f, id)]

    def wait_frames(self, pred: Callable[[dict], bool], count: int = 1,
                    timeout: float = 10.0) -> list[dict]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [f for f in self.frames if pred(f)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"waited {timeout}s for {count} frame(s), saw {len(found)}")
                self._cond.wait(left)

    def wait_response(self, id: str, timeout: float = 10.0) -> dict:
        return self.wait_frames(lambda f: _is_response(f, id), 1, timeout)[0]["json"]

    def wait_connections(self, n: int, timeout: float = 10.0) -> list[dict]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"waited {timeout}s for {n} connection(s), "
                                       f"saw {len(self.connections)}")
                self._cond.wait(left)
            return list(self.connections)

    def wait_enrollments(self, n: int, timeout: float = 10.0) -> list[dict]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.enrollments) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"waited {timeout}s for {n} enrollment(s)")
                self._cond.wait(left)
            return list(self.enrollments)

    def snapshot(self, what: str) -> list[dict]:
        """JSON-ready copies of the recordings ("frames", "connections", "enrollments")."""
        with self._cond:
            items = list(getattr(self, what))
            return [_jsonable(x) for x in items]


async def _close_ws(ws: web.WebSocketResponse, code: int) -> None:
    try:
        if code == 1005:
            # 1005 never travels: it stands for a close frame without a status code.
            await ws._writer._send_frame(b"", WSMsgType.CLOSE)
            return
        await ws.close(code=code)
    except Exception:  # noqa: BLE001 - the peer may be gone already
        pass


def _is_response(frame: dict, id: str) -> bool:
    j = frame.get("json")
    return isinstance(j, dict) and j.get("type") == "RESPONSE" and j.get("correlation_id") == id


def _jsonable(record: dict) -> dict:
    out = {}
    for k, v in record.items():
        out[k] = dict(v) if isinstance(v, CIMultiDict) else v
    return out


def _json_response(status: int, obj: Any) -> web.Response:
    return web.Response(status=status, text=json.dumps(obj), content_type="application/json")


# ---------------------------------------------------------------- control API
def build_control_app(sim: CloudSim) -> web.Application:
    """The HTTP JSON API that mirrors the CloudSim methods for other languages."""
    routes = web.RouteTableDef()

    async def blocking(fn: Callable, *args: Any, **kw: Any) -> Any:
        return await asyncio.get_running_loop().run_in_executor(None, lambda: fn(*args, **kw))

    async def body(request: web.Request) -> dict:
        if not request.can_read_body:
            return {}
        try:
            data = json.loads(await request.text())
        except ValueError as e:
            raise web.HTTPBadRequest(text=json.dumps({"error": f"invalid JSON: {e}"}),
                                     content_type="application/json")
        if data is None:
            return {}
        if not isinstance(data, dict):
            raise web.HTTPBadRequest(text=json.dumps({"error": "body must be a JSON object"}),
                                     content_type="application/json")
        return data

    def bad(msg: str) -> web.Response:
        return _json_response(400, {"error": msg})

    def num(request: web.Request, key: str, default: float) -> float:
        try:
            return float(request.query.get(key, default))
        except ValueError:
            raise web.HTTPBadRequest(text=json.dumps({"error": f"{key} must be a number"}),
                                     content_type="application/json")

    @routes.post("/send_command")
    async def send_command(request: web.Request) -> web.Response:
        b = await body(request)
        action = b.get("action")
        if not isinstance(action, str):
            return bad("action must be a string")
        extra = b.get("extra")
        if extra is not None and not isinstance(extra, dict):
            return bad("extra must be an object")
        cid = b.get("id")
        if cid is not None and not isinstance(cid, str):
            return bad("id must be a string")
        try:
            sent = await blocking(sim.send_command, action, b.get("payload"), id=cid,
                                  timestamp=b.get("timestamp"),
                                  parameters=b.get("parameters"), extra=extra)
        except CloudSimError as e:
            return _json_response(409, {"error": str(e)})
        return _json_response(200, {"id": sent})

    @routes.post("/send_raw")
    async def send_raw(request: web.Request) -> web.Response:
        b = await body(request)
        data = b.get("data")
        if not isinstance(data, str):
            return bad("data must be a string")
        try:
            await blocking(sim.send_raw, data, bool(b.get("binary", False)))
        except CloudSimError as e:
            return _json_response(409, {"error": str(e)})
        return _json_response(200, {"ok": True})

    @routes.get("/wait_response")
    async def wait_response(request: web.Request) -> web.Response:
        cid = request.query.get("id")
        if cid is None:
            return bad("id is required")
        timeout = num(request, "timeout", 10)
        try:
            frame = await blocking(sim.wait_response, cid, timeout)
        except TimeoutError as e:
            return _json_response(504, {"error": str(e)})
        return _json_response(200, frame)

    @routes.get("/wait_frames")
    async def wait_frames(request: web.Request) -> web.Response:
        """Frames whose JSON "type" equals ?type= (any frame without it)."""
        ftype = request.query.get("type")
        count = int(num(request, "count", 1))
        timeout = num(request, "timeout", 10)

        def pred(f: dict) -> bool:
            j = f.get("json")
            return ftype is None or (isinstance(j, dict) and j.get("type") == ftype)
        try:
            frames = await blocking(sim.wait_frames, pred, count, timeout)
        except TimeoutError as e:
            return _json_response(504, {"error": str(e)})
        return _json_response(200, frames)

    @routes.get("/wait_connections")
    async def wait_connections(request: web.Request) -> web.Response:
        n = int(num(request, "n", 1))
        timeout = num(request, "timeout", 10)
        try:
            await blocking(sim.wait_connections, n, timeout)
        except TimeoutError as e:
            return _json_response(504, {"error": str(e)})
        return _json_response(200, sim.snapshot("connections"))

    @routes.get("/frames")
    async def frames(_: web.Request) -> web.Response:
        return _json_response(200, sim.snapshot("frames"))

    @routes.get("/connections")
    async def connections(_: web.Request) -> web.Response:
        return _json_response(200, sim.snapshot("connections"))

    @routes.get("/enrollments")
    async def enrollments(_: web.Request) -> web.Response:
        return _json_response(200, sim.snapshot("enrollments"))

    @routes.get("/state")
    async def state(_: web.Request) -> web.Response:
        return _json_response(200, {
            "open_connections": sim.open_connections(),
            "connections": len(sim.connections),
            "frames": len(sim.frames),
            "enrollments": len(sim.enrollments),
            "devices": sim.devices(),
            "answered": len(sim.answered),
            "repeats": sim.repeats,
        })

    @routes.post("/drop")
    async def drop(_: web.Request) -> web.Response:
        return _json_response(200, {"dropped": await blocking(sim.drop)})

    @routes.post("/close")
    async def close(request: web.Request) -> web.Response:
        b = await body(request)
        code = b.get("code", 1000)
        if not isinstance(code, int) or isinstance(code, bool):
            return bad("code must be an integer")
        return _json_response(200, {"closed": await blocking(sim.close, code)})

    @routes.post("/refuse")
    async def refuse(request: web.Request) -> web.Response:
        b = await body(request)
        status = b.get("status", 0)
        if not isinstance(status, int) or isinstance(status, bool) or not (
                status == 0 or 100 <= status <= 599):
            return bad("status must be 0 or an HTTP status")
        sim.refuse_status = status
        return _json_response(200, {"refuse_status": status})

    @routes.post("/stall")
    async def stall(request: web.Request) -> web.Response:
        b = await body(request)
        sim.stall_handshake = bool(b.get("on", True))
        return _json_response(200, {"stall": sim.stall_handshake})

    @routes.post("/refuse_for")
    async def refuse_for(request: web.Request) -> web.Response:
        b = await body(request)
        seconds = b.get("seconds", 0)
        if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or seconds < 0:
            return bad("seconds must be a number >= 0")
        sim.refuse_for(float(seconds))
        return _json_response(200, {"refuse_for": seconds})

    @routes.post("/stop_reading")
    async def stop_reading(request: web.Request) -> web.Response:
        b = await body(request)
        sim.stop_reading(bool(b.get("on", True)))
        return _json_response(200, {"reading": sim.reading})

    @routes.post("/auto_pong")
    async def auto_pong(request: web.Request) -> web.Response:
        b = await body(request)
        sim.auto_pong = bool(b.get("on", True))
        return _json_response(200, {"auto_pong": sim.auto_pong})

    @routes.post("/enroll_override")
    async def enroll_override(request: web.Request) -> web.Response:
        if not request.can_read_body:
            sim.enroll_override = None
            return _json_response(200, {"enroll_override": None})
        try:
            data = json.loads(await request.text())
        except ValueError as e:
            return bad(f"invalid JSON: {e}")
        if data is None:
            sim.enroll_override = None
            return _json_response(200, {"enroll_override": None})
        if not isinstance(data, dict):
            return bad("body must be a JSON object or null")
        status = data.get("status")
        text = data.get("body", "")
        delay = data.get("delay", 0)
        if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 599:
            return bad("status must be an HTTP status")
        if text is None:
            text = ""
        if not isinstance(text, str):
            return bad("body must be a string")
        if not isinstance(delay, (int, float)) or isinstance(delay, bool) or delay < 0:
            return bad("delay must be a non-negative number")
        sim.enroll_override = (status, text, float(delay))
        return _json_response(200, {"enroll_override": [status, text, delay]})

    @routes.post("/date_offset")
    async def date_offset(request: web.Request) -> web.Response:
        b = await body(request)
        seconds = b.get("seconds", 0)
        if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or \
                abs(seconds) > 100 * 365 * 86400:
            return bad("seconds must be a number of at most a hundred years")
        sim.date_offset = float(seconds)
        return _json_response(200, {"date_offset": sim.date_offset})

    @routes.post("/add_device")
    async def add_device(request: web.Request) -> web.Response:
        b = await body(request)
        device_id = b.get("device_id", b.get("id"))
        secret = b.get("secret")
        tenant = b.get("tenant", "")
        if not all(isinstance(x, str) for x in (device_id, secret, tenant)) or not secret:
            return bad("device_id, secret (non-empty) and tenant must be strings")
        sim.add_device(device_id, secret, tenant)
        return _json_response(200, {"ok": True})

    @routes.post("/add_token")
    async def add_token(request: web.Request) -> web.Response:
        b = await body(request)
        token = b.get("token")
        if not isinstance(token, str) or not token:
            return bad("token must be a non-empty string")
        sim.tokens.add(token)
        return _json_response(200, {"ok": True})

    @web.middleware
    async def errors(request: web.Request, handler: Callable) -> web.StreamResponse:
        try:
            return await handler(request)
        except web.HTTPException:
            raise
        except (asyncio.CancelledError, ConnectionError):
            raise
        except Exception as e:  # noqa: BLE001 - keep the control API alive
            return _json_response(400, {"error": f"bad request: {e}"})

    app = web.Application(middlewares=[errors], client_max_size=MAX_BODY)
    app.add_routes(routes)
    return app


def _parse_device(text: str) -> tuple[str, str, str]:
    parts = text.split(":", 2)
    if len(parts) < 2 or not parts[0] or not parts[1]:
        raise argparse.ArgumentTypeError("expected ID:SECRET[:TENANT]")
    return parts[0], parts[1], parts[2] if len(parts) > 2 else ""


def _make_sim(args: argparse.Namespace) -> CloudSim:
    tokens = set(args.token) if args.token else {"tok-1"}
    sim = CloudSim(tls=args.tls, tokens=tokens, host=args.host, port=args.port)
    sim.date_offset = float(args.date_offset)
    for device_id, secret, tenant in getattr(args, "device", None) or []:
        sim.add_device(device_id, secret, tenant)
    return sim


def serve(args: argparse.Namespace) -> int:
    sim = _make_sim(args).start()

    async def main() -> None:
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        runner = web.AppRunner(build_control_app(sim), handle_signals=False, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", args.control_port, shutdown_timeout=0.5)
        await site.start()
        port = runner.addresses[0][1]
        line = {"base_url": sim.base_url, "ca_file": sim.ca_file,
                "control_url": f"http://127.0.0.1:{port}"}
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()
        await stop.wait()
        await runner.cleanup()

    try:
        asyncio.run(main())
    finally:
        sim.stop()
    return 0


def console(args: argparse.Namespace) -> int:
    sim = _make_sim(args)
    out_lock = threading.Lock()

    def say(text: str) -> None:
        with out_lock:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()

    def on_event(kind: str, rec: dict) -> None:
        if kind == "enrollment":
            j = rec.get("json")
            host = j.get("hostname") if isinstance(j, dict) else None
            say(f"[enrollment] {rec['path']} hostname={host!r}")
        elif kind == "connect":
            say(f"[connected] #{rec['index']} device={rec['headers'].get('X-Device-ID', '')!r}")
        elif kind == "disconnect":
            say(f"[disconnected] #{rec['index']} code={rec['close_code']}")
        elif kind == "frame":
            j = rec.get("json")
            if isinstance(j, dict) and j.get("type") == "PING":
                return
            if isinstance(j, dict) and rec.get("repeat"):
                say(f"[frame #{rec['conn']}] repeat of the answer to {j.get('correlation_id')!r} "
                    "(already received; ignored)")
            elif isinstance(j, dict):
                say(f"[frame #{rec['conn']}] " + json.dumps(j, indent=2, sort_keys=False))
            else:
                say(f"[frame #{rec['conn']}] (not JSON) {rec['text']!r}")

    sim.add_listener(on_event)
    sim.start()
    say(f"Cloud simulator at {sim.base_url}")
    if sim.ca_file:
        say(f"CA certificate: {sim.ca_file} (export SSL_CERT_FILE={sim.ca_file})")
    say(f"Enrollment tokens: {', '.join(sorted(sim.tokens))}")
    say("Type: ACTION [json-payload]   e.g. DEVICE_STATE_DIAGNOSTICS  or  "
        'CUSTOM_SCRIPT {"script":"echo hi"}   (quit to end)')
    try:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            if line in ("quit", "exit"):
                break
            action, _, rest = line.partition(" ")
            payload = None
            if rest.strip():
                try:
                    payload = json.loads(rest)
                except ValueError as e:
                    say(f"! payload is not JSON: {e}")
                    continue
            try:
                cid = sim.send_command(action, payload)
                say(f"> sent {action} as {cid}")
            except CloudSimError as e:
                say(f"! {e}")
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()
    return 0


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(description="Local Ostra cloud simulator")
    sub = parser.add_subparsers(dest="mode", required=True)
    for name in ("serve", "console"):
        p = sub.add_parser(name)
        p.add_argument("--tls", action="store_true", help="serve HTTPS/WSS with a generated CA")
        p.add_argument("--token", action="append", help="accepted enrollment token (repeatable)")
        p.add_argument("--host", default="127.0.0.1")
        p.add_argument("--port", type=int, default=0)
        p.add_argument("--device", action="append", type=_parse_device,
                       help="pre-registered device ID:SECRET[:TENANT] (repeatable)")
        p.add_argument("--date-offset", type=float, default=0.0, metavar="SECONDS",
                       help="send every answer's Date header this many seconds off (negative: behind)")
        if name == "serve":
            p.add_argument("--control-port", type=int, default=0)
    args = parser.parse_args(argv)
    return serve(args) if args.mode == "serve" else console(args)


if __name__ == "__main__":
    sys.exit(main())
