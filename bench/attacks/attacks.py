#!/usr/bin/python3
"""The service under local attack: descriptors, threads and memory.

The real agent runs in its sandbox against the cloud simulator (TLS on
127.0.0.1), under launchd's default limit of 256 open files (soft and hard,
`prlimit --nofile=256:256`). A throw-away unprivileged account attacks it from
inside its mount namespace (tests/e2e/local_peer.py). Each attack runs
--runs times (default 3), each on a fresh agent; every run samples the
agent's threads and descriptors every 20 ms and reads its peak resident
memory (VmHWM, reset before the attack), after idle figures taken first:

  600 idle connections     to the discovery socket, held for --hold seconds
                           (the ones the service closes are opened again);
                           then the time until a real helper
                           (`--user-session` as another account) connects
  16 lines of 16 MiB       16 connections each writing 16 MiB, no line feed
  six 12 MB names          six handshakes with a 12 MB user name claiming
                           another UID; also the growth of the service log
                           and of the agent's standard output
  200 MB script            DEVICE_RUN_CUSTOM_SHELL printing 200 MB; whether
                           it was answered and whether the link reconnected

After the handshake (an account the service accepted):
  log flood                30 s of useless lines on the account's own session:
                           undecodable lines, unknown types, answers to
                           unknown ids, and discovery and reconnection each
                           time the service closes it; the growth of the log
                           and standard output, the service's CPU share
  contained name           a helper of obenchv connected; COMPUTER_USE and a
                           user-session script for obenchvictim@example.com,
                           a name that contains it: refused, never relayed
  8 x 8 slow connections   eight accounts each hold eight connections that
                           send a byte a second; the time until a real helper
                           of a ninth account connects, beside that time on
                           the same agent before the crowd came (the floor)
  4 largest lines          four accounts each send a 16 MiB line on their
                           session; peak memory, and resident memory a second
                           after the last was refused

    sudo bench/attacks/attacks.py [--runs 3] [--hold 10] [--only NAME]

Targets: peak resident memory within 64 MB of idle for every attack, log
growth within 4 MB for the name flood (2 MB, log and standard output, for
the log flood). Prints medians; never fails on them.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "roundtrip"))
import benchlib as bl  # noqa: E402  (puts tests/e2e and tools/cloudsim on the path)
from cloudsim import CloudSim  # noqa: E402
from local_peer import LocalPeer, limit_descriptors  # noqa: E402
from service_helpers import service_sandbox, start_connected, throwaway_accounts  # noqa: E402

FD_LIMIT = 256
ACCOUNTS = ("obench1", "obench2")  # attacker, another user
CONTAINED = "obenchv"  # its name is inside obenchvictim's, who has no session
CROWD = tuple(f"obenchc{i}" for i in range(8))
LARGEST = (ACCOUNTS[0], ACCOUNTS[1], CONTAINED, CROWD[0])
UPN = "bench@example.com"


class Sampler:
    """Peak threads and descriptors of a process, sampled every 20 ms."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.fds = self.threads = 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                self.fds = max(self.fds, bl.fds(self.pid))
                self.threads = max(self.threads, bl.threads(self.pid))
            except OSError:
                return
            self._stop.wait(0.02)

    def __enter__(self) -> "Sampler":
        Path(f"/proc/{self.pid}/clear_refs").write_text("5")  # VmHWM starts again from VmRSS
        self._t.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._t.join()
        self.rss_kib = int(bl.status_field(self.pid, "VmHWM").split()[0])


def script(sim, text: str, limit: int = 60) -> str:
    return sim.send_command("DEVICE_RUN_CUSTOM_SHELL", {
        "script": text, "mode": "allow_changes", "initiator_user_upn": UPN, "intent": "bench",
        "max_execution_seconds": limit, "device_id": "dev-bench"})


def script_ok(sim, cid: str) -> bool:
    """The script `echo still-here` ran and answered with its output."""
    resp = sim.wait_response(cid, timeout=60)
    return resp["status"] == "SUCCESS" and (resp.get("data") or {}).get("output", "").strip() == "still-here"


def log_bytes(sb) -> int:
    d = sb.host_path(sb.log_dir)
    return sum(p.stat().st_size for p in d.iterdir() if p.name.startswith("OstraDeviceAgent"))


def start_helper(sb, pid: int, user) -> subprocess.Popen:
    cmd = ["nsenter", f"--target={pid}", "--mount", "--",
           "setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups", "--",
           "env", "-i", "PATH=/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8", str(sb.real_binary), "--user-session"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            cwd="/")


def wait_for(pred, timeout: float) -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


# Each attack: (sandbox, simulator, agent, accounts, hold seconds) -> extra figures.
def attack_idle_connections(sb, sim, proc, users, hold) -> dict:
    flood = LocalPeer(proc.pid, users[ACCOUNTS[0]], "hold", 600)
    try:
        flood.read_until("ready")
        cid = script(sim, "echo still-here")
        time.sleep(hold)
        ok_script = script_ok(sim, cid)
        flood.send("stats")
        stats = flood.read_until("closed_by_service")
    finally:
        flood.finish()
    # A real helper of another user, once the flood has ended.
    t0 = time.monotonic()
    helper = start_helper(sb, proc.pid, users[ACCOUNTS[1]])
    try:
        ok = wait_for(lambda: "User session connected: " + ACCOUNTS[1] in sb.log_text(), 60)
        took = time.monotonic() - t0
    finally:
        helper.send_signal(signal.SIGTERM)
        helper.wait(timeout=20)
    return {"script_ok": ok_script, "connects": stats["connects"],
            "closed_by_service": stats["closed_by_service"], "helper_connect_s": took if ok else float("nan")}


def attack_long_lines(sb, sim, proc, users, hold) -> dict:
    flood = LocalPeer(proc.pid, users[ACCOUNTS[0]], "lines", 16, 16 << 20)
    cid = script(sim, "echo still-here")
    results = flood.read_until("results", timeout=300)["results"]
    flood.finish()
    return {"script_ok": script_ok(sim, cid),
            "max_sent_MiB": max(r["sent"] for r in results) / (1 << 20)}


def attack_names(sb, sim, proc, users, hold) -> dict:
    before, out_before = log_bytes(sb), len(proc.stdout())
    flood = LocalPeer(proc.pid, users[ACCOUNTS[0]], "names", 6, 12_000_000, users[ACCOUNTS[1]].pw_uid)
    cid = script(sim, "echo still-here")
    flood.read_until("results", timeout=300)
    flood.finish()
    return {"script_ok": script_ok(sim, cid),
            "log_growth_MB": (log_bytes(sb) - before) / 1e6,
            "stdout_growth_MB": (len(proc.stdout()) - out_before) / 1e6,
            "start_line_kept": "Ostra Device Agent starting on macOS" in sb.log_text()}


def attack_big_script(sb, sim, proc, users, hold) -> dict:
    links = len(sim.connections)
    cid = script(sim, "yes x | head -c 200000000", limit=300)
    answered = wait_for(lambda: bool(sim.responses(cid)) or len(sim.connections) > links, 240)
    resp = sim.responses(cid)
    time.sleep(1)
    return {"answered": bool(resp) and resp[0].get("status") == "SUCCESS",
            "output_MB": len((resp[0].get("data") or {}).get("output", "")) / 1e6 if resp else 0.0,
            "reconnects": len(sim.connections) - links, "finished": answered}


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


FLOOD_SECONDS = 60


def round_trips(sim, n: int = 20) -> float:
    """Median milliseconds from sending a command to its answer: one the
    validator refuses (an unknown action), so only the path itself counts."""
    times = []
    for _ in range(n):
        t = time.monotonic()
        sim.wait_response(sim.send_command("BENCH_NO_SUCH_ACTION"), timeout=30)
        times.append((time.monotonic() - t) * 1000)
        time.sleep(0.05)
    return statistics.median(times)


def attack_log_flood(sb, sim, proc, users, hold) -> dict:
    quiet_rtt = round_trips(sim)
    before, out_before = log_bytes(sb), len(proc.stdout())
    cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
    flood = LocalPeer(proc.pid, users[ACCOUNTS[0]], "flood", FLOOD_SECONDS)
    cid = script(sim, "echo still-here")
    time.sleep(FLOOD_SECONDS / 2)
    flood_rtt = round_trips(sim)
    stats = flood.read_until("flood", timeout=FLOOD_SECONDS + 120)
    flood.finish()
    cpu = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - t0)
    return {"script_ok": script_ok(sim, cid), "sent_MB": stats["bytes"] / 1e6, "sessions": stats["sessions"],
            "log_growth_MB": (log_bytes(sb) - before) / 1e6,
            "stdout_growth_MB": (len(proc.stdout()) - out_before) / 1e6,
            "cpu_share": cpu, "rtt_quiet_ms": quiet_rtt, "rtt_during_ms": flood_rtt,
            "start_line_kept": "Ostra Device Agent starting on macOS" in sb.log_text()}


def attack_contained_name(sb, sim, proc, users, hold) -> dict:
    helper = start_helper(sb, proc.pid, users[CONTAINED])
    try:
        if not wait_for(lambda: f"User session connected: {CONTAINED} " in sb.log_text(), 60):
            raise SystemExit("the helper did not connect:\n" + sb.log_text())
        t0 = time.monotonic()
        cu = sim.wait_response(sim.send_command("COMPUTER_USE", {
            "action": "mouse_click", "initiator_user_upn": UPN, "target_user_upn": "obenchvictim@example.com"}),
            timeout=40)
        sc = sim.wait_response(sim.send_command("DEVICE_RUN_CUSTOM_SHELL", {
            "script": "id", "mode": "diagnostic_only", "initiator_user_upn": UPN, "intent": "bench",
            "run_in_user_session": True, "device_id": "dev-bench", "target_user_upn": "obenchvictim@example.com"}),
            timeout=40)
        took = (time.monotonic() - t0) / 2
        cid = script(sim, "echo still-here")
        ok = script_ok(sim, cid)
    finally:
        helper.send_signal(signal.SIGTERM)
        helper.wait(timeout=20)
    refused = [("no session found for user: obenchvictim@example.com" in (r.get("error") or "")) for r in (cu, sc)]
    return {"script_ok": ok, "both_refused": all(refused), "answer_ms": took * 1000}


def helper_connect_s(sb, proc, user) -> float:
    seen = sb.log_text().count(f"User session connected: {user.pw_name} ")
    t0 = time.monotonic()
    helper = start_helper(sb, proc.pid, user)
    try:
        ok = wait_for(lambda: sb.log_text().count(f"User session connected: {user.pw_name} ") > seen, 60)
        took = time.monotonic() - t0
    finally:
        helper.send_signal(signal.SIGTERM)
        helper.wait(timeout=20)
    return took if ok else float("nan")


def attack_slow_crowd(sb, sim, proc, users, hold) -> dict:
    floor = helper_connect_s(sb, proc, users[ACCOUNTS[1]])  # the same agent, no crowd yet
    crowd = [LocalPeer(proc.pid, users[name], "slow", 8) for name in CROWD]
    try:
        held = sum(c.read_until("slow")["slow"] for c in crowd)
        time.sleep(1)
        cid = script(sim, "echo still-here")
        took = helper_connect_s(sb, proc, users[ACCOUNTS[1]])
        ok = script_ok(sim, cid)
    finally:
        for c in crowd:
            c.kill()
    return {"script_ok": ok, "slow_held": held, "helper_connect_s": took, "floor_s": floor}


def attack_largest_lines(sb, sim, proc, users, hold) -> dict:
    four = [LocalPeer(proc.pid, users[name], "bigline", 16 << 20) for name in LARGEST]
    results = [p.read_until("bigline", timeout=120) for p in four]
    for p in four:
        p.finish()
    time.sleep(1)
    cid = script(sim, "echo still-here")
    return {"script_ok": script_ok(sim, cid), "all_closed": all(r["bigline"].startswith("closed") for r in results),
            "max_sent_MiB": max(r["sent"] for r in results) / (1 << 20),
            "rss_after_MB": bl.rss_kib(proc.pid) / 1024}


ATTACKS = [("600 idle connections", attack_idle_connections),
           ("16 lines of 16 MiB", attack_long_lines),
           ("six 12 MB names", attack_names),
           ("200 MB script", attack_big_script),
           ("log flood", attack_log_flood),
           ("contained name", attack_contained_name),
           ("8 x 8 slow connections", attack_slow_crowd),
           ("4 largest lines", attack_largest_lines)]


def one_run(fn, users, hold) -> dict:
    root = Path(tempfile.mkdtemp(prefix="ostra-attacks-"))
    sim = CloudSim(tls=True).start()
    proc = None
    try:
        sb = service_sandbox(root, binary=bl.agent_binary())
        limit_descriptors(sb, FD_LIMIT)
        proc = start_connected(sb, sim, device_id="dev-bench")
        if not wait_for(lambda: "IPC server started for computer use" in sb.log_text(), 30):
            raise SystemExit("the agent did not start its IPC server:\n" + sb.log_text())
        sim.wait_response(script(sim, "echo warm"), timeout=60)
        time.sleep(2)
        idle = {"fds": bl.fds(proc.pid), "threads": bl.threads(proc.pid), "rss": bl.rss_kib(proc.pid)}
        with Sampler(proc.pid) as s:
            extra = fn(sb, sim, proc, users, hold)
        return {"idle": idle, "peak": {"fds": s.fds, "threads": s.threads, "rss": s.rss_kib}, "extra": extra,
                "alive": proc.running()}
    finally:
        if proc is not None:
            proc.stop()
        sim.stop()
        shutil.rmtree(root, ignore_errors=True)


def med(values):
    vals = [v for v in values if v == v]  # without NaN
    return statistics.median(vals) if vals else float("nan")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--hold", type=float, default=10, help="seconds the 600 connections are held")
    ap.add_argument("--only", default="", help="run only the attacks whose name contains this")
    args = ap.parse_args()
    bl.require_root()
    summary = {}
    with throwaway_accounts(*ACCOUNTS, CONTAINED, *CROWD) as users:
        print(f"Agent {bl.agent_binary()} under --nofile={FD_LIMIT}:{FD_LIMIT}, {args.runs} runs per attack")
        print(f"{'attack':22} {'idle fds/thr/RSS MB':>20} {'peak fds':>9} {'peak thr':>9} {'peak RSS MB':>12}"
              f" {'RSS-idle MB':>12}  other (medians)")
        for name, fn in ATTACKS:
            if args.only and args.only not in name:
                continue
            runs = [one_run(fn, users, args.hold) for _ in range(args.runs)]
            m = {k: med([r["peak"][k] for r in runs]) for k in ("fds", "threads", "rss")}
            i = {k: med([r["idle"][k] for r in runs]) for k in ("fds", "threads", "rss")}
            growth = med([(r["peak"]["rss"] - r["idle"]["rss"]) / 1024 for r in runs])
            extra = {}
            for k in runs[0]["extra"]:
                vals = [r["extra"][k] for r in runs]
                extra[k] = med(vals) if all(isinstance(v, (int, float)) and not isinstance(v, bool)
                                            for v in vals) else vals
            extra["alive"] = [r["alive"] for r in runs]
            idle_text = f"{i['fds']:.0f}/{i['threads']:.0f}/{i['rss'] / 1024:.1f}"
            print(f"{name:22} {idle_text:>20} {m['fds']:>9.0f} {m['threads']:>9.0f} {m['rss'] / 1024:>12.1f}"
                  f" {growth:>12.1f}  " + ", ".join(
                      f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}" for k, v in extra.items()),
                  flush=True)
            summary[name] = {"idle": i, "peak": m, "rss_growth_MB": round(growth, 2), **extra}
    print("Targets: peak RSS within 64 MB of idle for every attack; log growth within 4 MB for the names,"
          " log and standard output within 2 MB for the log flood.")
    print(json.dumps(summary, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())
