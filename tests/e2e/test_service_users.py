"""User presence reporting by the running service: USER_REPORT frames at the
cloud simulator, local accounts resolved through Directory Services (the
`dscl` stand-in), a Mosyle database (the real sqlite3 program) and a Chrome
"Local State" file in a home directory below the sandbox's /Users."""
import datetime
import json
import os
import plistlib
import re
import subprocess
import time

from service_helpers import (  # noqa: F401 - fixtures
    E2E_DIR, canned_tools, cloud, service, start_connected, wait_log_count,
)

GATHER = "Gathering logged-in users information (macOS)"


def _reports(sim):
    return [f["json"] for f in sim.frames
            if isinstance(f["json"], dict) and f["json"].get("type") == "USER_REPORT"]


def _set_who(sb, text):
    """Canned `who` output, replaced atomically (the agent may be reading it)."""
    tmp = sb.state / "who.json.tmp"
    tmp.write_text(json.dumps({"": {"stdout": text}}))
    os.replace(tmp, sb.state / "who.json")


def _write_plist(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        plistlib.dump(data, f, fmt=plistlib.FMT_XML)


def _local_state(sb, user, profiles):
    p = sb.users / user / "Library" / "Application Support" / "Google" / "Chrome" / "Local State"
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(json.dumps({"browser": {}, "profile": {"info_cache": profiles}}))


def _identity_sources(sb):
    """alice in Directory Services, bob in Mosyle's database, carol only in Chrome."""
    canned_tools(sb, {"dscl": {
        ". -read /Users/alice EMailAddress": {"stdout": "EMailAddress: alice@ds.example\n"},
    }})
    db = sb.host_path("/Library/Application Support/Mosyle/db/mosyle.db")
    db.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["/usr/bin/sqlite3", str(db),
                    "CREATE TABLE users (username TEXT, email TEXT);"
                    "INSERT INTO users VALUES ('bob', 'bob@mosyle.example');"
                    "INSERT INTO users VALUES ('o''hara', 'ohara@mosyle.example');"],
                   check=True, timeout=30)
    # The organisation's name in the agent account's preferences picks carol's
    # work profile among two managed ones.
    _write_plist(sb.users / "root" / "Library" / "Preferences" / "com.mosyle.macos.business.plist",
                 {"com.mosyle.macos.business.school.schoolName": "Acme"})
    _local_state(sb, "carol", {
        "Default": {"user_name": "carol@gmail.com", "gaia_name": "C", "hosted_domain": "NO_HOSTED_DOMAIN"},
        "Profile 1": {"user_name": "c.partner@partner.example", "hosted_domain": "partner.example"},
        "Profile 2": {"user_name": "carol.k@acme.com", "hosted_domain": "acme.com"},
    })


def _check_user(u):
    assert list(u) == ["idle_time", "login_time", "session_id", "session_state", "username"]
    assert u["session_state"] == "Active"
    assert u["idle_time"] == "0s"
    # RFC 3339 with the zone offset and at most nine fractional digits: the
    # time of the query.
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{1,9})?(Z|[+-]\d\d:\d\d)", u["login_time"])
    assert m, u["login_time"]
    assert not (m[2] or "").endswith("0"), u["login_time"]
    t = datetime.datetime.fromisoformat(m[1] + ("+00:00" if m[3] == "Z" else m[3]))
    assert abs(datetime.datetime.now(datetime.timezone.utc) - t) < datetime.timedelta(minutes=10)


def test_reports_first_check_and_changes_only(service, cloud):
    _identity_sources(service)
    _set_who(service, "alice    console  Dec 15 09:00\n"
                      "bob      ttys000  Dec 15 09:01\n"
                      "alice    ttys001  Dec 15 09:02\n")
    proc = start_connected(service, cloud, user_check_interval=1, log_level="DEBUG")
    first = cloud.wait_frames(lambda f: isinstance(f["json"], dict)
                              and f["json"].get("type") == "USER_REPORT", 1, timeout=30)[0]["json"]
    assert list(first) == ["data", "timestamp", "type"]
    data = first["data"]
    assert list(data) == ["count", "users"]
    assert data["count"] == 2
    assert [(u["username"], u["session_id"]) for u in data["users"]] == [
        ("alice@ds.example", 1), ("bob@mosyle.example", 0)]
    for u in data["users"]:
        _check_user(u)

    # The same users in another order (and other terminals): no report.
    _set_who(service, "bob ttys004 Dec 15 10:00\nalice console Dec 15 09:00\n")
    seen = service.log_text().count(GATHER)
    assert wait_log_count(proc, GATHER, seen + 3, timeout=30), service.log_text()
    assert len(_reports(cloud)) == 1

    # bob leaves, carol arrives: a report, carol resolved through Chrome.
    _set_who(service, "alice console\ncarol ttys002\n")
    cloud.wait_frames(lambda f: isinstance(f["json"], dict)
                      and f["json"].get("type") == "USER_REPORT", 2, timeout=30)
    second = _reports(cloud)[1]["data"]
    assert second["count"] == 2
    assert [u["username"] for u in second["users"]] == ["alice@ds.example", "carol.k@acme.com"]

    res = proc.stop()
    assert res.returncode == 0, res.describe()
    log = res.log
    assert "Starting user checking loop (interval: 1s)" in log
    assert "Resolved user alice to email: alice@ds.example" in log
    assert "Resolved user bob to email: bob@mosyle.example" in log
    assert "Resolved user carol to email: carol.k@acme.com" in log
    assert log.count("User report sent successfully") == 2
    assert "User checking stopped" in log
    # Programs ran by name with their arguments, the Mosyle lookup not through a stand-in.
    calls = service.tool_calls()
    assert {"tool": "dscl", "args": [".", "-read", "/Users/alice", "EMailAddress"]} in calls
    assert not any(c["tool"] == "sqlite3" for c in calls)
    assert len(_reports(cloud)) == 2


def test_unchanged_users_leave_no_line_at_the_default_level(service, cloud):
    # The check runs every interval; at the default level only a change
    # (the first check's report) is logged, never the check itself.
    _identity_sources(service)
    _set_who(service, "alice console\nbob ttys000\n")
    proc = start_connected(service, cloud, user_check_interval=1)
    cloud.wait_frames(lambda f: isinstance(f["json"], dict)
                      and f["json"].get("type") == "USER_REPORT", 1, timeout=30)
    deadline = time.monotonic() + 30
    while sum(c["tool"] == "who" for c in service.tool_calls()) < 4:
        assert time.monotonic() < deadline, service.tool_calls()
        time.sleep(0.2)
    res = proc.stop()
    assert res.returncode == 0, res.describe()
    assert res.log.count("User changes detected, reporting to server (2 users)") == 1
    assert res.log.count("User report sent successfully") == 1
    for narration in (GATHER, "Resolved user", "logged-in users (macOS)"):
        assert narration not in res.log, narration
    assert len(_reports(cloud)) == 1


def test_nobody_in_who_reports_the_agent_account(service, cloud):
    # `who` lists nobody: the service's own account (root) stands in, so the
    # cloud never sees an empty list at the first check.
    _set_who(service, "\n")
    canned_tools(service, {"dscl": {}})
    proc = start_connected(service, cloud, user_check_interval=1, log_level="DEBUG")
    report = cloud.wait_frames(lambda f: isinstance(f["json"], dict)
                               and f["json"].get("type") == "USER_REPORT", 1, timeout=30)[0]["json"]
    assert report["data"]["count"] == 1
    assert [(u["username"], u["session_id"]) for u in report["data"]["users"]] == [("root", 0)]

    # A failing `who` falls back the same way: same user, no new report.
    (service.state / "who.json").write_text(json.dumps({"": {"stdout": "", "exit": 1}}))
    seen = service.log_text().count(GATHER)
    assert wait_log_count(proc, GATHER, seen + 2, timeout=30)
    assert len(_reports(cloud)) == 1
    res = proc.stop()
    assert res.returncode == 0, res.describe()


def test_override_is_reported_once_over_the_service_life(service, cloud):
    upn = 'Fixed.User@corp.example'
    _set_who(service, "alice console\n")
    proc = start_connected(service, cloud, user_check_interval=1, log_level="DEBUG", upn_override=upn)
    report = cloud.wait_frames(lambda f: isinstance(f["json"], dict)
                               and f["json"].get("type") == "USER_REPORT", 1, timeout=30)[0]["json"]
    assert [(u["username"], u["session_id"]) for u in report["data"]["users"]] == [(upn, 0)]
    assert wait_log_count(proc, "Detected 1 logged-in users", 4, timeout=30), service.log_text()
    res = proc.stop()
    assert res.returncode == 0, res.describe()
    assert len(_reports(cloud)) == 1
    assert f'User detection bypassed: reporting fixed UPN override "{upn}"' in res.log
    assert GATHER not in res.log
    assert not any(c["tool"] in ("who", "dscl") for c in service.tool_calls())
    assert "User checking stopped" in res.log


def test_hostile_names_reach_the_cloud_unchanged(service, cloud):
    # A quote in a name is matched literally by the database query; a name
    # that would rewrite an unquoted query finds nothing and stays local.
    _identity_sources(service)
    _set_who(service, "o'hara console\nx'OR'1'='1 ttys001\n")
    proc = start_connected(service, cloud, user_check_interval=1)
    report = cloud.wait_frames(lambda f: isinstance(f["json"], dict)
                               and f["json"].get("type") == "USER_REPORT", 1, timeout=30)[0]["json"]
    assert [u["username"] for u in report["data"]["users"]] == ["ohara@mosyle.example", "x'OR'1'='1"]
    res = proc.stop()
    assert res.returncode == 0, res.describe()


def test_stop_during_a_hanging_tool(service, cloud):
    # A Directory Services lookup that never answers: SIGTERM still ends the
    # service at once, the cut-short check reports nothing, and the loop says
    # it stopped.
    _set_who(service, "alice console\n")
    canned_tools(service, {"dscl": {"*": {"stdout": "", "sleep": 600}}})
    proc = start_connected(service, cloud, user_check_interval=1)
    assert proc.wait_until(lambda: any(c["tool"] == "dscl" for c in service.tool_calls()), 30)
    res = proc.stop(timeout=20)
    assert res.returncode == 0, res.describe()
    assert "User checking stopped" in res.log
    assert _reports(cloud) == []
