"""What the service's children can do to it, and what they get from it, with
the real service under launchd's default limit of 256 open files: a script's
output is cut at its bound (with a marker) and answered on the same link,
endless output from the most scripts that run at once keeps the service's
memory bounded, cache cleaning works through a linked directory, no child
sees the credentials the service took from its environment, and a Chrome
"Local State" that a user laid as a trap is not read."""
from __future__ import annotations

import json
import os
import pwd
import re
import shlex
import stat
import time
import uuid
from pathlib import Path

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    E2E_DIR, canned_tools, cloud, full_config, kill_marked, marked_pids, proc_figures, service, service_env,
    start_connected, throwaway_accounts, _sandbox_reason,
)

NOFILE = 256
MIB = 1 << 20
UPN = "admin@example.com"


def marker_text(dropped: int) -> str:
    return f"\n[output cut at {MIB} bytes: {dropped} more bytes discarded]"


def limited(sb, prelude: str = "") -> None:
    """Runs the service under a 256-descriptor limit (soft and hard), after
    `prelude` (shell lines run as root inside the service's mount namespace)."""
    inner = sb.binary
    wrapper = sb.root / "launch-limited"
    wrapper.write_text("#!/bin/bash\nset -euo pipefail\n" + prelude +
                       f'exec prlimit --nofile={NOFILE}:{NOFILE} -- {shlex.quote(str(inner))} "$@"\n')
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    sb.binary = wrapper


def nofile_limit(pid: int) -> tuple:
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no descriptor limit listed")


def script(text: str, **extra) -> dict:
    p = {"script": text, "mode": "allow_changes", "initiator_user_upn": UPN, "intent": "e2e children",
         "max_execution_seconds": 300}
    p.update(extra)
    return p


def settle(proc, cloud) -> int:
    """The service's resident memory (kB) once it has answered a command (so
    the link and the command path are warm), with its peak reset to it: a
    later peak is what came after."""
    cid = cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
    assert cloud.wait_response(cid, timeout=30)["status"] == "SUCCESS"
    Path(f"/proc/{proc.pid}/clear_refs").write_text("5")  # VmHWM starts again from VmRSS
    return proc_figures(proc.pid)["rss_kb"]


def running_tags(tag: str) -> set:
    """The numbers i of the `yes TAG-i` processes that run now."""
    found = set()
    for pid in marked_pids(tag):
        try:
            args = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if args and os.path.basename(args[0]) == b"yes":
            found.update(int(m.group(1)) for a in args[1:] if (m := re.fullmatch(rf"{tag}-(\d+)".encode(), a)))
    return found


@pytest.mark.parametrize("stream,key", [("stdout", "output"), ("stderr", "error_output")])
def test_a_200_mb_script_is_answered_cut_on_the_same_link(service, cloud, stream, key):
    limited(service)
    proc = start_connected(service, cloud)
    assert nofile_limit(proc.pid) == (NOFILE, NOFILE)
    idle = settle(proc, cloud)
    size = 200 * MIB
    redirect = " >&2" if stream == "stderr" else ""
    text = f"head -c {size} /dev/zero | tr '\\0' x{redirect}"
    cid = cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", script(text))
    resp = cloud.wait_response(cid, timeout=240)
    assert resp["status"] == "SUCCESS", resp.get("error")
    data = resp["data"]
    assert data["status"] == "success" and data["exit_code"] == 0
    got = data[key]
    want_tail = marker_text(size - MIB)
    assert got.endswith(want_tail), got[-200:]
    assert got[:-len(want_tail)] == "x" * MIB
    other = "error_output" if key == "output" else "output"
    assert data[other] == ""
    # One link from start to end: the answer fitted, nothing reconnected.
    assert len(cloud.connections) == 1 and cloud.open_connections() == 1
    assert "Attempting to reconnect WebSocket" not in service.log_text()
    # The output never sat in the service's memory whole (200 MB of it passed).
    peak = proc_figures(proc.pid)["peak_kb"]
    assert peak - idle < 64 * 1024, (idle, peak)
    # Still answering, still under the same limit.
    cid = cloud.send_command("DIAGNOSTIC_DISK_SPACE", {"threshold_mb": 0})
    assert cloud.wait_response(cid, timeout=30)["status"] == "SUCCESS"
    res = proc.stop()
    assert res.returncode == 0, res.describe()


def test_sixteen_endless_scripts_keep_memory_bounded(service, cloud):
    limited(service)
    proc = start_connected(service, cloud)
    idle = settle(proc, cloud)
    tag = f"e2e-endless-{uuid.uuid4().hex}"
    seconds = 8
    try:
        ids = [cloud.send_command("DEVICE_RUN_CUSTOM_SHELL",
                                  script(f"yes {tag}-{i}", max_execution_seconds=seconds))
               for i in range(16)]
        # All sixteen run at once (the bound of long-running commands): each
        # of the sixteen tags has its own `yes`.
        assert proc.wait_until(lambda: running_tags(tag) == set(range(16)), timeout=30), running_tags(tag)
        answers = [cloud.wait_response(cid, timeout=seconds + 90) for cid in ids]
        figures = proc_figures(proc.pid)
        rss, peak = figures["rss_kb"], figures["peak_kb"]
        for i, resp in enumerate(answers):
            assert resp["status"] == "SUCCESS", resp.get("error")
            data = resp["data"]
            assert data["status"] == "timeout" and data["timed_out"] is True
            m = re.search(r"\n\[output cut at 1048576 bytes: (\d+) more bytes discarded\]$", data["output"])
            assert m and int(m.group(1)) > 0, data["output"][-200:]
            assert data["output"].startswith(f"{tag}-{i}\n")
        # Sixteen streams that never end: the service keeps 1 MiB of each,
        # never what they printed (gigabytes), and the cut takes its marker
        # in place. The sixteen answers are built at the same moment (all
        # time out together), yet each is one frame shared by the outbox and
        # the link, built at its size while the outputs not yet written wait
        # (one large frame at a time), its output released once written; the
        # link's own copies are bounded per batch. So the peak is about the
        # sixteen outputs or frames, one more of each and a batch: measured
        # +21 to +24 MiB. The bound is what the README promises.
        print(f"sixteen endless scripts: peak {peak - idle} KiB above idle {idle} KiB, rss {rss} KiB")
        assert peak - idle < 32 * 1024, (idle, rss, peak)
        assert len(cloud.connections) == 1 and cloud.open_connections() == 1
        assert proc.wait_until(lambda: not marked_pids(tag), timeout=30), "a script outlived its limit"
        res = proc.stop()
        assert res.returncode == 0, res.describe()
    finally:
        kill_marked(tag)


def test_cache_cleaning_through_a_linked_directory(service, cloud):
    # As on the Mac, where /tmp is a link to /private/tmp: here the second
    # directory the command cleans, /private/var/log/asl, is a link to the
    # real one. (/private is a directory of the sandbox, mounted in the
    # service's namespace; its empty mount point is made on the host like
    # those of /Library and /Users.)
    private = service.root / "private"
    real_asl = private / "asl-store"
    (private / "var" / "log").mkdir(parents=True)
    real_asl.mkdir()
    (private / "var" / "log" / "asl").symlink_to("/private/asl-store")
    old = real_asl / "2024.01.01.asl"
    old.write_bytes(b"a" * (3 * MIB))
    fresh = real_asl / "today.asl"
    fresh.write_bytes(b"b" * 4096)
    three_days_ago = time.time() - 3 * 86400
    os.utime(old, (three_days_ago, three_days_ago))
    # And below /tmp (the private one of this run), an old file too.
    stale = service.private_tmp / "stale.bin"
    stale.write_bytes(b"x" * MIB)
    os.utime(stale, (three_days_ago, three_days_ago))
    limited(service, f"mkdir -p /private\nmount --bind {shlex.quote(str(private))} /private\n")
    proc = start_connected(service, cloud)
    cid = cloud.send_command("CLEAN_CACHE", {"cache_type": "system"})
    resp = cloud.wait_response(cid, timeout=120)
    assert resp["status"] == "SUCCESS", resp.get("error")
    out = resp["data"]["details"]["output"]
    m = re.fullmatch(r'\{"tmp_mb":(\d+\.\d\d),"asl_logs_mb":(\d+\.\d\d)\}\n', out)
    assert m, out
    assert 1.0 <= float(m.group(1)) < 1.2, out
    assert 3.0 <= float(m.group(2)) < 3.2, out
    assert not old.exists() and fresh.exists()
    assert not stale.exists()
    assert (private / "var" / "log" / "asl").is_symlink(), "the link itself stays"
    res = proc.stop()
    assert res.returncode == 0, res.describe()


SECRETS = {"DEVICE_SECRET": "s3cret-from-env-5e6f7a8b9c", "CLOUD_API_KEY": "api-key-from-env-1a2b3c"}


@pytest.mark.parametrize("how", ["secret from the environment", "token from the environment"])
def test_children_never_see_credentials_from_the_environment(service, cloud, how):
    limited(service)
    device, tenant = "dev-env", "tenant-env"
    instance = "9d7c1f0e-2b3a-4c5d-8e9f-0a1b2c3d4e5f"
    env = {"OSTRA_E2E_ORDINARY": "plainly-visible", "CLOUD_API_KEY": SECRETS["CLOUD_API_KEY"]}
    if how == "secret from the environment":
        cloud.add_device(device, SECRETS["DEVICE_SECRET"], tenant)
        env["DEVICE_SECRET"] = SECRETS["DEVICE_SECRET"]
        env["ENROLLMENT_TOKEN"] = "tok-unused-7f8e9d"
        service.write_config(full_config(cloud.base_url, tenant=tenant, device_id=device, instance_id=instance,
                                         rate_limit_rps=1000))
    else:
        env["ENROLLMENT_TOKEN"] = "tok-e2e"  # the simulator's token: the service enrolls with it
        service.write_config(full_config(cloud.base_url, instance_id=instance, rate_limit_rps=1000))
    proc = service.start([], env=service_env(service, cloud, env))
    try:
        cloud.wait_connections(1, timeout=30)
    except TimeoutError:
        raise AssertionError("the agent did not connect\n" + proc.stop().describe())
    withheld = [v for k, v in env.items() if k in ("DEVICE_SECRET", "ENROLLMENT_TOKEN", "CLOUD_API_KEY")]
    # A script run by the service, and one meant for a user's session (no
    # helper: it falls back to a run by the service).
    for extra in ({}, {"run_as_context": "logged_in_user"}):
        cid = cloud.send_command("DEVICE_RUN_CUSTOM_SHELL", script("env; echo done", **extra))
        resp = cloud.wait_response(cid, timeout=60)
        assert resp["status"] == "SUCCESS", resp.get("error")
        out = resp["data"]["output"]
        assert out.rstrip().endswith("done"), out
        for value in withheld:
            assert value not in out, f"a child saw {value!r}"
        for name in ("DEVICE_SECRET=", "ENROLLMENT_TOKEN=", "CLOUD_API_KEY="):
            assert f"\n{name}" not in "\n" + out, out
        assert "\nOSTRA_E2E_ORDINARY=plainly-visible\n" in "\n" + out
        assert re.search(r"(^|\n)PATH=\S+", out), out
    res = proc.stop()
    assert res.returncode == 0, res.describe()


ACCOUNTS = ("ochrome1", "ochrome2", "ochrome3")


@pytest.fixture
def accounts():
    """Three ordinary throw-away accounts for this test only."""
    if _sandbox_reason():
        pytest.skip(_sandbox_reason())
    with throwaway_accounts(*ACCOUNTS) as made:
        yield made


def _chrome_dir(sb, user: str) -> Path:
    return sb.users / user / "Library" / "Application Support" / "Google" / "Chrome"


def _lay_home(sb, user: str, owner: pwd.struct_passwd, email: str) -> Path:
    """A home with a "Local State" naming one managed account, all of it
    owned by `owner`'s account."""
    chrome = _chrome_dir(sb, user)
    chrome.mkdir(parents=True)
    state = chrome / "Local State"
    state.write_text(json.dumps({"profile": {"info_cache": {
        "Default": {"user_name": email, "gaia_name": "W", "hosted_domain": email.split("@")[1]}}}}))
    path = sb.users / user
    for p in [path, *path.rglob("*")]:
        os.lchown(p, owner.pw_uid, owner.pw_gid)
    return state


def test_local_state_laid_as_a_trap_is_not_read(service, cloud, accounts):
    a1, a2, a3 = (accounts[n] for n in ACCOUNTS)
    # ochrome1: its own file, read. ochrome2: a file in its home owned by
    # another account. ochrome3: "Local State" is a link (made by that user)
    # to a file of root's that names an account.
    _lay_home(service, "ochrome1", a1, "one@acme.example")
    _lay_home(service, "ochrome2", a1, "planted@acme.example")
    state3 = _lay_home(service, "ochrome3", a3, "three@acme.example")
    planted = service.host_path(E2E_DIR + "/planted.json")
    planted.parent.mkdir(parents=True, exist_ok=True)
    planted.write_text(json.dumps({"profile": {"info_cache": {
        "Default": {"user_name": "root-file@acme.example", "hosted_domain": "acme.example"}}}}))
    state3.unlink()
    state3.symlink_to(E2E_DIR + "/planted.json")
    os.lchown(state3, a3.pw_uid, a3.pw_gid)

    canned_tools(service, {"dscl": {}, "who": {"": {"stdout": "ochrome1 console\nochrome2 ttys001\nochrome3 ttys002\n"}}})
    limited(service)
    proc = start_connected(service, cloud, user_check_interval=1, log_level="DEBUG")
    report = cloud.wait_frames(lambda f: isinstance(f["json"], dict)
                               and f["json"].get("type") == "USER_REPORT", 1, timeout=60)[0]["json"]
    assert [u["username"] for u in report["data"]["users"]] == ["one@acme.example", "ochrome2", "ochrome3"]
    res = proc.stop()
    assert res.returncode == 0, res.describe()
    log = res.log
    assert "Resolved user ochrome1 to email: one@acme.example" in log
    assert re.search(r"Chrome Local State not found for user ochrome2: read \S.*Local State: refused: owned by UID "
                     f"{a1.pw_uid}, not by ochrome2 or root", log), log
    assert re.search(r"Chrome Local State not found for user ochrome3: open \S.*Local State: "
                     r"a symbolic link, not followed", log), log
    assert "planted@acme.example" not in log and "root-file@acme.example" not in log
