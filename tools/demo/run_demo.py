#!/usr/bin/python3
"""The agent at work, end to end, on this machine without touching it.

Starts the cloud simulator on 127.0.0.1 (HTTPS/WSS with a throw-away CA),
starts the agent as a service with a fresh enrollment token inside a sandbox
(a private mount namespace with temporary directories over /Library, the IPC
socket directory and /tmp), shows the enrollment, starts a user session helper
as the user nobody, sends one command of each kind and prints each answer,
shows --status and --doctor against the running service, then stops the agent
with SIGTERM and the simulator.

    /usr/bin/python3 tools/demo/run_demo.py [AGENT_PROGRAM]

Run as root (mount namespaces). scripts/demo builds the program and calls this.
"""
from __future__ import annotations

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from service_helpers import (  # noqa: E402
    CloudSim, audit_records, canned_tools, full_config, parse_config, security_tool_answers,
    service_env, service_sandbox,
)

TOKEN = "demo-enrollment-token"
UPN = "admin@example.com"
MAX_LINES = 30

BOLD = "\033[1m" if sys.stdout.isatty() else ""
DIM = "\033[2m" if sys.stdout.isatty() else ""
OFF = "\033[0m" if sys.stdout.isatty() else ""


def heading(text: str) -> None:
    print(f"\n{BOLD}== {text}{OFF}", flush=True)


def trimmed(value, depth: int = 0):
    """A copy of a JSON value with long lists and strings shortened for reading."""
    if isinstance(value, list):
        out = [trimmed(v, depth + 1) for v in value[:4]]
        if len(value) > 4:
            out.append(f"... {len(value) - 4} more")
        return out
    if isinstance(value, dict):
        return {k: trimmed(v, depth + 1) for k, v in value.items()}
    if isinstance(value, str) and len(value) > 200:
        return value[:200] + f"... ({len(value)} characters)"
    return value


def show_json(value) -> None:
    lines = json.dumps(trimmed(value), indent=2, ensure_ascii=False).splitlines()
    if len(lines) > MAX_LINES:
        lines = lines[:MAX_LINES] + [f"  ... ({len(lines) - MAX_LINES} more lines)"]
    for line in lines:
        print("    " + line)


def new_log_lines(sb, seen: int) -> tuple:
    lines = sb.log_text().splitlines()
    return lines[seen:], len(lines)


def main() -> int:
    if os.geteuid() != 0:
        print("demo: the sandbox needs root (private mount namespace); run as root", file=sys.stderr)
        return 1
    binary = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else \
        REPO / "build" / "release" / "src" / "agent" / "OstraDeviceAgent"
    if not binary.is_file():
        print(f"demo: agent program not found at {binary}", file=sys.stderr)
        return 1
    work = Path(tempfile.mkdtemp(prefix="ostra-demo-"))
    started = time.monotonic()
    helper = None
    try:
        sb = service_sandbox(work, binary=binary)
        canned_tools(sb, security_tool_answers())  # the macOS security tools' stand-ins
        with CloudSim(tls=True, tokens={TOKEN}) as sim:
            heading("Cloud simulator")
            print(f"  listening at {sim.base_url} (its own CA: {sim.ca_file})")
            print(f"  accepts the enrollment token {TOKEN!r}")

            heading("Agent: starting as a service with only an enrollment token")
            sb.write_config(full_config(sim.base_url, token=TOKEN, retry_delay=1))
            print(f"  sandbox: {work} (its Library/ is the agent's /Library)")
            print(f"  {sb.config_path}:")
            for line in sb.read_config().splitlines()[:4]:
                print("    " + line)
            print("    ...")
            # Registered with launchd as on a Mac (the launchctl stand-in), so
            # the --doctor at the end finds the property lists and the program.
            installed = sb.run(["--install"], env=service_env(sb, sim))
            print("  $ OstraDeviceAgent --install")
            for line in installed.stdout.splitlines():
                print(f"    {DIM}{line}{OFF}")
            proc = sb.start([], env=service_env(sb, sim))
            try:
                sim.wait_connections(1, timeout=40)
            except TimeoutError:
                res = proc.stop()
                print(res.describe(), file=sys.stderr)
                return 1
            enrollment = sim.enrollments[0]
            body = dict(enrollment["json"])
            body["public_key"] = body.get("public_key", "")[:40] + "..."
            heading("Enrollment request the cloud received (POST /api/device-agent/register)")
            show_json(body)
            print(f"  answered {enrollment['status']}: device {enrollment['device_id']}")
            saved = parse_config(sb.read_config())
            secret = saved.get("device_secret", "")
            print(f"  saved to config.yaml: device_id={saved.get('device_id')!r}, "
                  f"tenant_uuid={saved.get('tenant_uuid')!r}, device_secret=<{len(secret)} characters>")
            conn = sim.connections[0]["headers"]
            print(f"  WebSocket opened with X-Device-ID={conn.get('X-Device-ID')!r}, "
                  f"X-Instance-ID={conn.get('X-Instance-ID')!r}, Authorization=Bearer <secret>")
            heading("User session helper: OstraDeviceAgent --user-session as the user nobody")
            # Inside the service's mount namespace, as an ordinary user who may
            # not read config.yaml (the helper needs nothing from it).
            sb.host_path(sb.config_path).chmod(0o600)
            nobody = pwd.getpwnam("nobody")
            helper_out = work / "helper.out"
            with open(helper_out, "wb") as out:
                helper = subprocess.Popen(
                    ["nsenter", f"--target={proc.pid}", "--mount", "--", "setpriv", f"--reuid={nobody.pw_uid}",
                     f"--regid={nobody.pw_gid}", "--clear-groups", "--", "env", "-i", "PATH=/usr/bin:/bin", "HOME=/",
                     str(binary), "--user-session"],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, cwd="/")
            deadline = time.monotonic() + 30
            while "User session connected" not in sb.log_text() and time.monotonic() < deadline:
                time.sleep(0.05)
            for line in helper_out.read_text(errors="replace").splitlines()[:8]:
                print(f"  {DIM}{line}{OFF}")
            heading("Service log so far")
            lines, seen = new_log_lines(sb, 0)
            for line in lines:
                print(f"  {DIM}{line}{OFF}")

            commands = [
                ("System information", "GET_SYSTEM_INFO", None),
                ("Disk space, threshold 1 TB (LOW)", "DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 1048576}),
                ("Disk space, no threshold (OK)", "DIAGNOSTIC_DISK_SPACE", {"drive": "/"}),
                ("Cache cleaning (the sandbox's own /tmp)", "CLEAN_CACHE", {"cache_type": "all"}),
                ("Device state: security checks", "DEVICE_STATE_DIAGNOSTICS", {"checks": ["security"]}),
                ("Custom script", "DEVICE_RUN_CUSTOM_SHELL",
                 {"script": "echo \"hello from $(uname -s)\"; id -un", "mode": "diagnostic_only",
                  "initiator_user_upn": UPN, "intent": "demo", "max_execution_seconds": 10}),
                ("Custom script exiting with 3", "DEVICE_RUN_CUSTOM_SHELL",
                 {"script": "echo about to fail; exit 3", "mode": "allow_changes",
                  "initiator_user_upn": UPN, "intent": "demo"}),
                ("Custom script over its 1 s limit", "DEVICE_RUN_CUSTOM_SHELL",
                 {"script": "sleep 5", "mode": "allow_changes", "initiator_user_upn": UPN,
                  "intent": "demo", "max_execution_seconds": 1}),
                ("Screenshot", "DEVICE_CAPTURE_SCREENSHOT", {"initiator_user_upn": UPN}),
                ("Computer use, relayed to the helper", "COMPUTER_USE",
                 {"action": "mouse_click", "initiator_user_upn": UPN, "target_user_upn": "nobody@example.com"}),
                ("Script in the user's session, relayed to the helper", "DEVICE_RUN_CUSTOM_SHELL",
                 {"script": "id -un", "mode": "diagnostic_only", "initiator_user_upn": UPN, "intent": "demo",
                  "run_in_user_session": True}),
                ("Refused by policy: a dangerous script", "DEVICE_RUN_CUSTOM_SHELL",
                 {"script": "shutdown -h now", "mode": "allow_changes", "initiator_user_upn": UPN,
                  "intent": "demo"}),
            ]
            for title, action, payload in commands:
                heading(f"{title}: {action}")
                if payload is not None:
                    print(f"  payload: {json.dumps(payload)}")
                t0 = time.monotonic()
                cid = sim.send_command(action, payload)
                resp = sim.wait_response(cid, timeout=30)
                print(f"  RESPONSE after {(time.monotonic() - t0) * 1000:.0f} ms:")
                show_json(resp)

            heading("Audit log (/Library/Logs/OstraDeviceAgent/audit/audit.log), last 4 records")
            for rec in audit_records(sb)[-4:]:
                print("  " + json.dumps(rec))

            for args, what in ((["--status"], "what the running service is doing"),
                               (["--doctor"], "the checks an admin runs on a Mac that does not show up")):
                heading(f"OstraDeviceAgent {' '.join(args)}: {what}")
                check = sb.run(args, env=service_env(sb, sim), timeout=60)
                for line in check.stdout.splitlines():
                    print("  " + line)
                for line in check.stderr.splitlines():
                    print(f"  {DIM}{line}{OFF}")
                print(f"  (exit status {check.returncode})")

            heading("Stopping the helper and the agent with SIGTERM")
            helper.send_signal(signal.SIGTERM)
            try:
                print(f"  helper exit status {helper.wait(timeout=20)}")
            except subprocess.TimeoutExpired:
                helper.kill()
            _, seen = new_log_lines(sb, 0)
            t0 = time.monotonic()
            res = proc.stop()
            print(f"  exit status {res.returncode} after {(time.monotonic() - t0) * 1000:.0f} ms")
            lines, _ = new_log_lines(sb, seen)
            for line in lines:
                print(f"  {DIM}{line}{OFF}")
            leaked = secret and any(secret in t for t in (res.log, res.stdout, res.stderr,
                                                           json.dumps(audit_records(sb))))
            print(f"  device secret in any log: {'YES' if leaked else 'no'}")
            heading("Stopping the cloud simulator")
        print(f"\nDemo finished in {time.monotonic() - started:.1f} s.")
        return 0 if res.returncode == 0 and not leaked else 1
    finally:
        if helper is not None and helper.poll() is None:
            helper.kill()
            helper.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
