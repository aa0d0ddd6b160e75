#!/usr/bin/python3
"""System calls per command on the agent's open WebSocket session.

Starts the agent like bench/roundtrip does (plain ws to a minimal cloud on
plain sockets, rate limit lifted), warms up, then attaches `strace -c -f` to
the agent for a burst of pipelined DIAGNOSTIC_DISK_SPACE commands and prints
the calls per command (futex wake-ups are the thread hand-offs). strace slows
the agent down a lot: read the counts, not the time.

    sudo bench/syscalls/syscalls.py [--burst 2000]
    sudo bench/syscalls/syscalls.py --idle 60     # wake-ups of the idle, connected agent
    sudo bench/syscalls/syscalls.py --writes      # write calls per command, by file

With --idle it counts instead the context switches of all the agent's threads
(voluntary + involuntary, /proc/<pid>/task/*/status) over that many seconds of
an idle, connected session: every timer tick or hand-off is at least one.

Prints figures; never fails on them.
"""
import argparse
import atexit
import os
import re
import shutil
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
    ap.add_argument("--idle", type=float, default=0, help="count idle wake-ups over this many seconds instead")
    ap.add_argument("--writes", action="store_true", help="count write calls per command by the file written")
    args = ap.parse_args()
    bl.require_root()
    if args.idle:
        return idle(args.idle)
    cloud = bl.MiniCloud()
    root = Path(tempfile.mkdtemp(prefix="ostra-syscalls-"))
    atexit.register(shutil.rmtree, root, True)  # the agent's files and the trace
    sb, proc = bl.start_agent(root, cloud.base_url)
    out = root / "strace.txt"
    try:
        cloud.accept()
        for i in range(200):
            cloud.send_raw(bl.command_frame(f"w-{i}"))
            cloud.recv_response()
        trace = ["-e", "trace=write", "-y"] if args.writes else ["-c"]
        tracer = subprocess.Popen(["strace", *trace, "-f", "-q", "-o", str(out), "-p", str(proc.pid)])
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
    if args.writes:
        return print_writes(out, args.burst)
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


def print_writes(out: Path, burst: int) -> int:
    """Write calls per command, by the file each went to (strace -y names it)."""
    counts: dict[str, int] = {}
    for line in out.read_text().splitlines():
        m = re.search(r"write\((\d+)<([^>]*)>", line)
        if not m:
            continue
        name = m.group(2)
        if ".tmp-" in name:
            name = name[: name.index(".tmp-")] + ".tmp-*"
        if name.endswith((".log", ".stdout", ".stderr")):
            name = Path(name).name
        elif name.startswith(("pipe:", "socket:")):
            name = name.split(":")[0]
        counts[name] = counts.get(name, 0) + 1
    print(f"write calls per command during {burst} pipelined commands ({bl.agent_binary()}):")
    for name, n in sorted(counts.items(), key=lambda kv: -kv[1])[:10]:
        print(f"  {name:40s} {n / burst:6.2f}")
    print(f"  {'all':40s} {sum(counts.values()) / burst:6.2f}")
    return 0


def switches(pid: int) -> int:
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def idle(seconds: float) -> int:
    cloud = bl.MiniCloud()
    root = Path(tempfile.mkdtemp(prefix="ostra-idle-"))
    sb, proc = bl.start_agent(root, cloud.base_url)
    try:
        cloud.accept()
        time.sleep(2.0)
        pings = []

        def reader():
            try:
                while True:
                    pings.append(cloud.recv_text())
            except Exception:
                pass

        threading.Thread(target=reader, daemon=True).start()
        before = switches(proc.pid)
        time.sleep(seconds)
        after = switches(proc.pid)
        threads = bl.threads(proc.pid)
    finally:
        proc.stop()
        cloud.close()
    print(f"Idle, connected agent over {seconds:.0f} s ({bl.agent_binary()}): {after - before} context switches "
          f"({(after - before) / seconds:.2f}/s), {len(pings)} frames from it (PINGs), {threads} threads")
    return 0


if __name__ == "__main__":
    sys.exit(main())
