#!/usr/bin/python3
"""Relay round trip: cloud -> service -> user-session helper -> service -> cloud.

The service runs in a sandbox with the minimal WebSocket cloud of
bench/roundtrip (benchlib.MiniCloud) and one helper (`OstraDeviceAgent
--user-session`) inside the service's mount namespace. Commands go one after
another, alternating

  * COMPUTER_USE {"action": "screenshot", ...}: relayed to the helper, which
    answers NOT_IMPLEMENTED, and
  * DIAGNOSTIC_DISK_SPACE: the plain command round trip of the same run,

after 200 warm-up pairs; medians and p99 of each, and the difference.

    sudo bench/relay/relay.py [--count 1000] [--as-user NAME]

Target: relay median <= plain median + 1 ms. Prints figures; never fails on them.
"""
import argparse
import json
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "roundtrip"))
import benchlib as bl  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--as-user", default="", help="run the helper as this account (default: root)")
    args = ap.parse_args()
    bl.require_root()

    cloud = bl.MiniCloud()
    root = Path(tempfile.mkdtemp(prefix="ostra-relay-"))
    sb, proc = bl.start_agent(root, cloud.base_url)
    helper = None
    try:
        cloud.accept()
        user = pwd.getpwnam(args.as_user) if args.as_user else pwd.getpwuid(0)
        cmd = ["nsenter", f"--target={proc.pid}", "--mount", "--",
               "setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups", "--",
               "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/",
               str(bl.agent_binary()), "--user-session"]
        helper = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, cwd="/")
        deadline = time.monotonic() + 30
        while "User session connected" not in sb.log_text():
            if time.monotonic() > deadline:
                raise SystemExit("the helper did not connect:\n" + sb.log_text())
            time.sleep(0.05)

        cu_payload = {"action": "screenshot", "initiator_user_upn": "bench@example.com"}
        relay, plain = [], []
        for i in range(200 + args.count):
            for kind, frame, out in (
                    ("cu", bl.command_frame(f"cu-{i}", "COMPUTER_USE", cu_payload), relay),
                    ("dk", bl.command_frame(f"dk-{i}"), plain)):
                t0 = time.perf_counter_ns()
                cloud.send_raw(frame)
                resp = cloud.recv_response()
                dt = (time.perf_counter_ns() - t0) / 1000
                assert resp["correlation_id"] == f"{kind}-{i}" and resp["status"] == "SUCCESS", resp
                if kind == "cu":
                    assert resp["data"]["error_code"] == "NOT_IMPLEMENTED", resp
                if i >= 200:
                    out.append(dt)
        relay.sort()
        plain.sort()
    finally:
        if helper is not None:
            helper.send_signal(signal.SIGTERM)
            try:
                helper.wait(timeout=20)
            except subprocess.TimeoutExpired:
                helper.kill()
        res = proc.stop()
        cloud.close()
        shutil.rmtree(root, ignore_errors=True)

    rm, pm = bl.percentile(relay, 50) / 1000, bl.percentile(plain, 50) / 1000
    print(f"Relay round trip over ws on 127.0.0.1 ({bl.agent_binary()}), {args.count} of each, alternating")
    print(f"  plain command (DIAGNOSTIC_DISK_SPACE): median {pm:.3f} ms, p99 {bl.percentile(plain, 99) / 1000:.3f} ms")
    print(f"  relayed COMPUTER_USE via the helper:   median {rm:.3f} ms, p99 {bl.percentile(relay, 99) / 1000:.3f} ms")
    print(f"  relay cost: median +{rm - pm:.3f} ms   (target: <= +1 ms)")
    print(f"  agent stopped with status {res.returncode}")
    print(json.dumps({"plain_median_ms": round(pm, 4), "relay_median_ms": round(rm, 4),
                      "relay_minus_plain_ms": round(rm - pm, 4)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
