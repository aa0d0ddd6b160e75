"""The running service under faults of its surroundings: a full disk under its
log, audit and configuration directories, a read-only /Library, a cloud that
stalls in the middle of a frame, and garbage sent at full speed to its IPC
sockets. It must keep answering, lose nothing it could keep, and recover."""
import contextlib
import json
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    audit_for, audit_path, cloud, full_config, service, service_env, start_connected, wait_audit,
)

MID_LINE_STAMP = re.compile(r".\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(INFO|WARN|ERROR|DEBUG)\] ")


@contextlib.contextmanager
def tiny_tmpfs(host_dir, size="256k"):
    """A small tmpfs over `host_dir` (a directory under the sandbox's /Library
    on the host); the sandbox's recursive bind carries it into the agent's view."""
    host_dir.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(host_dir)], check=True)
    try:
        yield host_dir
    finally:
        subprocess.run(["umount", "-l", str(host_dir)], check=False)


def fill(directory):
    """Fills the file system of `directory` to the last byte; returns the filler."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as f:
        for n in (65536, 4096, 1024, 256, 64, 16, 4, 1):  # down to the last byte
            try:
                while f.write(b"\0" * n):
                    pass
            except OSError:
                pass
    return filler


def disk_check(sim, timeout=20):
    cid = sim.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
    return cid, sim.wait_response(cid, timeout=timeout)


def test_full_log_and_audit_disk_keeps_answering_and_recovers(service, cloud):
    log_host = service.host_path(service.log_dir)
    with tiny_tmpfs(log_host):
        proc = start_connected(service, cloud)
        _, first = disk_check(cloud)
        assert first["status"] == "SUCCESS"
        filler = fill(log_host)
        # The files' last pages may still take a few lines: keep commanding
        # until both writers have hit the full disk. Every command is answered.
        answered_full = []
        for _ in range(200):
            cid, resp = disk_check(cloud)
            assert resp["status"] == "SUCCESS", resp
            answered_full.append(cid)
            out = proc.stdout()
            # (a record that only partly fits is a short write, taken back)
            if ("Failed to write the log file: No space left on device" in out
                    and "Failed to write audit log: " in out):
                break
        else:
            pytest.fail("the agent never reported the full disk\n" + proc.stdout()[-3000:])
        assert proc.running()

        filler.unlink()  # space returns
        cid, resp = disk_check(cloud)
        assert resp["status"] == "SUCCESS"
        assert [r["status"] for r in wait_audit(proc, cid)] == ["received", "success"]
        assert proc.wait_until(lambda: "Failed to write the log file (No space left on device): "
                               in service.log_text(), timeout=20), service.log_text()[-3000:]
        log = service.log_text()
        assert re.search(r"\[ERROR\] Failed to write the log file \(No space left on device\): \d+ lines? lost",
                         log), log[-3000:]
        # No line was cut by the full disk, in the log (a cut line would run into
        # the next one) or in the audit log.
        glued = [line for line in log.splitlines() if MID_LINE_STAMP.search(line)]
        assert glued == [], glued[:5]
        audit_text = service.read_file(audit_path(service))
        records = [json.loads(line) for line in audit_text.splitlines()]  # each line whole
        assert {r["command_id"] for r in records} >= {cid}
        assert proc.stop().returncode == 0


def test_saving_the_configuration_on_a_full_disk_keeps_the_old_file(service, cloud):
    install_host = service.host_path(service.install_dir)
    with tiny_tmpfs(install_host, size="64k"):
        # No instance ID yet: the agent makes one and saves the file at start.
        original = full_config(cloud.base_url, secret="s3cret-e2e-0123456789", tenant="tenant-e2e",
                               device_id="dev-e2e")
        cloud.add_device("dev-e2e", "s3cret-e2e-0123456789", "tenant-e2e")
        service.write_config(original)
        filler = fill(install_host)
        proc = service.start([], env=service_env(service, cloud))
        assert proc.wait_for_log("Failed to save config with new instance ID"), \
            proc.stdout()[-3000:] + proc.stderr()[-2000:]
        assert "no space left on device" in service.log_text().lower()
        assert service.read_config() == original
        # No temporary file left beside them (the status socket takes no space).
        assert sorted(p.name for p in install_host.iterdir() if p.name != "status.sock") == ["config.yaml", "filler"]
        # Still waiting for credentials (the cloned-machine rule cleared them):
        # SIGTERM ends it there by its default action.
        res = proc.stop()
        assert res.returncode == -signal.SIGTERM, res.describe()
        filler.unlink()


def test_read_only_library(service, cloud):
    start_config = full_config(cloud.base_url, secret="s3cret-e2e-0123456789", tenant="tenant-e2e",
                               device_id="dev-e2e", instance_id="5b0c6f0e-7d1a-4c39-9a47-0f3e2a1b9c11")
    cloud.add_device("dev-e2e", "s3cret-e2e-0123456789", "tenant-e2e")
    service.write_config(start_config)
    env = service_env(service, cloud)  # installs the simulator's CA under /Library
    lib = str(service.library)
    (service.library / ".e2e-real-tmp").mkdir(exist_ok=True)  # the test launcher's mount point
    subprocess.run(["mount", "--bind", lib, lib], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", lib], check=True)
        proc = service.start([], env=env)
        try:
            cloud.wait_connections(1, timeout=30)
        except TimeoutError:
            pytest.fail("no connection with /Library read-only\n" + proc.stop().describe())
        _, resp = disk_check(cloud)
        assert resp["status"] == "SUCCESS"
        assert proc.running()
        assert service.read_config() == start_config
        res = proc.stop()
        assert res.returncode == 0, res.describe()
        # No log or audit file can be made: the log goes to standard output,
        # and says so for the audit log.
        assert "WebSocket connection established" in res.stdout, res.describe()
        assert re.search(r"^.* \[WARN\] Failed to initialize audit logger: .*: read-only file system$",
                         res.stdout, re.M), res.describe()
    finally:
        subprocess.run(["umount", "-l", lib], check=False)


def test_cloud_stalling_mid_frame(service, cloud):
    proc = start_connected(service, cloud)
    cloud.auto_pong = False
    script = cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", {
        "script": "sleep 1; echo after-stall", "mode": "allow_changes", "max_execution_seconds": 30,
        "initiator_user_upn": "admin@example.com", "intent": "stall"})
    assert [r["status"] for r in wait_audit(proc, script, count=1)] == ["received"]
    stalled = json.dumps({"type": "COMMAND", "id": "never-whole", "action": "DIAGNOSTIC_DISK_SPACE",
                          "payload": {"threshold_mb": 0}, "timestamp": int(time.time())})
    cloud.send_partial(stalled, 20)
    # Reading is stuck in the frame; the running script still answers over the link.
    resp = cloud.wait_response(script, timeout=30)
    assert resp["status"] == "SUCCESS" and "after-stall" in json.dumps(resp)
    assert cloud.responses("never-whole") == []
    # The cloud gives up on the link: the agent reconnects and answers again.
    assert cloud.drop() == 1
    cloud.wait_connections(2, timeout=30)
    after, resp = disk_check(cloud)
    assert resp["status"] == "SUCCESS"
    # Stalling again, then a signal: the service still stops at once.
    cloud.send_partial(stalled, 5)
    res = proc.stop(timeout=20)
    assert res.returncode == 0, res.describe()
    # The command answered after the reconnect is in the audit log, whole.
    assert [r["status"] for r in audit_for(service, after)] == ["received", "success"]


def _flood(path, stop, counts):
    rnd = random.Random()
    payloads = [
        lambda: os.urandom(rnd.randint(1, 4096)),
        lambda: b"\n" * rnd.randint(1, 100),
        lambda: b'{"type":"handshake","payload":' + os.urandom(64) + b"}\n",
        lambda: b'{"type":"handshake","id":"x","timestamp":1,"payload":{"user_sid":' + b"9" * rnd.randint(1, 40)
        + b"}}\n",
        lambda: b'{"type":"handshake","id":"x","timestamp":1,"payload":{"user_sid":"../x","process_id":"a"}}\n',
        lambda: b"{" * 10000 + b"\n",
        lambda: b'{"type":"\xff\xfe","payload":null}\n',
    ]
    while not stop.is_set():
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(2)
                s.connect(str(path))
                for _ in range(rnd.randint(1, 5)):
                    s.sendall(rnd.choice(payloads)())
                counts.append(1)
        except OSError:
            counts.append(0)


def _fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_garbage_on_the_ipc_sockets_at_full_speed(service, cloud):
    proc = start_connected(service, cloud)
    discovery = service.ipc_dir / "discovery.sock"
    assert proc.wait_until(discovery.exists, timeout=20)
    _, resp = disk_check(cloud)
    assert resp["status"] == "SUCCESS"
    fds_before = _fd_count(proc.pid)
    stop = threading.Event()
    counts = []
    threads = [threading.Thread(target=_flood, args=(discovery, stop, counts)) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            _, resp = disk_check(cloud, timeout=30)
            assert resp["status"] == "SUCCESS"
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert sum(counts) > 50, f"{sum(counts)} connections sent garbage"
    assert proc.running()
    # Every garbage connection is closed again.
    assert proc.wait_until(lambda: _fd_count(proc.pid) <= fds_before, timeout=30), \
        (fds_before, _fd_count(proc.pid))
    # The socket still serves a well-formed handshake. Garbage connections the
    # flood closed before they were accepted may still fill the listen backlog
    # for a moment (a connect with a timeout then fails at once with EAGAIN),
    # and while the service drains them they count against this UID's bound of
    # unauthenticated connections (an excess one is closed without an answer):
    # a well-behaved client tries again, as the helper does.
    hs = {"type": "handshake", "id": "h1", "timestamp": int(time.time()),
          "payload": {"user_sid": "4242", "user_name": "nobody", "session_id": 1, "process_id": 1,
                      "version": "1", "machine_name": "m"}}
    deadline = time.monotonic() + 20
    reply = None
    while reply is None:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(20)
            try:
                s.connect(str(discovery))
                s.sendall(json.dumps(hs).encode() + b"\n")
                line = s.makefile("rb").readline()
            except (BlockingIOError, ConnectionError):
                line = b""
        if line:
            reply = json.loads(line)
        else:
            assert time.monotonic() < deadline, "the discovery socket never answered a handshake again"
            time.sleep(0.05)
    assert reply["type"] == "discovery_response", reply
    assert reply["payload"]["success"] is True, reply
    assert reply["payload"]["pipe_name"].endswith("user-4242.sock"), reply
    assert proc.stop().returncode == 0
