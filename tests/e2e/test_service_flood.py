"""A flood of commands: every frame is answered or waits for a slot, quick
commands keep running beside long scripts, only the scripts past the waiting
room are refused, and the service's threads, descriptors and memory stay
bounded. Stopping the service ends the scripts it started. 64 scripts sent at
once all run and are all answered."""
import json
import os
import time
import uuid

from service_helpers import (  # noqa: F401 - fixtures
    audit_records, cloud, kill_marked, marked_pids, proc_figures, service, start_connected)

FRAMES = 10_000
SCRIPTS = 400
LONG_SLOTS = 16
LONG_WAITING = 256  # scripts that wait for a slot; the rest of a flood is refused
BUSY = "agent busy: "


def _frames(marker):
    frames, scripts, quick = [], set(), set()
    now = int(time.time())
    for i in range(FRAMES):
        cid = f"flood-{i}"
        if i % (FRAMES // SCRIPTS) == 0:
            frame = {"type": "COMMAND", "id": cid, "action": "DEVICE_RUN_CUSTOM_SHELL", "timestamp": now,
                     "payload": {"script": f"sleep 300; : {marker}", "mode": "allow_changes",
                                 "max_execution_seconds": 300, "initiator_user_upn": "admin@example.com",
                                 "intent": "flood"}}
            scripts.add(cid)
        else:
            frame = {"type": "COMMAND", "id": cid, "timestamp": now,
                     "action": "DIAGNOSTIC_DISK_SPACE" if i % 2 else "NO_SUCH_ACTION",
                     "payload": {"threshold_mb": 0}}
            quick.add(cid)
        frames.append(json.dumps(frame))
    return frames, scripts, quick


def test_flood_is_answered_within_bounds_and_stop_ends_scripts(service, cloud):
    proc = start_connected(service, cloud, rate_limit_rps=1_000_000)  # no rate limit in the way
    marker = f"e2e-flood-{uuid.uuid4().hex}"
    frames, scripts, quick = _frames(marker)
    peaks = [0, 0, 0]
    answered = {}

    def sample():
        fig = proc_figures(proc.pid)
        for k, v in enumerate((fig["threads"], fig["fds"], fig["peak_kb"])):
            peaks[k] = max(peaks[k], v)

    def collect():
        answered.clear()
        for f in list(cloud.frames):
            j = f["json"]
            if isinstance(j, dict) and j.get("type") == "RESPONSE":
                answered.setdefault(j.get("correlation_id"), []).append(j)

    def settled():
        # Every quick command answered, and every script past the slots and
        # the waiting room answered (refused); the scripts that run take
        # 300 s, so their answers are not waited for, nor those of the scripts
        # waiting behind them.
        sample()
        collect()
        done = set(answered)
        return (quick <= done and len(scripts & done) >= len(scripts) - LONG_SLOTS - LONG_WAITING
                and len(marked_pids(marker)) >= LONG_SLOTS) or not proc.running()

    try:
        cloud.send_raw_many(frames)
        assert proc.wait_until(settled, timeout=600, interval=0.2), \
            f"{len(answered)} of {FRAMES} answered, {len(marked_pids(marker))} scripts running"
        assert proc.running(), proc.stop().describe()
        # Every frame got exactly one answer so far: a result or a clear
        # refusal; the scripts not yet answered are the ones running.
        assert set(answered) <= scripts | quick
        assert all(len(v) == 1 for v in answered.values())
        refused = {cid for cid, v in answered.items()
                   if v[0]["status"] == "ERROR" and v[0].get("error", "").startswith(BUSY)}
        assert scripts & set(answered) <= refused
        # The long-running bound of scripts runs, the waiting room's worth
        # waits, the rest were refused, and quick commands were still handled
        # beside them, none of them refused.
        unanswered = scripts - set(answered)
        assert len(unanswered) == LONG_SLOTS + LONG_WAITING, len(unanswered)
        assert len(scripts & refused) == len(scripts) - LONG_SLOTS - LONG_WAITING
        assert not quick & refused
        assert any(answered[cid][0]["status"] == "SUCCESS" for cid in quick - refused)
        assert len(marked_pids(marker)) >= LONG_SLOTS
        # Every command is audited, a refused one as any other: on arrival,
        # then with the status of its answer; a running script on arrival only.
        audited = {}
        for r in audit_records(service):
            audited.setdefault(r["command_id"], []).append(r)
        actions = {json.loads(f)["id"]: json.loads(f).get("action") for f in frames}
        wrong = []
        for cid in scripts | quick:
            want = ["received"] + ([answered[cid][0]["status"].lower()] if cid in answered else [])
            got = audited.get(cid, [])
            if cid in unanswered and not got:
                continue  # waiting for a slot: audited when it starts
            if [r["status"] for r in got] != want or any(r["action"] != actions[cid] for r in got):
                wrong.append((cid, want, got))
        assert not wrong, (len(wrong), wrong[:5])
        assert refused and all([r["status"] for r in audited[cid]] == ["received", "error"] for cid in refused)
        sample()
        threads, fds, hwm_kb = peaks
        # 64 quick and 16 long tasks plus the service's own threads, with room
        # to spare; descriptors within launchd's default limit; memory bounded.
        assert threads <= 130, peaks
        assert fds <= 256, peaks
        assert hwm_kb <= 400 * 1024, peaks
        # Still answering after the flood.
        cid = cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
        assert cloud.wait_response(cid, timeout=60)["status"] == "SUCCESS"
        # Stopping ends the scripts' own process groups.
        res = proc.stop(timeout=60)
        assert res.returncode == 0, res.describe()
        assert proc.wait_until(lambda: not marked_pids(marker), timeout=30), marked_pids(marker)
    finally:
        kill_marked(marker)


def test_64_scripts_sent_at_once_are_all_answered(service, cloud):
    proc = start_connected(service, cloud, rate_limit_rps=1_000_000)
    now = int(time.time())
    ids = [f"burst-script-{i}" for i in range(64)]
    frames = [json.dumps({"type": "COMMAND", "id": cid, "action": "DEVICE_RUN_CUSTOM_SHELL", "timestamp": now,
                          "payload": {"script": f"sleep 0.3; echo {cid}", "mode": "allow_changes",
                                      "max_execution_seconds": 60, "initiator_user_upn": "admin@example.com",
                                      "intent": "burst"}}) for cid in ids]
    cloud.send_raw_many(frames)
    answers = {cid: cloud.wait_response(cid, timeout=120) for cid in ids}
    assert proc.running(), proc.stop().describe()
    busy = [cid for cid, a in answers.items() if BUSY in (a.get("error") or "")]
    assert not busy, busy
    assert all(a["status"] == "SUCCESS" for a in answers.values()), \
        [(cid, a["status"], a.get("error")) for cid, a in answers.items() if a["status"] != "SUCCESS"]
    assert all(cid in json.dumps(answers[cid]) for cid in ids)
    res = proc.stop(timeout=60)
    assert res.returncode == 0, res.describe()
