"""Bounded under a stalled cloud: a cloud that keeps taking connections and
sending commands but reads nothing for two minutes costs the service no more
than 16 MB of resident memory and 8 threads over its idle figures, and every
answer reaches the cloud once it reads again."""

from __future__ import annotations

import time

from service_helpers import cloud, proc_figures, service, start_connected, wait_state  # noqa: F401 - fixtures
from cloudsim import CloudSimError  # noqa: E402 - on the path that service_helpers sets
from test_service_link import answered_ping

STALL_SECONDS = 120
COMMAND_EVERY = 1.0


def test_stalled_cloud_keeps_memory_and_threads_bounded_and_loses_no_answer(service, cloud):
    proc = start_connected(service, cloud)
    answered_ping(service)
    warm = cloud.send_command("GET_SYSTEM_INFO")  # the command path's first-use costs go into idle
    cloud.wait_response(warm, timeout=15)
    time.sleep(2)
    idle = proc_figures(proc.pid)
    peak = dict(idle)
    sent = []
    cloud.stop_reading()
    end = time.monotonic() + STALL_SECONDS
    while time.monotonic() < end:
        try:
            sent.append(cloud.send_command("GET_SYSTEM_INFO"))
        except (CloudSimError, ConnectionError):
            pass  # between connections: nothing to send on
        fig = proc_figures(proc.pid)
        peak["rss_kb"] = max(peak["rss_kb"], fig["rss_kb"])
        peak["threads"] = max(peak["threads"], fig["threads"])
        time.sleep(COMMAND_EVERY)
    # Commands sent on a connection the service had already given up never
    # reached it; every one it received must be answered.
    log = service.log_text()
    received = [cid for cid in sent if f"Received command: ID={cid}," in log]
    assert len(received) >= STALL_SECONDS // 3, (sent, log)
    # The service went on noticing the dead connections and making new ones.
    assert "the cloud stopped answering" in service.log_text()
    waiting = wait_state(service, lambda r: r["responses_waiting"] > 0, timeout=5)["responses_waiting"]
    cloud.stop_reading(False)
    for cid in received:
        assert cloud.wait_response(cid, timeout=60)["correlation_id"] == cid
    wait_state(service, lambda r: r["responses_waiting"] == 0, timeout=30)
    assert peak["rss_kb"] <= idle["rss_kb"] + 16 * 1024, (idle, peak)
    assert peak["threads"] <= idle["threads"] + 8, (idle, peak)
    assert proc.running()
    print(f"idle {idle}, peak {peak}, {len(received)} commands received, {waiting} answers were waiting")
