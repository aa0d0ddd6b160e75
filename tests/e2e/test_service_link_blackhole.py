"""A black-holed link: every packet to and from the cloud's port dropped by
nftables, as a cut cable or a dead router does (no FIN, no RST, nothing
answers). The service notices within 25 s by its PONG rule alone, which works
on macOS too (not by TCP_USER_TIMEOUT, 50 s, which macOS lacks), and connects
again once the path is back. The drop rules live in a network namespace of the
test's own (its loopback only): the host's firewall is never touched."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

NETNS_MARK = "OSTRA_BLACKHOLE_TEST_IN_NETNS"
TABLE = "ostra_blackhole_test"


def test_black_holed_link_is_noticed_within_25s_and_comes_back():
    missing = [t for t in ("nft", "unshare") if not shutil.which(t)]
    if (os.geteuid() != 0 or missing) and os.environ.get("OSTRA_E2E_REQUIRED") != "1":
        pytest.skip(f"needs root and {', '.join(missing) or 'nft and unshare'}")
    env = dict(os.environ, **{NETNS_MARK: "1"})
    res = subprocess.run(["unshare", "--net", "--", sys.executable, __file__], env=env, capture_output=True,
                         text=True, timeout=240)
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-6000:]
    noticed = float(res.stdout.split("noticed after ", 1)[1].split(" s", 1)[0])
    assert noticed < 25, res.stdout
    print(res.stdout)


def _nft(*args: str) -> None:
    subprocess.run(["nft", *args], check=True, capture_output=True, text=True)


def _in_namespace() -> int:
    """Runs inside the private network namespace: the cloud on its loopback,
    the service against it, then the drop, the notice and the way back."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from service_helpers import CloudSim, service_sandbox, start_connected, state_file
    from test_service_link import wait_log

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = Path(tempfile.mkdtemp(prefix="ostra-blackhole-"))
    try:
        with CloudSim(tls=True, tokens={"tok-e2e"}) as sim:
            port = int(sim.base_url.rsplit(":", 1)[1])
            sb = service_sandbox(root)
            proc = start_connected(sb, sim)
            try:
                deadline = time.monotonic() + 30
                while ((state_file(sb) or {}).get("heartbeat") or {}).get("answered_at") is None:
                    assert time.monotonic() < deadline, "no PING answered\n" + sb.log_text()
                    time.sleep(0.1)
                before = len(sim.connections)
                _nft("add", "table", "inet", TABLE)
                for hook in ("input", "output"):
                    _nft("add", "chain", "inet", TABLE, hook, f"{{ type filter hook {hook} priority 0 ; }}")
                    _nft("add", "rule", "inet", TABLE, hook, "tcp", "dport", str(port), "drop")
                    _nft("add", "rule", "inet", TABLE, hook, "tcp", "sport", str(port), "drop")
                t0 = time.monotonic()
                try:
                    wait_log(sb, "WebSocket error: the cloud stopped answering: no PONG within 10s of a PING", 40)
                    noticed = time.monotonic() - t0
                    wait_log(sb, "Attempting to reconnect WebSocket", 5)
                finally:
                    subprocess.run(["nft", "delete", "table", "inet", TABLE], capture_output=True)
                print(f"noticed after {noticed:.1f} s")
                sim.wait_connections(before + 1, timeout=90)
                wait_log(sb, "WebSocket reconnected successfully", 10)
                cid = sim.send_command("GET_SYSTEM_INFO")
                assert sim.wait_response(cid, timeout=15)["correlation_id"] == cid
                assert proc.running()
            finally:
                if proc.running():
                    proc.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__" and os.environ.get(NETNS_MARK) == "1":
    sys.exit(_in_namespace())
