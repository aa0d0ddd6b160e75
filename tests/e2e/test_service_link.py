"""The cloud link when the cloud hangs or goes away: a hung cloud is noticed
within 25 s and shown as unresponsive, and no answer is lost to kill -9 of the
service. (An outage longer than the response retries, a stopped simulator
process and a long stall have files of their own: they take a minute each.)"""

from __future__ import annotations

import os
import signal
import time
import zlib

from service_helpers import (  # noqa: F401 - fixtures
    cloud, service, start_connected, state_file, wait_state,
)


def wait_log(sb, text: str, timeout: float) -> float:
    deadline = time.monotonic() + timeout
    while text not in sb.log_text():
        if time.monotonic() >= deadline:
            raise AssertionError(f"{text!r} not logged within {timeout}s\n--- log ---\n{sb.log_text()}")
        time.sleep(0.1)
    return time.monotonic()


def answered_ping(sb) -> None:
    wait_state(sb, lambda r: (r.get("heartbeat") or {}).get("answered_at") is not None, timeout=30)


def test_hung_cloud_is_noticed_within_25s_and_shown_unresponsive(service, cloud):
    proc = start_connected(service, cloud)
    answered_ping(service)
    before = len(cloud.connections)
    cloud.stop_reading()
    t0 = time.monotonic()
    wait_state(service, lambda r: r.get("unresponsive_since") is not None, timeout=25)
    st = service.run(["--status"])
    assert st.returncode == 4, st.describe()
    assert "unresponsive" in st.stdout
    noticed = wait_log(service, "WebSocket error: the cloud stopped answering", 25) - t0
    assert noticed < 25
    cloud.stop_reading(False)
    cloud.wait_connections(before + 1, timeout=30)
    assert proc.running()


def test_answer_survives_kill_9_of_the_service(service, cloud):
    proc = start_connected(service, cloud)
    answered_ping(service)
    cloud.stop_reading()
    cid = cloud.send_command("GET_SYSTEM_INFO")
    wait_log(service, f"Response sent for command {cid}", 20)
    proc.stop(sig=signal.SIGKILL)
    outbox = service.read_file(service.install_dir + "/outbox.dat")
    assert outbox and cid in bytes.fromhex(outbox.split(" ")[4]).decode(), outbox
    cloud.stop_reading(False)
    cloud.drop()
    start_connected(service, cloud)
    assert cloud.wait_response(cid, timeout=30)["correlation_id"] == cid


def test_outbox_leftover_is_removed_and_kept_answer_sent_byte_for_byte_at_start(service, cloud):
    """A compaction of the outbox cut short by a crash leaves its temporary
    file: the next start removes it, and the answer the outbox kept goes out
    exactly as it was kept."""
    frame = ('{"type":"RESPONSE","correlation_id":"cmd-kept-1","status":"SUCCESS",'
             '"data":{"note":"kept by an earlier run"},"timestamp":1700000000}')
    body = f"A 7 {int(time.time() * 1000)} {b'cmd-kept-1'.hex()} {frame}"
    record = f"{zlib.crc32(body.encode()):08x} {body}\n"
    outbox = service.write_file(service.install_dir + "/outbox.dat", record, mode=0o600)
    leftover = service.write_file(service.install_dir + "/.outbox.dat.tmp-Zq81xK", record, mode=0o600)
    stranger = service.write_file(service.install_dir + "/.outbox.dat.tmp-toolong", "keep", mode=0o600)
    old = time.time() - 60
    os.utime(leftover, (old, old))
    os.utime(stranger, (old, old))
    proc = start_connected(service, cloud)
    got = cloud.wait_frames(lambda f: isinstance(f["json"], dict) and f["json"].get("correlation_id") == "cmd-kept-1",
                            timeout=15)
    assert got[0]["text"] == frame
    assert not leftover.exists()
    assert stranger.exists()  # not the pattern: not ours
    log = service.log_text()
    assert "Removed a temporary file left by an interrupted write: .outbox.dat.tmp-Zq81xK" in log, log
    assert "1 response(s) kept from an earlier run" in log, log
    wait_log(service, "Kept response for command cmd-kept-1 delivered", 25)
    assert oct(outbox.stat().st_mode & 0o777) == "0o600"
    assert proc.running()
