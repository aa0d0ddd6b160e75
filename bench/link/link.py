#!/usr/bin/python3
"""How fast the service notices a dead cloud link, and whether its answers
survive outages.

  time to notice a black-holed link: every packet to and from the cloud's port
      dropped by nftables (a cut cable, a dead router), in a private network
      namespace of this benchmark's own (its loopback only; the host's
      firewall is never touched)
  time to notice a hung cloud: the simulator process stopped with SIGSTOP
      (its kernel still takes the bytes; nothing answers)
  answers after an outage of N s: answers written into a link that then hangs,
      the cloud away for N s (upgrades refused), then back: how many arrive over
      the new connection, and how long after the cloud is back

Medians of --runs runs. Figures only; nothing here fails on them. Needs root
(the agent's sandbox, the namespace, nft).
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "roundtrip"))
import benchlib as bl  # noqa: E402

from cloudsim import CloudSim  # noqa: E402
from cloudsim_process import CloudSimProcess  # noqa: E402
from service_helpers import service_sandbox, start_connected, state_file  # noqa: E402

NETNS_MARK = "OSTRA_LINK_BENCH_IN_NETNS"
RECONNECT = "Attempting to reconnect WebSocket"


def wait_for(pred, timeout: float, step: float = 0.05) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def answered_ping(sb) -> None:
    if not wait_for(lambda: ((state_file(sb) or {}).get("heartbeat") or {}).get("answered_at") is not None, 30, 0.1):
        raise RuntimeError("no PING answered\n" + sb.log_text()[-3000:])


class Agent:
    def __init__(self, sim) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="ostra-link-bench-"))
        self.sb = service_sandbox(self.dir, bl.agent_binary())
        self.proc = start_connected(self.sb, sim)
        answered_ping(self.sb)

    def reconnects(self) -> int:
        return self.sb.log_text().count(RECONNECT)

    def close(self) -> None:
        if self.proc.running():
            self.proc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def nft(*args: str) -> None:
    subprocess.run(["nft", *args], check=True, capture_output=True, text=True)


def black_holed(runs: int) -> list:
    times = []
    for _ in range(runs):
        with CloudSim(tls=True, tokens={"tok-e2e"}) as sim:
            port = int(sim.base_url.rsplit(":", 1)[1])
            agent = Agent(sim)
            try:
                before = agent.reconnects()
                nft("add", "table", "inet", "ostra_bench")
                for hook in ("input", "output"):
                    nft("add", "chain", "inet", "ostra_bench", hook,
                        f"{{ type filter hook {hook} priority 0 ; }}")
                    nft("add", "rule", "inet", "ostra_bench", hook, "tcp", "dport", str(port), "drop")
                    nft("add", "rule", "inet", "ostra_bench", hook, "tcp", "sport", str(port), "drop")
                t0 = time.monotonic()
                if wait_for(lambda: agent.reconnects() > before, 90):
                    times.append(time.monotonic() - t0)
            finally:
                subprocess.run(["nft", "delete", "table", "inet", "ostra_bench"], capture_output=True)
                agent.close()
    return times


def hung_cloud(runs: int) -> list:
    times = []
    for _ in range(runs):
        with CloudSimProcess() as sim:
            agent = Agent(sim)
            try:
                before = agent.reconnects()
                sim.sigstop()
                t0 = time.monotonic()
                if wait_for(lambda: agent.reconnects() > before, 90):
                    times.append(time.monotonic() - t0)
            finally:
                sim.sigcont()
                agent.close()
    return times


def outage(seconds: float, runs: int, answers: int = 5) -> list:
    """(delivered over the new connection, seconds from the cloud's return to the last)."""
    out = []
    for _ in range(runs):
        with CloudSim(tls=True, tokens={"tok-e2e"}) as sim:
            agent = Agent(sim)
            try:
                first = len(sim.connections) - 1
                sim.stop_reading()
                ids = [sim.send_command("GET_SYSTEM_INFO") for _ in range(answers)]
                wait_for(lambda: all(f"Response sent for command {i}" in agent.sb.log_text() for i in ids), 15)
                sim.refuse_for(seconds)
                sim.drop()
                back = time.monotonic() + seconds
                sim.stop_reading(False)

                def delivered() -> set:
                    with sim._cond:  # noqa: SLF001 - the benchmark reads the recording directly
                        return {f["json"].get("correlation_id") for f in sim.frames
                                if f["conn"] > first and isinstance(f["json"], dict)
                                and f["json"].get("type") == "RESPONSE"}
                wait_for(lambda: set(ids) <= delivered(), seconds + 120, 0.1)
                got = set(ids) & delivered()
                out.append((len(got), time.monotonic() - back if got == set(ids) else float("nan")))
            finally:
                agent.close()
    return out


def median(values: list) -> str:
    good = [v for v in values if v == v]
    return f"{statistics.median(good):6.1f} s" if good else "   n/a"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--outages", default="10,60", help="outage lengths in seconds, comma-separated")
    ap.add_argument("--skip", default="", help="comma-separated: blackhole,hung,outage")
    args = ap.parse_args()
    bl.require_root()
    if os.environ.get(NETNS_MARK) != "1":
        # A network namespace of our own: the drop rules see only this run.
        env = dict(os.environ, **{NETNS_MARK: "1"})
        return subprocess.call(["unshare", "--net", "--", sys.executable, __file__, *sys.argv[1:]], env=env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    skip = set(filter(None, args.skip.split(",")))
    print(f"Cloud link under failure ({bl.agent_binary()}), medians of {args.runs} runs; PINGs every 10 s, "
          "a PING without its PONG within 10 s ends the link")
    if "blackhole" not in skip:
        t = black_holed(args.runs)
        print(f"  notice a black-holed link (nftables drop) {median(t)}   runs: {', '.join(f'{x:.1f}' for x in t)}")
    if "hung" not in skip:
        t = hung_cloud(args.runs)
        print(f"  notice a hung cloud (SIGSTOP)            {median(t)}   runs: {', '.join(f'{x:.1f}' for x in t)}")
    if "outage" not in skip:
        for secs in (float(s) for s in args.outages.split(",") if s):
            res = outage(secs, args.runs)
            counts = ", ".join(f"{n}/5" for n, _ in res)
            print(f"  answers after a {secs:.0f} s outage: delivered {counts}; "
                  f"last one {median([d for _, d in res])} after the cloud was back")
    return 0


if __name__ == "__main__":
    sys.exit(main())
