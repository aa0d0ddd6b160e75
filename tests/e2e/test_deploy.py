"""The fleet deployment kit (deploy/macos): the configuration profile is a
valid property list whose managed preferences make the real service enroll,
and the installer package's postinstall script installs and loads the service
in the sandbox (launchctl is the stand-in)."""
from __future__ import annotations

import hashlib
import json
import plistlib
import shutil
import subprocess
import uuid
from pathlib import Path

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    REPO, cloud, install_ca, service, wait_state,
)
from agent_sandbox import AgentSandbox

KIT = REPO / "deploy" / "macos"
PROFILE = KIT / "com.brennix.ostradeviceagent.mobileconfig"
POSTINSTALL = KIT / "postinstall"
MANAGED_KEYS = {"BaseURL", "EnrollmentToken", "UserUPNOverride"}


def managed_settings(profile: dict, domain: str) -> dict:
    """The managed preferences a device-management system sets from the profile
    (the Custom Settings payload's forced settings for `domain`)."""
    payloads = [p for p in profile["PayloadContent"] if p["PayloadType"] == "com.apple.ManagedClient.preferences"]
    assert len(payloads) == 1
    forced = payloads[0]["PayloadContent"][domain]["Forced"]
    assert len(forced) == 1
    return forced[0]["mcx_preference_settings"]


def test_profile_is_a_valid_property_list_for_the_agents_domain():
    profile = plistlib.loads(PROFILE.read_bytes())
    assert profile["PayloadType"] == "Configuration"
    assert profile["PayloadScope"] == "System"
    assert profile["PayloadVersion"] == 1
    uuids = [profile["PayloadUUID"]] + [p["PayloadUUID"] for p in profile["PayloadContent"]]
    assert len(set(uuids)) == len(uuids)
    for u in uuids:
        uuid.UUID(u)
    identifiers = [profile["PayloadIdentifier"]] + [p["PayloadIdentifier"] for p in profile["PayloadContent"]]
    assert all(i.startswith("com.brennix.ostradeviceagent.") for i in identifiers)
    settings = managed_settings(profile, "com.brennix.ostradeviceagent")
    assert set(settings) <= MANAGED_KEYS
    # The shipped profile holds placeholders, never a real token.
    assert settings == {"BaseURL": "__BASE_URL__", "EnrollmentToken": "__ENROLLMENT_TOKEN__"}


def test_profile_settings_make_the_service_enroll(service, cloud):
    token = "tok-from-profile"
    cloud.tokens.add(token)
    text = PROFILE.read_text().replace("__BASE_URL__", cloud.base_url).replace("__ENROLLMENT_TOKEN__", token)
    domain = "com.brennix.ostradeviceagent" + service.dot
    profile = plistlib.loads(text.replace("<key>com.brennix.ostradeviceagent</key>", f"<key>{domain}</key>")
                             .encode())
    # Where the managed preferences live: /Library/Managed Preferences/<domain>.plist.
    service.set_managed_prefs(managed_settings(profile, domain))
    # No configuration file and no BASE_URL or ENROLLMENT_TOKEN: only the profile.
    proc = service.start([], env={"SSL_CERT_FILE": install_ca(service, cloud)})
    cloud.wait_connections(1, timeout=30)
    assert [e["json"]["enrollment_token"] for e in cloud.enrollments] == [token]
    assert cloud.enrollments[0]["status"] == 200
    rec = wait_state(service, lambda r: r["state"] == "connected")
    assert rec["base_url"] == cloud.base_url
    assert rec["device_id"] == cloud.enrollments[0]["device_id"]
    res = service.run(["--status"])
    assert res.returncode == 0, res.describe()
    assert proc.running()


def run_postinstall(sb: AgentSandbox, staging: str, target: str = "/", timeout: float = 120):
    """The installer's call: postinstall <package> <staging directory> <target volume>, as root."""
    cmd = sb.command(["/tmp/OstraDeviceAgent-1.0.0.pkg", staging, target], binary=POSTINSTALL)
    return subprocess.run(cmd, env=sb.environment(), cwd=sb.cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def stage(sb: AgentSandbox, staging: str) -> str:
    program = sb.host_path(staging) / ("OstraDeviceAgent" + sb.dash)
    program.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(sb.binary, program)
    return hashlib.sha256(program.read_bytes()).hexdigest()


def test_postinstall_installs_and_loads_the_service(agent):
    if agent.suffix:
        pytest.skip("the script names the unsuffixed program (AGENT_NAME)")
    staging = "/Library/OstraE2E/pkg-staging"
    digest = stage(agent, staging)
    res = run_postinstall(agent, staging)
    assert res.returncode == 0, res.stdout + res.stderr
    program = agent.install_dir + "/OstraDeviceAgent"
    daemon = "/Library/LaunchDaemons/com.brennix.ostradeviceagent.plist"
    helper = "/Library/LaunchAgents/com.brennix.ostradeviceagent.helper.plist"
    assert hashlib.sha256(agent.host_path(program).read_bytes()).hexdigest() == digest
    assert plistlib.loads(agent.host_path(daemon).read_bytes())["ProgramArguments"][0] == program
    assert agent.exists(helper)
    assert agent.exists(agent.config_path)
    assert not agent.exists(staging)  # cleaned up
    loads = [c for c in agent.tool_calls() if c["tool"] == "launchctl" and c["args"][0] == "load"]
    assert [c["args"] for c in loads] == [["load", daemon]]
    assert loads[0]["program"] == program and loads[0]["program_sha256"] == digest
    out = res.stdout
    for line in ("postinstall: installing Ostra Device Agent v1.0.0", "  LaunchDaemon loaded",
                 f"postinstall: installed {program}; launchd runs it from {daemon}",
                 "Ostra Device Agent: not running (no state file at ",
                 "postinstall: the service has not started yet", "postinstall: done"):
        assert line in out, out


@pytest.mark.parametrize("case", ["missing program", "launchd refuses", "other volume"])
def test_postinstall_failures_end_with_a_non_zero_status(agent, case):
    if agent.suffix:
        pytest.skip("the script names the unsuffixed program (AGENT_NAME)")
    staging = "/Library/OstraE2E/pkg-staging"
    target = "/"
    want = ""
    if case == "missing program":
        agent.host_path(staging).mkdir(parents=True)
        want = f"FAILED: the agent program is missing from the package payload: {staging}/OstraDeviceAgent"
    elif case == "launchd refuses":
        stage(agent, staging)
        (agent.state / "launchctl.json").write_text(json.dumps(
            {"load": {"stderr": "Load failed: 5: Input/output error\n", "exit": 5}}))
        want = "FAILED: launchd did not load /Library/LaunchDaemons/com.brennix.ostradeviceagent.plist"
    else:
        stage(agent, staging)
        target = "/Volumes/Other"
        want = "FAILED: the target volume must be the startup disk (/), not /Volumes/Other"
    res = run_postinstall(agent, staging, target)
    assert res.returncode == 1, res.stdout + res.stderr
    assert want in res.stdout, res.stdout
    if case == "launchd refuses":
        assert "Load failed: 5: Input/output error" in res.stdout
