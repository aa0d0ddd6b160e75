"""The real service running without one of its parts: an IPC socket directory
it cannot prepare (a read-only mount), an audit directory that cannot be made
(a file in its place). The service connects and answers, and the state file,
`--status` (both forms) and `--doctor` name what it runs without; the audit log
opens by itself once it can, and the note goes."""
from __future__ import annotations

import contextlib
import json
import subprocess

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    cloud, service, service_env, start_connected, wait_state,
)


@contextlib.contextmanager
def read_only_ipc_dir(sb):
    """The IPC socket directory, writable by everyone (so the service must
    change its mode) on a read-only mount: the change fails."""
    d = str(sb.ipc_dir)
    sb.ipc_dir.chmod(0o777)
    subprocess.run(["mount", "--bind", d, d], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", d], check=True)
        yield
    finally:
        subprocess.run(["umount", "-l", d], check=False)


@contextlib.contextmanager
def file_for_audit_dir(sb):
    """A regular file where the audit directory would be."""
    path = sb.host_path(sb.log_dir + "/audit")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("not a directory\n")
    yield


FAULTS = {
    "ipc_server": (read_only_ipc_dir, "IPC server not started", "read-only file system"),
    "audit_log": (file_for_audit_dir, "audit log not open", "not a directory"),
}


def degraded(rec):
    return {d["name"]: d for d in rec.get("degraded") or []}


@pytest.mark.parametrize("name", sorted(FAULTS))
def test_a_part_the_service_runs_without_is_recorded_and_shown(service, cloud, name):
    fault, text, reason = FAULTS[name]
    with fault(service):
        proc = start_connected(service, cloud)
        try:
            rec = wait_state(service, lambda r: r["state"] == "connected" and name in degraded(r))
            entry = degraded(rec)[name]
            assert reason in entry["reason"].lower(), entry
            assert entry["since"] is not None
            assert list(degraded(rec)) == [name], rec["degraded"]
            # The service works without it.
            cid = cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
            assert cloud.wait_response(cid, timeout=20)["status"] == "SUCCESS"

            j = service.run(["--status", "--json"])
            report = json.loads(j.stdout)
            assert j.returncode == 0, j.describe()  # running and connected
            assert degraded(report["service"])[name]["reason"] == entry["reason"]
            h = service.run(["--status"])
            line = next((ln for ln in h.stdout.splitlines() if ln.strip().startswith("Degraded:")), "")
            assert text in line and entry["reason"] in line, h.stdout

            d = service.run(["--doctor", "--json"], env=service_env(service, cloud), timeout=90)
            checks = {c["id"]: c for c in json.loads(d.stdout)["checks"]}
            assert checks["degraded"]["result"] == "warn", d.stdout
            assert text in checks["degraded"]["finding"], d.stdout
            assert checks["degraded"]["details"] == {name: entry["reason"]}
            assert checks["degraded"]["fix"], d.stdout
            human = service.run(["--doctor"], env=service_env(service, cloud), timeout=90)
            assert f"! Degraded service: {text}" in human.stdout, human.stdout
        finally:
            res = proc.stop()
        assert res.returncode == 0, res.describe()


def test_the_audit_log_note_goes_once_the_log_opens(service, cloud):
    with file_for_audit_dir(service):
        proc = start_connected(service, cloud)
    try:
        wait_state(service, lambda r: "audit_log" in degraded(r))
        service.host_path(service.log_dir + "/audit").unlink()
        # The next record opens the log.
        cid = cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
        assert cloud.wait_response(cid, timeout=20)["status"] == "SUCCESS"
        rec = wait_state(service, lambda r: "audit_log" not in degraded(r) and r["audit"]
                         and r["audit"]["state"] == "ok")
        assert "degraded" not in rec, rec  # no list at all when nothing is missing
        d = service.run(["--doctor", "--json"], env=service_env(service, cloud), timeout=90)
        assert "degraded" not in [c["id"] for c in json.loads(d.stdout)["checks"]], d.stdout
    finally:
        res = proc.stop()
    assert res.returncode == 0, res.describe()
