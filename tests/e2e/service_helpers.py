"""Helpers for the service-mode end-to-end tests: the cloud simulator next to
the sandboxed agent, a complete configuration file, the audit log.

The agent's cache cleaning deletes old files below /tmp, so every service run
started here sees a private, empty /tmp: a small launcher bind-mounts a
directory of the sandbox over /tmp inside the agent's mount namespace before it
execs the program. Everything the agent must read (the simulator's CA, the
state of the tool stand-ins) is therefore placed under the sandbox's /Library.
"""
from __future__ import annotations

import contextlib
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterable, Mapping, Optional

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(REPO / "tools" / "cloudsim"))

from agent_sandbox import AgentProcess, AgentSandbox, sanitizer_report_dir  # noqa: E402
from cloudsim import CloudSim  # noqa: E402

FIXTURES = REPO / "tests" / "fixtures" / "diagnostics"

# Where the sandbox keeps the files the tests hand to the agent (inside /Library).
E2E_DIR = "/Library/OstraE2E"

_LAUNCHER = """#!/bin/bash
# Runs inside the agent's private mount namespace (after sandbox-run): gives
# the agent an empty /tmp of its own, then becomes the agent. Directories the
# run needs that live below the real /tmp (a checkout or build there: the
# program, the tool stand-ins) are bound back in read-only, so cache cleaning
# can never delete anything in them.
set -euo pipefail
real=/Library/.e2e-real-tmp
mkdir -p "$real"
mount --bind /tmp "$real"
mount --bind "$OSTRA_E2E_PRIVATE_TMP" /tmp
bind_back() {  # bind_back DIR [ro]: DIR, when below the real /tmp, back in place
  case "$1" in
    /tmp/?*)
      mkdir -p "$1"
      mount --bind "$real/${1#/tmp/}" "$1"
      if [[ ${2:-} == ro ]]; then mount -o remount,bind,ro "$1"; fi
      ;;
  esac
}
IFS=: read -r -a keep <<< "${OSTRA_E2E_KEEP:-}"
for dir in "${keep[@]}"; do bind_back "$dir" ro; done
# Writable: where a sanitizer build writes its reports.
IFS=: read -r -a keep_rw <<< "${OSTRA_E2E_KEEP_RW:-}"
for dir in "${keep_rw[@]}"; do bind_back "$dir"; done
umount -l "$real"
unset OSTRA_E2E_PRIVATE_TMP OSTRA_E2E_KEEP OSTRA_E2E_KEEP_RW
exec "$OSTRA_E2E_AGENT" "$@"
"""


def marked_pids(marker: str) -> list:
    """Processes whose command line holds `marker` (scripts a test started)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def kill_marked(marker: str) -> None:
    """Ends the processes a test left behind (found by their marker)."""
    for pid in marked_pids(marker):
        try:
            os.kill(pid, 9)
        except OSError:
            pass


def yaml_str(value: str) -> str:
    return json.dumps(value)  # a JSON string is a valid double-quoted YAML scalar


def full_config(base_url: str = "", *, token: str = "", secret: str = "", tenant: str = "",
                device_id: str = "", instance_id: str = "", retry_delay: int = 1,
                rate_limit_rps: int = 10, allow_scripts: bool = True,
                log_level: str = "INFO", user_check_interval: int = 60,
                upn_override: str = "") -> str:
    """A configuration file with every key (a file's missing keys stay empty)."""
    return (
        "cloud_service:\n"
        f"  base_url: {yaml_str(base_url)}\n"
        f"  enrollment_token: {yaml_str(token)}\n"
        f"  device_secret: {yaml_str(secret)}\n"
        f"  tenant_uuid: {yaml_str(tenant)}\n"
        "  retry_attempts: 3\n"
        f"  retry_delay: {retry_delay}\n"
        '  endpoint: ""\n'
        '  api_key: ""\n'
        "  poll_interval: 30\n"
        "  use_websocket: false\n"
        "agent:\n"
        f"  device_id: {yaml_str(device_id)}\n"
        f"  instance_id: {yaml_str(instance_id)}\n"
        "  heartbeat_rate: 60\n"
        f"  user_check_interval: {user_check_interval}\n"
        f"  log_level: {yaml_str(log_level)}\n"
        '  work_dir: "/Library/Application Support/OstraDeviceAgent"\n'
        f"  user_upn_override: {yaml_str(upn_override)}\n"
        "security:\n"
        "  allow_registry_write: false\n"
        f"  allow_scripts: {'true' if allow_scripts else 'false'}\n"
        "  allowed_paths: []\n"
        f"  rate_limit_rps: {rate_limit_rps}\n"
    )


def parse_config(text: Optional[str]) -> dict:
    """The flat `key: value` pairs of a saved configuration file (strings unquoted)."""
    out: dict = {}
    for line in (text or "").splitlines():
        if ":" not in line or not line.startswith("  "):
            continue
        key, _, value = line.strip().partition(":")
        value = value.strip()
        if value.startswith('"'):
            value = json.loads(value)
        out[key] = value
    return out


def service_sandbox(root: Path, binary: Optional[Path] = None) -> AgentSandbox:
    """An AgentSandbox whose runs get a private /tmp (see the module doc)."""
    from agent_sandbox import agent_binary
    root = Path(root)
    sb = AgentSandbox(root, binary=binary)
    real = Path(binary) if binary else agent_binary()
    launcher = root / "launch-agent"
    launcher.write_text(_LAUNCHER)
    launcher.chmod(launcher.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    private_tmp = root / "private-tmp"
    private_tmp.mkdir(exist_ok=True)
    private_tmp.chmod(0o1777)
    sb.binary = launcher
    sb.real_binary = real  # type: ignore[attr-defined]
    sb.private_tmp = private_tmp  # type: ignore[attr-defined]
    sb.state = sb.host_path(E2E_DIR + "/fake-state")
    sb.state.mkdir(parents=True, exist_ok=True)
    base_env = sb.environment

    def environment(extra: Optional[Mapping[str, str]] = None) -> dict:
        env = base_env(None)
        env["OSTRA_FAKE_STATE"] = E2E_DIR + "/fake-state"
        env["OSTRA_E2E_AGENT"] = str(real)
        env["OSTRA_E2E_PRIVATE_TMP"] = str(private_tmp)
        env["OSTRA_E2E_KEEP"] = ":".join(sorted({str(REPO.resolve()), str(real.resolve().parent)}))
        reports = sanitizer_report_dir()
        if reports:
            env["OSTRA_E2E_KEEP_RW"] = str(reports)
        if extra:
            env.update(extra)
        return env

    sb.environment = environment  # type: ignore[assignment]
    orig_check = sb._check_binary

    def check_binary() -> None:
        if not real.is_file():
            sb.binary = real
            orig_check()

    sb._check_binary = check_binary  # type: ignore[assignment]
    return sb


def install_ca(sb: AgentSandbox, sim: CloudSim) -> str:
    """Copies the simulator's CA into the sandbox; returns its path as the agent sees it."""
    assert sim.ca_file, "the simulator runs without TLS"
    sandbox_path = E2E_DIR + "/cloudsim-ca.pem"
    dst = sb.host_path(sandbox_path)
    dst.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(sim.ca_file, dst)
    return sandbox_path


def service_env(sb: AgentSandbox, sim: CloudSim, extra: Optional[Mapping[str, str]] = None) -> dict:
    env = {"SSL_CERT_FILE": install_ca(sb, sim)}
    if extra:
        env.update(extra)
    return env


def canned_tools(sb: AgentSandbox, answers: Mapping[str, Mapping[str, dict]]) -> None:
    """Writes the tool stand-ins' answers: {"fdesetup": {"status": {"stdout": ...}}}."""
    for tool, table in answers.items():
        (sb.state / f"{tool}.json").write_text(json.dumps(table))


def security_tool_answers() -> dict:
    """Answers for the security section: FileVault on, SIP and Gatekeeper enabled."""
    def out(name: str) -> dict:
        return {"stdout": (FIXTURES / name).read_text()}
    return {
        "fdesetup": {"status": out("fdesetup_on.txt")},
        "csrutil": {"status": out("csrutil_enabled.txt")},
        "spctl": {"--status": out("spctl_enabled.txt")},
        "system_profiler": {"*": {"stdout": ""}},
    }


def audit_path(sb: AgentSandbox) -> str:
    return sb.log_dir + "/audit/audit.log"


def audit_records(sb: AgentSandbox) -> list:
    """The complete records of the audit log. A read that meets the agent's
    write of a record may see only its start: a last line without its newline
    is not a record yet."""
    text = sb.read_file(audit_path(sb)) or ""
    lines = text.split("\n")[:-1]  # the part after the last newline is incomplete (or empty)
    return [json.loads(line) for line in lines if line.strip()]


def audit_for(sb: AgentSandbox, command_id: str) -> list:
    return [r for r in audit_records(sb) if r.get("command_id") == command_id]


def wait_audit(proc: AgentProcess, command_id: str, count: int = 2, timeout: float = 10) -> list:
    proc.wait_until(lambda: len(audit_for(proc.sandbox, command_id)) >= count, timeout)
    return audit_for(proc.sandbox, command_id)


def all_output(proc: AgentProcess) -> dict:
    """Every place the agent writes text a person could read."""
    return {
        "service log": proc.sandbox.log_text(),
        "stdout": proc.stdout(),
        "stderr": proc.stderr(),
        "audit log": proc.sandbox.read_file(audit_path(proc.sandbox)) or "",
    }


def assert_secret_hidden(proc: AgentProcess, secrets: Iterable[str]) -> None:
    outputs = all_output(proc)
    for secret in secrets:
        assert secret, "an empty secret proves nothing"
        for where, text in outputs.items():
            assert secret not in text, f"device secret found in the {where}"


def start_connected(sb: AgentSandbox, sim: CloudSim, *, device_id: str = "dev-e2e",
                    secret: str = "s3cret-e2e-0123456789", tenant: str = "tenant-e2e",
                    instance_id: str = "5b0c6f0e-7d1a-4c39-9a47-0f3e2a1b9c11", rate_limit_rps: int = 1000, extra_env: Optional[Mapping[str, str]] = None,
                    **config_kw) -> AgentProcess:
    """Registers a device with the simulator, starts the agent with its credentials
    (and an instance identifier, so the cloned-machine rule stays out of the way)
    and waits for its WebSocket session."""
    sim.add_device(device_id, secret, tenant)
    sb.write_config(full_config(sim.base_url, secret=secret, tenant=tenant, device_id=device_id,
                                instance_id=instance_id, rate_limit_rps=rate_limit_rps, **config_kw))
    before = len(sim.connections)
    proc = sb.start([], env=service_env(sb, sim, extra_env))
    try:
        sim.wait_connections(before + 1, timeout=20)
    except TimeoutError:
        res = proc.stop()
        raise AssertionError("the agent did not connect\n" + res.describe())
    return proc


def proc_figures(pid: int) -> dict:
    """A running process's threads, open descriptors, and resident and peak
    resident memory in kB (from /proc)."""
    fields = {"Threads:": "threads", "VmRSS:": "rss_kb", "VmHWM:": "peak_kb"}
    figures = {"threads": 0, "rss_kb": 0, "peak_kb": 0}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(maxsplit=1)[0] if line.strip() else ""
            if key in fields:
                figures[fields[key]] = int(line.split()[1])
    figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return figures


def wait_log_count(proc: AgentProcess, text: str, count: int, timeout: float = 20) -> bool:
    return proc.wait_until(lambda: proc.sandbox.log_text().count(text) >= count
                           or not proc.running(), timeout) and \
        proc.sandbox.log_text().count(text) >= count


@contextlib.contextmanager
def throwaway_accounts(*names: str):
    """Ordinary, non-admin accounts (no home, no login shell) that exist
    inside the block, in a private user database that only the sandboxes
    started meanwhile see (the host's /etc/passwd is never touched):
    {name: pwd entry}. Run things as them inside a sandbox's namespace by
    number (setpriv --reuid/--regid)."""
    from agent_sandbox import USER_DATABASES
    db = Path(tempfile.mkdtemp(prefix="ostra-e2e-users-"))
    os.chmod(db, 0o755)
    host_users = Path("/etc/passwd").read_text()
    host_groups = Path("/etc/group").read_text()
    taken = {int(line.split(":")[2]) for line in host_users.splitlines() if line.count(":") >= 6}
    taken |= {int(line.split(":")[2]) for line in host_groups.splitlines() if line.count(":") >= 3}
    made = {}
    uid = 62000
    for name in names:
        assert name not in {line.split(":")[0] for line in host_users.splitlines()}, \
            f"{name} already exists on the host"
        while uid in taken:
            uid += 1
        taken.add(uid)
        made[name] = pwd.struct_passwd((name, "x", uid, uid, "", "/nonexistent", "/usr/sbin/nologin"))
    users = host_users + "".join(f"{e.pw_name}:x:{e.pw_uid}:{e.pw_gid}::{e.pw_dir}:{e.pw_shell}\n"
                                 for e in made.values())
    groups = host_groups + "".join(f"{e.pw_name}:x:{e.pw_gid}:\n" for e in made.values())
    (db / "passwd").write_text(users)
    (db / "group").write_text(groups)
    for f in ("passwd", "group"):
        os.chmod(db / f, 0o644)
    USER_DATABASES.append(db)
    try:
        yield made
    finally:
        USER_DATABASES.remove(db)
        shutil.rmtree(db, ignore_errors=True)


_REASON: list = []


def _sandbox_reason() -> Optional[str]:
    if not _REASON:
        from agent_sandbox import sandbox_unavailable_reason
        _REASON.append(sandbox_unavailable_reason())
    return _REASON[0]


@pytest.fixture
def cloud():
    """A TLS cloud simulator on 127.0.0.1 accepting the enrollment token "tok-e2e"."""
    with CloudSim(tls=True, tokens={"tok-e2e"}) as sim:
        yield sim


@pytest.fixture
def service(tmp_path):
    """A sandbox for the agent in service mode (private /tmp); agents started
    through it are stopped after the test."""
    reason = _sandbox_reason()
    if reason:
        pytest.skip(reason)
    sb = service_sandbox(tmp_path)
    procs = []
    original_start = sb.start

    def tracked_start(*args, **kwargs):
        p = original_start(*args, **kwargs)
        procs.append(p)
        return p

    sb.start = tracked_start  # type: ignore[assignment]
    yield sb
    for p in procs:
        if p.running():
            p.stop()


def now() -> float:
    return time.monotonic()


def status_path(sb: AgentSandbox) -> str:
    return sb.install_dir + "/status.json"


def state_file(sb: AgentSandbox) -> Optional[dict]:
    """The state file as the service last wrote it (None when absent)."""
    text = sb.read_file(status_path(sb))
    if not text:
        return None
    try:
        return json.loads(text)
    except ValueError as e:  # renamed into place, so never partial: a damaged file is a fault
        raise AssertionError(f"the state file {status_path(sb)} is damaged ({e}): {text[:300]!r}") from None


def wait_state(sb: AgentSandbox, pred: Callable[[dict], bool], timeout: float = 30) -> dict:
    deadline = time.monotonic() + timeout
    while True:
        rec = state_file(sb)
        if rec is not None and pred(rec):
            return rec
        if time.monotonic() >= deadline:
            raise AssertionError(f"state file never matched; last: {rec}\n--- log ---\n{sb.log_text()}")
        time.sleep(0.1)


__all__ = [
    "AgentProcess", "AgentSandbox", "CloudSim", "E2E_DIR", "all_output", "assert_secret_hidden",
    "audit_for", "audit_path", "audit_records", "canned_tools", "cloud", "full_config",
    "install_ca", "now", "parse_config", "security_tool_answers", "service", "service_env",
    "service_sandbox", "start_connected", "state_file", "status_path", "throwaway_accounts", "wait_audit",
    "wait_log_count", "wait_state", "os",
]
