#!/usr/bin/python3
"""Command round trip on the agent's open WebSocket session.

The cloud side is a minimal WebSocket server written on plain sockets
(benchlib.MiniCloud), so the figure is the agent's, not a framework's:

  * latency: 1,000 DIAGNOSTIC_DISK_SPACE commands one after another (send the
    COMMAND, wait for its RESPONSE), after 200 warm-up commands; median and p99;
  * throughput and CPU per command: N quick commands written back to back
    while a reader collects the responses (security.rate_limit_rps lifted to
    10^9), in several rounds; the number not answered SUCCESS ("agent busy")
    is printed;
  * the floor for that CPU: mini_agent.c, one C thread answering the same
    frames over the same WebSocket framing, with answers of the same size,
    driven by the same cloud code in the same rounds;
  * 64 scripts sent at once, all to be answered;
  * the loopback TCP round trip with the same Python client.

    sudo bench/roundtrip/roundtrip.py [--tls] [--count 1000] [--burst 50000] [--rounds 3] [--scripts 64]

Prints figures (medians of the rounds); never fails on them.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib as bl  # noqa: E402

HERE = Path(__file__).resolve().parent


def burst(cloud: bl.MiniCloud, pid: int, frames: list, cpu=bl.cpu_seconds) -> dict:
    """Writes `frames` back to back from a thread and reads as many responses;
    `cpu` reads the process's CPU seconds."""
    def writer():
        for f in frames:
            cloud.send_raw(f)

    not_success = 0
    cpu0 = cpu(pid)
    t0 = time.perf_counter()
    w = threading.Thread(target=writer)
    w.start()
    for _ in range(len(frames)):
        if cloud.recv_response()["status"] != "SUCCESS":
            not_success += 1
    elapsed = time.perf_counter() - t0
    used = cpu(pid) - cpu0
    w.join()
    return {"elapsed": elapsed, "cpu": used, "not_success": not_success}


def script_frames(n: int, tag: str) -> list:
    return [bl.command_frame(f"{tag}-{i}", "DEVICE_RUN_CUSTOM_SHELL",
                             {"script": "echo ok", "mode": "diagnostic_only", "initiator_user_upn": "admin@example.com",
                              "intent": "round-trip benchmark", "max_execution_seconds": 60})
            for i in range(n)]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tls", action="store_true", help="wss with a throw-away CA (default: plain ws)")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--burst", type=int, default=50000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--scripts", type=int, default=64)
    args = ap.parse_args()
    bl.require_root()

    floor_med, floor_p99 = bl.loopback_rtt_us()
    cloud = bl.MiniCloud(tls=args.tls)
    floor_cloud = bl.MiniCloud()
    root = Path(tempfile.mkdtemp(prefix="ostra-roundtrip-"))
    floor_dir = Path(tempfile.mkdtemp(prefix="ostra-floor-"))
    mini = floor_dir / "mini_agent"
    subprocess.run(["cc", "-O2", "-o", str(mini), str(HERE / "mini_agent.c")], check=True)
    sb, proc = bl.start_agent(root, cloud.base_url, ca_file=cloud.ca_file)
    floor_proc = None
    rounds, floors, scripts = [], [], {}
    try:
        cloud.accept()
        # Warm-up, then sequential round trips.
        samples = []
        answer_bytes = 0
        for i in range(200 + args.count):
            frame = bl.command_frame(f"rt-{i}")
            t0 = time.perf_counter_ns()
            cloud.send_raw(frame)
            resp = cloud.recv_response()
            dt = (time.perf_counter_ns() - t0) / 1000
            assert resp["correlation_id"] == f"rt-{i}" and resp["status"] == "SUCCESS", resp
            if i >= 200:
                samples.append(dt)
        samples.sort()
        answer_bytes = len(json.dumps(resp, separators=(",", ":")))

        floor_proc = subprocess.Popen([str(mini), str(floor_cloud.port), str(answer_bytes)])
        floor_cloud.accept()
        for r in range(args.rounds):
            frames = [bl.command_frame(f"tp{r}-{i}") for i in range(args.burst)]
            rounds.append(burst(cloud, proc.pid, frames))
            # One thread that never ends: its schedstat time, exact to the nanosecond
            # (the agent's threads come and go: utime + stime, in clock ticks).
            floors.append(burst(floor_cloud, floor_proc.pid, frames, bl.sched_cpu_seconds))

        # Scripts, all sent at once.
        frames = script_frames(args.scripts, "sc")
        cpu0 = bl.cpu_seconds(proc.pid)
        t0 = time.perf_counter()
        cloud.send_raw(b"".join(frames))
        answered = {}
        while len(answered) < args.scripts:
            resp = cloud.recv_response()
            answered[resp["correlation_id"]] = resp
        scripts = {"elapsed": time.perf_counter() - t0, "cpu": bl.cpu_seconds(proc.pid) - cpu0,
                   "success": sum(1 for r in answered.values() if r["status"] == "SUCCESS"
                                  and r.get("data", {}).get("output", "").strip() == "ok")}
    finally:
        res = proc.stop()
        if floor_proc is not None:
            floor_proc.kill()
            floor_proc.wait()
        cloud.close()
        floor_cloud.close()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(floor_dir, ignore_errors=True)

    def med(values):
        return statistics.median(values)

    scheme = "wss (TLS)" if args.tls else "ws"
    load = os.getloadavg()
    print(f"Command round trip, DIAGNOSTIC_DISK_SPACE over {scheme} on 127.0.0.1 ({bl.agent_binary()})")
    print(f"  load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} ({os.cpu_count()} cores)")
    print(f"  loopback TCP round trip (floor, same client): median {floor_med:.1f} us, p99 {floor_p99:.1f} us")
    print(f"  sequential, {args.count} commands: median {bl.percentile(samples, 50) / 1000:.3f} ms, "
          f"p99 {bl.percentile(samples, 99) / 1000:.3f} ms")
    per = [r["cpu"] / args.burst * 1e6 for r in rounds]
    floor_per = [f["cpu"] / args.burst * 1e6 for f in floors]
    rate = [args.burst / r["elapsed"] for r in rounds]
    floor_rate = [args.burst / f["elapsed"] for f in floors]
    print(f"  pipelined bursts of {args.burst} quick commands, {args.rounds} rounds (answers {answer_bytes} bytes):")
    print(f"    agent: CPU {med(per):.1f} us per command (rounds: {', '.join(f'{x:.1f}' for x in per)}), "
          f"{med(rate):,.0f} commands/s, not SUCCESS ('agent busy'): {sum(r['not_success'] for r in rounds)}")
    print(f"    floor (mini_agent.c, one C thread): CPU {med(floor_per):.1f} us per command "
          f"(rounds: {', '.join(f'{x:.1f}' for x in floor_per)}), {med(floor_rate):,.0f} commands/s")
    print(f"    agent / floor: {med(per) / max(med(floor_per), 0.01):.1f}x")
    print(f"  {args.scripts} scripts sent at once: {scripts['success']} of {args.scripts} answered SUCCESS "
          f"in {scripts['elapsed']:.2f} s, agent CPU {scripts['cpu'] * 1e3 / args.scripts:.2f} ms per script")
    print(f"  agent stopped with status {res.returncode}")
    print(json.dumps({"floor_median_us": round(floor_med, 1), "median_ms": round(bl.percentile(samples, 50) / 1000, 4),
                      "p99_ms": round(bl.percentile(samples, 99) / 1000, 4),
                      "cpu_us_per_command": round(med(per), 1), "floor_cpu_us_per_command": round(med(floor_per), 1),
                      "throughput_per_s": round(med(rate)), "not_success": sum(r["not_success"] for r in rounds),
                      "scripts_answered": scripts["success"]}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
