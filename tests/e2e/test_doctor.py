"""`OstraDeviceAgent --doctor` against the real service, the cloud simulator
and addresses that refuse or drop connections; the JSON form parsed."""
from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    E2E_DIR, CloudSim, cloud, full_config, service, service_env, start_connected, wait_state,
)
from agent_sandbox import AgentSandbox

ORDER = ["root", "config", "values", "url", "dns", "tcp", "tls", "clock", "credentials", "service",
         "launchd", "ipc", "logs"]


def closed_port() -> int:
    """A port on 127.0.0.1 that nothing listens on (connections are refused)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def doctor(sb: AgentSandbox, env=None, timeout: float = 90):
    """Runs --doctor --json; returns (exit status, {id: check}, the checks in order, the run)."""
    res = sb.run(["--doctor", "--json"], env=env, timeout=timeout)
    report = json.loads(res.stdout)
    checks = report["checks"]
    assert [c["id"] for c in checks] == ORDER, res.stdout
    assert report["exit_status"] == res.returncode
    assert report["passed"] == (res.returncode == 0)
    return res.returncode, {c["id"]: c for c in checks}, checks, res


def configure(sb: AgentSandbox, base_url: str) -> None:
    sb.write_config(full_config(base_url, token="tok-e2e"))
    sb.host_path(sb.config_path).chmod(0o600)


def test_all_checks_pass_against_the_simulator(service, cloud):
    proc = start_connected(service, cloud)
    # Only root may read the configuration, as on a managed computer.
    service.host_path(service.config_path).chmod(0o600)
    # Installed as launchd would run it (the launchctl stand-in records the load).
    inst = service.run(["--install"])
    assert inst.returncode == 0, inst.describe()
    wait_state(service, lambda r: r["state"] == "connected")
    connections, enrollments = len(cloud.connections), len(cloud.enrollments)
    log_before = service.log_text()

    code, by_id, checks, res = doctor(service, env=service_env(service, cloud))
    failed = [c for c in checks if c["result"] != "pass"]
    assert code == 0 and not failed, json.dumps(failed, indent=1) + res.describe()
    assert by_id["tls"]["finding"].startswith("verified, TLSv1.")
    assert "certificate CN=localhost, issued by CN=Ostra CloudSim Test CA, expires " in by_id["tls"]["finding"]
    assert f"trust store: file {E2E_DIR}/cloudsim-ca.pem (SSL_CERT_FILE)" in by_id["tls"]["finding"]
    assert by_id["dns"]["finding"].startswith("127.0.0.1 is 127.0.0.1")
    assert by_id["service"]["finding"].startswith(f"running (pid {proc.pid}), connected since ")
    assert by_id["credentials"]["finding"] == "enrolled: device dev-e2e, tenant tenant-e2e, device secret set"
    details = by_id["values"]["details"]
    assert details["cloud_service.device_secret"] == "set (file)"
    assert details["cloud_service.base_url"] == json.dumps(cloud.base_url) + " (file)"
    assert "s3cret-e2e-0123456789" not in res.stdout

    # A running service is not disturbed: no second session, no enrollment,
    # no error in its log from the socket check.
    assert len(cloud.connections) == connections and len(cloud.enrollments) == enrollments
    assert cloud.open_connections() == 1
    new_log = service.log_text()[len(log_before):]
    assert "[ERROR]" not in new_log, new_log

    human = service.run(["--doctor"], env=service_env(service, cloud))
    assert human.returncode == 0, human.describe()
    lines = [l for l in human.stdout.splitlines() if not l.startswith("    ")]
    assert len(lines) == len(ORDER) + 1
    assert all(l.startswith("✓ ") for l in lines[:-1]), human.stdout
    assert lines[-1] == f"{len(ORDER)} of {len(ORDER)} checks passed"
    assert proc.running()

    # A service that does not answer its status socket (stopped here) fails
    # the check, although its file still says connected.
    os.kill(proc.pid, signal.SIGSTOP)
    try:
        code, by_id, _, res = doctor(service, env=service_env(service, cloud))
    finally:
        os.kill(proc.pid, signal.SIGCONT)
    assert code == 1
    svc = by_id["service"]
    assert svc["result"] == "fail", svc
    assert svc["finding"].startswith(f"running (pid {proc.pid}), but it does not answer on "), svc


def test_wrong_ca_fails_tls_with_the_reason(service, cloud):
    configure(service, cloud.base_url)
    with CloudSim(tls=True) as other:  # a CA of its own, which did not sign the simulator's certificate
        other_ca = E2E_DIR + "/other-ca.pem"
        service.write_file(other_ca, open(other.ca_file, "rb").read())
    code, by_id, _, res = doctor(service, env={"SSL_CERT_FILE": other_ca})
    assert code == 1
    assert by_id["tcp"]["result"] == "pass"
    tls = by_id["tls"]
    assert tls["result"] == "fail", res.stdout
    assert tls["finding"].startswith("tls: failed to verify certificate: "), tls
    assert "certificate CN=localhost, issued by CN=Ostra CloudSim Test CA" in tls["finding"]
    assert f"trust store: file {other_ca} (SSL_CERT_FILE)" in tls["finding"]
    assert "install the CA that issued it" in tls["fix"]
    assert f"check that the file {other_ca} (SSL_CERT_FILE) exists" in tls["fix"]
    assert "keychain" not in tls["fix"]
    assert by_id["clock"]["result"] == "skip"
    assert cloud.connections == []


def test_untrusted_certificate_names_the_system_store_and_what_to_do(service, cloud):
    """Without SSL_CERT_FILE / SSL_CERT_DIR the system's store applies (here
    OpenSSL's default paths, which do not hold the simulator's CA): the finding
    names that store and the advice fits it."""
    configure(service, cloud.base_url)
    assert "SSL_CERT_FILE" not in service.environment()
    code, by_id, _, res = doctor(service)
    assert code == 1
    tls = by_id["tls"]
    assert tls["result"] == "fail", res.stdout
    assert tls["finding"].startswith("tls: failed to verify certificate: "), tls
    assert "; trust store: OpenSSL default paths: file /" in tls["finding"], tls
    assert "SSL_CERT_FILE)" not in tls["finding"]
    assert "install the CA that issued it in the operating system's CA bundle" in tls["fix"], tls
    assert "keychain" not in tls["fix"]
    assert by_id["clock"]["result"] == "skip"

    # Set but empty is the same as unset.
    human = service.run(["--doctor"], env={"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}, timeout=90)
    line = [l for l in human.stdout.splitlines() if l.startswith("✗ TLS handshake: ")]
    assert len(line) == 1, human.stdout
    assert "trust store: OpenSSL default paths" in line[0] and " -> the server's certificate is not trusted" in line[0]


def test_unreachable_address_fails_tcp(service):
    port = closed_port()
    configure(service, f"https://127.0.0.1:{port}")
    code, by_id, _, res = doctor(service)
    assert code == 1
    assert by_id["dns"]["result"] == "pass"
    assert by_id["tcp"]["result"] == "fail"
    assert by_id["tcp"]["finding"] == f"dial tcp 127.0.0.1:{port}: connection refused (limit 4s)"
    assert f"allow outgoing TCP to 127.0.0.1 port {port}" in by_id["tcp"]["fix"]
    assert by_id["tls"]["result"] == by_id["clock"]["result"] == "skip"
    # Its own findings are not changed by its run: it makes no log directory.
    assert by_id["logs"]["result"] == "fail"
    assert by_id["logs"]["finding"] == service.log_dir + " does not exist"
    assert not service.exists(service.log_dir)


def test_ordinary_user_cannot_read_the_configuration(agent):
    configure(agent, "https://127.0.0.1:9")
    uid = 42424
    with agent.opened_to(uid):
        res = agent.run_as(uid, [str(agent.binary), "--doctor", "--json"])
    assert res.stdout.startswith("{"), res.stdout + res.stderr
    checks = {c["id"]: c for c in json.loads(res.stdout)["checks"]}
    assert res.returncode == 1, res.stderr
    assert checks["root"]["result"] == "fail"
    config = checks["config"]
    assert config["result"] == "fail"
    assert config["finding"] == f"cannot read it: open {agent.config_path}: permission denied"
    assert config["fix"] == "run with sudo"


def test_black_holed_address_ends_in_bounded_time(service):
    """Packets to the cloud's port are dropped (nftables, in a private network
    namespace): the TCP step gives up at its own limit, and the whole run
    ends well within a minute."""
    if shutil.which("nft") is None and not os.path.exists("/usr/sbin/nft"):
        pytest.fail("nft (nftables) is needed to drop packets")
    configure(service, "https://127.0.0.1:9")
    rules = ("ip link set lo up && nft add table inet blackhole && "
             "nft add chain inet blackhole out '{ type filter hook output priority 0; }' && "
             "nft add rule inet blackhole out tcp dport 9 drop && exec \"$@\"")
    cmd = ["unshare", "--net", "--", "/bin/sh", "-c", rules, "sh",
           *service.command(["--doctor", "--json"])]
    env = service.environment()
    t0 = time.monotonic()
    proc = subprocess.run(cmd, env=env, cwd=service.cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    elapsed = time.monotonic() - t0
    print(f"--doctor against a black-holed address took {elapsed:.1f}s")
    assert proc.returncode == 1, proc.stderr.decode(errors="replace")
    checks = {c["id"]: c for c in json.loads(proc.stdout)["checks"]}
    assert checks["tcp"]["result"] == "fail"
    assert checks["tcp"]["finding"] == "dial tcp 127.0.0.1:9: i/o timeout (limit 4s)"
    # Its own limit of 4 s for the step, and the run ends soon after (the
    # steps after TCP are skipped, the local ones take milliseconds).
    assert 3900 <= checks["tcp"]["elapsed_ms"] < 6000, checks["tcp"]
    assert elapsed < 15, elapsed


def test_server_clock_far_off_fails_the_clock_check(service, cloud):
    configure(service, cloud.base_url)
    cloud.date_offset = 3 * 3600
    code, by_id, _, res = doctor(service, env=service_env(service, cloud))
    assert code == 1
    assert by_id["tls"]["result"] == "pass", res.stdout
    clock = by_id["clock"]
    assert clock["result"] == "fail"
    assert clock["finding"].startswith("this computer's clock is 2h59m") or \
        clock["finding"].startswith("this computer's clock is 3h0m"), clock
    assert "behind the server's (Date: " in clock["finding"]
    assert "Date & Time" in clock["fix"]

    cloud.date_offset = 0
    code, by_id, _, _ = doctor(service, env=service_env(service, cloud))
    clock = by_id["clock"]
    assert clock["result"] == "pass", clock
    # The same clock on both sides: equal, or a second apart across a tick.
    assert clock["finding"] in ("this computer's clock matches the server's (Date header, 1 s resolution)",) or \
        re.fullmatch(r"this computer's clock is 1s (ahead of|behind) the server's \(Date: .+ GMT\)",
                     clock["finding"]), clock


def in_private_network(sb: AgentSandbox, args: list, timeout: float = 120):
    """Runs the agent with `args` in a network namespace of its own (only a
    loopback device, which is up): no name server is reachable from it."""
    cmd = ["unshare", "--net", "--", "/bin/sh", "-c", 'ip link set lo up && exec "$@"', "sh", *sb.command(args)]
    t0 = time.monotonic()
    proc = subprocess.run(cmd, env=sb.environment(), cwd=sb.cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return proc, time.monotonic() - t0


def test_a_cloud_name_that_does_not_resolve_fails_dns(service):
    name = "cloud.ostra-e2e.invalid"
    configure(service, f"https://{name}")
    proc, elapsed = in_private_network(service, ["--doctor", "--json"])
    print(f"--doctor with an unresolvable name took {elapsed:.1f}s")
    assert proc.returncode == 1, proc.stderr.decode(errors="replace")
    checks = {c["id"]: c for c in json.loads(proc.stdout)["checks"]}
    dns = checks["dns"]
    assert dns["result"] == "fail", dns
    assert dns["finding"].startswith(f"lookup {name}"), dns
    assert "scutil --dns" in dns["fix"], dns
    assert dns["elapsed_ms"] < 4500, dns  # never past the step's limit
    for later in ("tcp", "tls", "clock"):
        assert checks[later]["result"] == "skip", checks[later]
    assert checks["tcp"]["finding"] == "the name did not resolve"
    assert elapsed < 15, elapsed


class SilentListener:
    """A loopback listener that accepts every connection and never sends a
    byte: a TLS handshake with it stalls."""

    def __init__(self) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)  # held open, never answered

    def close(self) -> None:
        self.sock.close()
        for c in self.accepted:
            c.close()


def test_a_tls_handshake_that_stalls_ends_at_the_step_limit(service):
    silent = SilentListener()
    try:
        configure(service, f"https://127.0.0.1:{silent.port}")
        t0 = time.monotonic()
        code, by_id, _, res = doctor(service, timeout=60)
        elapsed = time.monotonic() - t0
    finally:
        silent.close()
    print(f"--doctor against a silent listener took {elapsed:.1f}s; tls {by_id['tls']['elapsed_ms']} ms")
    assert code == 1
    assert by_id["tcp"]["result"] == "pass", by_id["tcp"]
    tls = by_id["tls"]
    assert tls["result"] == "fail", tls
    assert "timed out" in tls["finding"] or "timeout" in tls["finding"], tls
    assert 3900 <= tls["elapsed_ms"] < 6000, tls
    assert by_id["clock"]["result"] == "skip"
    assert len(silent.accepted) >= 1
    assert elapsed < 15, elapsed
