"""scripts/package-macos against stand-ins of the Apple tools
(tests/fakes/packaging: cmake, lipo, codesign, pkgbuild, productbuild, xcrun,
pkgutil, spctl and uname answering Darwin), which record their arguments:
each step's arguments and their order, the payload and scripts the component
package gets (checked against where the real program installs itself), the
refusals before any work (a missing identity, a bad team identifier), a
notarization that is not Accepted, and --dry-run. Only the script's own logic
is tested here; the tools' real work needs a Mac."""
from __future__ import annotations

import json
import plistlib
import subprocess
from pathlib import Path

import pytest

from agent_sandbox import REPO, agent_binary, sandbox_unavailable_reason
from mac_machine import MacMachine

SCRIPT = REPO / "scripts" / "package-macos"
FAKES = REPO / "tests" / "fakes" / "packaging" / "bin"
KIT = REPO / "deploy" / "macos"
IDENTITIES = {
    "DEVELOPER_ID_APPLICATION": "Developer ID Application: Brennix Ltd (ABCDE12345)",
    "DEVELOPER_ID_INSTALLER": "Developer ID Installer: Brennix Ltd (ABCDE12345)",
    "APPLE_TEAM_ID": "ABCDE12345",
    "NOTARY_PROFILE": "ostra-notary",
}


class Packager:
    def __init__(self, tmp: Path):
        self.state = tmp / "state"
        self.state.mkdir()
        self.output = tmp / "out"
        # What scripts/build-deps-macos leaves: the universal static archives.
        self.deps = tmp / "deps"
        (self.deps / "lib").mkdir(parents=True)
        for lib in ("libssl.a", "libcrypto.a", "libyaml-cpp.a"):
            (self.deps / "lib" / lib).write_bytes(b"!<arch>\n")

    def run(self, *args: str, env=None, suffix: str = "", drop=()) -> subprocess.CompletedProcess:
        e = {"PATH": f"{FAKES}:/usr/bin:/bin", "HOME": str(self.state), "LANG": "C.UTF-8",
             "OSTRA_FAKE_STATE": str(self.state), "OSTRA_FAKE_AGENT_PROGRAM": str(agent_binary()),
             "OSTRA_FAKE_HELPER_PROGRAM": str(agent_binary().parent / "OstraDeviceAgentHelper"),
             "OSTRA_FAKE_AGENT_NAME": "OstraDeviceAgent" + (f"-{suffix}" if suffix else ""),
             "OSTRA_DEPS_PREFIX": str(self.deps)}
        e.update({k: v for k, v in IDENTITIES.items() if k not in drop})
        e.update(env or {})
        argv = [str(SCRIPT), "--output", str(self.output), *(["--suffix", suffix] if suffix else []), *args]
        return subprocess.run(argv, capture_output=True, text=True, env=e, timeout=120, stdin=subprocess.DEVNULL)

    def calls(self) -> list:
        p = self.state / "calls.log"
        return [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []


@pytest.fixture
def packager(tmp_path):
    if not agent_binary().is_file():
        pytest.fail(f"agent program not found at {agent_binary()}")
    return Packager(tmp_path)


def steps(calls: list) -> list:
    """Each call as (tool, the arguments that say what it does)."""
    return [(c["tool"], c["args"][:2]) for c in calls if c["tool"] != "uname"]


@pytest.mark.parametrize("suffix", ["", "lab2"], ids=["default", "suffixed"])
def test_every_step_in_order_with_its_arguments(packager, suffix):
    res = packager.run(suffix=suffix)
    assert res.returncode == 0, res.stdout + res.stderr
    dash, dot = (f"-{suffix}", f".{suffix}") if suffix else ("", "")
    name = "OstraDeviceAgent" + dash
    out = packager.output
    staged = f"{out}/work{dash}/root/Library/Application Support/{name}/{name}"
    helper = f"{out}/work{dash}/root/Library/Application Support/{name}/OstraDeviceAgentHelper{dash}"
    product = f"{out}/{name}-1.0.0.pkg"
    pkg_id = f"com.brennix.ostradeviceagent{dot}.pkg"
    calls = [c for c in packager.calls() if c["tool"] != "uname"]
    assert steps(calls) == [
        ("cmake", ["-S", str(REPO)]), ("cmake", ["--build", f"{REPO}/build/macos-universal{dash}"]),
        ("lipo", ["-archs", f"{REPO}/build/macos-universal{dash}/src/agent/{name}"]),
        ("codesign", ["--force", "--options"]), ("codesign", ["-dv", "--verbose=2"]), ("codesign", ["-d", "-r-"]),
        ("codesign", ["--force", "--options"]),
        ("pkgbuild", ["--root", f"{out}/work{dash}/root"]),
        ("productbuild", ["--distribution", f"{out}/work{dash}/distribution.xml"]),
        ("xcrun", ["notarytool", "submit"]), ("xcrun", ["stapler", "staple"]),
        ("codesign", ["--verify", "--strict"]), ("codesign", ["--verify", "--strict"]),
        ("pkgutil", ["--check-signature", product]), ("spctl", ["--assess", "--type"]),
    ]
    configure = calls[0]["args"]
    for arg in ("-DCMAKE_OSX_ARCHITECTURES=arm64;x86_64", "-DOSTRA_APPLE_STATIC_DEPS=ON",
                f"-DCMAKE_PREFIX_PATH={packager.deps}", f"-DOPENSSL_ROOT_DIR={packager.deps}",
                f"-DOSTRA_INSTANCE_SUFFIX={suffix}", "-DCMAKE_BUILD_TYPE=Release"):
        assert arg in configure
    assert calls[3]["args"] == ["--force", "--options", "runtime", "--timestamp", "--identifier",
                                f"com.brennix.ostradeviceagent{dot}", "--sign",
                                IDENTITIES["DEVELOPER_ID_APPLICATION"], staged]
    assert calls[6]["args"] == ["--force", "--options", "runtime", "--timestamp", "--identifier",
                                f"com.brennix.ostradeviceagent{dot}.helper", "--sign",
                                IDENTITIES["DEVELOPER_ID_APPLICATION"], helper]
    pkgbuild = calls[7]
    assert pkgbuild["args"] == ["--root", f"{out}/work{dash}/root", "--identifier", pkg_id, "--version", "1.0.0",
                                "--scripts", f"{out}/work{dash}/scripts", "--install-location", "/",
                                "--ownership", "recommended", f"{out}/work{dash}/{name}-component.pkg"]
    # The payload holds the program and the helper program beside it (no bundle: nothing to
    # relocate), at their install paths.
    assert sorted((path, mode) for path, mode, _ in pkgbuild["root"]) == [
        (f"Library/Application Support/{name}/{name}", "0o755"),
        (f"Library/Application Support/{name}/OstraDeviceAgentHelper{dash}", "0o755")]
    assert pkgbuild["scripts"] == [["agent-name", "0o644", name], ["newsyslog.conf", "0o644",
                                   (KIT / "newsyslog.conf").read_text().splitlines()[0]],
                                   ["postinstall", "0o755", "#!/bin/bash"]]
    assert calls[8]["args"] == ["--distribution", f"{out}/work{dash}/distribution.xml", "--package-path",
                                f"{out}/work{dash}", "--sign", IDENTITIES["DEVELOPER_ID_INSTALLER"], product]
    dist = (out / f"work{dash}" / "distribution.xml").read_text()
    assert f'<pkg-ref id="{pkg_id}" version="1.0.0" onConclusion="none">{name}-component.pkg</pkg-ref>' in dist
    assert calls[9]["args"] == ["notarytool", "submit", product, "--keychain-profile", "ostra-notary", "--wait",
                                "--output-format", "json"]
    assert calls[10]["args"] == ["stapler", "staple", product]
    assert calls[11]["args"] == ["--verify", "--strict", "--verbose=2", staged]
    assert calls[12]["args"] == ["--verify", "--strict", "--verbose=2", helper]
    assert calls[14]["args"] == ["--assess", "--type", "install", "--verbose=2", product]
    # The profiles, filled in for this build.
    fda = plistlib.loads((out / "profiles" / "com.brennix.ostradeviceagent.fulldiskaccess.mobileconfig").read_bytes())
    entry = fda["PayloadContent"][0]["Services"]["SystemPolicyAllFiles"][0]
    assert entry["CodeRequirement"] == ('identifier "com.brennix.ostradeviceagent" and anchor apple generic and '
                                        'certificate leaf[subject.OU] = "ABCDE12345"')
    assert entry["Identifier"] == staged[len(f"{out}/work{dash}/root"):]
    items = plistlib.loads((out / "profiles" / "com.brennix.ostradeviceagent.loginitems.mobileconfig").read_bytes())
    assert {r["RuleType"]: r["RuleValue"] for r in items["PayloadContent"][0]["Rules"]}["TeamIdentifier"] == "ABCDE12345"
    assert res.stdout.rstrip().endswith(f"package-macos: done: {product}")


def test_the_payload_path_is_where_the_program_installs_itself(packager, tmp_path):
    """The payload's path for the default build is the staged path the real
    program's --install uses (read back from the property list it writes)."""
    reason = sandbox_unavailable_reason()
    if reason:
        pytest.skip(reason)
    names = MacMachine(tmp_path / "mac", binary=agent_binary()).names_from_install()
    assert packager.run().returncode == 0
    [pkgbuild] = [c for c in packager.calls() if c["tool"] == "pkgbuild"]
    assert "/" + pkgbuild["root"][0][0] == names["program"]


@pytest.mark.parametrize("missing", list(IDENTITIES))
def test_a_missing_identity_stops_before_any_work(packager, missing):
    res = packager.run(drop=(missing,))
    assert res.returncode == 1
    assert f"package-macos: missing in the environment: {missing}" in res.stderr
    assert packager.calls() == [] and not packager.output.exists()


def test_a_bad_team_identifier_or_suffix_stops_before_any_work(packager):
    res = packager.run(env={"APPLE_TEAM_ID": "abc"})
    assert res.returncode == 1 and "APPLE_TEAM_ID must be ten letters and digits" in res.stderr
    res = packager.run(suffix="Lab_2")
    assert res.returncode == 1 and "invalid suffix Lab_2" in res.stderr
    assert packager.calls() == []


@pytest.mark.parametrize("lib", ["libssl.a", "libyaml-cpp.a"])
def test_missing_universal_libraries_stop_before_any_work(packager, lib):
    (packager.deps / "lib" / lib).unlink()
    res = packager.run()
    assert res.returncode == 1
    assert f"no {packager.deps}/lib/{lib}: run scripts/build-deps-macos first" in res.stderr
    assert [c["tool"] for c in packager.calls()] == ["uname"] and not packager.output.exists()


def test_a_program_signed_for_another_team_is_refused(packager):
    res = packager.run(env={"OSTRA_FAKE_TEAM_ID": "ZZZZZ99999"})
    assert res.returncode == 1
    assert "the program is signed for team ZZZZZ99999, not APPLE_TEAM_ID ABCDE12345" in res.stderr
    assert "pkgbuild" not in [c["tool"] for c in packager.calls()]


@pytest.mark.parametrize("status", ["Invalid", "Rejected", "In Progress"])
def test_notarization_must_be_accepted(packager, status):
    res = packager.run(env={"OSTRA_FAKE_NOTARY_STATUS": status})
    assert res.returncode == 1
    assert f"notarization ended with status {status} (submission 2efe2717-52ef-43a5-96dc-0797e4ca1041), " \
           "not Accepted" in res.stderr
    tools = [(c["tool"], c["args"][:2]) for c in packager.calls()]
    assert ("xcrun", ["notarytool", "log"]) in tools  # Apple's reasons are shown
    assert ("xcrun", ["stapler", "staple"]) not in tools and "spctl" not in [t for t, _ in tools]


def test_dry_run_prints_every_step_and_runs_none(packager):
    res = packager.run("--dry-run")
    assert res.returncode == 0, res.stderr
    assert packager.calls() == []
    commands = [line.strip() for line in res.stdout.splitlines() if line.startswith("    ")]
    tools = [c.split()[0] for c in commands]
    assert tools == ["cmake", "cmake", "lipo", f"{REPO}/build/macos-universal/src/agent/OstraDeviceAgent", "rm",
                     "mkdir", "install", "install", "codesign", "codesign", "codesign", "codesign", "install",
                     "install", "pkgbuild", "productbuild", "xcrun", "xcrun", "codesign", "codesign", "pkgutil",
                     "spctl"]
    assert any(c.startswith("xcrun notarytool submit") and "--keychain-profile ostra-notary" in c for c in commands)
    assert not packager.output.exists()
