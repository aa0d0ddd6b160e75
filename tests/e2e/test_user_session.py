"""The user-session channel end to end: the real service, real helper
processes (`OstraDeviceAgent --user-session`) running as ordinary throw-away
users inside the service's mount namespace, and the cloud simulator relaying
computer-use actions and user-session scripts through them."""
from __future__ import annotations

import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    CloudSim, audit_for, cloud, service, start_connected, throwaway_accounts, wait_audit, _sandbox_reason,
)
from agent_sandbox import AgentProcess, AgentSandbox, SYSTEM_PATH, FAKES_DIR, agent_binary, sanitizer_environment

UPN = "admin@example.com"
USERS = ("oipc1", "oipc2")
NOT_IMPLEMENTED = 'computer use action "{}" not yet implemented on macOS'


@pytest.fixture(scope="module")
def accounts():
    """Two ordinary, non-admin accounts that exist for this module only."""
    if _sandbox_reason():
        pytest.skip(_sandbox_reason())
    with throwaway_accounts(*USERS) as made:
        yield made


class Helper:
    """`OstraDeviceAgent --user-session` as `user`, inside the service's mount
    namespace (so it sees the same /Library and IPC socket directory)."""

    def __init__(self, sb: AgentSandbox, service_pid: int, user: pwd.struct_passwd, tag: str,
                 binary: Path | None = None):
        self.user = user
        self.out = sb.root / f"helper-{tag}.out"
        binary = binary or getattr(sb, "real_binary", sb.binary)
        cmd = ["nsenter", f"--target={service_pid}", "--mount", "--",
               "setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups", "--",
               "env", "-i", f"PATH={FAKES_DIR}:{SYSTEM_PATH}", "HOME=/", "LANG=C.UTF-8",
               *(f"{k}={v}" for k, v in sanitizer_environment().items()),
               str(binary), "--user-session"]
        with open(self.out, "wb") as f:
            self.popen = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                          cwd="/")

    def text(self) -> str:
        return self.out.read_bytes().decode("utf-8", errors="replace")

    def wait_text(self, needle: str, timeout: float = 30) -> bool:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if needle in self.text():
                return True
            if self.popen.poll() is not None:
                break
            time.sleep(0.05)
        return needle in self.text()

    def stop(self, sig=signal.SIGTERM) -> int:
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
        try:
            return self.popen.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            return self.popen.wait()


@pytest.fixture
def helpers():
    started = []

    def start(*args, **kw):
        h = Helper(*args, **kw)
        started.append(h)
        return h

    yield start
    for h in started:
        h.stop(signal.SIGKILL)


def wait_log(proc: AgentProcess, text: str, count: int = 1, timeout: float = 30) -> bool:
    return proc.wait_until(lambda: proc.sandbox.log_text().count(text) >= count, timeout)


def start_service(sb, sim):
    proc = start_connected(sb, sim, device_id="dev-ipc")
    # Only root may read the configuration, as on a managed computer.
    sb.host_path(sb.config_path).chmod(0o600)
    assert wait_log(proc, "WebSocket connection established"), sb.log_text()
    return proc


def computer_use(sim, **extra):
    payload = {"action": "screenshot", "initiator_user_upn": UPN}
    payload.update(extra)
    return sim.wait_response(sim.send_command("COMPUTER_USE", payload), timeout=40)


def user_script(sim, **extra):
    payload = {"script": "id", "mode": "diagnostic_only", "initiator_user_upn": UPN, "intent": "who am i",
               "run_in_user_session": True, "device_id": "dev-ipc"}
    payload.update(extra)
    cid = sim.send_command("DEVICE_RUN_CUSTOM_SHELL", payload)
    return cid, sim.wait_response(cid, timeout=40)


def test_actions_and_scripts_answered_through_a_helper(service, cloud, accounts, helpers):
    proc = start_service(service, cloud)
    log = service.log_text()
    assert log.index("IPC server started for computer use") < log.index("WebSocket connection established")
    assert service.exists("/var/run/ostraagent/discovery.sock")
    assert os.stat(service.host_path("/var/run/ostraagent/discovery.sock")).st_mode & 0o777 == 0o777

    resp = computer_use(cloud)
    assert (resp["status"], resp["error"]) == ("ERROR", "no user sessions connected for computer use")

    user = accounts["oipc1"]
    h = helpers(service, proc.pid, user, "one")
    assert wait_log(proc, f"User session connected: oipc1 (UID: {user.pw_uid}"), h.text()
    assert "Failed to load configuration" not in h.text()
    # Every other mode of an ordinary user still reports the unreadable file.
    res = subprocess.run(["nsenter", f"--target={proc.pid}", "--mount", "--", "setpriv", f"--reuid={user.pw_uid}",
                          f"--regid={user.pw_gid}", "--init-groups", "--", str(service.real_binary), "--has-config"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd="/", timeout=30)
    assert res.returncode == 1
    assert res.stderr.startswith("Failed to load configuration: failed to read config file: "), res.stderr
    assert "permission denied" in res.stderr
    sock = service.host_path(f"/var/run/ostraagent/user-{user.pw_uid}.sock")
    st = os.stat(sock)
    assert (st.st_uid, st.st_mode & 0o777) == (user.pw_uid, 0o600)

    resp = computer_use(cloud, target_user_upn="oipc1@example.com", device_id="dev-ipc", timeout_ms=5000)
    assert resp["status"] == "SUCCESS", resp
    data = resp["data"]
    assert list(data) == ["status", "error_message", "error_code", "execution_time_ms", "target_user_upn",
                          "initiator_user_upn", "device_id", "action"]
    assert (data["status"], data["error_code"]) == ("error", "NOT_IMPLEMENTED")
    assert data["error_message"] == NOT_IMPLEMENTED.format("screenshot")
    assert (data["target_user_upn"], data["initiator_user_upn"], data["action"]) == \
        ("oipc1@example.com", UPN, "screenshot")
    assert h.wait_text("Handling action on macOS (stub): screenshot")

    cid, resp = user_script(cloud)
    assert resp["status"] == "SUCCESS", resp
    d = resp["data"]
    assert (d["status"], d["exit_code"], d["timed_out"]) == ("error", -1, False)
    assert d["error_output"] == NOT_IMPLEMENTED.format("powershell_execute")
    assert (d["mode"], d["intent"], d["initiator_user_upn"], d["device_id"]) == \
        ("diagnostic_only", "who am i", UPN, "dev-ipc")
    assert [r["status"] for r in wait_audit(proc, cid)] == ["received", "success"]
    assert "Executing script via IPC to user session helper" in service.log_text()
    assert h.wait_text("Handling action on macOS (stub): powershell_execute")


@pytest.mark.parametrize("lean", [True, False], ids=["lean program beside", "agent program alone"])
def test_helper_hands_over_to_the_lean_program_beside_it(service, cloud, accounts, helpers, lean):
    """`--user-session` continues, in the same process, as the lean helper
    program that lies beside the agent program (a process without the TLS
    library in it); a program without one beside it is the helper itself.
    Both answer alike."""
    program = Path(service.real_binary).resolve()
    repo = Path(__file__).resolve().parents[2]
    assert (program.parent / "OstraDeviceAgentHelper").is_file(), "the build puts the lean helper beside the program"
    alone = Path(tempfile.mkdtemp(prefix="e2e-helper-alone-", dir=repo / "build"))
    try:
        alone.chmod(0o755)
        binary = program
        if not lean:
            binary = alone / program.name
            shutil.copy2(program, binary)
        proc = start_service(service, cloud)
        user = accounts["oipc1"]
        h = helpers(service, proc.pid, user, "lean" if lean else "alone", binary=binary)
        assert wait_log(proc, f"User session connected: oipc1 (UID: {user.pw_uid}"), h.text()
        pid = int(subprocess.run(["pgrep", "-u", str(user.pw_uid), "-n", "OstraDeviceAgen"], capture_output=True,
                                 text=True, check=True).stdout.split()[0])
        image = os.readlink(f"/proc/{pid}/exe")
        maps = Path(f"/proc/{pid}/maps").read_text()
        if lean:
            assert image.endswith("/OstraDeviceAgentHelper"), image
            assert pid == h.popen.pid or h.popen.pid in parents(pid), "the same process carries on"
            mapped = {line.split(maxsplit=5)[5] for line in maps.splitlines() if len(line.split(maxsplit=5)) == 6}
            assert str(program) not in mapped, "nothing of the agent program stays mapped"
        else:
            assert image == str(binary), image
        resp = computer_use(cloud, target_user_upn="oipc1@example.com", device_id="dev-ipc", timeout_ms=5000)
        assert resp["status"] == "SUCCESS", resp
        assert (resp["data"]["error_code"], resp["data"]["error_message"]) == \
            ("NOT_IMPLEMENTED", NOT_IMPLEMENTED.format("screenshot"))
        assert h.wait_text("Handling action on macOS (stub): screenshot")
        assert h.stop() == 0
        assert "User Session Helper stopped" in h.text()
    finally:
        shutil.rmtree(alone, ignore_errors=True)


@pytest.mark.parametrize("args", [[], ["--user-session"], ["--version"], ["--user-session", "--config=x"]])
def test_the_lean_helper_program_runs_only_as_the_agent_starts_it(args):
    """Run by hand, the lean helper program says who starts it and does nothing else."""
    lean = Path(agent_binary()).resolve().parent / "OstraDeviceAgentHelper"
    res = subprocess.run([str(lean), *args], capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert (res.returncode, res.stdout) == (2, "")
    assert res.stderr == "OstraDeviceAgentHelper is started by OstraDeviceAgent --user-session\n"


def parents(pid: int) -> list:
    out = []
    while pid > 1:
        stat_fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        pid = int(stat_fields[1])
        out.append(pid)
    return out


def test_target_user_routing_with_two_helpers(service, cloud, accounts, helpers):
    proc = start_service(service, cloud)
    one = helpers(service, proc.pid, accounts["oipc1"], "one")
    two = helpers(service, proc.pid, accounts["oipc2"], "two")
    for name in USERS:
        assert wait_log(proc, f"User session connected: {name} "), service.log_text()

    sent = re.compile(r"Sent computer use command: ID=([0-9a-f-]{36}), Action=(\S+), Target=(\S*)")
    for target, helper, other in (("oipc2@example.com", two, one), ("CORP\\oipc1", one, two),
                                  ("OIPC2@Example.COM", two, one)):
        before = len(sent.findall(service.log_text()))
        resp = computer_use(cloud, action="mouse_click", target_user_upn=target)
        assert resp["status"] == "SUCCESS" and resp["data"]["error_code"] == "NOT_IMPLEMENTED", resp
        ids = [m[0] for m in sent.findall(service.log_text()) if m[2] == target]
        assert len(sent.findall(service.log_text())) == before + 1 and ids
        assert helper.wait_text(f"Received command: ID={ids[-1]}, Action=mouse_click")
        assert f"ID={ids[-1]}" not in other.text()

    resp = computer_use(cloud, target_user_upn="nobody@example.com")
    assert resp["status"] == "ERROR"
    assert resp["error"] == ("computer use action failed: failed to send command: "
                             "no session found for user: nobody@example.com")
    cid, resp = user_script(cloud, target_user_upn="nobody@example.com")
    assert resp["status"] == "ERROR"
    assert resp["error"] == ("failed to execute custom script: IPC script execution failed: "
                             "failed to send command: no session found for user: nobody@example.com")


def test_helper_restart_and_service_stop(service, cloud, accounts, helpers):
    proc = start_service(service, cloud)
    user = accounts["oipc1"]
    first = helpers(service, proc.pid, user, "first")
    assert wait_log(proc, "User session connected: oipc1 ")
    first.stop(signal.SIGKILL)
    assert wait_log(proc, "User session disconnected: oipc1")
    resp = computer_use(cloud)
    assert resp["error"] == "no user sessions connected for computer use"

    second = helpers(service, proc.pid, user, "second")
    assert wait_log(proc, "User session connected: oipc1 ", count=2)
    resp = computer_use(cloud, target_user_upn="oipc1@example.com")
    assert resp["status"] == "SUCCESS" and resp["data"]["error_code"] == "NOT_IMPLEMENTED"

    # SIGTERM to the service: every socket file goes, and the helper lives on.
    res = proc.stop()
    assert res.returncode == 0, res.describe()
    assert "IPC Server stopped" in res.log
    assert sorted(p.name for p in service.ipc_dir.iterdir() if p.name.endswith(".sock")) == []
    assert second.wait_text("IPC connection lost")
    assert second.popen.poll() is None

    # SIGTERM to a helper with no service: status 0 after its three lines.
    assert second.stop() == 0
    tail = second.text()
    i = tail.index("Received shutdown signal")
    assert tail.index("User Session Helper shutting down...", i) < tail.index("User Session Helper stopped", i)
