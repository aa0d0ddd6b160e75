#!/usr/bin/python3
"""Idle wake-ups, writes and the helper's footprint, next to zabbix_agentd.

The agent runs in its sandbox with ready credentials, connected over wss to
the cloud simulator, with its user-session helper (root's, inside the
service's mount namespace) connected; zabbix_agentd runs beside it as in
bench/footprint. Both are pinned to the same two cores (--cpus). Over each
window of --seconds:

  * wake-ups: voluntary + involuntary context switches per thread
    (/proc/<pid>/task/*/status), per minute; zabbix_agentd summed over its
    processes,
  * CPU time (utime + stime), as a ratio to zabbix_agentd's,
  * writes: /proc/<pid>/io write_bytes and syscw, and the files under the
    sandbox's /Library whose modification time falls in the window,
  * the helper: threads and anonymous memory (smaps_rollup), then the same
    for bench/idle/mini_helper.c (one thread, same protocol) against the same
    service.

    sudo bench/idle/idle.py [--seconds 120] [--rounds 3] [--agent PROG ...]

Prints medians over the rounds; never fails on them.
"""
import argparse
import os
import signal
import statistics
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "roundtrip"))
sys.path.insert(0, str(HERE.parent / "footprint"))
import benchlib as bl  # noqa: E402
from cloudsim import CloudSim  # noqa: E402
from footprint import children, start_zabbix  # noqa: E402
from agent_sandbox import SYSTEM_PATH  # noqa: E402


def switches(pid: int) -> dict:
    """{tid: (name, voluntary + involuntary context switches)} of a process."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            text = Path(f"/proc/{pid}/task/{tid}/status").read_text()
            name = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
        except OSError:
            continue
        n = 0
        for line in text.splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                n += int(line.split()[1])
        out[int(tid)] = (name, n)
    return out


def io(pid: int) -> dict:
    fields = {}
    for line in Path(f"/proc/{pid}/io").read_text().splitlines():
        k, v = line.split(":")
        fields[k] = int(v)
    return fields


def wchan(pid: int, tid: int) -> str:
    try:
        return Path(f"/proc/{pid}/task/{tid}/wchan").read_text().strip() or "-"
    except OSError:
        return "?"


def pin(pids: list, cpus: str) -> None:
    for p in pids:
        subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(p)], stdout=subprocess.DEVNULL, check=False)


def files_written(root: Path, since: float) -> list:
    out = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = Path(dirpath) / n
            try:
                st = p.lstat()
            except OSError:
                continue
            if st.st_mtime >= since:
                out.append((str(p.relative_to(root)), st.st_size))
    return out


def start_helper(proc_pid: int, argv: list) -> subprocess.Popen:
    return subprocess.Popen(["nsenter", f"--target={proc_pid}", "--mount", "--", "env", "-i",
                             f"PATH={SYSTEM_PATH}", "HOME=/", "USER=root", *argv],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def helper_pid(wrapper: subprocess.Popen, name: str) -> int:
    """The helper itself (nsenter and env exec, so normally the wrapper's pid)."""
    for p in children(wrapper.pid):
        try:
            if Path(f"/proc/{p}/comm").read_text().strip().startswith(name[:15]):
                return p
        except OSError:
            pass
    return wrapper.pid


def stop(p: subprocess.Popen) -> None:
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def measure(sim, tmp: Path, binary: Path, mini: Path, index: int, zpids: list, seconds: float,
            cpus: str) -> dict:
    device = f"idle-device-{index}"
    sim.add_device(device, "bench-secret", "bench-tenant")
    before = len(sim.connections)
    sb, agent = bl.start_agent(tmp / f"agent-{index}", sim.base_url, rate_limit_rps=10, ca_file=sim.ca_file,
                               binary=binary, device_id=device)
    helper = None
    try:
        sim.wait_connections(before + 1, timeout=30)
        pin([agent.pid], cpus)
        helper = start_helper(agent.pid, [str(binary), "--user-session"])
        deadline = time.monotonic() + 30
        while "Handshake accepted" not in sb.log_text() and "Directed user" not in sb.log_text():
            if time.monotonic() > deadline:
                raise SystemExit("the helper did not connect:\n" + sb.log_text()[-3000:])
            time.sleep(0.2)
        hpid = helper_pid(helper, binary.name)
        pin([hpid], cpus)
        time.sleep(15)  # settle: first heartbeat, its first answer written, the helper's state recorded
        s0, z0 = switches(agent.pid), {p: switches(p) for p in zpids}
        io0, h0 = io(agent.pid), switches(hpid)
        c0, zc0 = bl.sched_cpu_seconds(agent.pid), sum(bl.sched_cpu_seconds(p) for p in zpids)
        wall0, t0 = time.time(), time.monotonic()
        time.sleep(seconds)
        minutes = (time.monotonic() - t0) / 60
        s1, z1 = switches(agent.pid), {p: switches(p) for p in zpids}
        io1, h1 = io(agent.pid), switches(hpid)
        c1, zc1 = bl.sched_cpu_seconds(agent.pid), sum(bl.sched_cpu_seconds(p) for p in zpids)
        per_thread = sorted(((s1[t][1] - s0.get(t, (None, 0))[1]) / minutes, t, s1[t][0], wchan(agent.pid, t))
                            for t in s1)
        zwake = sum(n for p in z1 for _, n in z1[p].values()) - sum(n for p in z0 for _, n in z0[p].values())
        out = {
            "wake": sum(w for w, *_ in per_thread), "threads": per_thread[::-1],
            "zwake": zwake / minutes,
            "cpu": (c1 - c0) / minutes, "zcpu": (zc1 - zc0) / minutes,
            "write_bytes": io1["write_bytes"] - io0["write_bytes"], "syscw": (io1["syscw"] - io0["syscw"]) / minutes,
            "files": files_written(sb.library, wall0),
            "hwake": (sum(n for _, n in h1.values()) - sum(n for _, n in h0.values())) / minutes,
            "hthreads": bl.threads(hpid), "hanon": bl.anon_kib(hpid), "hpss": bl.pss_kib(hpid),
            "htop": anon_top(hpid), "himage": os.readlink(f"/proc/{hpid}/exe"),
        }
        stop(helper)
        helper = None
        # The floor: the minimal C helper against the same service.
        mini_proc = start_helper(agent.pid, [str(mini), sb_discovery(sb)])
        time.sleep(3)
        mpid = helper_pid(mini_proc, "mini_helper")
        if mini_proc.poll() is None:
            out.update(mthreads=bl.threads(mpid), manon=bl.anon_kib(mpid), mpss=bl.pss_kib(mpid))
        else:
            out.update(mthreads=0, manon=0, mpss=0)
            print(f"mini_helper ended with status {mini_proc.returncode}", file=sys.stderr)
        stop(mini_proc)
    finally:
        if helper is not None:
            stop(helper)
        out_status = agent.stop()
    out["status"] = out_status.returncode
    return out


def anon_top(pid: int, n: int = 6) -> list:
    """The mappings of `pid` with the most anonymous memory (KiB)."""
    rows, name = [], ""
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and not parts[0].endswith(":"):
                name = f"{parts[0]} {parts[5] if len(parts) >= 6 else '[anon]'}"
            elif parts[0] == "Anonymous:" and int(parts[1]) > 0:
                rows.append((int(parts[1]), name))
    return sorted(rows, reverse=True)[:n]


def sb_discovery(sb) -> str:
    for line in sb.log_text().splitlines():
        if "listening on discovery socket: " in line:
            return line.split("listening on discovery socket: ", 1)[1].strip()
    return "/var/run/ostraagent/discovery.sock"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpus", default="2,3", help="the two cores both programs are pinned to")
    ap.add_argument("--agent", action="append", default=[], help="program to measure (repeatable)")
    args = ap.parse_args()
    bl.require_root()
    binaries = [Path(a).resolve() for a in args.agent] or [bl.agent_binary()]
    tmp = Path(tempfile.mkdtemp(prefix="ostra-idle-"))
    # Beside the agent's program: the service's mount namespace has a /tmp of its own.
    mini = binaries[0].parent / "mini_helper"
    subprocess.run(["cc", "-O2", "-o", str(mini), str(HERE / "mini_helper.c")], check=True)
    zabbix, why = start_zabbix(tmp)
    runs: dict = {b: [] for b in binaries}
    try:
        with CloudSim(tls=True, tokens=set()) as sim:
            time.sleep(2)
            if zabbix and zabbix.poll() is not None:
                raise SystemExit(f"zabbix_agentd ended with status {zabbix.returncode}")
            if not zabbix:
                raise SystemExit(why)
            zpids = children(zabbix.pid)
            pin(zpids, args.cpus)
            n = 0
            for _ in range(args.rounds):
                for b in binaries:
                    runs[b].append(measure(sim, tmp, b, mini, n, zpids, args.seconds, args.cpus))
                    n += 1
    finally:
        if zabbix:
            stop(zabbix)
        shutil.rmtree(tmp, ignore_errors=True)

    med = statistics.median
    print(f"Idle, connected over wss with one helper; {args.seconds:.0f} s windows, {args.rounds} round(s), "
          f"pinned to cores {args.cpus}; medians")
    for b, rs in runs.items():
        wake, zwake = med(r["wake"] for r in rs), med(r["zwake"] for r in rs)
        cpu, zcpu = med(r["cpu"] for r in rs), med(r["zcpu"] for r in rs)
        print(f"  {str(b)[-60:]}")
        print(f"    wake-ups {wake:.1f}/min (zabbix_agentd {zwake:.1f}/min, ratio {wake / zwake:.2f}); "
              f"rounds {[round(r['wake'], 1) for r in rs]}")
        print(f"    CPU (schedstat) {cpu * 1000:.2f} ms/min (zabbix_agentd {zcpu * 1000:.2f} ms/min, ratio "
              f"{cpu / zcpu if zcpu else float('nan'):.2f}); rounds {[round(r['cpu'] * 1000, 2) for r in rs]}")
        print(f"    writes: write_bytes {med(r['write_bytes'] for r in rs):.0f}, write calls "
              f"{med(r['syscw'] for r in rs):.1f}/min (sockets included), files under /Library changed: "
              f"{[len(r['files']) for r in rs]} {rs[-1]['files'][:5]}")
        print("    per thread (last round, /min): " + ", ".join(
            f"{name}[{wc}] {w:.1f}" for w, _, name, wc in rs[-1]["threads"] if w > 0.05))
        print(f"    helper: {med(r['hthreads'] for r in rs):.0f} threads, anon {med(r['hanon'] for r in rs) / 1024:.2f}"
              f" MB, PSS {med(r['hpss'] for r in rs) / 1024:.2f} MB, wake-ups {med(r['hwake'] for r in rs):.1f}/min;"
              f" mini C helper: {med(r['mthreads'] for r in rs):.0f} thread(s), anon "
              f"{med(r['manon'] for r in rs) / 1024:.2f} MB, PSS {med(r['mpss'] for r in rs) / 1024:.2f} MB")
        print(f"    helper's program image: {rs[-1]['himage']}")
        print(f"    helper's largest anonymous mappings (KiB): {rs[-1]['htop']}")
        print(f"    exit {[r['status'] for r in rs]}")
    print(f"  load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
