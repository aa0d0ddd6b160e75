#!/usr/bin/python3
"""System calls per command on the agent's open WebSocket session.

Starts the agent like bench/roundtrip does (plain ws to a minimal cloud on
plain sockets, rate limit lifted), warms up, then attaches `strace -c -f` to
the agent for a burst of pipelined DIAGNOSTIC_DISK_SPACE commands and prints
the calls per command (futex wake-ups are the thread hand-offs). strace slows
the agent down a lot: read the counts, not the time.

    sudo bench/syscalls/syscalls.py [--burst 2000]

Prints figures; never fails on them.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "roundtrip"))
import benchlib as bl  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--burst", type=int, default=2000)
    args = ap.parse_args()
    bl.require_root()
    cloud = bl.MiniCloud()
    root = Path(tempfile.mkdtemp(prefix="ostra-syscalls-"))
    sb, proc = bl.start_agent(root, cloud.base_url)
    out = root / "strace.txt"
    try:
        cloud.accept()
        for i in range(200):
            cloud.send_raw(bl.command_frame(f"w-{i}"))
            cloud.recv_response()
        tracer = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", str(out), "-p", str(proc.pid)])
        time.sleep(1.0)  # attached to every thread
        frames = [bl.command_frame(f"s-{i}") for i in range(args.burst)]
        w = threading.Thread(target=lambda: [cloud.send_raw(f) for f in frames])
        w.start()
        for _ in range(args.burst):
            cloud.recv_response()
        w.join()
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
    finally:
        proc.stop()
        cloud.close()
    print(f"System calls per command during {args.burst} pipelined commands ({bl.agent_binary()}):")
    total = 0.0
    rows = []
    for line in out.read_text().splitlines():
        parts = line.split()
        if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] not in ("total",):
            calls = int(parts[3])
            rows.append((calls / args.burst, parts[-1]))
        elif parts and parts[-1] == "total":
            total = int(parts[3]) / args.burst
    for per, name in sorted(rows, reverse=True)[:12]:
        print(f"  {name:16s} {per:6.2f}")
    print(f"  {'all':16s} {total:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
