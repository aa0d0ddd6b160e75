"""Service mode, from start to an open session: enrollment from each source,
saved credentials, the cloned-machine rule, the credential wait, a failed
enrollment, a start with ready credentials, and a refused first connection.
The wait's 30-second rhythm (re-reads, the retry of a failed enrollment) is
tested with a manual clock in the agent's unit tests; the configure-to-enroll
hand-over runs once end to end in test_configure.py."""
import re
import signal

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    E2E_DIR, assert_secret_hidden, cloud, full_config, parse_config, service, service_env,
    start_connected, wait_audit,
)

ENROLLING = "Enrollment token found, performing device enrollment..."
SAVED = "Config updated with device ID, secret, and tenant UUID"
WAITING = ("Waiting for enrollment configuration (managed preferences, environment, or "
           "/Library/Application Support/OstraDeviceAgent/config.yaml) — re-checking every 30s")
CONNECTED = "WebSocket connection established"
INSTANCE_RE = re.compile(r"Generated new instance ID: ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")


def _order(log: str, *texts: str) -> None:
    """Each text occurs in the log, in this order."""
    pos = -1
    for t in texts:
        i = log.find(t, pos + 1)
        assert i > pos, f"{t!r} missing or out of order in the log:\n{log}"
        pos = i


def _answer_one(sim, proc):
    cid = sim.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
    resp = sim.wait_response(cid, timeout=15)
    assert resp["status"] == "SUCCESS" and resp["data"]["status"] == "OK", resp
    assert [r["status"] for r in wait_audit(proc, cid)] == ["received", "success"]


@pytest.mark.parametrize("source", ["file", "environment", "managed preferences"])
def test_enrolls_with_token_from_each_source_and_connects(service, cloud, source):
    env = {}
    if source == "file":
        # DEBUG level: the secret must stay out of even the most talkative log.
        service.write_config(full_config(cloud.base_url, token="tok-e2e", log_level="DEBUG"))
    elif source == "environment":
        service.write_config(full_config(cloud.base_url))
        env["ENROLLMENT_TOKEN"] = "tok-e2e"
    else:
        # Managed preferences carry both the token and the cloud's address.
        service.write_config(full_config(""))
        service.set_managed_prefs({"EnrollmentToken": "tok-e2e", "BaseURL": cloud.base_url})
    proc = service.start([], env=service_env(service, cloud, env))
    cloud.wait_connections(1, timeout=30)

    enrollment = cloud.wait_enrollments(1)[0]
    assert enrollment["path"] == "/api/device-agent/register"
    assert enrollment["json"]["enrollment_token"] == "tok-e2e"
    assert enrollment["status"] == 200
    device_id = enrollment["device_id"]
    secret = cloud.devices()[device_id]["secret"]

    assert proc.wait_for_log(CONNECTED)
    saved = parse_config(service.read_config())
    assert saved["device_id"] == device_id
    assert saved["device_secret"] == secret
    assert saved["tenant_uuid"] == cloud.tenant_uuid
    instance_id = saved["instance_id"]
    assert enrollment["json"].get("instance_id") == instance_id

    headers = cloud.connections[0]["headers"]
    assert headers["Authorization"] == f"Bearer {secret}"
    assert headers["X-Device-ID"] == device_id
    assert headers["X-Instance-ID"] == instance_id
    assert headers["X-Tenant-ID"] == cloud.tenant_uuid

    log = service.log_text()
    _order(log, f"Generated new instance ID: {instance_id}", ENROLLING, SAVED,
           "Ostra Device Agent starting on macOS (version 1.0.0)", f"Device ID: {device_id}",
           f"Base URL: {cloud.base_url}", CONNECTED)
    assert WAITING not in log
    assert log.count(ENROLLING) == 1

    _answer_one(cloud, proc)
    res = proc.stop()
    assert res.returncode == 0, res.describe()
    assert_secret_hidden(proc, [secret])


def test_cloned_machine_reenrolls_with_a_new_identity(service, cloud):
    # Credentials copied from another machine: a secret but no instance identifier.
    old_secret = "copied-secret-from-the-golden-image"
    cloud.add_device("dev-golden", old_secret, "tenant-old")
    service.write_config(full_config(cloud.base_url, token="tok-e2e", secret=old_secret,
                                     device_id="dev-golden", tenant="tenant-old"))
    proc = service.start([], env=service_env(service, cloud))
    cloud.wait_connections(1, timeout=30)
    assert proc.wait_for_log(CONNECTED)

    log = service.log_text()
    m = INSTANCE_RE.search(log)
    assert m, log
    instance_id = m.group(1)
    _order(log, m.group(0), "Detected cloned VM (credentials exist but no instance ID) - forcing re-enrollment",
           ENROLLING, SAVED, CONNECTED)

    enrollment = cloud.wait_enrollments(1)[0]
    assert enrollment["json"]["instance_id"] == instance_id
    new_id = enrollment["device_id"]
    new_secret = cloud.devices()[new_id]["secret"]
    assert new_id != "dev-golden" and new_secret != old_secret

    saved = parse_config(service.read_config())
    assert (saved["device_id"], saved["device_secret"], saved["instance_id"]) == (new_id, new_secret, instance_id)
    assert saved["enrollment_token"] == "tok-e2e"
    headers = cloud.connections[0]["headers"]
    assert headers["Authorization"] == f"Bearer {new_secret}"
    assert headers["X-Instance-ID"] == instance_id
    assert len(cloud.connections) == 1  # the copied secret was never used to connect

    _answer_one(cloud, proc)
    assert proc.stop().returncode == 0
    assert_secret_hidden(proc, [old_secret, new_secret])


def test_cloned_machine_without_token_clears_credentials_and_waits(service, cloud):
    old_secret = "copied-secret-no-token"
    cloud.add_device("dev-golden", old_secret)
    # --config names another file: the waiting message still names the default path.
    other = E2E_DIR + "/other-config.yaml"
    service.write_config(full_config(cloud.base_url, secret=old_secret, device_id="dev-golden"), path=other)
    proc = service.start(["--config", other], env=service_env(service, cloud))
    assert proc.wait_for_log(WAITING, timeout=15), service.log_text()
    # The re-reads every 30 s and their silence are the credential wait's unit tests' (manual clock).
    assert proc.running()
    log = service.log_text()
    _order(log, "Detected cloned VM (credentials exist but no instance ID) - forcing re-enrollment", WAITING)
    assert log.count(WAITING) == 1
    assert ENROLLING not in log
    assert cloud.connections == [] and cloud.enrollments == []
    saved = parse_config(service.read_config(other))
    assert saved["device_secret"] == "" and saved["device_id"] == ""
    assert INSTANCE_RE.search(log).group(1) == saved["instance_id"]
    # SIGTERM while waiting for credentials ends it by the signal's default action.
    res = proc.stop()
    assert res.returncode == -signal.SIGTERM, res.describe()
    assert res.log.count(WAITING) == 1, res.log
    assert_secret_hidden(proc, [old_secret])


def test_failed_enrollment_is_logged_and_the_service_waits(service, cloud):
    # The token is unknown to the cloud. When the next attempt comes (30 s
    # later, the file read again first) is the credential wait's unit tests'.
    service.write_config(full_config(cloud.base_url, token="tok-late"))
    proc = service.start([], env=service_env(service, cloud))
    assert proc.wait_for_log("Enrollment failed (will retry in 30s): ", timeout=20), service.log_text()
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ERROR\] Enrollment failed \(will retry in 30s\): "
                     r"enrollment failed with status 401: \{\"error\": \"invalid enrollment token\"\}$",
                     service.log_text(), re.M), service.log_text()
    assert [e["status"] for e in cloud.wait_enrollments(1)] == [401]
    assert proc.running()
    log = service.log_text()
    assert log.count(ENROLLING) == 1
    assert WAITING not in log  # a token is present: no waiting message
    _order(log, ENROLLING, "Enrollment failed")
    assert cloud.connections == []
    saved = parse_config(service.read_config())
    assert saved["device_secret"] == "" and saved["device_id"] == ""
    # SIGTERM in the pause before the next attempt ends it by the signal's default action.
    res = proc.stop()
    assert res.returncode == -signal.SIGTERM, res.describe()


def test_token_and_secret_together_connect_at_once_without_enrolling(service, cloud):
    proc = start_connected(service, cloud, token="tok-e2e")
    assert proc.wait_for_log(CONNECTED)
    log = service.log_text()
    assert ENROLLING not in log and WAITING not in log
    assert cloud.enrollments == []
    assert "Using existing instance ID: 5b0c6f0e-7d1a-4c39-9a47-0f3e2a1b9c11" in log
    headers = cloud.connections[0]["headers"]
    assert headers["X-Device-ID"] == "dev-e2e"
    assert headers["X-Tenant-ID"] == "tenant-e2e"
    _answer_one(cloud, proc)
    assert proc.stop().returncode == 0
    assert_secret_hidden(proc, ["s3cret-e2e-0123456789"])


def test_refused_first_connection_ends_the_service_with_status_1(service, cloud):
    cloud.refuse_status = 401
    cloud.add_device("dev-e2e", "s3cret-refused")
    service.write_config(full_config(cloud.base_url, secret="s3cret-refused", device_id="dev-e2e",
                                     instance_id="5b0c6f0e-7d1a-4c39-9a47-0f3e2a1b9c11"))
    proc = service.start([], env=service_env(service, cloud))
    try:
        res = proc.wait(timeout=20)
    except Exception:
        res = proc.stop(signal.SIGKILL)
        raise AssertionError("the service kept running after a refused connection\n" + res.describe())
    assert res.returncode == 1, res.describe()
    assert "Failed to connect WebSocket: websocket dial failed with status 401: " in res.log
    assert "Service failed: WebSocket connection failed: websocket dial failed with status 401: " in res.log
    assert "Ostra Device Agent stopped" not in res.log
    assert_secret_hidden(proc, ["s3cret-refused"])
