"""The running service's session: the cloud dropping the link, and stopping on
a signal with commands still running."""
import signal
import time
import uuid

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    assert_secret_hidden, cloud, kill_marked, marked_pids, service, start_connected, wait_audit, wait_log_count,
)

AUTH_HEADERS = ("Authorization", "X-Device-ID", "X-Instance-ID", "X-Tenant-ID")


def _disk(sim):
    cid = sim.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
    return cid, sim.wait_response(cid, timeout=20)


@pytest.mark.parametrize("how", ["drop", "close"])
def test_agent_reconnects_after_the_cloud_drops_the_link(service, cloud, how):
    proc = start_connected(service, cloud)  # retry_delay 1
    _, first = _disk(cloud)
    assert first["status"] == "SUCCESS"
    for round_ in range(1, 3):
        if how == "drop":
            assert cloud.drop() == 1      # TCP aborted, no close frame
        else:
            assert cloud.close(1001) == 1  # close frame "going away"
        conns = cloud.wait_connections(round_ + 1, timeout=20)
        assert wait_log_count(proc, "WebSocket reconnected successfully after 1 attempts", round_), \
            service.log_text()
        for h in AUTH_HEADERS:
            assert conns[round_]["headers"][h] == conns[0]["headers"][h], h
        cid, resp = _disk(cloud)
        assert resp["status"] == "SUCCESS"
        answered_on = [f["conn"] for f in cloud.frames
                       if isinstance(f["json"], dict) and f["json"].get("correlation_id") == cid]
        assert answered_on == [round_]  # over the new connection, once
        assert [r["status"] for r in wait_audit(proc, cid)] == ["received", "success"]
    log = service.log_text()
    assert log.count("WebSocket error: read message error: ") >= 2
    assert log.count("Attempting to reconnect WebSocket...") == 2
    assert_secret_hidden(proc, ["s3cret-e2e-0123456789"])
    res = proc.stop()
    assert res.returncode == 0, res.describe()


# How long the in-flight scripts would run if nothing ended them.
SCRIPT_SECONDS = 60


@pytest.mark.parametrize("sig,text", [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")])
def test_signal_stops_at_once_with_commands_in_flight(service, cloud, sig, text):
    proc = start_connected(service, cloud)
    marker = f"e2e-inflight-{uuid.uuid4().hex}"
    ids = [cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", {
        "script": f"sleep {SCRIPT_SECONDS}; : {marker}", "mode": "allow_changes", "max_execution_seconds": 120,
        "initiator_user_upn": "admin@example.com", "intent": "in flight"}) for _ in range(2)]
    try:
        for cid in ids:
            assert [r["status"] for r in wait_audit(proc, cid, count=1)] == ["received"]
        assert proc.wait_for_log("Executing custom shell script")
        t0 = time.monotonic()
        proc.popen.send_signal(sig)
        res = proc.wait(timeout=10)
        elapsed = time.monotonic() - t0
        # The service ends the process groups of the scripts it started.
        deadline = time.monotonic() + 10
        while marked_pids(marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not marked_pids(marker), "scripts outlived the service"
    finally:
        kill_marked(marker)
    assert res.returncode == 0, res.describe()
    # A bound far below what the scripts had left of their minute, loose enough
    # for a sanitizer build on a busy machine.
    assert elapsed < 5.0, f"stopping took {elapsed:.2f}s"
    log = res.log
    i = log.find(f"Received signal {text}, shutting down...")
    assert i >= 0, log
    assert log.find("Ostra Device Agent stopped", i) > i
    for cid in ids:
        assert cloud.responses(cid) == []  # never answered: the service did not wait
        # A task whose script was ended may still record its outcome before
        # the process is gone; nothing else is recorded.
        statuses = [r["status"] for r in wait_audit(proc, cid, count=1)]
        assert statuses[0] == "received" and len(statuses) <= 2, statuses
    assert res.stdout.count("Ostra Device Agent stopped") == 1
