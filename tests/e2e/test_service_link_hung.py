"""A hung cloud: the whole simulator process stopped (SIGSTOP), its sockets
still open and its kernel still taking bytes, is noticed within 25 s, shown as
unresponsive by --status, and the link comes back after SIGCONT."""

from __future__ import annotations

import time

import pytest

from cloudsim_process import CloudSimProcess
from service_helpers import service, start_connected, wait_state  # noqa: F401 - fixtures
from test_service_link import answered_ping, wait_log


@pytest.fixture
def cloud_process():
    with CloudSimProcess() as sim:
        yield sim


def test_stopped_cloud_process_is_noticed_within_25s_and_the_link_comes_back(service, cloud_process):
    cloud = cloud_process
    proc = start_connected(service, cloud)
    answered_ping(service)
    before = len(cloud.connections)
    cloud.sigstop()
    t0 = time.monotonic()
    try:
        wait_state(service, lambda r: r.get("unresponsive_since") is not None, timeout=25)
        st = service.run(["--status"])
        assert st.returncode == 4, st.describe()
        assert "unresponsive" in st.stdout, st.stdout
        noticed = wait_log(service, "WebSocket error: the cloud stopped answering", 25) - t0
        assert noticed < 25, noticed
        assert "Attempting to reconnect WebSocket" in service.log_text()
    finally:
        cloud.sigcont()
    # The dial that hung in the TLS handshake goes on, or a later one succeeds.
    cloud.wait_connections(before + 1, timeout=45)
    wait_log(service, "WebSocket reconnected successfully", 10)
    wait_state(service, lambda r: r.get("state") == "connected" and r.get("unresponsive_since") is None,
               timeout=10)
    cid = cloud.send_command("GET_SYSTEM_INFO")
    assert cloud.wait_response(cid, timeout=15)["correlation_id"] == cid
    assert proc.running()
