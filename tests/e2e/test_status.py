"""`OstraDeviceAgent --status` against the real service and the cloud
simulator: the state file the service keeps, checked against the live
process, in each state a service goes through; the JSON form parsed."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import time

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    CloudSim, cloud, full_config, service, service_env, start_connected, state_file, status_path, wait_state,
)
from agent_sandbox import FAKES_DIR, SYSTEM_PATH, AgentSandbox, sanitizer_environment

SECRET = "s3cret-e2e-0123456789"
CONNECTED, FAILURE, NOT_RUNNING, NOT_CONNECTED = 0, 1, 3, 4


def status(sb: AgentSandbox):
    """Runs --status --json and --status; returns (exit status, JSON, text)."""
    j = sb.run(["--status", "--json"])
    h = sb.run(["--status"])
    assert j.returncode == h.returncode, (j.describe(), h.describe())
    return j.returncode, json.loads(j.stdout), h.stdout


def test_never_configured(service):
    code, report, text = status(service)
    assert code == NOT_RUNNING
    assert report["running"] is False and report["connected"] is False
    assert report["service"] is None
    assert report["status_file"] == status_path(service)
    assert text.startswith("Ostra Device Agent: not running (no state file at ")
    assert "Logs:" in text and service.log_path in text
    # Only a look: not even the service log's directory is made.
    assert not service.exists(service.log_dir)


def test_waiting_for_a_token(service):
    service.write_config(full_config("https://127.0.0.1:9"))  # no token, no credentials
    proc = service.start([])
    assert proc.wait_for_log("Waiting for enrollment configuration"), service.log_text()
    wait_state(service, lambda r: r["state"] == "waiting_for_token" and r["next_attempt_at"] is not None)
    code, report, text = status(service)
    assert code == NOT_CONNECTED, text
    assert report["running"] is True and report["connected"] is False
    svc = report["service"]
    assert svc["state"] == "waiting_for_token"
    assert svc["pid"] == proc.pid
    # The token is looked for again every 30 s (whole seconds on both sides).
    assert svc["state_since"] + 29 <= svc["next_attempt_at"] <= svc["state_since"] + 31, svc
    assert svc["base_url"] == "https://127.0.0.1:9"
    assert "State:         waiting for an enrollment token since " in text


def test_connected_with_heartbeat_commands_and_helpers(service, cloud):
    proc = start_connected(service, cloud)
    rec = wait_state(service, lambda r: r["state"] == "connected")
    # Only root and the admin group may read it, like the configuration.
    st = service.host_path(status_path(service)).stat()
    assert st.st_mode & 0o007 == 0, oct(st.st_mode)

    ok = cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
    assert cloud.wait_response(ok, timeout=20)["status"] == "SUCCESS"
    refused = cloud.send_command("NO_SUCH_ACTION", {})
    assert cloud.wait_response(refused, timeout=20)["status"] == "ERROR"
    # The user-session helper of root, inside the service's mount namespace.
    helper = subprocess.Popen(
        ["nsenter", f"--target={proc.pid}", "--mount", "--", "env", "-i",
         f"PATH={FAKES_DIR}:{SYSTEM_PATH}", "HOME=/", "LANG=C.UTF-8",
         *(f"{k}={v}" for k, v in sanitizer_environment().items()),
         str(service.real_binary), "--user-session"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        rec = wait_state(service, lambda r: r["heartbeat"]["answered_at"] is not None
                         and r["commands"]["received"] == 2 and r["last_command"]["id"] == refused
                         and r["last_command"]["outcome"] != "running"
                         and r["user_sessions"] == ["root"], timeout=40)
        code, report, text = status(service)
    finally:
        helper.send_signal(signal.SIGTERM)
        helper.wait(timeout=20)
    assert code == CONNECTED, text
    assert report["running"] is True and report["connected"] is True
    svc = report["service"]
    assert svc["state"] == "connected" and svc["pid"] == proc.pid
    assert svc["base_url"] == cloud.base_url
    assert svc["device_id"] == "dev-e2e" and svc["tenant_uuid"] == "tenant-e2e"
    assert svc["version"] == "1.0.0"
    assert svc["commands"] == {"received": 2, "succeeded": 1, "failed": 0, "refused_policy": 1,
                               "refused_rate_limit": 0}
    assert svc["last_command"]["action"] == "NO_SUCH_ACTION"
    assert svc["last_command"]["outcome"].startswith("refused by policy: ")
    assert svc["heartbeat"]["sent_at"] >= svc["state_since"]
    assert svc["user_sessions"] == ["root"]
    assert svc["log_file"] == service.log_path
    for line in ("Ostra Device Agent: running (pid ", "State:         connected since ",
                 "Device ID:     dev-e2e", "Commands:      2 received, 1 succeeded, 0 failed, 1 refused by policy",
                 "User sessions: root", "Heartbeat:     sent "):
        assert line in text, text
    # No secret anywhere.
    assert SECRET not in service.read_file(status_path(service))
    assert SECRET not in text and SECRET not in json.dumps(report)
    # The helper's departure is recorded too.
    wait_state(service, lambda r: r["user_sessions"] == [])
    assert proc.running()


def test_reconnecting_after_the_cloud_drops_the_link(service, cloud):
    proc = start_connected(service, cloud)  # retry_delay 1
    wait_state(service, lambda r: r["state"] == "connected")
    cloud.refuse_status = 503
    assert cloud.drop() == 1
    rec = wait_state(service, lambda r: r["state"] == "reconnecting" and r["attempt"] >= 2)
    code, report, text = status(service)
    read_at = time.time()
    assert code == NOT_CONNECTED, text
    svc = report["service"]
    assert svc["state"] == "reconnecting"
    # retry_delay 1: attempt n is due 2^(n-1) s after the failure before it
    # (at most 60 s), and that failure was recorded before the file was read.
    assert svc["attempt"] >= 2, svc
    delay = min(2 ** (svc["attempt"] - 1), 60)
    assert svc["state_since"] <= svc["next_attempt_at"] <= int(read_at) + delay + 1, (svc, read_at)
    assert "503" in svc["last_error"], svc
    assert "State:         reconnecting since " in text and "Next attempt:  #" in text
    cloud.refuse_status = 0
    rec = wait_state(service, lambda r: r["state"] == "connected", timeout=40)
    assert rec["last_error"] == ""
    assert status(service)[0] == CONNECTED
    assert proc.running()


def test_stopped_and_killed(service, cloud):
    proc = start_connected(service, cloud)
    wait_state(service, lambda r: r["state"] == "connected")
    res = proc.stop(signal.SIGTERM)
    assert res.returncode == 0, res.describe()
    code, report, text = status(service)
    assert code == NOT_RUNNING, text
    assert report["running"] is False
    assert report["detail"] == "the service stopped"
    assert report["service"]["state"] == "stopped"
    assert text.startswith("Ostra Device Agent: not running (the service stopped)")

    proc = start_connected(service, cloud, device_id="dev-e2e-2")
    rec = wait_state(service, lambda r: r["state"] == "connected" and r["pid"] == proc.pid)
    proc.stop(signal.SIGKILL)
    code, report, text = status(service)
    assert code == NOT_RUNNING, text
    assert report["running"] is False
    assert report["detail"] == f"process {proc.pid} is gone"
    svc = report["service"]
    assert svc["state"] == "connected"  # the last state, with its time
    assert svc["state_since"] == rec["state_since"] and svc["updated_at"] is not None
    assert text.startswith(f"Ostra Device Agent: not running (process {proc.pid} is gone)")
    assert "  Last state:    connected since " in text and ", recorded " in text


DAMAGED = [  # (what the file holds, what the message says after "<path> cannot be read: ")
    ("{not json", ""),
    ("", ""),
    ('{"state": "connected"', ""),
    ("[1, 2]", "not a JSON object"),
    ('"connected"', "not a JSON object"),
    ('{"pid": "123"}', "pid"),
    ('{"state": 7}', "state"),
    ('{"heartbeat": 5}', "heartbeat: not an object"),
    ('{"last_command": {"id": 7}}', "last_command"),
    ("\xff\xfe{}", ""),
]


@pytest.mark.parametrize("text,reason", DAMAGED, ids=[repr(t)[:20] for t, _ in DAMAGED])
def test_damaged_state_file_is_a_failure(service, text, reason):
    path = status_path(service)
    service.write_file(path, text.encode("latin-1"), mode=0o600)
    lead = f"Cannot read the service's state: {path} cannot be read: "
    for args in (["--status"], ["--status", "--json"]):
        res = service.run(args)
        assert res.returncode == FAILURE, res.describe()
        first = res.stderr.splitlines()[0]
        assert first.startswith(lead), res.stderr
        assert reason in first[len(lead):], res.stderr
        if "--json" in args:  # the same error, as the JSON form (the bytes it quotes escaped there)
            report = json.loads(res.stdout)
            assert (report["running"], report["status_file"]) == (None, path), res.stdout
            assert report["error"].split("; last read")[0] == \
                first[len("Cannot read the service's state: "):].split("; last read")[0], res.stdout
        else:
            assert res.stdout == "", res.describe()


def _files_under(root) -> dict:
    """{path: (mtime_ns, size)} of every file below `root`."""
    out = {}
    for p in root.rglob("*"):
        try:
            st = p.lstat()
        except OSError:
            continue
        if not p.is_dir():
            out[str(p)] = (st.st_mtime_ns, st.st_size)
    return out


def test_an_idle_connected_service_writes_nothing_and_its_helper_keeps_two_threads(service, cloud):
    proc = start_connected(service, cloud)
    helper = subprocess.Popen(
        ["nsenter", f"--target={proc.pid}", "--mount", "--", "env", "-i",
         f"PATH={FAKES_DIR}:{SYSTEM_PATH}", "HOME=/", "LANG=C.UTF-8",
         *(f"{k}={v}" for k, v in sanitizer_environment().items()),
         str(service.real_binary), "--user-session"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Connected, the first heartbeat answered and the helper recorded: from
        # here on, only heartbeats and the helper's pings happen.
        wait_state(service, lambda r: r["heartbeat"]["answered_at"] is not None
                   and r["user_sessions"] == ["root"], timeout=40)
        time.sleep(2)
        install = service.host_path("/Library/Application Support")
        before = _files_under(install)
        time.sleep(40)  # four heartbeats, a helper ping or more
        after = _files_under(install)
        changed = {p: v for p, v in after.items() if before.get(p) != v}
        assert changed == {}, changed
        assert helper.poll() is None
        # The helper, connected and idle: its reader (which also pings) and
        # the signal waiter.
        threads = len(os.listdir(f"/proc/{helper.pid}/task"))
        assert threads <= 2, threads
        # --status asks the service itself: the heartbeat times it holds now,
        # which the file does not have; the file stays as it was.
        sent_in_file = state_file(service)["heartbeat"]["sent_at"]
        code, report, text = status(service)
        assert code == CONNECTED, text
        assert report["stale"] is None and report["live"] is True, report
        live_sent = report["service"]["heartbeat"]["sent_at"]
        assert live_sent > sent_in_file and live_sent >= time.time() - 15, (live_sent, sent_in_file)
        assert report["service"]["heartbeat"]["answered_at"] >= live_sent - 1
        assert "the service's answer now" in text
        assert _files_under(install) == after
    finally:
        helper.send_signal(signal.SIGTERM)
        helper.wait(timeout=20)
    # The heartbeat in memory reaches the file with the next change (the helper leaving).
    rec = wait_state(service, lambda r: r["user_sessions"] == [])
    assert rec["heartbeat"]["sent_at"] > sent_in_file
    # Only root is answered: the socket is root's alone.
    sock = service.host_path(service.install_dir + "/status.sock")
    assert sock.is_socket() and sock.stat().st_mode & 0o777 == 0o600, oct(sock.stat().st_mode)
    # A service that does not answer (stopped) is reported, whatever its file says.
    os.kill(proc.pid, signal.SIGSTOP)
    try:
        code, report, text = status(service)
    finally:
        os.kill(proc.pid, signal.SIGCONT)
    assert report["live"] is False
    assert "does not answer on" in (report["stale"] or ""), report
    assert "Warning:       the service does not answer on " in text, text
    code, report, text = status(service)
    assert code == CONNECTED and report["live"] is True and report["stale"] is None, report
