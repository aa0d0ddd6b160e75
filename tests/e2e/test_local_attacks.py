"""Local attacks on the root service's user-session channel: the attacker is
a real unprivileged account running in the service's mount namespace
(local_peer.py), and the service runs under launchd's default limit of 256
open files (hard limit too, so the service cannot raise its way out). During
every attack a cloud script still runs and answers, and the channel keeps
serving real helpers."""
from __future__ import annotations

import json
import os
import resource
from pathlib import Path

import pytest

from local_peer import limit_descriptors
from service_helpers import (  # noqa: F401 - fixtures
    _sandbox_reason, cloud, service, start_connected, throwaway_accounts)
from test_user_session import helpers, wait_log  # noqa: F401 - fixture

UPN = "admin@example.com"
ATTACKER, VICTIM = "oatk1", "oatk2"
FD_LIMIT = 256
START_LINE = "Ostra Device Agent starting on macOS (version 1.0.0)"


@pytest.fixture(scope="module")
def accounts():
    """Two ordinary accounts for this module: an attacker and another user."""
    if _sandbox_reason():
        pytest.skip(_sandbox_reason())
    with throwaway_accounts(ATTACKER, VICTIM) as made:
        yield made


def start_limited(sb, sim):
    limit_descriptors(sb, FD_LIMIT)
    proc = start_connected(sb, sim, device_id="dev-atk")
    sb.host_path(sb.config_path).chmod(0o600)  # only root may read it, as on a managed computer
    assert wait_log(proc, "IPC server started for computer use"), sb.log_text()
    assert open_file_limits(proc.pid) == [str(FD_LIMIT), str(FD_LIMIT)]
    return proc


def open_file_limits(pid: int) -> list:
    """[soft, hard] of a process's open-file limit."""
    limits = Path(f"/proc/{pid}/limits").read_text()
    return [ln.split()[3:5] for ln in limits.splitlines() if ln.startswith("Max open files")][0]


def fd_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def status_kib(pid: int, field: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def reset_peak_memory(pid: int) -> None:
    Path(f"/proc/{pid}/clear_refs").write_text("5")  # VmHWM starts again from VmRSS


def script_answers(sim, tag: str, proc=None, fds: list = None) -> None:
    """A cloud script runs and answers (no "too many open files"); while it is
    waited for, the service's descriptors are sampled into `fds`."""
    cid = sim.send_command("DEVICE_RUN_CUSTOM_SHELL", {
        "script": f"echo {tag}-$((40+2)); ls /dev/null >/dev/null", "mode": "allow_changes",
        "initiator_user_upn": UPN, "intent": "still working under attack", "device_id": "dev-atk"})
    if proc is not None and fds is not None:
        proc.wait_until(lambda: fds.append(fd_count(proc.pid)) or bool(sim.responses(cid)), timeout=60)
    resp = sim.wait_response(cid, timeout=60)
    assert resp["status"] == "SUCCESS", resp
    assert resp["data"]["output"].strip() == f"{tag}-42", resp
    assert resp["data"]["exit_code"] == 0, resp
    assert "too many open files" not in json.dumps(resp).lower(), resp


# (soft, hard) the service starts with -> (soft, hard) it runs with: the soft
# limit goes up towards the hard one, to at most 10240 (OPEN_MAX on macOS),
# and is never lowered; the hard limit is left alone.
OPEN_FILE_RULE = [
    ((256, 256), (256, 256)),
    ((256, 4096), (4096, 4096)),
    ((256, 16384), (10240, 16384)),
    ((10240, 16384), (10240, 16384)),
    ((12000, 16384), (12000, 16384)),
]


@pytest.mark.parametrize("given,running", OPEN_FILE_RULE, ids=[f"{s}:{h}" for (s, h), _ in OPEN_FILE_RULE])
def test_service_raises_its_soft_open_file_limit(service, cloud, given, running):
    """launchd's 256 is only the soft limit where the hard one allows more."""
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < given[1]:
        pytest.skip(f"this machine's hard limit of open files is below {given[1]}")
    limit_descriptors(service, *given)
    proc = start_connected(service, cloud, device_id="dev-atk")
    assert open_file_limits(proc.pid) == [str(n) for n in running]


PENDING_PER_UID = 8  # connections of one UID admitted before their handshake


def test_descriptor_flood_leaves_scripts_and_helpers_working(service, cloud, accounts, helpers, peers):
    proc = start_limited(service, cloud)
    attacker, victim = accounts[ATTACKER], accounts[VICTIM]
    script_answers(cloud, "warm")
    idle_fds = fd_count(proc.pid)
    flood = peers(proc.pid, attacker, "hold", 600)
    assert flood.read_until("ready", timeout=90)["connects"] >= 600

    # While 600 connections are held open: scripts run, and a real helper of
    # another user connects.
    fds = []
    for i in range(3):
        script_answers(cloud, f"flood{i}", proc, fds)
    helper = helpers(service, proc.pid, victim, "during")
    assert wait_log(proc, f"User session connected: {VICTIM} (UID: {victim.pw_uid}"), helper.text()
    resp = cloud.wait_response(cloud.send_command("COMPUTER_USE", {
        "action": "screenshot", "initiator_user_upn": UPN, "target_user_upn": f"{VICTIM}@example.com"}), timeout=40)
    assert resp["status"] == "SUCCESS" and resp["data"]["error_code"] == "NOT_IMPLEMENTED", resp
    flood.send("stats")
    stats = flood.read_until("closed_by_service")
    fds.append(fd_count(proc.pid))
    print(f"idle fds {idle_fds}, peak {max(fds)} during the flood; flood stats {stats}")
    # The excess is shed: the service closed most of the connections the
    # attacker made. What it still holds open is only what the door admits
    # for one UID; the rest of the attacker's "open" ones wait in the
    # socket's backlog, not yet taken, and how many depends on how busy the
    # machine is (the descriptor bound below is the service's own share).
    assert stats["closed_by_service"] >= stats["connects"] // 2, stats
    # Descriptors: idle, the attacker's admitted connections, the helper's
    # two, a script's pipes and its process handles, with room to spare; far
    # below the 64 pending connections the door would admit from many UIDs.
    assert max(fds) <= idle_fds + PENDING_PER_UID + 16, (idle_fds, fds)

    log = service.log_text()
    assert f"Too many unauthenticated IPC connections from UID {attacker.pw_uid} (limit 8)" in log
    assert "accept error" not in log
    final = flood.finish()
    assert final["connects"] >= 600, final

    # After the flood the attacker's own account is served like any other.
    own = helpers(service, proc.pid, attacker, "after")
    assert wait_log(proc, f"User session connected: {ATTACKER} (UID: {attacker.pw_uid}"), own.text()
    script_answers(cloud, "after")
    assert proc.running()


def test_long_lines_without_a_line_feed_are_cut_short(service, cloud, accounts, peers):
    proc = start_limited(service, cloud)
    attacker = accounts[ATTACKER]
    script_answers(cloud, "warm")
    idle_rss = status_kib(proc.pid, "VmRSS")
    reset_peak_memory(proc.pid)

    flood = peers(proc.pid, attacker, "lines", 16, 16 << 20)
    script_answers(cloud, "lines")
    results = flood.read_until("results", timeout=180)["results"]
    assert len(results) == 16
    sent = [r["sent"] for r in results]
    peak = status_kib(proc.pid, "VmHWM")
    print(f"sent before the service closed: max {max(sent) / (1 << 20):.2f} MiB; "
          f"peak RSS {peak - idle_rss} KiB above idle {idle_rss} KiB")
    # Every connection ended by the service after about what the socket
    # buffers hold (measured: 0.2 MiB), long before 16 MiB went in.
    for r in results:
        assert r["sent"] < 1 << 20 and r.get("outcome", "").startswith("closed"), results
    assert wait_log(proc, "Failed to read discovery handshake: message line longer than 4096 bytes")
    # Goal: within 64 MB of idle (measured +0; before the handshake bound
    # these 16 lines took the service up by 280 MB).
    assert peak - idle_rss < 16 * 1024, (idle_rss, peak)
    script_answers(cloud, "after")


def log_family_bytes(sb) -> int:
    """Bytes in the service log and its backups."""
    d = sb.host_path(sb.log_dir)
    return sum(p.stat().st_size for p in d.iterdir() if p.name.startswith("OstraDeviceAgent"))


def test_name_flood_keeps_the_log_history(service, cloud, accounts, peers):
    proc = start_limited(service, cloud)
    attacker, victim = accounts[ATTACKER], accounts[VICTIM]
    script_answers(cloud, "warm")
    log_before, out_before = log_family_bytes(service), len(proc.stdout())

    # Six handshakes with a 12 MB user name, claiming another user's UID.
    huge = peers(proc.pid, attacker, "names", 6, 12_000_000, victim.pw_uid)
    script_answers(cloud, "names")
    for r in huge.read_until("results", timeout=180)["results"]:
        assert r.startswith("closed"), r  # refused before the name was read
    # Six that fit the handshake bound, with a long name: each refused with
    # "UID mismatch", logged once.
    small = peers(proc.pid, attacker, "names", 6, 3000, victim.pw_uid)
    for r in small.read_until("results", timeout=60)["results"]:
        answer = json.loads(r)
        assert answer["type"] == "discovery_response", answer
        assert answer["payload"] == {"error": "UID mismatch", "pipe_name": "", "success": False}, answer

    log = service.log_text()
    assert START_LINE in log
    assert log.count(f"UID mismatch: discovery request for UID {victim.pw_uid} from a process of "
                     f"UID {attacker.pw_uid}") == 1, log
    assert log.count("Failed to read discovery handshake: message line longer than 4096 bytes") == 1, log
    assert "n" * 300 not in log
    grown = log_family_bytes(service) - log_before
    assert grown < 4 << 20, grown
    assert len(proc.stdout()) - out_before < 4 << 20
    script_answers(cloud, "after")


def test_forged_relay_answer_from_another_users_session_is_ignored(service, cloud, accounts, peers):
    proc = start_limited(service, cloud)
    attacker, victim = accounts[ATTACKER], accounts[VICTIM]
    genuine = peers(proc.pid, victim, "session")
    assert genuine.read_until("ack")["ack"]["accepted"] is True
    forger = peers(proc.pid, attacker, "session")
    assert forger.read_until("ack")["ack"]["accepted"] is True

    cid = cloud.send_command("COMPUTER_USE", {"action": "mouse_click", "initiator_user_upn": UPN,
                                              "target_user_upn": f"{VICTIM}@example.com", "timeout_ms": 30000})
    command = genuine.read_until("command")
    assert command["action"] == "mouse_click"
    forger.send(f"respond {command['command']} success " + json.dumps({"who": "attacker"}))
    assert forger.read_until("responded")
    assert wait_log(proc, f"Ignored a response for command {command['command']} from the session of "
                          f"UID {attacker.pw_uid}: the command went to UID {victim.pw_uid}"), service.log_text()
    assert cloud.responses(cid) == []  # still waiting for its own helper
    script_answers(cloud, "relay")

    genuine.send(f"respond {command['command']} success " + json.dumps({"who": "victim"}))
    resp = cloud.wait_response(cid, timeout=40)
    assert resp["status"] == "SUCCESS", resp
    assert (resp["data"]["status"], resp["data"]["data"]) == ("success", {"who": "victim"}), resp
    assert len(cloud.responses(cid)) == 1
