"""What the service reports must be what happened, on a machine that sleeps,
fills its disk or crashes: a script that ended is not a time-out, no script
runs without its audit record, credentials that could not be saved are saved
later (and the computer is not enrolled again), and an interrupted atomic write
leaves no temporary file behind."""
import json
import os
import signal
import time

from service_helpers import (  # noqa: F401 - fixtures
    audit_for, audit_records, cloud, full_config, service, service_env, start_connected, state_file, wait_audit,
    wait_state,
)
from test_service_faults import fill, tiny_tmpfs

SCRIPT = {"mode": "allow_changes", "initiator_user_upn": "admin@corp.example", "intent": "e2e"}


def test_script_that_ended_while_the_service_was_stopped_is_not_a_timeout(service, cloud):
    proc = start_connected(service, cloud)
    started = service.host_path("/Library/e2e-started")
    script = "echo first; touch /Library/e2e-started; sleep 0.5; echo last"
    cid = cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", {**SCRIPT, "script": script, "max_execution_seconds": 2})
    deadline = time.monotonic() + 15
    while not started.exists():
        assert time.monotonic() < deadline, proc.stdout()[-2000:]
        time.sleep(0.005)
    os.kill(proc.pid, signal.SIGSTOP)  # as a computer going to sleep stops it
    time.sleep(3.5)                    # the script ends, then its limit passes
    os.kill(proc.pid, signal.SIGCONT)
    resp = cloud.wait_response(cid, timeout=20)
    assert resp["status"] == "SUCCESS", resp
    data = resp["data"]
    assert (data["status"], data["timed_out"], data["exit_code"], data["output"]) == \
        ("success", False, 0, "first\nlast\n"), data
    assert proc.stop().returncode == 0


def test_full_audit_volume_refuses_scripts_and_keeps_the_records_of_the_rest(service, cloud):
    log_host = service.host_path(service.log_dir)
    with tiny_tmpfs(log_host):
        proc = start_connected(service, cloud)
        first = cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
        assert cloud.wait_response(first, timeout=15)["status"] == "SUCCESS"
        filler = fill(log_host)
        # The audit file's last page may still take a few records: command on
        # until more wait in memory than that page could hold.
        for _ in range(200):
            cid = cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
            assert cloud.wait_response(cid, timeout=15)["status"] == "SUCCESS"
            rec = state_file(service)
            if rec and rec.get("audit") and rec["audit"]["state"] == "failing" and rec["audit"]["pending"] >= 40:
                break
            time.sleep(0.05)
        rec = wait_state(service, lambda r: (r.get("audit") or {}).get("state") == "failing", timeout=10)
        assert rec["audit"]["error"].startswith("no space left on device"), rec["audit"]
        marker = service.host_path("/Library/e2e-script-ran")
        script_id = cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", {**SCRIPT, "script": "touch /Library/e2e-script-ran"})
        resp = cloud.wait_response(script_id, timeout=15)
        assert resp["status"] == "ERROR", resp
        assert resp["error"].startswith("audit log unavailable: no space left on device"), resp
        assert not marker.exists()
        builtin = cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
        assert cloud.wait_response(builtin, timeout=15)["status"] == "SUCCESS"

        text = service.run(["--status"]).stdout
        assert "Audit log:" in text and "failing since" in text and "no space left on device" in text, text
        report = json.loads(service.run(["--doctor", "--json"]).stdout)
        logs = {c["id"]: c for c in report["checks"]}["logs"]
        assert logs["result"] == "fail" and "the audit log is failing since" in logs["finding"], logs

        filler.unlink()  # space returns: the waiting records are written, in order, and scripts run again
        after = cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", {**SCRIPT, "script": "touch /Library/e2e-script-ran"})
        assert cloud.wait_response(after, timeout=15)["data"]["status"] == "success"
        wait_audit(proc, after)
        records = audit_records(service)
        ids = [r["command_id"] for r in records]
        assert [r["status"] for r in audit_for(service, script_id)] == ["received", "error"]
        assert audit_for(service, script_id)[1]["error"].startswith("audit log unavailable: no space left on device")
        assert ids.index(script_id) < ids.index(builtin) < ids.index(after), ids
        wait_state(service, lambda r: (r.get("audit") or {}).get("state") == "ok", timeout=10)
        assert proc.stop().returncode == 0


def test_credentials_that_could_not_be_saved_are_saved_later_and_not_enrolled_again(service, cloud):
    install_host = service.host_path(service.install_dir)
    with tiny_tmpfs(install_host, size="64k"):
        service.write_config(full_config(cloud.base_url, token="tok-e2e",
                                         instance_id="5b0c6f0e-7d1a-4c39-9a47-0f3e2a1b9c11"))
        before = service.read_config()
        filler = fill(install_host)
        proc = service.start([], env=service_env(service, cloud))
        cloud.wait_connections(1, timeout=30)
        assert proc.wait_for_log("Failed to save config after enrollment"), proc.stdout()[-3000:]
        assert service.read_config() == before
        # The state file shares the full volume and may never say so: as root,
        # --status and --doctor take the running service's own answer.
        status = service.run(["--status"])
        assert "Credentials:" in status.stdout and "not saved since" in status.stdout, status.describe()
        assert "state file not writable" in status.stdout, status.stdout
        doctor = service.run(["--doctor", "--json"])
        checks = {c["id"]: c for c in json.loads(doctor.stdout)["checks"]}
        assert checks["credentials"]["result"] == "fail", checks["credentials"]
        assert checks["credentials"]["finding"].startswith("credentials not saved (since "), checks["credentials"]
        filler.unlink()
        assert proc.wait_until(lambda: "device_secret: \"" in (service.read_config() or "")
                               and "device_secret: \"\"" not in service.read_config(), timeout=40), \
            service.log_text()[-3000:]
        assert len(cloud.enrollments) == 1
        wait_state(service, lambda r: r.get("credentials_unsaved") is None, timeout=10)
        assert proc.stop().returncode == 0
        # The next start uses the saved credentials: no second enrollment.
        proc = service.start([], env=service_env(service, cloud))
        cloud.wait_connections(2, timeout=30)
        assert len(cloud.enrollments) == 1
        assert proc.stop().returncode == 0


def test_temporary_files_of_an_interrupted_write_are_removed_at_the_next_start(service, cloud):
    install = service.host_path(service.install_dir)
    # A large configuration makes its write long enough to be interrupted.
    paths = "\n".join(f"    - \"/Users/shared/path-{i:06d}\"" for i in range(60000))
    text = full_config(cloud.base_url, token="tok-e2e").replace("allowed_paths: []", "allowed_paths:\n" + paths)
    service.write_config(text)
    left = []
    for _ in range(10):
        proc = service.start(["--configure", "--token", "tok-new", "--base-url", cloud.base_url], env={})
        deadline = time.monotonic() + 10
        while not left and time.monotonic() < deadline and proc.running():
            left = [p for p in install.iterdir() if p.name.startswith(".config.yaml.tmp-")]
        proc.stop(signal.SIGKILL)
        if left:
            break
    if not left:
        # The write is too quick to be caught on this file system: leave what
        # a kill in the middle of it leaves (the writer's name, mode and data).
        planted = install / ".config.yaml.tmp-Qx7Rb2"
        planted.write_text(service.read_config())
        planted.chmod(0o600)
        left = [planted]
    assert oct(left[0].stat().st_mode & 0o777) == "0o600"
    # A stranger's file and a link with our pattern stay.
    other = install / ".notes.txt.tmp-abcdef"
    other.write_text("keep")
    link = install / ".config.yaml.tmp-LINK00"
    link.symlink_to(install / "config.yaml")
    time.sleep(2.5)  # a leftover, no longer a write under way
    cloud.add_device("dev-e2e", "s3cret-e2e-0123456789", "tenant-e2e")
    proc = start_connected(service, cloud)
    names = sorted(p.name for p in install.iterdir())
    assert not [n for n in names if n.startswith(".config.yaml.tmp-") and n != link.name], names
    assert other.exists() and link.is_symlink()
    assert "Removed a temporary file left by an interrupted write: " + left[0].name in service.log_text()
    assert proc.stop().returncode == 0
