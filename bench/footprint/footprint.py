#!/usr/bin/python3
"""Footprint of the connected, idle service next to zabbix_agentd, in one run.

The agent runs in its sandbox with ready credentials, connected over wss to
the cloud simulator (which answers its PINGs); zabbix_agentd (Debian package
zabbix-agent) runs in the foreground with a passive, loopback-only
configuration in a temporary directory. Both are measured over the same
window:

  * PSS from /proc/<pid>/smaps_rollup (summed over zabbix_agentd's processes),
  * CPU time from /proc/<pid>/stat (utime + stime) over --seconds (default 60),
    as a percentage of one core.

    sudo bench/footprint/footprint.py [--seconds 60]

Targets for the agent: PSS <= 4 MB, idle CPU <= 0.02 % of a core.
Prints figures; never fails on them.
"""
import argparse
import os
import shutil
import signal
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


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()
    bl.require_root()

    tmp = Path(tempfile.mkdtemp(prefix="ostra-footprint-"))
    zabbix, why = start_zabbix(tmp)
    with CloudSim(tls=True, tokens=set()) as sim:
        sim.add_device("bench-device", "bench-secret", "bench-tenant")
        sb, agent = bl.start_agent(tmp / "agent", sim.base_url, rate_limit_rps=10, ca_file=sim.ca_file)
        try:
            sim.wait_connections(1, timeout=20)
            time.sleep(5)  # settle: start-up done, first PING out
            if zabbix and zabbix.poll() is not None:
                why = f"zabbix_agentd ended with status {zabbix.returncode} (see its log in {tmp})"
                zabbix = None
            zpids = children(zabbix.pid) if zabbix else []
            a0 = sample([agent.pid])
            z0 = sample(zpids)
            t0 = time.monotonic()
            time.sleep(args.seconds)
            elapsed = time.monotonic() - t0
            a1 = sample([agent.pid])
            z1 = sample(zpids)
            pings = sum(1 for f in sim.frames if isinstance(f["json"], dict) and f["json"].get("type") == "PING")
            agent_threads = bl.threads(agent.pid)
            agent_rss = bl.rss_kib(agent.pid)
        finally:
            res = agent.stop()
            if zabbix:
                zabbix.send_signal(signal.SIGTERM)
                try:
                    zabbix.wait(10)
                except subprocess.TimeoutExpired:
                    zabbix.kill()
    shutil.rmtree(tmp, ignore_errors=True)

    def pct(c0, c1):
        return (c1 - c0) / elapsed * 100

    print(f"Idle footprint over {elapsed:.0f} s (connected over wss, {pings} PINGs sent; CPU in % of one core)")
    print(f"  OstraDeviceAgent  PSS {a1[0] / 1024:6.2f} MB  RSS {agent_rss / 1024:6.2f} MB  "
          f"CPU {pct(a0[1], a1[1]):.3f} %  ({a1[1] - a0[1]:.2f} s; schedstat {pct(a0[2], a1[2]):.4f} %)  "
          f"threads {agent_threads}   (targets: PSS <= 4 MB, CPU <= 0.02 %)")
    if zabbix:
        print(f"  zabbix_agentd     PSS {z1[0] / 1024:6.2f} MB  ({len(zpids)} processes)            "
              f"CPU {pct(z0[1], z1[1]):.3f} %  ({z1[1] - z0[1]:.2f} s; schedstat {pct(z0[2], z1[2]):.4f} %)")
    else:
        print(f"  zabbix_agentd     not measured: {why}")
    print(f"  load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"  (utime+stime resolution: 1/{bl.CLK_TCK} s; schedstat: ns, live threads only; agent stopped with status {res.returncode})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
