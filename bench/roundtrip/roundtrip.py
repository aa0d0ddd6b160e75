#!/usr/bin/python3
"""Command round trip on the agent's open WebSocket session.

The cloud side is a minimal WebSocket server written on plain sockets
(benchlib.MiniCloud), so the figure is the agent's, not a framework's:

  * latency: 1,000 DIAGNOSTIC_DISK_SPACE commands one after another (send the
    COMMAND, wait for its RESPONSE), after 200 warm-up commands; median and p99;
  * throughput: N commands written back to back while a reader collects the
    responses, with security.rate_limit_rps lifted to 10^9;
  * the floor: a 64-byte loopback TCP round trip with the same Python client.

    sudo bench/roundtrip/roundtrip.py [--tls] [--count 1000] [--burst 20000]

Targets: median <= 0.5 ms, >= 5,000 commands/s. Prints figures; never fails on them.
"""
import argparse
import json
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib as bl  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tls", action="store_true", help="wss with a throw-away CA (default: plain ws)")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--burst", type=int, default=20000)
    args = ap.parse_args()
    bl.require_root()

    floor_med, floor_p99 = bl.loopback_rtt_us()
    cloud = bl.MiniCloud(tls=args.tls)
    root = Path(tempfile.mkdtemp(prefix="ostra-roundtrip-"))
    sb, proc = bl.start_agent(root, cloud.base_url, ca_file=cloud.ca_file)
    try:
        cloud.accept()
        # Warm-up, then sequential round trips.
        samples = []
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

        # Throughput: one writer thread, responses read here.
        frames = [bl.command_frame(f"tp-{i}") for i in range(args.burst)]
        done = {"errors": 0}

        def writer():
            for f in frames:
                cloud.send_raw(f)

        cpu0 = bl.cpu_seconds(proc.pid)
        t0 = time.perf_counter()
        w = threading.Thread(target=writer)
        w.start()
        for _ in range(args.burst):
            r = cloud.recv_response()
            if r["status"] != "SUCCESS":
                done["errors"] += 1
        elapsed = time.perf_counter() - t0
        agent_cpu = bl.cpu_seconds(proc.pid) - cpu0
        w.join()
    finally:
        res = proc.stop()
        cloud.close()
        shutil.rmtree(root, ignore_errors=True)

    scheme = "wss (TLS)" if args.tls else "ws"
    print(f"Command round trip, DIAGNOSTIC_DISK_SPACE over {scheme} on 127.0.0.1 ({bl.agent_binary()})")
    print(f"  loopback TCP round trip (floor, same client): median {floor_med:.1f} us, p99 {floor_p99:.1f} us")
    print(f"  sequential, {args.count} commands: median {bl.percentile(samples, 50) / 1000:.3f} ms, "
          f"p99 {bl.percentile(samples, 99) / 1000:.3f} ms   (target: median <= 0.5 ms)")
    print(f"  throughput, {args.burst} commands pipelined: {args.burst / elapsed:,.0f} commands/s "
          f"({elapsed:.2f} s, {done['errors']} not SUCCESS)   (target: >= 5,000/s)")
    print(f"    agent CPU time during the burst: {agent_cpu:.2f} s = {agent_cpu / args.burst * 1e6:.0f} us per command")
    print(f"  agent stopped with status {res.returncode}")
    print(json.dumps({"floor_median_us": round(floor_med, 1), "median_ms": round(bl.percentile(samples, 50) / 1000, 4),
                      "p99_ms": round(bl.percentile(samples, 99) / 1000, 4),
                      "throughput_per_s": round(args.burst / elapsed)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
