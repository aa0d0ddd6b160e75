"""Every cloud action answered through the WebSocket session of the real
service, with its audit records; validation refusals and the rate limit."""
import hashlib
import json
import os
import re
import time
from pathlib import Path

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    FIXTURES, CloudSim, assert_secret_hidden, audit_for, canned_tools, cloud, full_config,
    security_tool_answers, service, service_env, service_sandbox, start_connected, wait_audit,
    _sandbox_reason,
)

SECRET = "s3cret-commands-9f8e7d6c5b4a"
UPN = "admin@example.com"
STAMP = 1700000123  # echoed back in every response


def script(text, **extra):
    p = {"script": text, "mode": "allow_changes", "initiator_user_upn": UPN, "intent": "e2e check",
         "device_id": "dev-cmd"}
    p.update(extra)
    return p


@pytest.fixture(scope="module")
def connected(tmp_path_factory):
    """One service connected to one simulator, shared by the action table."""
    reason = _sandbox_reason()
    if reason:
        pytest.skip(reason)
    sb = service_sandbox(tmp_path_factory.mktemp("service-commands"))
    canned_tools(sb, security_tool_answers())
    # An old and a fresh file in the agent's private /tmp for cache cleaning.
    old = sb.private_tmp / "stale.bin"
    old.write_bytes(b"x" * 4096)
    three_days_ago = time.time() - 3 * 86400
    os.utime(old, (three_days_ago, three_days_ago))
    (sb.private_tmp / "fresh.bin").write_bytes(b"y")
    with CloudSim(tls=True, tokens=set()) as sim:
        proc = start_connected(sb, sim, device_id="dev-cmd", secret=SECRET, rate_limit_rps=1000)
        try:
            yield sb, sim, proc
        finally:
            if proc.running():
                proc.stop()


def _disk_keys(data):
    assert sorted(data) == ["drive", "free_space_gb", "free_space_mb", "status", "threshold_mb",
                            "total_space_gb", "used_percent", "used_space_gb"]
    assert data["drive"] == "/"
    assert data["total_space_gb"] > 0 and 0 <= data["used_percent"] <= 100
    assert abs(data["free_space_mb"] / 1024 - data["free_space_gb"]) < 1e-6 * max(1, data["free_space_gb"])


def check_system_info(d, sb):
    for key in ("hostname", "os", "platform", "kernel_version", "architecture", "cpu_count", "memory", "disk"):
        assert key in d, key
    assert d["cpu_count"] >= 1 and d["memory"]["total"] > 0 and isinstance(d["disk"], list)


def check_disk_low(d, sb):
    _disk_keys(d)
    assert d["status"] == "LOW" and d["threshold_mb"] == 1e12


def check_disk_ok(d, sb):
    _disk_keys(d)
    assert d["status"] == "OK" and d["threshold_mb"] == 0


def check_clean_cache(d, sb):
    assert d["status"] == "SUCCESS" and d["message"] == "Cache cleaned successfully"
    assert d["cache_type"] == "browser"
    details = d["details"]
    assert details["exit_code"] == 0
    assert re.fullmatch(r'\{"tmp_mb":\d+\.\d\d,"asl_logs_mb":0\.00\}\n?', details["output"]), details
    # The run cleaned the agent's private /tmp: the stale file went, the fresh one stayed.
    assert not (sb.private_tmp / "stale.bin").exists()
    assert (sb.private_tmp / "fresh.bin").exists()


def check_device_state_security(d, sb):
    assert set(d) == {"device", "security", "detectedIssues"}, d
    assert set(d["device"]) == {"deviceId", "deviceName", "os", "uptimeHours"}
    assert d["security"]["bitlocker"] == "enabled"  # fdesetup stand-in: FileVault is On
    assert d["security"]["avStatus"] == "healthy"   # SIP and Gatekeeper enabled
    calls = {c["tool"] for c in sb.tool_calls()}
    assert {"fdesetup", "csrutil", "spctl"} <= calls


def check_device_state_device_only(d, sb):
    assert set(d) == {"device", "detectedIssues"}, d


def _script_common(d, text, status):
    assert d["status"] == status, d
    assert d["mode"] == "allow_changes" and d["intent"] == "e2e check"
    assert d["initiator_user_upn"] == UPN and d["device_id"] == "dev-cmd"
    assert d["script_hash"] == hashlib.sha256(text.encode()).hexdigest()


def check_script_ok(d, sb):
    _script_common(d, "echo out-$((40+2)); echo warn >&2", "success")
    assert d["output"].strip() == "out-42" and d["error_output"].strip() == "warn"
    assert d["exit_code"] == 0 and d["timed_out"] is False


def check_script_exit3(d, sb):
    _script_common(d, "echo partial; exit 3", "failed")
    assert d["output"].strip() == "partial"
    assert d["exit_code"] == 3 and d["error_output"] == "exit status 3" and d["timed_out"] is False


def check_script_timeout(d, sb):
    _script_common(d, "echo started; sleep 30", "timeout")
    assert d["timed_out"] is True and d["exit_code"] == -1
    assert d["error_output"] == "Script execution timed out after 1 seconds"
    assert 1000 <= d["execution_time_ms"] < 10000


# (name, action, payload, expected status, check of data / expected error text)
CASES = [
    ("system info", "GET_SYSTEM_INFO", None, "SUCCESS", check_system_info),
    ("disk space LOW", "DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 1e12}, "SUCCESS", check_disk_low),
    ("disk space OK", "DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0}, "SUCCESS", check_disk_ok),
    ("clean cache", "CLEAN_CACHE", {"cache_type": "browser"}, "SUCCESS", check_clean_cache),
    ("device state, security only", "DEVICE_STATE_DIAGNOSTICS", {"checks": ["security"]}, "SUCCESS",
     check_device_state_security),
    ("device state, device only", "DEVICE_STATE_DIAGNOSTICS", {"checks": ["device"]}, "SUCCESS",
     check_device_state_device_only),
    ("script succeeds", "DEVICE_RUN_CUSTOM_SHELL", script("echo out-$((40+2)); echo warn >&2"), "SUCCESS",
     check_script_ok),
    ("script exits 3", "DEVICE_RUN_CUSTOM_POWERSHELL", script("echo partial; exit 3"), "SUCCESS",
     check_script_exit3),
    ("script times out", "DEVICE_RUN_CUSTOM_SHELL", script("echo started; sleep 30", max_execution_seconds=1),
     "SUCCESS", check_script_timeout),
    ("screenshot refused", "DEVICE_CAPTURE_SCREENSHOT", {"initiator_user_upn": UPN}, "ERROR",
     "failed to capture screenshot: screenshot capture is not supported on macOS in v1"),
    ("computer use without a helper", "COMPUTER_USE", {"action": "screenshot", "initiator_user_upn": UPN}, "ERROR",
     "no user sessions connected for computer use"),
    ("unknown action", "FORMAT_DISK", {}, "ERROR", "validation failed: invalid API action: FORMAT_DISK"),
    ("drive with ..", "DIAGNOSTIC_DISK_SPACE", {"drive": "/Volumes/../etc"}, "ERROR",
     "validation failed: invalid drive format: /Volumes/../etc"),
    ("script without mode", "DEVICE_RUN_CUSTOM_SHELL", {"script": "id", "initiator_user_upn": UPN, "intent": "x"},
     "ERROR", "validation failed: mode parameter is required (diagnostic_only or allow_changes)"),
    ("diagnostic_only redirect", "DEVICE_RUN_CUSTOM_SHELL", script("ls 2>&1", mode="diagnostic_only"), "ERROR",
     "validation failed: script validation failed for diagnostic_only mode: "
     "command '>' is not allowed in diagnostic_only mode"),
    ("dangerous command", "DEVICE_RUN_CUSTOM_SHELL", script("# never: shutdown -h now\necho hi"), "ERROR",
     "validation failed: script validation failed: script contains potentially dangerous command: shutdown"),
    ("script time limit too long", "DEVICE_RUN_CUSTOM_SHELL", script("id", max_execution_seconds=301), "ERROR",
     "validation failed: max_execution_seconds must be between 1 and 300 seconds"),
    ("computer use without action", "COMPUTER_USE", {"initiator_user_upn": UPN}, "ERROR",
     "validation failed: action parameter is required"),
    ("screenshot time limit", "DEVICE_CAPTURE_SCREENSHOT", {"initiator_user_upn": UPN, "timeout_seconds": 61},
     "ERROR", "validation failed: timeout_seconds must be between 1 and 60 seconds"),
]


@pytest.mark.parametrize("name,action,payload,status,expect", CASES, ids=[c[0] for c in CASES])
def test_action_is_answered_and_audited(connected, name, action, payload, status, expect):
    sb, sim, proc = connected
    cid = sim.send_command(action, payload, id=f"e2e-{name.replace(' ', '-')}", timestamp=STAMP)
    resp = sim.wait_response(cid, timeout=30)
    assert resp["type"] == "RESPONSE" and resp["correlation_id"] == cid
    assert resp["status"] == status, resp
    assert resp["timestamp"] == STAMP
    if status == "SUCCESS":
        assert "error" not in resp
        expect(resp["data"], sb)
    else:
        assert "data" not in resp
        assert resp["error"] == expect

    records = wait_audit(proc, cid)
    assert [r["status"] for r in records] == ["received", "success" if status == "SUCCESS" else "error"]
    for r in records:
        assert list(r) == ["timestamp", "command_id", "command_type", "action", "status", "user", "device_id"]
        assert (r["command_type"], r["action"], r["user"], r["device_id"]) == ("COMMAND", action, "SYSTEM", "dev-cmd")
    assert proc.running()


def test_device_state_custom_sip_configuration_is_not_on(connected):
    """csrutil of a Mac with a custom SIP configuration lists protections as
    "enabled": SIP still counts as off, so the protection is degraded."""
    sb, sim, proc = connected
    csrutil = sb.state / "csrutil.json"
    usual = csrutil.read_text()
    custom = (FIXTURES / "csrutil_custom.txt").read_text()
    csrutil.write_text(json.dumps({"status": {"stdout": custom}}))
    try:
        cid = sim.send_command("DEVICE_STATE_DIAGNOSTICS", {"checks": ["security"]}, id="e2e-custom-sip")
        resp = sim.wait_response(cid, timeout=30)
    finally:
        csrutil.write_text(usual)
    assert resp["status"] == "SUCCESS", resp
    data = resp["data"]
    assert data["security"]["avStatus"] == "degraded", data  # Gatekeeper on, SIP not fully on
    assert {"type": "antivirus_degraded", "severity": "medium",
            "details": "SIP or Gatekeeper is disabled; macOS built-in protection is partially active"} \
        in data["detectedIssues"], data
    assert proc.running()


def test_commands_run_concurrently(connected):
    """A long script does not hold up the commands that follow it."""
    sb, sim, proc = connected
    slow = sim.send_command("DEVICE_RUN_CUSTOM_SHELL", script("sleep 3; echo slow", max_execution_seconds=10))
    fast = [sim.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0}) for _ in range(5)]
    for cid in fast:
        assert sim.wait_response(cid, timeout=10)["status"] == "SUCCESS"
    assert sim.responses(slow) == []  # still running while the others were answered
    assert sim.wait_response(slow, timeout=15)["data"]["output"].strip() == "slow"


def test_secret_in_no_log_after_commands(connected):
    sb, sim, proc = connected
    cid = sim.send_command("DEVICE_RUN_CUSTOM_SHELL", script("env | sort"))
    assert sim.wait_response(cid, timeout=20)["status"] == "SUCCESS"
    assert len(audit_for(sb, cid)) == 2
    assert_secret_hidden(proc, [SECRET])


def test_rate_limit_refuses_the_rest_of_a_burst(service, cloud):
    proc = start_connected(service, cloud, rate_limit_rps=3)
    time.sleep(1.2)  # let the start-up tick pass
    outcomes = []
    for attempt in range(3):
        ids = [f"burst{attempt}-{i}" for i in range(5)]
        for cid in ids:
            cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0}, id=cid)
        answers = [cloud.wait_response(cid, timeout=15) for cid in ids]
        passed = [a for a in answers if a["status"] == "SUCCESS"]
        refused = [a for a in answers if a["status"] != "SUCCESS"]
        for a in refused:
            assert a["status"] == "ERROR" and a["error"] == "validation failed: rate limit exceeded", a
            assert [r["status"] for r in wait_audit(proc, a["correlation_id"])] == ["received", "error"]
        assert len(passed) <= 6  # at most one refill can fall inside a burst
        outcomes.append((len(passed), len(refused)))
        if (len(passed), len(refused)) == (3, 2):
            break
        time.sleep(1.2)  # a refill fell inside the burst: try again on a full bucket
    assert (3, 2) in outcomes, f"no burst saw exactly 3 pass and 2 refused: {outcomes}"
    assert "Command validation failed: rate limit exceeded" in service.log_text()
    assert proc.stop().returncode == 0
