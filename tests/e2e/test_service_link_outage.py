"""No answer is lost to an outage longer than the response retries: an answer
written into a hung link is kept, the cloud then refuses every upgrade for
longer than 6 s, and the answer reaches the cloud again over the connection
made after the outage; the log says it was kept, sent again and delivered."""

from __future__ import annotations

from service_helpers import (  # noqa: F401 - fixtures
    cloud, service, start_connected, state_file, wait_state,
)
from test_service_link import answered_ping, wait_log

PING_INTERVAL = 10


def test_answer_is_delivered_after_an_outage_longer_than_the_retries(service, cloud):
    start_connected(service, cloud)
    answered_ping(service)
    first = len(cloud.connections) - 1
    cloud.stop_reading()
    # Noticed ~20 s from now (a PING, then 10 s without its PONG); the cloud
    # is away for ~10 s after that, longer than the 6 s of response retries.
    cloud.refuse_for(30)
    cid = cloud.send_command("GET_SYSTEM_INFO")
    wait_log(service, f"Response sent for command {cid}", 15)
    wait_log(service, "WebSocket error: the cloud stopped answering", 25)
    cloud.stop_reading(False)
    wait_log(service, "Reconnection attempt 3 failed", 30)
    # Back-off 1, 2, 4, 8, 16 s: the connection after the outage is up within
    # ~20 s of the refusals ending.
    wait_log(service, "WebSocket reconnected successfully", 45)
    # Over that connection (the one that hung may have passed the first copy
    # on when it was read again; the simulator counts that as a repeat).
    again = cloud.wait_frames(
        lambda f: f["conn"] > first and isinstance(f["json"], dict) and f["json"].get("type") == "RESPONSE"
        and f["json"].get("correlation_id") == cid, timeout=15)
    assert again[0]["json"]["correlation_id"] == cid
    log = service.log_text()
    assert f"Sending kept response for command {cid} again" in log, log
    # Delivered once a PONG answers a PING written after it: within one PING
    # interval of the reconnection.
    wait_log(service, f"Kept response for command {cid} delivered", PING_INTERVAL + 10)
    wait_state(service, lambda r: r["responses_waiting"] == 0, timeout=5)
    assert state_file(service)["responses_waiting"] == 0
