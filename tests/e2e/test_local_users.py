"""What an ordinary account can make of the service once it may talk to it:
a flood of useless lines after its own handshake, a relay meant for a user
whose name contains its own, slow connections that fill the door, its largest
lines, and a socket directory it prepared before the service started. Every
attacker is a real unprivileged account inside the service's mount namespace
(local_peer.py); the service is the real, enrolled, connected agent."""
from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    _sandbox_reason, cloud, service, throwaway_accounts)
from test_local_attacks import (START_LINE, UPN, log_family_bytes, reset_peak_memory, script_answers,
                                start_limited, status_kib)
from test_user_session import helpers, wait_log  # noqa: F401 - fixture

ATTACKER, VICTIM, NEAR = "oqavic", "oqavictim", "oqhelp"
CROWD = [f"oqcrowd{i}" for i in range(8)]


@pytest.fixture(scope="module")
def accounts():
    if _sandbox_reason():
        pytest.skip(_sandbox_reason())
    with throwaway_accounts(ATTACKER, VICTIM, NEAR, *CROWD) as made:
        yield made


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_flood_after_the_handshake_keeps_the_log_small(service, cloud, accounts, peers):
    proc = start_limited(service, cloud)
    script_answers(cloud, "warm")
    log_before, out_before = log_family_bytes(service), len(proc.stdout())
    cpu_before, t0 = cpu_seconds(proc.pid), time.monotonic()

    flood = peers(proc.pid, accounts[ATTACKER], "flood", 30)
    script_answers(cloud, "during")
    stats = flood.read_until("flood", timeout=120)
    cpu = (cpu_seconds(proc.pid) - cpu_before) / (time.monotonic() - t0)
    # The flood did reach the service (on a loaded machine the peer sends less
    # than it could, but every kind of line many times over).
    assert stats["bytes"] > 256 << 10, stats

    grown = log_family_bytes(service) - log_before
    out_grown = len(proc.stdout()) - out_before
    log = service.log_text()
    assert START_LINE in log  # the history was not rotated away
    assert grown + out_grown < 2 << 20, (grown, out_grown)  # a bound: before, 13-27 MB a second
    assert cpu < 0.9, cpu  # a generous bound; the benchmark measures the figure
    assert "lines that could not be used since its last answer" in log
    assert stats["sessions"] >= 3, stats  # closed, and taken up again
    script_answers(cloud, "after")


def test_relay_never_reaches_a_user_whose_name_is_contained_in_the_target(service, cloud, accounts, helpers):
    proc = start_limited(service, cloud)
    near = helpers(service, proc.pid, accounts[ATTACKER], "contained")
    assert wait_log(proc, f"User session connected: {ATTACKER} "), service.log_text()
    for action in ("COMPUTER_USE", "script"):
        if action == "COMPUTER_USE":
            resp = cloud.wait_response(cloud.send_command("COMPUTER_USE", {
                "action": "mouse_click", "initiator_user_upn": UPN,
                "target_user_upn": f"{VICTIM}@example.com"}), timeout=40)
            assert resp["error"] == ("computer use action failed: failed to send command: "
                                     f"no session found for user: {VICTIM}@example.com"), resp
        else:
            resp = cloud.wait_response(cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", {
                "script": "id", "mode": "diagnostic_only", "initiator_user_upn": UPN, "intent": "who",
                "run_in_user_session": True, "device_id": "dev-atk",
                "target_user_upn": f"{VICTIM}@example.com"}), timeout=40)
            assert resp["status"] == "ERROR", resp
            assert "no session found for user" in resp["error"], resp
    assert "Received command" not in near.text()
    # Its own name still reaches it.
    resp = cloud.wait_response(cloud.send_command("COMPUTER_USE", {
        "action": "mouse_click", "initiator_user_upn": UPN, "target_user_upn": f"{ATTACKER.upper()}@example.com"}),
        timeout=40)
    assert resp["status"] == "SUCCESS" and resp["data"]["error_code"] == "NOT_IMPLEMENTED", resp


def test_eight_accounts_of_slow_connections_do_not_keep_a_helper_out(service, cloud, accounts, helpers, peers):
    proc = start_limited(service, cloud)
    crowd = [peers(proc.pid, accounts[name], "slow", 8) for name in CROWD]
    for c in crowd:
        assert c.read_until("slow")["slow"] == 8
    time.sleep(1)
    started = time.monotonic()
    helper = helpers(service, proc.pid, accounts[NEAR], "door")
    assert wait_log(proc, f"User session connected: {NEAR} ", timeout=20), (service.log_text(), helper.text())
    assert time.monotonic() - started < 5, time.monotonic() - started
    for c in crowd:
        c.send("")  # an empty line: nothing; the peers are killed at the end
    script_answers(cloud, "door")


def test_largest_session_lines_of_four_accounts_cost_little_and_are_given_back(service, cloud, accounts, peers):
    proc = start_limited(service, cloud)
    script_answers(cloud, "warm")
    idle = status_kib(proc.pid, "VmRSS")
    reset_peak_memory(proc.pid)
    four = [peers(proc.pid, accounts[n], "bigline", 16 << 20) for n in (ATTACKER, VICTIM, NEAR, CROWD[0])]
    for p in four:
        r = p.read_until("bigline", timeout=120)
        assert r["bigline"].startswith("closed") and r["sent"] < 16 << 20, r
    peak = status_kib(proc.pid, "VmHWM")
    assert peak - idle < 64 * 1024, (idle, peak)  # before: +318 MB for four accounts
    time.sleep(1)
    assert status_kib(proc.pid, "VmRSS") - idle < 24 * 1024, (idle, status_kib(proc.pid, "VmRSS"))
    script_answers(cloud, "after")


def test_a_socket_directory_prepared_by_an_account_is_taken_back(service, cloud, accounts, helpers, peers):
    attacker = accounts[ATTACKER]
    os.chown(service.ipc_dir, attacker.pw_uid, attacker.pw_gid)
    service.ipc_dir.chmod(0o777)
    proc = start_limited(service, cloud)
    st = service.ipc_dir.stat()
    assert (st.st_uid, st.st_mode & 0o7777) == (0, 0o755), (st.st_uid, oct(st.st_mode))
    assert "IPC socket directory" in service.log_text()

    # The account can no longer put its own discovery socket in the service's place.
    planted = peers(proc.pid, attacker, "plant").read_until("planted")
    assert planted["planted"] is False, planted
    helper = helpers(service, proc.pid, accounts[VICTIM], "dir")
    assert wait_log(proc, f"User session connected: {VICTIM} "), (service.log_text(), helper.text())
