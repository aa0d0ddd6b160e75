#!/usr/bin/python3
"""Footprint of the connected, idle service next to zabbix_agentd, in one run.

The agent runs in its sandbox with ready credentials, connected over wss to
the cloud simulator (which answers its PINGs); zabbix_agentd (Debian package
zabbix-agent) runs in the foreground with a passive, loopback-only
configuration in a temporary directory. Both are measured over the same
window:

  * PSS from /proc/<pid>/smaps_rollup (summed over zabbix_agentd's processes),
    and the agent's anonymous memory from the same file,
  * CPU time from /proc/<pid>/stat (utime + stime) over --seconds (default 60),
    as a percentage of one core.

    sudo bench/footprint/footprint.py [--seconds 60] [--smaps] [--agent PROG ...]

Several --agent programs (e.g. an old and a new build) are measured one at a
time, alternately over --rounds, with zabbix_agentd running throughout.

Targets for the agent: PSS <= 4 MB, idle CPU <= 0.02 % of a core.
Prints figures; never fails on them.
"""
import argparse
import os
import shutil
import signal
import statistics
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "roundtrip"))
import benchlib as bl  # noqa: E402
from cloudsim import CloudSim  # noqa: E402


def free_port() -> int:
    """A free loopback port in the range zabbix_agentd accepts (1024-32767)."""
    import random
    for _ in range(200):
        port = random.randint(20000, 32767)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port for zabbix_agentd")


def children(pid: int) -> list:
    """pid and all its descendants."""
    kids = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        kids.setdefault(ppid, []).append(int(p))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def sample(pids: list) -> tuple:
    """(PSS KiB, utime+stime s, schedstat on-CPU s) summed over the processes."""
    pss = cpu = sched = 0.0
    for p in pids:
        try:
            pss += bl.pss_kib(p)
            cpu += bl.cpu_seconds(p)
            sched += bl.sched_cpu_seconds(p)
        except OSError:
            pass
    return pss, cpu, sched


def start_zabbix(tmp: Path):
    exe = shutil.which("zabbix_agentd") or "/usr/sbin/zabbix_agentd"
    if not os.path.exists(exe):
        return None, "zabbix_agentd not installed (apt-get install zabbix-agent)"
    conf = tmp / "zabbix_agentd.conf"
    conf.write_text(
        f"PidFile={tmp}/zabbix_agentd.pid\n"
        f"LogFile={tmp}/zabbix_agentd.log\n"
        "LogType=file\n"
        "Server=127.0.0.1\n"
        "ListenIP=127.0.0.1\n"
        f"ListenPort={free_port()}\n"
        "ServerActive=\n"
        "Hostname=ostra-bench\n"
        "AllowRoot=1\n")
    proc = subprocess.Popen([exe, "-f", "-c", str(conf)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, None


def smaps_top(pid: int, n: int = 8) -> list:
    """The mappings of `pid` with the most PSS, summed per file (anonymous
    ones per name: [heap], [stack], [anon])."""
    by_name: dict = {}
    name = ""
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                name = os.path.basename(parts[5]) if len(parts) >= 6 else "[anon]"
            elif parts[0] == "Pss:":
                by_name[name] = by_name.get(name, 0) + int(parts[1])
    return sorted(by_name.items(), key=lambda kv: -kv[1])[:n]


def measure_agent(sim, tmp: Path, binary: Path, index: int, zpids: list, seconds: float, want_smaps: bool) -> dict:
    """One agent alone, connected and idle, over `seconds`; zabbix_agentd over the same window."""
    device = f"bench-device-{index}"
    sim.add_device(device, "bench-secret", "bench-tenant")
    before = len(sim.connections)
    _, agent = bl.start_agent(tmp / f"agent-{index}", sim.base_url, rate_limit_rps=10, ca_file=sim.ca_file,
                              binary=binary, device_id=device)
    try:
        sim.wait_connections(before + 1, timeout=30)
        time.sleep(5)  # settle: start-up done, first PING out
        a0, z0 = sample([agent.pid]), sample(zpids)
        t0 = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - t0
        a1, z1 = sample([agent.pid]), sample(zpids)
        out = {"pss": a1[0], "rss": bl.rss_kib(agent.pid), "anon": bl.anon_kib(agent.pid),
               "threads": bl.threads(agent.pid),
               "cpu": (a1[1] - a0[1]) / elapsed * 100, "sched": (a1[2] - a0[2]) / elapsed * 100,
               "zpss": z1[0], "zcpu": (z1[1] - z0[1]) / elapsed * 100, "zsched": (z1[2] - z0[2]) / elapsed * 100,
               "top": smaps_top(agent.pid) if want_smaps else []}
    finally:
        out_status = agent.stop()
    out["status"] = out_status.returncode
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--agent", action="append", default=[],
                    help="program to measure (repeatable; default OSTRA_AGENT_BIN or the release build)")
    ap.add_argument("--rounds", type=int, default=1, help="measure every program this many times, alternately")
    ap.add_argument("--smaps", action="store_true", help="also print each agent's largest mappings by PSS")
    args = ap.parse_args()
    bl.require_root()
    binaries = [Path(a).resolve() for a in args.agent] or [bl.agent_binary()]

    tmp = Path(tempfile.mkdtemp(prefix="ostra-footprint-"))
    zabbix, why = start_zabbix(tmp)
    runs: dict = {b: [] for b in binaries}
    try:
        with CloudSim(tls=True, tokens=set()) as sim:
            time.sleep(2)
            if zabbix and zabbix.poll() is not None:
                why = f"zabbix_agentd ended with status {zabbix.returncode} (see its log in {tmp})"
                zabbix = None
            zpids = children(zabbix.pid) if zabbix else []
            n = 0
            for _ in range(args.rounds):
                for b in binaries:
                    runs[b].append(measure_agent(sim, tmp, b, n, zpids, args.seconds, args.smaps))
                    n += 1
    finally:
        if zabbix:
            zabbix.send_signal(signal.SIGTERM)
            try:
                zabbix.wait(10)
            except subprocess.TimeoutExpired:
                zabbix.kill()
    shutil.rmtree(tmp, ignore_errors=True)

    def fig(values, fmt):
        values = sorted(values)
        med = statistics.median(values)
        return (fmt.format(med) if len(values) == 1 else
                f"{fmt.format(med)} ({fmt.format(values[0])}-{fmt.format(values[-1])})")

    print(f"Idle footprint, connected over wss, {args.seconds:.0f} s per window, {args.rounds} round(s) "
          f"alternating the programs; median (range); CPU in % of one core")
    zall = [r for rs in runs.values() for r in rs]
    for b, rs in runs.items():
        print(f"  {str(b)[-44:]:44s} PSS {fig([r['pss'] / 1024 for r in rs], '{:.2f}')} MB  "
              f"RSS {fig([r['rss'] / 1024 for r in rs], '{:.2f}')} MB  "
              f"anonymous {fig([r['anon'] / 1024 for r in rs], '{:.2f}')} MB  CPU {fig([r['cpu'] for r in rs], '{:.3f}')} %  "
              f"(schedstat {fig([r['sched'] for r in rs], '{:.4f}')} %)  threads {rs[-1]['threads']}  "
              f"exit {[r['status'] for r in rs]}")
        for name, kib in rs[-1]["top"]:
            print(f"      {kib / 1024:6.2f} MB  {name}")
    if zabbix:
        print(f"  {'zabbix_agentd (all windows)':44s} PSS {fig([r['zpss'] / 1024 for r in zall], '{:.2f}')} MB  "
              f"({len(zpids)} processes)  CPU {fig([r['zcpu'] for r in zall], '{:.3f}')} %  "
              f"(schedstat {fig([r['zsched'] for r in zall], '{:.4f}')} %)")
    else:
        print(f"  zabbix_agentd     not measured: {why}")
    print(f"  load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"  (utime+stime resolution: 1/{bl.CLK_TCK} s; schedstat: ns, live threads only)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
