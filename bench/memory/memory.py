#!/usr/bin/python3
"""Memory of the service before and after --count commands (default 10,000).

The agent runs connected to a minimal WebSocket server on 127.0.0.1 with the
rate limit lifted; after 500 warm-up commands its PSS, RSS, threads and file
descriptors are read, then --count commands (a mix of DIAGNOSTIC_DISK_SPACE,
GET_SYSTEM_INFO and validation refusals) are sent in pipelined batches of 100,
and the same figures are read again once all are answered and the agent is
idle for --settle seconds (default 7, past the 5 s that finished command
threads wait for another task); threads and descriptors are also shown right
after the last answer.

    sudo bench/memory/memory.py [--count 10000]

Target: PSS growth <= 1 MB. Prints figures; never fails on them.
"""
import argparse
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "roundtrip"))
import benchlib as bl  # noqa: E402

MIX = [("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 100}),
       ("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0}),
       ("GET_SYSTEM_INFO", {}),
       ("NOT_AN_ACTION", {}),
       ("DIAGNOSTIC_DISK_SPACE", {"drive": "/a/../b"})]


def run_batch(cloud, start, n):
    frames = b"".join(bl.command_frame(f"m-{start + i}", *MIX[(start + i) % len(MIX)]) for i in range(n))
    cloud.send_raw(frames)
    for _ in range(n):
        cloud.recv_response()


def figures(pid):
    return {"pss": bl.pss_kib(pid), "rss": bl.rss_kib(pid), "threads": bl.threads(pid), "fds": bl.fds(pid)}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--settle", type=float, default=7,
                    help="idle seconds before each reading (default 7: past the 5 s that finished command "
                         "threads wait for another task)")
    args = ap.parse_args()
    bl.require_root()
    cloud = bl.MiniCloud()
    sb, proc = bl.start_agent(Path(tempfile.mkdtemp(prefix="ostra-memory-")), cloud.base_url)
    try:
        cloud.accept()
        sent = 0
        while sent < 500:
            run_batch(cloud, sent, 100)
            sent += 100
        time.sleep(args.settle)
        before = figures(proc.pid)
        t0 = time.monotonic()
        target = sent + args.count
        while sent < target:
            n = min(100, target - sent)
            run_batch(cloud, sent, n)
            sent += n
        elapsed = time.monotonic() - t0
        soon = figures(proc.pid)
        time.sleep(args.settle)
        after = figures(proc.pid)
    finally:
        res = proc.stop()
        cloud.close()
    print(f"Memory of the service before and after {args.count} commands ({elapsed:.1f} s, {bl.agent_binary()})")
    for key, unit in (("pss", "KiB"), ("rss", "KiB"), ("threads", ""), ("fds", "")):
        print(f"  {key:8s} before {before[key]:8d} {unit:3s} after {after[key]:8d} {unit:3s} "
              f"growth {after[key] - before[key]:+d} {unit}")
    print(f"  right after the last answer: threads {soon['threads']}, descriptors {soon['fds']} "
          f"(finished command threads then wait up to 5 s for another task)")
    print(f"  PSS growth {(after['pss'] - before['pss']) / 1024:+.2f} MB   (target <= 1 MB); "
          f"agent stopped with status {res.returncode}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
