"""Everything a script starts ends at its time limit and at the service's
stop, also processes that left its process group or session (`setsid`,
double forks); what a script leaves in the background when it ends in time
keeps running. Every process a test script starts carries the test's marker
in its environment, and each leftover a tag of its own on its command line."""
from __future__ import annotations

import os
import re
import time
import uuid

from service_helpers import cloud, marked_pids, service, start_connected  # noqa: F401 - fixtures

UPN = "admin@example.com"


def script(text: str, seconds: int) -> dict:
    return {"script": text, "mode": "allow_changes", "initiator_user_upn": UPN, "intent": "e2e script tree",
            "max_execution_seconds": seconds}


def env_marked(marker: str) -> list:
    """Live processes whose environment holds `marker` (zombies have none)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def tags(marker: str) -> set:
    """The distinct leftover tags that live processes carry."""
    found = set()
    for pid in marked_pids(marker):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                m = re.search(re.escape(marker).encode() + rb"-(\w+)", f.read())
        except OSError:
            continue
        if m:
            found.add(m.group(1).decode())
    return found


def kill_all(marker: str) -> None:
    for pid in set(marked_pids(marker)) | set(env_marked(marker)):
        try:
            os.kill(pid, 9)
        except OSError:
            pass


def leftover(marker: str, tag: str) -> str:
    return f"bash -c 'sleep 300; :' {marker}-{tag}"


def scattering(marker: str, then: str = "sleep 300") -> tuple[str, set]:
    """A script that leaves four setsid children, two double forks that keep
    the group and two that also start a session of their own."""
    lines = [f"export OSTRA_E2E_TREE={marker}"]
    want = set()
    for i in range(4):
        lines.append(f"setsid {leftover(marker, f's{i}')} &")
        want.add(f"s{i}")
    for i in range(2):
        lines.append(f"( ( {leftover(marker, f'd{i}')} & ) & )")
        lines.append(f"( ( setsid {leftover(marker, f'x{i}')} & ) & )")
        want |= {f"d{i}", f"x{i}"}
    lines.append(then)
    return "\n".join(lines) + "\n", want


def test_a_script_tree_ends_at_the_time_limit(service, cloud):
    marker = f"e2e-tree-{uuid.uuid4().hex[:12]}"
    proc = start_connected(service, cloud)
    try:
        text, want = scattering(marker)
        cid = cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", script(text, 2))
        assert proc.wait_until(lambda: tags(marker) == want, timeout=10), tags(marker)
        resp = cloud.wait_response(cid, timeout=30)
        assert resp["status"] == "SUCCESS", resp.get("error")
        assert resp["data"]["status"] == "timeout" and resp["data"]["timed_out"] is True
        assert proc.wait_until(lambda: not env_marked(marker), timeout=5), \
            f"outlived the limit: {sorted(tags(marker))} ({len(env_marked(marker))} processes)"
        assert proc.running()
        log = service.log_text()
        m = re.search(r"\[WARN\] Killed (\d+) process\(es\) of the custom shell script [0-9a-f]{16}\.\.\. "
                      r"at its time limit: (.*)", log)
        assert m, log
        assert int(m.group(1)) >= 1 + 2 * len(want), m.group(0)
        assert '"sleep"' in m.group(2) and '"bash"' in m.group(2), m.group(0)
        res = proc.stop()
        assert res.returncode == 0, res.describe()
    finally:
        kill_all(marker)


def test_a_running_script_tree_ends_at_the_services_stop(service, cloud):
    marker = f"e2e-tree-{uuid.uuid4().hex[:12]}"
    proc = start_connected(service, cloud)
    try:
        text, want = scattering(marker)
        cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", script(text, 300))
        assert proc.wait_until(lambda: tags(marker) == want, timeout=10), tags(marker)
        res = proc.stop()
        assert res.returncode == 0, res.describe()
        # The service is gone: nothing of the script may be left.
        deadline = time.monotonic() + 5
        while env_marked(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not env_marked(marker), f"outlived the service: {sorted(tags(marker))}"
        assert re.search(r"\[WARN\] Killed \d+ process\(es\) of the custom shell script \S+ at the service's stop",
                         res.log), res.log
    finally:
        kill_all(marker)


def test_background_children_of_a_script_that_ends_in_time_keep_running(service, cloud):
    marker = f"e2e-tree-{uuid.uuid4().hex[:12]}"
    proc = start_connected(service, cloud)
    try:
        text = (f"export OSTRA_E2E_TREE={marker}\n"
                f"setsid {leftover(marker, 'job')} &\n"
                f"( ( {leftover(marker, 'daemon')} & ) & )\n"
                "sleep 0.5\necho started\n")
        cid = cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", script(text, 30))
        resp = cloud.wait_response(cid, timeout=30)
        assert resp["status"] == "SUCCESS", resp.get("error")
        assert resp["data"]["status"] == "success" and resp["data"]["output"].strip() == "started"
        time.sleep(1)
        assert tags(marker) == {"job", "daemon"}
        res = proc.stop()
        assert res.returncode == 0, res.describe()
        time.sleep(0.5)
        assert tags(marker) == {"job", "daemon"}, "a finished script's background job did not outlive the service"
        assert "Killed " not in res.log
    finally:
        kill_all(marker)
