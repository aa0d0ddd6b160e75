"""Tests of the cloud simulator itself (run with /usr/bin/python3 -m pytest)."""

import asyncio
import email.utils
import json
import os
import queue
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import aiohttp
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloudsim import CloudSim, CloudSimError  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REGISTER = "/api/device-agent/register"
STREAM = "/api/device-agent/stream"


def run(coro):
    return asyncio.run(coro)


async def post(url, data, ca=None, headers=None):
    ctx = ssl.create_default_context(cafile=ca) if ca else None
    async with aiohttp.ClientSession() as s:
        async with s.post(url, data=data, ssl=ctx, headers=headers or {}) as r:
            return r.status, await r.text()


@pytest.fixture(params=[False, True], ids=["http", "https"])
def sim(request):
    with CloudSim(tls=request.param, tokens={"tok-1"}) as s:
        yield s


class TestEnrollment:
    def test_known_token_is_accepted_and_device_remembered(self, sim):
        body = json.dumps({"enrollment_token": "tok-1", "hostname": "h"})
        status, text = run(post(sim.base_url + REGISTER, body, sim.ca_file,
                                {"Content-Type": "application/json"}))
        assert status == 200
        answer = json.loads(text)
        assert answer["deviceId"] == "dev-1"
        assert len(answer["deviceSecret"]) >= 32
        assert answer["tenantUuid"] == sim.tenant_uuid
        assert sim.devices()["dev-1"]["secret"] == answer["deviceSecret"]
        rec = sim.enrollments[0]
        assert rec["raw"] == body
        assert rec["json"] == {"enrollment_token": "tok-1", "hostname": "h"}
        assert rec["headers"]["content-type"] == "application/json"
        assert rec["path"] == REGISTER

    @pytest.mark.parametrize("body,status,error", [
        ('{"enrollment_token":"nope"}', 401, "invalid enrollment token"),
        ('{"enrollment_token":5}', 401, "invalid enrollment token"),
        ("{}", 401, "invalid enrollment token"),
        ("not json", 400, "request body must be a JSON object"),
        ("[1,2]", 400, "request body must be a JSON object"),
        ("", 400, "request body must be a JSON object"),
    ])
    def test_refused(self, sim, body, status, error):
        got, text = run(post(sim.base_url + REGISTER, body, sim.ca_file))
        assert got == status
        assert json.loads(text) == {"error": error}
        assert sim.enrollments[0]["raw"] == body
        assert sim.devices() == {}

    def test_double_slash_path_is_served_and_recorded_verbatim(self, sim):
        status, _ = run(post(sim.base_url + "/" + REGISTER, '{"enrollment_token":"tok-1"}',
                             sim.ca_file))
        assert status == 200
        assert sim.enrollments[0]["path"] == "/" + REGISTER

    def test_override_tuple_and_callable(self, sim):
        sim.enroll_override = (201, '{"deviceId":"a","deviceSecret":"b"}')
        status, text = run(post(sim.base_url + REGISTER, '{"enrollment_token":"tok-1"}',
                                sim.ca_file))
        assert (status, text) == (201, '{"deviceId":"a","deviceSecret":"b"}')
        sim.enroll_override = lambda rec: (500, "token was " + rec["json"]["enrollment_token"])
        status, text = run(post(sim.base_url + REGISTER, '{"enrollment_token":"x"}',
                                sim.ca_file))
        assert (status, text) == (500, "token was x")
        assert sim.devices() == {}

    def test_unknown_path_is_404(self, sim):
        status, _ = run(post(sim.base_url + "/api/other", "{}", sim.ca_file))
        assert status == 404


async def ws_connect(sim, secret, **kw):
    ctx = ssl.create_default_context(cafile=sim.ca_file) if sim.ca_file else None
    session = aiohttp.ClientSession()
    try:
        ws = await session.ws_connect(sim.base_url + STREAM, ssl=ctx,
                                      headers={"Authorization": f"Bearer {secret}",
                                               "X-Device-ID": "d1"}, **kw)
    except BaseException:
        await session.close()
        raise
    return session, ws


class TestStream:
    @pytest.mark.parametrize("auth", [None, "Bearer wrong", "Bearer ", "Basic s1", "s1"])
    def test_bad_bearer_gets_401_without_upgrade(self, sim, auth):
        sim.add_device("d1", "s1")

        async def go():
            ctx = ssl.create_default_context(cafile=sim.ca_file) if sim.ca_file else None
            headers = {} if auth is None else {"Authorization": auth}
            async with aiohttp.ClientSession() as s:
                with pytest.raises(aiohttp.WSServerHandshakeError) as e:
                    await s.ws_connect(sim.base_url + STREAM, ssl=ctx, headers=headers)
                return e.value.status
        assert run(go()) == 401
        assert sim.connections == []

    def test_frames_commands_and_responses(self, sim):
        sim.add_device("d1", "s1", "t1")

        async def go():
            session, ws = await ws_connect(sim, "s1")
            try:
                loop = asyncio.get_running_loop()
                await loop.run_in_executor(None, sim.wait_connections, 1, 5)
                cid = await loop.run_in_executor(
                    None, lambda: sim.send_command("GET_SYSTEM_INFO", {"a": 1}, timestamp=7))
                msg = await ws.receive(timeout=5)
                cmd = json.loads(msg.data)
                assert cmd == {"type": "COMMAND", "id": cid, "action": "GET_SYSTEM_INFO",
                               "payload": {"a": 1}, "timestamp": 7}
                await ws.send_str('{"type":"PING"}')
                pong = await ws.receive(timeout=5)
                assert pong.data == '{"type":"PONG"}'
                await ws.send_bytes(json.dumps({"type": "RESPONSE", "correlation_id": cid,
                                                "status": "SUCCESS"}).encode())
                await ws.send_str("not json")
                got = await loop.run_in_executor(None, sim.wait_response, cid, 5)
                assert got["status"] == "SUCCESS"
                await loop.run_in_executor(
                    None, lambda: sim.wait_frames(lambda f: f["text"] == "not json", 1, 5))
            finally:
                await ws.close()
                await session.close()
        run(go())
        kinds = [(f["conn"], f["binary"], f["json"]) for f in sim.frames]
        assert kinds[0] == (0, False, {"type": "PING"})
        assert kinds[1][1] is True and kinds[1][2]["type"] == "RESPONSE"
        assert kinds[2] == (0, False, None)
        assert sim.frames[2]["text"] == "not json"
        assert len(sim.responses("cmd-1")) == 1
        conn = sim.connections[0]
        assert conn["headers"]["authorization"] == "Bearer s1"
        assert conn["headers"]["x-device-id"] == "d1"
        deadline = time.monotonic() + 5
        while conn["closed_at"] is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert conn["closed_at"] is not None and conn["closed_at"] >= conn["connected_at"]

    def test_send_without_connection_raises(self, sim):
        with pytest.raises(CloudSimError):
            sim.send_command("X")
        with pytest.raises(TimeoutError):
            sim.wait_response("none", timeout=0.1)

    def test_drop_aborts_without_close_frame(self, sim):
        sim.add_device("d1", "s1")

        async def go():
            session, ws = await ws_connect(sim, "s1", autoclose=False)
            try:
                loop = asyncio.get_running_loop()
                await loop.run_in_executor(None, sim.wait_connections, 1, 5)
                assert await loop.run_in_executor(None, sim.drop) == 1
                msg = await ws.receive(timeout=5)
                # An aborted TCP connection: the client sees no CLOSE frame.
                assert msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
            finally:
                await session.close()
        run(go())

    def test_close_sends_close_frame_with_code(self, sim):
        sim.add_device("d1", "s1")

        async def go():
            session, ws = await ws_connect(sim, "s1", autoclose=False)
            try:
                loop = asyncio.get_running_loop()
                await loop.run_in_executor(None, sim.wait_connections, 1, 5)
                await loop.run_in_executor(None, sim.close, 4001)
                msg = await ws.receive(timeout=5)
                assert msg.type == aiohttp.WSMsgType.CLOSE
                assert msg.data == 4001
                await ws.close()
            finally:
                await session.close()
        run(go())
        deadline = time.monotonic() + 5
        while sim.open_connections() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert sim.open_connections() == 0

    def test_refuse_and_accept_again(self, sim):
        sim.add_device("d1", "s1")
        sim.refuse_status = 503

        async def go():
            with pytest.raises(aiohttp.WSServerHandshakeError) as e:
                await ws_connect(sim, "s1")
            assert e.value.status == 503
            sim.refuse_status = 0
            session, ws = await ws_connect(sim, "s1")
            await ws.close()
            await session.close()
        run(go())
        assert len(sim.connections) == 1

    def test_refuse_for_a_while_then_accept(self, sim):
        sim.add_device("d1", "s1")
        sim.refuse_for(0.5)

        async def go():
            with pytest.raises(aiohttp.WSServerHandshakeError) as e:
                await ws_connect(sim, "s1")
            assert e.value.status == 503
            await asyncio.sleep(0.6)
            session, ws = await ws_connect(sim, "s1")
            await ws.close()
            await session.close()
        run(go())
        assert len(sim.connections) == 1

    def test_stop_reading_holds_frames_until_resumed(self, sim):
        sim.add_device("d1", "s1")

        async def go():
            session, ws = await ws_connect(sim, "s1")
            sim.wait_connections(1)
            sim.stop_reading()
            await ws.send_str('{"type":"PING"}')
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(ws.receive(), 0.5)  # no PONG from a hung cloud
            assert sim.frames == []
            sim.stop_reading(False)
            msg = await asyncio.wait_for(ws.receive(), 5)
            assert msg.data == '{"type":"PONG"}'
            await ws.close()
            await session.close()
        run(go())

    def test_repeated_answers_are_counted_once(self, sim):
        sim.add_device("d1", "s1")

        async def go():
            session, ws = await ws_connect(sim, "s1")
            answer = '{"correlation_id":"c-1","status":"SUCCESS","timestamp":1,"type":"RESPONSE"}'
            for _ in range(3):
                await ws.send_str(answer)
            await ws.send_str(answer.replace("c-1", "c-2"))
            sim.wait_frames(lambda f: True, 4)
            await ws.close()
            await session.close()
        run(go())
        assert sim.answered == {"c-1": 3, "c-2": 1}
        assert sim.repeats == 2
        assert [f["repeat"] for f in sim.frames] == [False, True, True, False]

    def test_partial_frame_stalls_mid_frame(self, sim):
        sim.add_device("d1", "s1")
        sim.auto_pong = False

        async def go():
            session, ws = await ws_connect(sim, "s1", autoclose=False)
            try:
                loop = asyncio.get_running_loop()
                await loop.run_in_executor(None, sim.wait_connections, 1, 5)
                with pytest.raises(CloudSimError):
                    await loop.run_in_executor(None, sim.send_partial, "abc", 3)
                frame = json.dumps({"type": "COMMAND", "id": "x" * 300})
                await loop.run_in_executor(None, sim.send_partial, frame, 40)
                # Only part of the frame arrived: nothing complete to read.
                with pytest.raises(asyncio.TimeoutError):
                    await ws.receive(timeout=0.5)
                assert await loop.run_in_executor(None, sim.drop) == 1
                msg = await ws.receive(timeout=5)
                assert msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
            finally:
                await session.close()
        run(go())

    def test_stall_never_answers_the_upgrade(self, sim):
        sim.add_device("d1", "s1")
        sim.stall_handshake = True

        async def go():
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(ws_connect(sim, "s1"), timeout=0.5)
        run(go())
        assert sim.connections == []


def test_tls_certificate_names_loopback_and_chains_to_ca():
    with CloudSim(tls=True) as sim:
        out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{sim.port}",
                              "-CAfile", sim.ca_file, "-verify_return_error",
                              "-verify_ip", "127.0.0.1", "-servername", "localhost"],
                             input=b"", capture_output=True, timeout=20)
        assert b"Verify return code: 0 (ok)" in out.stdout
        # A client without the CA must refuse the certificate.
        ctx = ssl.create_default_context()
        with pytest.raises(urllib.error.URLError):
            urllib.request.urlopen(sim.base_url + "/x", context=ctx, timeout=5)


def _start_served():
    return subprocess.Popen(
        [sys.executable, os.path.join(HERE, "cloudsim.py"), "serve", "--tls",
         "--token", "tok-9", "--device", "d1:s1:t1", "--control-port", "0"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)


def _serve_fixture():
    proc = _start_served()
    try:
        line = proc.stdout.readline()
        info = json.loads(line)
        yield proc, info
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()


@pytest.fixture
def served():
    yield from _serve_fixture()


@pytest.fixture(scope="module")
def served_shared():
    """One serve-mode process for tests that do not change its state."""
    yield from _serve_fixture()


def control(info, method, path, body=None, expect=200):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(info["control_url"] + path, data=data, method=method)
    try:
        with urllib.request.urlopen(req, timeout=15) as r:
            assert r.status == expect
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        assert e.code == expect, e.read()
        return json.loads(e.read())


class TestServeMode:
    def test_json_line_and_control_api(self, served):
        proc, info = served
        assert info["base_url"].startswith("https://127.0.0.1:")
        assert os.path.exists(info["ca_file"])
        assert info["control_url"].startswith("http://127.0.0.1:")
        ca = info["ca_file"]

        # Enrollment with the command-line token, then an override.
        status, _ = run(post(info["base_url"] + REGISTER, '{"enrollment_token":"tok-9"}', ca))
        assert status == 200
        control(info, "POST", "/enroll_override", {"status": 201, "body": "later"})
        assert run(post(info["base_url"] + REGISTER, "{}", ca)) == (201, "later")
        control(info, "POST", "/enroll_override", None)
        assert run(post(info["base_url"] + REGISTER, "{}", ca))[0] == 401
        enrollments = control(info, "GET", "/enrollments")
        assert [e["status"] for e in enrollments] == [200, 201, 401]
        assert enrollments[0]["raw"] == '{"enrollment_token":"tok-9"}'

        # A command round trip over the pre-registered device.
        async def agent():
            ctx = ssl.create_default_context(cafile=ca)
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(info["base_url"] + STREAM, ssl=ctx,
                                        headers={"Authorization": "Bearer s1"}) as ws:
                    msg = await ws.receive(timeout=10)
                    cmd = json.loads(msg.data)
                    await ws.send_str(json.dumps({"type": "RESPONSE",
                                                  "correlation_id": cmd["id"],
                                                  "status": "SUCCESS", "data": cmd["payload"]}))
                    closing = await ws.receive(timeout=10)
                    return cmd, closing

        async def scenario():
            task = asyncio.ensure_future(agent())
            loop = asyncio.get_running_loop()
            conns = await loop.run_in_executor(
                None, lambda: control(info, "GET", "/wait_connections?n=1&timeout=10"))
            assert conns[0]["headers"]["Authorization"] == "Bearer s1"
            sent = await loop.run_in_executor(None, lambda: control(
                info, "POST", "/send_command", {"action": "A", "payload": {"k": "v"},
                                                "id": "c-1", "timestamp": 5}))
            assert sent == {"id": "c-1"}
            resp = await loop.run_in_executor(
                None, lambda: control(info, "GET", "/wait_response?id=c-1&timeout=10"))
            assert resp["data"] == {"k": "v"}
            await loop.run_in_executor(None, lambda: control(info, "POST", "/close",
                                                             {"code": 1001}))
            return await task
        cmd, closing = run(scenario())
        assert cmd == {"type": "COMMAND", "id": "c-1", "action": "A", "payload": {"k": "v"},
                       "timestamp": 5}
        assert closing.type == aiohttp.WSMsgType.CLOSE and closing.data == 1001
        frames = control(info, "GET", "/frames")
        assert frames[0]["json"]["correlation_id"] == "c-1"
        control(info, "GET", "/wait_response?id=nope&timeout=0.2", expect=504)

    @pytest.mark.parametrize("method,path,body", [
        ("POST", "/send_command", {"payload": {}}),       # no action
        ("POST", "/send_command", {"action": 5}),
        ("POST", "/refuse", {"status": "x"}),
        ("POST", "/refuse", {"status": 42}),
        ("POST", "/close", {"code": "x"}),
        ("POST", "/enroll_override", {"status": 200, "body": 5}),
        ("POST", "/add_device", {"device_id": "x"}),
        ("GET", "/wait_response", None),                  # no id
        ("GET", "/wait_response?id=a&timeout=zz", None),
        ("POST", "/date_offset", {"seconds": "soon"}),
        ("POST", "/date_offset", {"seconds": True}),
        ("POST", "/date_offset", {"seconds": 1e12}),
    ])
    def test_malformed_control_calls_get_400(self, served_shared, method, path, body):
        proc, info = served_shared
        control(info, method, path, body, expect=400)
        assert control(info, "GET", "/state")["open_connections"] == 0
        assert proc.poll() is None

    def test_invalid_json_body_and_no_connection(self, served):
        proc, info = served
        req = urllib.request.Request(info["control_url"] + "/send_command", data=b"{oops",
                                     method="POST")
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=5)
        assert e.value.code == 400
        control(info, "POST", "/send_command", {"action": "A"}, expect=409)
        assert proc.poll() is None

    def test_refuse_stall_and_add_device(self, served):
        _, info = served
        ca = info["ca_file"]
        control(info, "POST", "/add_device", {"device_id": "d2", "secret": "s2"})
        control(info, "POST", "/refuse", {"status": 500})

        async def connect(timeout=5):
            ctx = ssl.create_default_context(cafile=ca)
            async with aiohttp.ClientSession() as s:
                ws = await asyncio.wait_for(
                    s.ws_connect(info["base_url"] + STREAM, ssl=ctx,
                                 headers={"Authorization": "Bearer s2"}), timeout)
                await ws.close()

        with pytest.raises(aiohttp.WSServerHandshakeError) as e:
            run(connect())
        assert e.value.status == 500
        control(info, "POST", "/refuse", {"status": 0})
        control(info, "POST", "/stall", {"on": True})
        with pytest.raises(asyncio.TimeoutError):
            run(connect(0.5))
        control(info, "POST", "/stall", {"on": False})
        run(connect())
        assert len(control(info, "GET", "/connections")) == 1

    def test_date_offset_shifts_the_date_header(self, served):
        _, info = served
        ctx = ssl.create_default_context(cafile=info["ca_file"])

        def server_clock_ahead():
            req = urllib.request.Request(info["base_url"] + "/", method="HEAD")
            try:
                urllib.request.urlopen(req, timeout=10, context=ctx)
            except urllib.error.HTTPError as e:  # 404: any answer carries a Date
                return email.utils.parsedate_to_datetime(e.headers["Date"]).timestamp() - time.time()
            raise AssertionError("the simulator answered / with a success")

        assert abs(server_clock_ahead()) < 5
        assert control(info, "POST", "/date_offset", {"seconds": -7200}) == {"date_offset": -7200.0}
        assert abs(server_clock_ahead() + 7200) < 5
        control(info, "POST", "/date_offset", {"seconds": 0})
        assert abs(server_clock_ahead()) < 5

    def test_sigterm_ends_the_process(self, served):
        proc, _ = served
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0


@pytest.mark.parametrize("offset", [3600, -90.5])
def test_date_offset_applies_to_every_answer(sim, offset):
    sim.date_offset = offset

    async def answers():
        ctx = ssl.create_default_context(cafile=sim.ca_file) if sim.ca_file else None
        async with aiohttp.ClientSession() as s:
            dates = []
            for method, path in (("HEAD", "/"), ("POST", REGISTER), ("GET", STREAM)):
                async with s.request(method, sim.base_url + path, ssl=ctx, data="{}") as r:
                    dates.append(r.headers["Date"])
            return dates

    for date in run(answers()):
        ahead = email.utils.parsedate_to_datetime(date).timestamp() - time.time()
        assert abs(ahead - offset) < 5, (date, offset)


def test_console_mode_sends_typed_commands():
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "cloudsim.py"), "console",
                             "--device", "d1:s1"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        assert first.startswith("Cloud simulator at http://127.0.0.1:")
        base = first.split(" at ")[1].strip()

        # The console's further lines, read by a thread of their own so that
        # no wait for one can hang the test.
        lines = queue.Queue()

        def pump_lines():
            for line in proc.stdout:
                lines.put(line)
            lines.put(None)  # the console ended

        pump = threading.Thread(target=pump_lines, daemon=True)
        pump.start()
        seen = []

        def read_until(text):
            while True:
                line = lines.get(timeout=10)
                assert line is not None, "console ended early"
                seen.append(line)
                if text in line:
                    return

        async def agent():
            loop = asyncio.get_running_loop()
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(base + STREAM,
                                        headers={"Authorization": "Bearer s1"}) as ws:
                    # Type the command only once the console has seen the agent.
                    await loop.run_in_executor(None, read_until, "[connected]")
                    proc.stdin.write('CUSTOM_SCRIPT {"script": "echo hi"}\n')
                    proc.stdin.flush()
                    msg = await ws.receive(timeout=10)
                    cmd = json.loads(msg.data)
                    await ws.send_str(json.dumps({"type": "RESPONSE",
                                                  "correlation_id": cmd["id"],
                                                  "status": "SUCCESS", "data": "hi-back"}))
                    # Disconnect only once the console has shown the answer.
                    await loop.run_in_executor(None, read_until, '"hi-back"')
                    return cmd
        cmd = run(agent())
        assert cmd["action"] == "CUSTOM_SCRIPT" and cmd["payload"] == {"script": "echo hi"}
        proc.stdin.write("quit\n")
        proc.stdin.flush()
        assert proc.wait(timeout=10) == 0
        pump.join(timeout=10)
        while (line := lines.get_nowait()) is not None:
            seen.append(line)
        out = "".join(seen)
        assert "> sent CUSTOM_SCRIPT as cmd-1" in out
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
