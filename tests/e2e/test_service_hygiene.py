"""Daemon hygiene of the service: closed standard descriptors at start, and a
stop signal while the first connection attempt still hangs."""
import os
import signal
import socket

from service_helpers import (  # noqa: F401 - fixtures
    cloud, full_config, service, service_env, start_connected,
)


def test_closed_standard_descriptors_never_take_the_log_file(service, cloud):
    # Started with descriptors 1 and 2 closed: the log file must not become
    # standard output (every line would then be written twice).
    original = service.command
    service.command = lambda args, binary=None: (
        ["sh", "-c", 'exec "$@" >&- 2>&-', "sh", *original(args, binary)])
    proc = start_connected(service, cloud)
    cid = cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
    assert cloud.wait_response(cid, timeout=20)["status"] == "SUCCESS"
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{proc.pid}/fd/{fd}") == "/dev/null", fd
    res = proc.stop()
    assert res.returncode == 0, res.describe()
    log = res.log
    for line in ("Ostra Device Agent starting", "WebSocket connection established",
                 f"Response sent for command {cid}", "Ostra Device Agent stopped"):
        assert log.count(line) == 1, (line, log)


def test_stop_signal_during_the_first_connection_attempt_ends_at_once(service, cloud):
    # A peer that accepts the connection and never answers: the dial would
    # wait for its 30 s handshake limit.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    port = silent.getsockname()[1]
    try:
        service.write_config(full_config(f"https://127.0.0.1:{port}", secret="s3cret-e2e-0123456789",
                                         tenant="t", device_id="dev-e2e",
                                         instance_id="5b0c6f0e-7d1a-4c39-9a47-0f3e2a1b9c11"))
        proc = service.start([], env=service_env(service, cloud))
        assert proc.wait_for_log("Connecting to WebSocket:"), proc.stop().describe()
        proc.send_signal(signal.SIGTERM)
        res = proc.wait(timeout=20)  # well inside the dial's own 30 s
    finally:
        silent.close()
    assert res.returncode == 0, res.describe()
    i = res.log.find("Received signal terminated, shutting down...")
    assert i >= 0, res.log
    assert res.log.find("Ostra Device Agent stopped", i) > i
    assert "Failed to connect WebSocket" not in res.log
