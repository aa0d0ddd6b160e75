#!/usr/bin/python3
"""Start-up times of the agent program.

  * `--version` wall time: --runs spawns (default 300) of the program with
    posix_spawn + waitpid, median and p90, next to /bin/true as the floor of a
    spawn from this script. (`hyperfine -N --warmup 20 'OstraDeviceAgent --version'`
    gives the same figure where hyperfine is installed.)
  * service start -> WebSocket open: from spawning the service (inside its
    sandbox: unshare + sandbox-run + mounts) to the agent's upgrade request
    arriving at a minimal WebSocket server on 127.0.0.1, --starts times (default
    20), with ready credentials (no enrollment). The sandbox's own cost is
    measured the same way with /bin/true in place of the agent and shown apart.

    sudo bench/startup/startup.py [--runs 300] [--starts 20] [--tls]

Targets: --version <= 5 ms; start -> WebSocket open <= 50 ms. Prints figures; never fails on them.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "roundtrip"))
import benchlib as bl  # noqa: E402


def spawn_wall_ms(argv, runs):
    devnull = os.open(os.devnull, os.O_WRONLY)
    fa = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    out = []
    for i in range(runs + 10):
        t0 = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, {}, file_actions=fa)
        _, status = os.waitpid(pid, 0)
        dt = (time.perf_counter() - t0) * 1000
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"{argv} ended with status {status}")
        if i >= 10:
            out.append(dt)
    os.close(devnull)
    out.sort()
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--starts", type=int, default=20)
    ap.add_argument("--tls", action="store_true")
    args = ap.parse_args()
    bl.require_root()
    agent = str(bl.agent_binary())

    version = spawn_wall_ms([agent, "--version"], args.runs)
    floor = spawn_wall_ms(["/bin/true"], args.runs)
    # The C peer's version run, in the same run (bench/setup installs it).
    peer = shutil.which("zabbix_agentd") or "/usr/sbin/zabbix_agentd"
    peer_version = spawn_wall_ms([peer, "-V"], args.runs) if os.access(peer, os.X_OK) else None

    # Sandbox overhead: the same launcher chain with /bin/true as the program.
    sandbox_ms = []
    for _ in range(max(5, args.starts // 2)):
        with tempfile.TemporaryDirectory(prefix="ostra-startup-") as d:
            sb = bl.service_sandbox(Path(d), binary=Path("/bin/true"))
            t0 = time.perf_counter()
            p = sb.start([])
            p.popen.wait()
            sandbox_ms.append((time.perf_counter() - t0) * 1000)
    sandbox_ms.sort()

    # Start -> upgrade request, twice per start: from spawning the sandbox, and
    # from the agent's own exec (bench/startup/exec-stamp, run by the sandbox's
    # launcher in place of the agent, prints the wall clock just before it
    # execs the agent), which leaves the sandbox's cost out.
    stamp = Path(__file__).resolve().parent / "exec-stamp"
    opens, from_exec = [], []
    for _ in range(args.starts):
        cloud = bl.MiniCloud(tls=args.tls)
        with tempfile.TemporaryDirectory(prefix="ostra-startup-") as d:
            t0 = time.perf_counter()
            sb, proc = bl.start_agent(Path(d), cloud.base_url, ca_file=cloud.ca_file,
                                      extra_env={"OSTRA_E2E_AGENT": str(stamp), "OSTRA_BENCH_PROGRAM": agent})
            try:
                cloud.accept()
                opens.append((cloud.handshake_at - t0) * 1000)
                for line in proc._err.read_text().splitlines():
                    if line.startswith("exec-at "):
                        from_exec.append((cloud.handshake_wall - float(line.split()[1])) * 1000)
                        break
            finally:
                proc.stop()
                cloud.close()
    opens.sort()
    from_exec.sort()

    med = statistics.median
    print(f"Start-up of {agent}")
    print(f"  --version wall time, {args.runs} runs: median {med(version):.2f} ms, p90 {bl.percentile(version, 90):.2f} ms"
          f"   (target <= 5 ms; /bin/true spawned the same way: median {med(floor):.2f} ms)")
    if peer_version:
        print(f"  zabbix_agentd -V wall time, same run: median {med(peer_version):.2f} ms, "
              f"p90 {bl.percentile(peer_version, 90):.2f} ms   (agent target <= half: {med(peer_version) / 2:.2f} ms)")
    else:
        print("  zabbix_agentd -V not measured: not installed (bench/setup installs it)")
    print(f"  load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    scheme = "wss" if args.tls else "ws"
    print(f"  service start -> WebSocket upgrade request ({scheme}), {args.starts} starts: median {med(opens):.1f} ms, "
          f"p90 {bl.percentile(opens, 90):.1f} ms   (target <= 50 ms)")
    print(f"    of which the test sandbox (unshare + mounts, /bin/true as the program): median {med(sandbox_ms):.1f} ms"
          f" -> agent alone about {med(opens) - med(sandbox_ms):.1f} ms")
    if from_exec:
        print(f"  exec of the agent -> WebSocket upgrade request, {len(from_exec)} starts: median {med(from_exec):.1f} ms, "
              f"p90 {bl.percentile(from_exec, 90):.1f} ms, range {from_exec[0]:.1f}-{from_exec[-1]:.1f} ms"
              f"   (target <= 50 ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
