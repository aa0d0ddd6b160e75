#!/usr/bin/python3
"""Start-up of the one-shot modes against `zabbix_agentd -V`, alternating.

The agent's service runs in its sandbox (credentials ready, connected to a
minimal WebSocket server on loopback, so its state file is there); this
script then enters the sandbox's mount namespace itself and, round after
round, spawns each of

    OstraDeviceAgent --version
    OstraDeviceAgent --has-config      (reads the sandbox's config.yaml)
    OstraDeviceAgent --status          (reads the running service's state file)
    zabbix_agentd -V                   (the C peer; bench/setup installs it)
    /bin/true                          (the floor of a spawn from this script)

in turn (posix_spawn + waitpid, output to /dev/null), so that every program
meets the same load. It prints the median and p90 wall time of each and its
ratio to the peer's median. Targets: each mode <= 0.4x the peer.

    sudo bench/startup/modes.py [--rounds 300] [--agent PATH ...]

Each --agent (default: $OSTRA_AGENT_BIN or the release build) is measured in
the same rounds, so a change can be compared with the program before it. The
programs must lie where the sandbox sees them (not under /tmp). Prints
figures; never fails on them.
"""
import argparse
import ctypes
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "roundtrip"))
import benchlib as bl  # noqa: E402

CLONE_NEWNS = 0x00020000


def enter_mount_namespace(path: str) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def spawn_ms(argv, fa) -> tuple:
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, {"PATH": "/usr/bin:/bin"}, file_actions=fa)
    _, status = os.waitpid(pid, 0)
    return (time.perf_counter() - t0) * 1000, os.waitstatus_to_exitcode(status)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--agent", action="append", type=Path)
    args = ap.parse_args()
    bl.require_root()
    agents = [p.resolve() for p in (args.agent or [bl.agent_binary()])]
    peer = shutil.which("zabbix_agentd") or "/usr/sbin/zabbix_agentd"
    if not os.access(peer, os.X_OK):
        raise SystemExit("zabbix_agentd not installed (bench/setup installs it)")

    cloud = bl.MiniCloud()
    with tempfile.TemporaryDirectory(prefix="ostra-modes-") as d:
        sb, proc = bl.start_agent(Path(d), cloud.base_url, binary=agents[0])
        # The way back: the sandbox's files (its output, its directory) are
        # read from this side when it stops.
        home_ns = os.open("/proc/self/ns/mnt", os.O_RDONLY)
        try:
            cloud.accept()
            state = sb.host_path(sb.install_dir + "/status.json")
            deadline = time.monotonic() + 10
            while not state.exists() and time.monotonic() < deadline:
                time.sleep(0.1)
            enter_mount_namespace(f"/proc/{proc.pid}/ns/mnt")
            cases = []
            for a in agents:
                tag = a.name if len(agents) == 1 else str(a)
                cases += [(f"{tag} --version", [str(a), "--version"]),
                          (f"{tag} --has-config", [str(a), "--has-config"]),
                          (f"{tag} --status", [str(a), "--status"])]
            cases += [("zabbix_agentd -V", [peer, "-V"]), ("/bin/true", ["/bin/true"])]
            devnull = os.open(os.devnull, os.O_WRONLY)
            fa = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
            times = {name: [] for name, _ in cases}
            codes = {}
            for r in range(args.rounds + 10):
                for name, argv in cases:
                    ms, code = spawn_ms(argv, fa)
                    codes[name] = code
                    if r >= 10:  # warm-up rounds left out
                        times[name].append(ms)
            os.close(devnull)
        finally:
            enter_mount_namespace(f"/proc/self/fd/{home_ns}")
            os.close(home_ns)
            proc.stop()
            cloud.close()

    med = statistics.median
    peer_med = med(times["zabbix_agentd -V"])
    print(f"Start-up, {args.rounds} alternating rounds (after 10 warm-up rounds); "
          f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for name, _ in cases:
        v = sorted(times[name])
        print(f"  {name:<40} median {med(v):6.2f} ms  p90 {bl.percentile(v, 90):6.2f} ms  "
              f"{med(v) / peer_med:5.2f}x the peer  (exit status {codes[name]})")
    print("  target: each agent mode <= 0.40x zabbix_agentd -V")
    return 0


if __name__ == "__main__":
    sys.exit(main())
