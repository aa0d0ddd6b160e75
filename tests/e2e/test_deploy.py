"""The fleet deployment kit (deploy/macos): the configuration profiles are
valid property lists naming what the program itself uses (its labels and
install path, read back from what the real program installs, for the default
build and a suffixed one), the managed preferences make the real service
enroll, postinstall installs, upgrades and bounds the daemon's output files
with a newsyslog rule, the uninstaller removes it all, and the MDM health
scripts report the real service's state, all on a sandboxed "Mac" (mac_machine)
with the launchctl, who and pkgutil stand-ins."""
from __future__ import annotations

import hashlib
import json
import plistlib
import shutil
import subprocess
import uuid
from pathlib import Path

import os
import re

import pytest

from service_helpers import (  # noqa: F401 - fixtures
    REPO, cloud, install_ca, service, wait_state,
)
from agent_sandbox import AgentSandbox, REPO as _REPO, agent_binary, sandbox_unavailable_reason
from mac_machine import MacMachine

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



FDA_PROFILE = KIT / "com.brennix.ostradeviceagent.fulldiskaccess.mobileconfig"
LOGIN_ITEMS_PROFILE = KIT / "com.brennix.ostradeviceagent.loginitems.mobileconfig"
PROFILES = [PROFILE, FDA_PROFILE, LOGIN_ITEMS_PROFILE]
SUFFIX = "lab2"


def suffixed_binary() -> Path:
    """The program with the instance suffix lab2: $OSTRA_SUFFIXED_AGENT_BIN
    (CTest sets it), else the one build/release links next to the default
    program, else a build of its own (cmake -DOSTRA_INSTANCE_SUFFIX=lab2)."""
    env = os.environ.get("OSTRA_SUFFIXED_AGENT_BIN", "")
    if env:
        return Path(env)
    name = f"OstraDeviceAgent-{SUFFIX}"
    twin = _REPO / "build" / "release" / "src" / "agent" / SUFFIX / name
    return twin if twin.is_file() else _REPO / "build" / f"release-{SUFFIX}" / "src" / "agent" / name


BUILDS = ["default", "suffixed"]


@pytest.fixture(params=BUILDS)
def mac(request, tmp_path):
    """A sandboxed Mac with the default build, then with the suffixed one."""
    reason = sandbox_unavailable_reason()
    if reason:
        pytest.skip(reason)
    if request.param == "default":
        return MacMachine(tmp_path, binary=agent_binary(), suffix=os.environ.get("OSTRA_INSTANCE_SUFFIX", ""))
    binary = suffixed_binary()
    if not binary.is_file():
        pytest.skip(f"no build with the suffix {SUFFIX} at {binary} (set OSTRA_SUFFIXED_AGENT_BIN)")
    return MacMachine(tmp_path, binary=binary, suffix=SUFFIX)


def payloads(profile: dict, payload_type: str) -> list:
    return [p for p in profile["PayloadContent"] if p["PayloadType"] == payload_type]


@pytest.mark.parametrize("path", PROFILES, ids=lambda p: p.name)
def test_every_profile_is_a_configuration_with_its_own_identifiers(path):
    profile = plistlib.loads(path.read_bytes())
    assert profile["PayloadType"] == "Configuration"
    assert profile["PayloadScope"] == "System"
    assert profile["PayloadVersion"] == 1
    for p in [profile] + profile["PayloadContent"]:
        assert p["PayloadIdentifier"].startswith("com.brennix.ostradeviceagent.profile")
        uuid.UUID(p["PayloadUUID"])
        assert p["PayloadVersion"] == 1
    # Identifiers and UUIDs are unique across all the kit's profiles, so
    # installing one never replaces another.
    everything = [plistlib.loads(q.read_bytes()) for q in PROFILES]
    ids = [p["PayloadIdentifier"] for prof in everything for p in [prof] + prof["PayloadContent"]]
    uuids = [p["PayloadUUID"].upper() for prof in everything for p in [prof] + prof["PayloadContent"]]
    assert len(set(ids)) == len(ids) and len(set(uuids)) == len(uuids)


def test_full_disk_access_names_the_installed_program(mac):
    names = mac.names_from_install()
    profile = plistlib.loads(FDA_PROFILE.read_bytes())
    [tcc] = payloads(profile, "com.apple.TCC.configuration-profile-policy")
    assert list(tcc["Services"]) == ["SystemPolicyAllFiles"]
    [entry] = tcc["Services"]["SystemPolicyAllFiles"]
    assert entry["IdentifierType"] == "path"
    assert entry["Authorization"] == "Allow" and "Allowed" not in entry
    assert entry["StaticCode"] is False
    assert entry["CodeRequirement"] == "REPLACE_WITH_CODE_REQUIREMENT"
    if not mac.suffix:
        assert entry["Identifier"] == names["program"]
    else:
        # The shipped profile is the default build's; its comment tells the
        # suffixed path, which is the one the suffixed program installs.
        assert entry["Identifier"] == names["program"].replace(mac.dash, "")
        assert names["program"] in FDA_PROFILE.read_text()


def test_login_items_rule_covers_the_daemon_and_helper_labels(mac):
    names = mac.names_from_install()
    profile = plistlib.loads(LOGIN_ITEMS_PROFILE.read_bytes())
    [sm] = payloads(profile, "com.apple.servicemanagement")
    rules = {r["RuleType"]: r["RuleValue"] for r in sm["Rules"]}
    assert set(rules) == {"LabelPrefix", "TeamIdentifier"}
    assert rules["TeamIdentifier"] == "REPLACE_WITH_TEAM_ID"
    prefix = rules["LabelPrefix"]
    # Exactly the agent's own label family: the default build's daemon label,
    # which the helper's label (of either build) extends.
    assert prefix == names["daemon_label"].replace(mac.dot, "")
    assert names["helper_label"].startswith(prefix + ".") and names["helper_label"] != prefix


def test_managed_preferences_domain_is_the_daemon_label(mac):
    names = mac.names_from_install()
    profile = plistlib.loads(PROFILE.read_bytes())
    [prefs] = payloads(profile, "com.apple.ManagedClient.preferences")
    assert list(prefs["PayloadContent"]) == [names["daemon_label"].replace(mac.dot, "")]
    if mac.suffix:
        assert names["daemon_label"] in PROFILE.read_text()  # the comment names the suffixed domain


# newsyslog.conf(5): logfilename [owner:group] mode count size when flags [/pid_file] [sig_num]
NEWSYSLOG_LINE = re.compile(
    r"^(?P<file>/\S+)\s+(?:(?P<owner>[\w-]*:[\w-]*)\s+)?(?P<mode>[0-7]{3})\s+(?P<count>\d+)\s+"
    r"(?P<size>\d+|\*)\s+(?P<when>\*|\d+|[@$]\S+)\s+(?P<flags>[ZJBCDGNUW-]+)"
    r"(?:\s+(?P<pid_file>/\S+))?(?:\s+(?P<sig>\d+))?\s*$")


def newsyslog_entries(text: str) -> list:
    entries = []
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = NEWSYSLOG_LINE.match(line)
        assert m, f"not a newsyslog.conf line: {line!r}"
        entries.append(m.groupdict())
    return entries


def check_install(mac: MacMachine, res, names: dict) -> None:
    assert res.returncode == 0, res.stdout + res.stderr
    assert f"  Binary already at canonical path: {names['program']}" in res.stdout
    assert mac.exists(names["daemon_plist"]) and mac.exists(names["helper_plist"])


def test_postinstall_installs_in_place_and_bounds_the_daemon_output(mac):
    names = mac.names_from_install()
    digest = mac.lay_payload(names["program"])
    res = mac.postinstall()
    check_install(mac, res, names)
    assert hashlib.sha256(mac.host_path(names["program"]).read_bytes()).hexdigest() == digest
    assert mac.exists(names["install_dir"] + "/config.yaml")
    loads = [c for c in mac.tool_calls() if c["tool"] == "launchctl" and c["args"][0] == "load"]
    assert [c["args"] for c in loads] == [["load", names["daemon_plist"]]]
    rule = f"/etc/newsyslog.d/{names['daemon_label']}.conf"
    assert mac.mode(rule) == 0o644 and os.stat(mac.host_path(rule)).st_uid == 0
    entries = newsyslog_entries(mac.host_path(rule).read_text())
    assert [e["file"] for e in entries] == [names["daemon_log"], names["daemon_err"]]
    for e in entries:
        assert e["owner"] == "root:wheel" and e["mode"] in ("640", "644")
        assert 1 <= int(e["count"]) <= 10 and e["size"] == "1024" and e["when"] == "*"
        assert set(e["flags"]) & set("ZJ") and "N" in e["flags"]  # compressed; launchd's files, nobody to signal
    # The shipped template is what was filled in.
    template = (KIT / "newsyslog.conf").read_text()
    assert template.replace("@DAEMON_LOG@", names["daemon_log"]).replace(
        "@DAEMON_ERR@", names["daemon_err"]) == mac.host_path(rule).read_text()
    out = res.stdout
    for line in ("postinstall: installing Ostra Device Agent v1.0.0", "  LaunchDaemon loaded",
                 f"postinstall: installed {names['program']}; launchd runs it from {names['daemon_plist']}",
                 f"postinstall: log rotation: {rule}", "postinstall: the service has not started yet",
                 "postinstall: done"):
        assert line in out, out


def test_installing_over_an_installed_agent_keeps_the_enrollment_and_restarts_it(mac):
    names = mac.names_from_install()
    mac.lay_payload(names["program"])
    check_install(mac, mac.postinstall(), names)
    config = names["install_dir"] + "/config.yaml"
    enrolled = ('cloud_service:\n  base_url: "https://cloud.example"\n  device_secret: "s3cret"\n'
                'agent:\n  device_id: "dev-1"\n  instance_id: "5b0c6f0e-7d1a-4c39-9a47-0f3e2a1b9c11"\n')
    mac.write_file(config, enrolled)
    (mac.state / "calls.log").unlink()
    # The new version's payload: another program file in place.
    p = mac.host_path(names["program"])
    p.write_bytes(mac.binary.read_bytes() + b"\0new build\0")
    new_digest = hashlib.sha256(p.read_bytes()).hexdigest()
    res = mac.postinstall()
    check_install(mac, res, names)
    assert f"postinstall: upgrading to Ostra Device Agent v1.0.0: the configuration and enrollment in {config} stay" \
        in res.stdout
    assert mac.read_file(config) == enrolled
    calls = [(c["args"], c["program_sha256"]) for c in mac.tool_calls() if c["tool"] == "launchctl"]
    assert [a for a, _ in calls] == [["unload", names["daemon_plist"]], ["load", names["daemon_plist"]]]
    assert calls[1][1] == new_digest  # started again with the new program


@pytest.mark.parametrize("case", ["missing program", "launchd refuses", "other volume", "bad name"])
def test_postinstall_failures_end_with_a_non_zero_status(mac, case):
    names = mac.names_from_install()
    target = "/"
    if case == "missing program":
        want = f"FAILED: the agent program is missing from the package payload: {names['program']}"
    elif case == "launchd refuses":
        mac.lay_payload(names["program"])
        (mac.state / "launchctl.json").write_text(json.dumps(
            {"load": {"stderr": "Load failed: 5: Input/output error\n", "exit": 5}}))
        want = f"FAILED: launchd did not load {names['daemon_plist']}"
    elif case == "other volume":
        mac.lay_payload(names["program"])
        target = "/Volumes/Other"
        want = "FAILED: the target volume must be the startup disk (/), not /Volumes/Other"
    else:
        mac.lay_payload(names["program"])
        want = "FAILED: not an agent program name: Ostra;rm"
    scripts = mac.package_scripts()
    if case == "bad name":
        (scripts / "agent-name").write_text("Ostra;rm\n")
    res = mac.sh([f"/Library/OstraE2E/pkg-scripts/postinstall", "/tmp/x.pkg", "/", target])
    assert res.returncode == 1, res.stdout + res.stderr
    assert want in res.stdout, res.stdout
    if case == "launchd refuses":
        assert "Load failed: 5: Input/output error" in res.stdout
    assert not any(mac.newsyslog.iterdir())


def uninstall(mac: MacMachine, *args: str):
    name = ["--name", mac.binary.name] if mac.suffix else []
    return mac.sh([str(KIT / "uninstall"), *name, *args])


def installed_machine(mac: MacMachine) -> dict:
    """A Mac with the agent installed by the package, having run: sockets,
    state, logs and output files in place, a user at the console."""
    names = mac.names_from_install()
    mac.lay_payload(names["program"])
    check_install(mac, mac.postinstall(), names)
    (mac.ipc_dir / "discovery.sock").write_text("")
    (mac.ipc_dir / "user-65534.sock").write_text("")
    mac.write_file(names["install_dir"] + "/status.json", "{}")
    log_dir = "/Library/Logs/OstraDeviceAgent" + mac.dash
    mac.write_file(f"{log_dir}/OstraDeviceAgent{mac.dash}.log", "log\n")
    mac.write_file(f"{log_dir}/audit/audit.log", "{}\n")
    # The helper's own output goes to /dev/null (it keeps its log in the
    # user's ~/Library/Logs); only the daemon's output files lie in the system.
    assert (names["helper_log"], names["helper_err"]) == ("/dev/null", "/dev/null")
    for f in (names["daemon_log"], names["daemon_err"], names["daemon_log"] + ".0.bz2"):
        mac.host_path(f).write_text("out\n")
    # A helper's own log and its rotated copy in its user's home, and one a
    # user made a link (to a file that must survive).
    helper_log = f"/Users/nobody/Library/Logs/ostradeviceagent{mac.dash}-helper"
    for f in (helper_log + ".log", helper_log + ".1.log"):
        mac.write_file(f, "helper\n")
    mac.write_file("/Users/other/precious.txt", "mine\n")
    mac.write_file("/Users/other/Library/Logs/keep.txt", "x\n")
    linked = mac.host_path(f"/Users/other/Library/Logs/ostradeviceagent{mac.dash}-helper.log")
    linked.symlink_to("../../precious.txt")  # the same file inside the machine and out
    names["helper_logs"] = [helper_log + ".log", helper_log + ".1.log"]
    (mac.state / "who.json").write_text(json.dumps({"*": {"stdout": (
        "nobody   console  Jan  2 09:00\nnobody   ttys000  Jan  2 09:05\nroot     ttys001  Jan  2 09:06\n")}}))
    (mac.state / "pkgutil.json").write_text(json.dumps(
        {f"--forget {names['daemon_label']}.pkg": {"stdout": f"Forgot package '{names['daemon_label']}.pkg' on '/'.\n"}}))
    (mac.state / "calls.log").unlink()
    names["log_dir"] = log_dir
    return names


@pytest.mark.parametrize("purge", [False, True], ids=["keep", "purge"])
def test_uninstall_stops_and_removes_the_agent(mac, purge):
    names = installed_machine(mac)
    config = names["install_dir"] + "/config.yaml"
    res = uninstall(mac, *(["--purge"] if purge else []))
    assert res.returncode == 0, res.stdout + res.stderr
    calls = [(c["tool"], c["args"]) for c in mac.tool_calls() if c["tool"] in ("launchctl", "pkgutil")]
    nobody = 65534
    assert calls == [("launchctl", ["bootout", f"system/{names['daemon_label']}"]),
                     ("launchctl", ["bootout", f"gui/{nobody}/{names['helper_label']}"]),
                     ("pkgutil", ["--forget", f"{names['daemon_label']}.pkg"])]
    for gone in (names["program"], names["daemon_plist"], names["helper_plist"], names["install_dir"] + "/status.json",
                 names["install_dir"] + "/status.sock", f"/etc/newsyslog.d/{names['daemon_label']}.conf"):
        assert not mac.exists(gone), gone
    assert list(mac.ipc_dir.iterdir()) == []
    kept = [config, names["log_dir"] + "/audit/audit.log", names["daemon_log"], names["daemon_err"],
            names["daemon_log"] + ".0.bz2", *names["helper_logs"]]
    for path in kept:
        assert mac.exists(path) != purge, path
    assert mac.host_path("/Users/other/precious.txt").read_text() == "mine\n"  # never through a link
    assert not purge or not mac.exists(names["install_dir"])
    out = res.stdout
    assert f"uninstall: stopped the service (system/{names['daemon_label']})" in out
    assert f"uninstall: stopped the user-session helper of nobody (gui/{nobody}/{names['helper_label']})" in out
    assert f"uninstall: removed program: {names['program']}" in out
    assert f"uninstall: forgot the package receipt {names['daemon_label']}.pkg" in out
    assert out.rstrip().endswith("uninstall: done: the Ostra Device Agent is removed")
    # A second run finds nothing left to do and still succeeds.
    (mac.state / "launchctl.json").write_text(json.dumps(
        {"bootout": {"stderr": "Boot-out failed: 3: No such process\n", "exit": 3}}))
    (mac.state / "pkgutil.json").write_text(json.dumps(
        {"*": {"stderr": f"No receipt for '{names['daemon_label']}.pkg' found at '/'.\n", "exit": 1}}))
    again = uninstall(mac, *(["--purge"] if purge else []))
    assert again.returncode == 0, again.stdout + again.stderr
    assert f"uninstall: the service was not running (system/{names['daemon_label']})" in again.stdout
    assert f"uninstall: no program: {names['program']}" in again.stdout


def test_uninstall_reports_a_failed_step_and_goes_on(mac):
    names = installed_machine(mac)
    (mac.state / "launchctl.json").write_text(json.dumps(
        {f"bootout system/{names['daemon_label']}": {"stderr": "Boot-out failed: 5: Input/output error\n",
                                                     "exit": 5}}))
    res = uninstall(mac)
    assert res.returncode == 1, res.stdout + res.stderr
    assert (f"uninstall: FAILED: could not stop the service (system/{names['daemon_label']}): exit status 5: "
            "Boot-out failed: 5: Input/output error") in res.stdout
    assert not mac.exists(names["program"]) and not mac.exists(names["daemon_plist"])
    assert res.stdout.rstrip().endswith("uninstall: done, with failures (see above)")
    bad = mac.sh([str(KIT / "uninstall"), "--name", "OstraDeviceAgent-Bad"])
    assert bad.returncode == 2 and "not an agent program name" in bad.stderr


# ---- the MDM health checks, against the real program and service ----
MDM = KIT / "mdm"


def agent_name(sb) -> str:
    """The program's name: OstraDeviceAgent, with "-SUFFIX" for a suffixed build."""
    return "OstraDeviceAgent" + sb.dash


def mdm_check(sb, script: str, env=None):
    """An MDM script as the MDM runs it: with AGENT_NAME for a suffixed build."""
    cmd = sb.command([], binary=MDM / script)
    extra = {"OSTRA_AUDIT_GRACE": "0", **({"AGENT_NAME": agent_name(sb)} if sb.suffix else {}), **(env or {})}
    return subprocess.run(cmd, capture_output=True, text=True, env=sb.environment(extra),
                          cwd=sb.cwd, timeout=60, stdin=subprocess.DEVNULL)


def put_program(sb) -> None:
    dest = sb.host_path(sb.install_dir + "/" + agent_name(sb))
    dest.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(getattr(sb, "real_binary", sb.binary), dest)
    dest.chmod(0o755)


def test_mdm_checks_when_not_installed_and_not_running(agent):
    name = agent_name(agent)
    program = f"/Library/Application Support/{name}/{name}"
    assert agent.install_dir + "/" + name == program
    ea = mdm_check(agent, "jamf-extension-attribute")
    assert (ea.returncode, ea.stdout) == (0, "<result>not installed</result>\n")
    audit = mdm_check(agent, "audit")
    assert (audit.returncode, audit.stdout) == (1, f"audit: {name} is not installed ({program}): reinstall\n")
    put_program(agent)
    ea = mdm_check(agent, "jamf-extension-attribute")
    assert (ea.returncode, ea.stdout) == (0, "<result>not running</result>\n")
    audit = mdm_check(agent, "audit")
    assert (audit.returncode, audit.stdout) == (1, f"audit: {name} is not running: reinstall\n")
    agent.write_file(agent.install_dir + "/status.json", "not json", mode=0o640)
    ea = mdm_check(agent, "jamf-extension-attribute")
    assert (ea.returncode, ea.stdout) == (0, "<result>status unreadable</result>\n")
    audit = mdm_check(agent, "audit")
    assert (audit.returncode, audit.stdout) == (1, f"audit: the state of {name} cannot be read: reinstall\n")


def test_mdm_checks_of_a_waiting_and_a_connected_service(service, cloud):
    name = agent_name(service)
    put_program(service)
    proc = service.start([], env={"SSL_CERT_FILE": install_ca(service, cloud)})  # no token anywhere
    wait_state(service, lambda r: r["state"] == "waiting_for_token")
    ea = mdm_check(service, "jamf-extension-attribute")
    assert ea.stdout == "<result>not connected: waiting for an enrollment token</result>\n", ea.stdout
    audit = mdm_check(service, "audit")
    assert audit.returncode == 0, audit.stdout + audit.stderr
    assert audit.stdout.startswith(f"audit: {name} runs but is not connected yet (see: sudo "), audit.stdout
    proc.stop()
    from service_helpers import start_connected
    start_connected(service, cloud)
    wait_state(service, lambda r: r["state"] == "connected")
    ea = mdm_check(service, "jamf-extension-attribute")
    assert ea.stdout == "<result>connected</result>\n"
    audit = mdm_check(service, "audit")
    assert (audit.returncode, audit.stdout) == (0, f"audit: {name} is connected\n")
