"""Installation and launchd control, run for real in a sandbox: --install,
--uninstall, --start and --stop against the `launchctl` stand-in, with the
program staged and the property lists written below the sandbox's /Library."""
import hashlib
import json
import os
import plistlib
import shutil
import stat
import subprocess
from pathlib import Path

INSTALL_DIR = "/Library/Application Support/OstraDeviceAgent"
STAGED = INSTALL_DIR + "/OstraDeviceAgent"
CONFIG = INSTALL_DIR + "/config.yaml"
DAEMON_PLIST = "/Library/LaunchDaemons/com.brennix.ostradeviceagent.plist"
HELPER_PLIST = "/Library/LaunchAgents/com.brennix.ostradeviceagent.helper.plist"
# An unprivileged identity with no account behind it.
NOBODY_ID = 42424


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def launchctl_calls(agent) -> list:
    return [c for c in agent.tool_calls() if c["tool"] == "launchctl"]


def run_in_sandbox(agent, argv, env=None) -> subprocess.CompletedProcess:
    """Runs `argv` (its first element executed inside the sandbox) to completion."""
    cmd = agent.command(argv[1:], binary=argv[0])
    return subprocess.run(cmd, capture_output=True, text=True, env=agent.environment(env),
                          cwd=agent.cwd, timeout=60, stdin=subprocess.DEVNULL)


def install_output(program: str, config: str = CONFIG, wrote_config: bool = True) -> str:
    return (f"Staged binary: {program} -> {STAGED}\n"
            + (f"Wrote initial config: {config}\n" if wrote_config
               else f"Config already exists, leaving in place: {config}\n")
            + f"LaunchDaemon installed: {DAEMON_PLIST}\n"
            f"LaunchAgent installed: {HELPER_PLIST}\n"
            "LaunchDaemon loaded\n")


def expected_daemon(config: str = CONFIG) -> dict:
    return {
        "Label": "com.brennix.ostradeviceagent",
        "ProgramArguments": [STAGED, "--config", config],
        "RunAtLoad": True,
        "KeepAlive": True,
        "StandardOutPath": "/var/log/ostradeviceagent.log",
        "StandardErrorPath": "/var/log/ostradeviceagent.err",
        "WorkingDirectory": INSTALL_DIR,
    }


EXPECTED_HELPER = {
    "Label": "com.brennix.ostradeviceagent.helper",
    "ProgramArguments": [STAGED, "--user-session"],
    "RunAtLoad": True,
    "KeepAlive": True,
    "LimitLoadToSessionType": "Aqua",
    "StandardOutPath": "/dev/null",
    "StandardErrorPath": "/dev/null",
}


def read_plist(agent, path: str) -> dict:
    with open(agent.host_path(path), "rb") as f:
        return plistlib.load(f)


def tree(agent) -> dict:
    """Every file below the sandbox's /Library except the service log, with its bytes."""
    out = {}
    for p in sorted(agent.library.rglob("*")):
        rel = str(p.relative_to(agent.library))
        if rel.startswith("Logs"):
            continue
        out[rel] = p.read_bytes() if p.is_file() else None
    return out


def test_ordinary_user_gets_the_hint_and_nothing_changes(agent):
    # The user could write /Library and call launchctl: the program itself refrains.
    with agent.opened_to(NOBODY_ID):
        before = tree(agent)
        res = agent.run_as(NOBODY_ID, [str(agent.binary), "--install"])
        assert res.returncode == 0, res.stderr
        program = str(agent.binary.resolve())
        assert res.stdout == ("To install the Ostra Device Agent as a LaunchDaemon, run as root:\n\n"
                              f"  sudo {program} --install\n")
        assert res.stderr == ""
        assert tree(agent) == before
        assert launchctl_calls(agent) == []


def test_install_as_root_then_again_unloads_replaces_and_loads(agent):
    program = str(agent.binary.resolve())
    res = agent.run(["--install"])
    assert res.returncode == 0, res.describe()
    assert res.stdout == install_output(program)
    assert res.stderr == ""

    staged = agent.host_path(STAGED)
    assert staged.read_bytes() == agent.binary.read_bytes()
    assert mode(staged) == 0o755
    assert mode(agent.host_path(INSTALL_DIR)) == 0o755
    for plist in (DAEMON_PLIST, HELPER_PLIST):
        assert mode(agent.host_path(plist)) == 0o644
        assert mode(agent.host_path(os.path.dirname(plist))) == 0o755
    assert read_plist(agent, DAEMON_PLIST) == expected_daemon()
    assert read_plist(agent, HELPER_PLIST) == EXPECTED_HELPER
    assert 'base_url: "https://' in agent.read_config()
    # Only the daemon is loaded; there was nothing to unload.
    calls = launchctl_calls(agent)
    assert [c["args"] for c in calls] == [["load", DAEMON_PLIST]]
    assert calls[0]["program_sha256"] == sha256(agent.binary)

    # The second install finds an older program running from the staged path.
    staged.write_bytes(b"#!/bin/sh\n# an older build\n")
    old_sha = sha256(staged)
    old_inode = staged.stat().st_ino
    config_before = agent.host_path(CONFIG).read_bytes()
    res = agent.run(["--install"])
    assert res.returncode == 0, res.describe()
    assert res.stdout == install_output(program, wrote_config=False)
    calls = launchctl_calls(agent)[1:]
    assert [c["args"] for c in calls] == [["unload", DAEMON_PLIST], ["load", DAEMON_PLIST]]
    assert calls[0]["program_sha256"] == old_sha, "the daemon was not unloaded before the program was replaced"
    assert calls[1]["program_sha256"] == sha256(agent.binary)
    assert staged.stat().st_ino != old_inode, "the program was written in place"
    assert mode(staged) == 0o755
    assert agent.host_path(CONFIG).read_bytes() == config_before
    assert not [p.name for p in staged.parent.iterdir() if p.name.startswith(".")]


def test_install_from_the_staged_path_copies_nothing(agent):
    staged = agent.host_path(STAGED)
    staged.parent.mkdir(parents=True)
    shutil.copy2(agent.binary, staged)
    inode = staged.stat().st_ino
    res = run_in_sandbox(agent, [STAGED, "--install"])
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[0] == f"Binary already at canonical path: {STAGED}"
    assert "Staged binary" not in res.stdout
    assert staged.stat().st_ino == inode
    assert read_plist(agent, DAEMON_PLIST) == expected_daemon()


def test_install_with_another_config_file_names_it_in_the_daemon(agent):
    # Characters that are special in XML come back unchanged from the property list.
    other = "/Library/Custom & <Odd> Place/agent.yaml"
    res = agent.run(["--install", "--config", other])
    assert res.returncode == 0, res.describe()
    assert f"Wrote initial config: {other}\n" in res.stdout
    assert read_plist(agent, DAEMON_PLIST) == expected_daemon(other)
    assert "Custom &amp; &lt;Odd&gt; Place" in agent.read_file(DAEMON_PLIST)
    assert 'enrollment_token: ""' in agent.read_file(other)
    assert not agent.exists(CONFIG)


def test_existing_config_is_left_byte_for_byte(agent):
    original = b"# hand-written\ncloud_service:\n  enrollment_token:   'keep-me'   \n\n"
    path = agent.write_config(original, path=CONFIG)
    path.chmod(0o600)
    before = path.stat()
    res = agent.run(["--install"])
    assert res.returncode == 0, res.describe()
    assert f"Config already exists, leaving in place: {CONFIG}\n" in res.stdout
    after = path.stat()
    assert path.read_bytes() == original
    assert (after.st_ino, after.st_mtime_ns, stat.S_IMODE(after.st_mode)) == \
        (before.st_ino, before.st_mtime_ns, 0o600)


def test_failing_load_is_a_warning_and_status_stays_0(agent):
    (agent.state / "launchctl.json").write_text(json.dumps(
        {"load": {"stdout": "\n", "stderr": "Load failed: 5: Input/output error\n", "exit": 5}}))
    res = agent.run(["--install"])
    assert res.returncode == 0, res.describe()
    assert res.stderr == "Warning: Failed to load daemon: exit status 5 (Load failed: 5: Input/output error)\n"
    assert "LaunchDaemon loaded" not in res.stdout
    assert res.stdout.endswith(f"LaunchAgent installed: {HELPER_PLIST}\n")
    assert agent.exists(DAEMON_PLIST)


def test_uninstall_removes_the_property_lists_only(agent):
    assert agent.run(["--install"]).returncode == 0
    res = agent.run(["--uninstall"])
    assert res.returncode == 0, res.describe()
    assert res.stdout == "Service uninstalled successfully\n"
    assert not agent.exists(DAEMON_PLIST) and not agent.exists(HELPER_PLIST)
    assert agent.host_path(STAGED).read_bytes() == agent.binary.read_bytes()
    assert agent.exists(CONFIG)
    assert [c["args"] for c in launchctl_calls(agent)][1:] == [["unload", DAEMON_PLIST], ["unload", HELPER_PLIST]]
    # A second uninstall, with nothing left to unload, still succeeds.
    res = agent.run(["--uninstall"])
    assert (res.returncode, res.stdout, res.stderr) == (0, "Service uninstalled successfully\n", "")


def test_start_and_stop(agent):
    # Nothing installed: the tool's complaint is passed on.
    res = agent.run(["--start"])
    assert res.returncode == 1
    assert res.stdout == ""
    assert res.stderr == f"Failed to start service: exit status 1 ({DAEMON_PLIST}: No such file or directory)\n"

    assert agent.run(["--install"]).returncode == 0
    res = agent.run(["--stop"])
    assert (res.returncode, res.stdout, res.stderr) == (0, "Service stopped successfully\n", "")
    res = agent.run(["--start"])
    assert (res.returncode, res.stdout, res.stderr) == (0, "Service started successfully\n", "")
    assert [c["args"] for c in launchctl_calls(agent)][-2:] == [["unload", DAEMON_PLIST], ["load", DAEMON_PLIST]]

    (agent.state / "launchctl.json").write_text(json.dumps(
        {"unload": {"stderr": "Unload failed: 113: Could not find specified service\n", "exit": 113}}))
    res = agent.run(["--stop"])
    assert res.returncode == 1
    assert res.stderr == "Failed to stop service: exit status 113 (Unload failed: 113: Could not find specified service)\n"


def test_hung_launchctl_is_given_up_after_30_seconds(agent):
    # An earlier install is in place: the unload answers, the load hangs.
    assert agent.run(["--install"]).returncode == 0
    (agent.state / "launchctl.json").write_text(json.dumps({"load": {"stdout": "stuck\n", "sleep": 600}}))
    res = agent.run(["--install"], timeout=150)
    assert res.returncode == 0, res.describe()
    assert res.stderr == "Warning: Failed to load daemon: timed out after 30s (stuck)\n"
    assert res.stdout.endswith(f"LaunchAgent installed: {HELPER_PLIST}\n")
    assert [c["args"] for c in launchctl_calls(agent)][1:] == [["unload", DAEMON_PLIST], ["load", DAEMON_PLIST]]
