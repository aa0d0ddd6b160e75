"""The configurator's logic against the real agent program.

The test driver (configurator_driver, built from the configurator's logic
library) runs in the agent's sandbox, where /usr/bin/osascript is the stand-in
of tests/fakes/bin (laid over /usr/bin by tests/e2e/with-osascript). The app
path given to it lies beside the agent under test, so the driver finds that
agent exactly as the app finds the agent beside its bundle.
"""
import json
import os
import subprocess
from pathlib import Path

import pytest
import yaml

from agent_sandbox import REPO, WRAPPER, agent_binary

WITH_OSASCRIPT = Path(__file__).resolve().parent / "with-osascript"
DEFAULT_URL = "https://cloud.ostra.example"
CANCELED = "Authorization canceled."


def driver_binary() -> Path:
    """$OSTRA_CONFIGURATOR_DRIVER, else the driver of the build that made the agent under test."""
    env = os.environ.get("OSTRA_CONFIGURATOR_DRIVER", "")
    if env:
        path = Path(env)
        return path if path.is_absolute() else REPO / path
    # The agent under test lies in src/agent or in src/agent/stripped.
    for src in agent_binary().parents[1:3]:
        same_build = src / "configurator" / "configurator_driver"
        if same_build.is_file():
            return same_build
    return REPO / "build" / "release" / "src" / "configurator" / "configurator_driver"


def shell_quote(value: str) -> str:
    return "'" + value.replace("'", "'\\''") + "'"


def expected_script(agent_path: str, token: str, url: str, upn: str) -> str:
    command = " ".join([shell_quote(agent_path), "--configure", "--token", shell_quote(token),
                        "--base-url", shell_quote(url), "--upn-override", shell_quote(upn)])
    escaped = command.replace("\\", "\\\\").replace('"', '\\"')
    return f'do shell script "{escaped}" with administrator privileges'


class Driver:
    def __init__(self, agent):
        self.agent = agent
        self.app = str(agent.binary.parent / ("OstraAgentConfigurator" + agent.dash))
        self.layer = agent.root / "osascript-layer"
        self.layer.mkdir(exist_ok=True)
        binary = driver_binary()
        assert binary.is_file(), f"configurator_driver not found at {binary}: build it (scripts/build)"
        self.binary = binary

    def run(self, args, env=None, app=None, read_only_library=False):
        """Runs the driver in the sandbox; returns (stdout lines, result)."""
        cmd = ["unshare", "--mount", "--propagation", "private", "--",
               str(WRAPPER), str(self.agent.library), str(self.agent.ipc_dir), "--",
               str(WITH_OSASCRIPT), str(self.layer), "--"]
        if read_only_library:
            cmd += ["/bin/sh", "-c", 'mount -o remount,bind,ro /Library && exec "$@"', "sh"]
        cmd += [str(self.binary), "--app", app or self.app, *args]
        wrapper_env = self.agent.environment(env)
        if self.agent.suffix:
            wrapper_env["OSTRA_SANDBOX_SUFFIX"] = self.agent.suffix
        res = subprocess.run(cmd, env=wrapper_env, cwd=self.agent.cwd, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120)
        out = res.stdout.decode("utf-8")
        assert res.returncode == 0, f"driver failed ({res.returncode}):\n{out}\n{res.stderr.decode(errors='replace')}"
        return out, res

    def osascript_calls(self):
        return [c["args"] for c in self.agent.tool_calls() if c["tool"] == "osascript"]


def stored(agent):
    text = agent.read_config()
    assert text is not None, "no config.yaml written"
    return yaml.safe_load(text)


def test_check_follows_the_agents_answer(agent):
    d = Driver(agent)
    assert d.run(["check"])[0] == "form\n"
    assert d.run(["check"], env={"ENROLLMENT_TOKEN": "from-env"})[0] == "alreadyConfigured\n"
    agent.write_config('cloud_service:\n  device_secret: "s"\n')
    assert d.run(["check"])[0] == "alreadyConfigured\n"
    assert d.osascript_calls() == []  # the check never asks for administrator rights


@pytest.mark.parametrize("typed,saved", [
    # token, URL, UPN as typed -> as stored
    (("  it's a \"quoted\" \\back\\slash\\ t\u00f8ken \u2014 J\u00fcrgen \u65e5\u672c \n",
      " https://cloud.example/p?a='1'&b=\"2\"\\x ", "\u00e9lodie.o'neil@example.com\t"),
     ("it's a \"quoted\" \\back\\slash\\ t\u00f8ken \u2014 J\u00fcrgen \u65e5\u672c",
      "https://cloud.example/p?a='1'&b=\"2\"\\x", "\u00e9lodie.o'neil@example.com")),
    (("$(touch /tmp/ostra-configurator-pwned) `id` ${HOME}", "   ", " "),
     ("$(touch /tmp/ostra-configurator-pwned) `id` ${HOME}", DEFAULT_URL, "")),
])
def test_values_reach_the_config_file_unchanged(agent, typed, saved):
    d = Driver(agent)
    agent.write_config('cloud_service:\n  base_url: "https://old.example"\n  enrollment_token: "old"\n'
                       '  device_secret: "old-secret"\n  tenant_uuid: "tenant-1"\n'
                       'agent:\n  user_upn_override: "old@example.com"\n  instance_id: "inst-1"\n')
    out, _ = d.run(["submit", *typed])
    assert out == "alreadyConfigured\nsuccess\n"
    cfg = stored(agent)
    assert cfg["cloud_service"]["enrollment_token"] == saved[0]
    assert cfg["cloud_service"]["base_url"] == saved[1]
    assert cfg["agent"]["user_upn_override"] == saved[2]
    assert not cfg["cloud_service"].get("device_secret")
    assert cfg["cloud_service"]["tenant_uuid"] == "tenant-1"
    assert cfg["agent"]["instance_id"] == "inst-1"
    # One run of the runner, with the script built as the app must build it.
    assert d.osascript_calls() == [["-e", expected_script(str(agent.binary.parent / ("OstraDeviceAgent" + agent.dash)),
                                                          *saved)]]
    assert not os.path.exists("/tmp/ostra-configurator-pwned")
    # The agent now reports the configuration.
    assert d.run(["check"])[0] == "alreadyConfigured\n"


def test_cancelled_authentication(agent):
    d = Driver(agent)
    (agent.state / "osascript.json").write_text(json.dumps({"answer": "cancel"}))
    out, _ = d.run(["submit", "tok", "", ""])
    assert out == f"form\nfailure\nmessage:\n{CANCELED}\n"
    assert agent.read_config() is None


def test_agent_failure_is_shown_with_the_agents_message(agent):
    d = Driver(agent)
    agent.write_config('cloud_service:\n  enrollment_token: "old"\n')
    before = agent.read_config()
    out, _ = d.run(["submit", "new-token", "", ""], read_only_library=True)
    lines = out.split("\n")
    assert lines[:4] == ["alreadyConfigured", "failure", "message:", "Configuration command failed:"], out
    detail = lines[4]
    config_path = "/Library/Application Support/OstraDeviceAgent" + agent.dash + "/config.yaml"
    assert "execution error: Configuration failed: failed to write " + config_path + ": " in detail, out
    assert detail.endswith("(1)"), out
    assert agent.read_config() == before


def test_missing_agent(agent):
    d = Driver(agent)
    elsewhere = agent.root / "Applications"
    elsewhere.mkdir()
    app = str(elsewhere / "OstraAgentConfigurator-beta")
    assert d.run(["check"], app=app)[0] == "form\n"
    out, _ = d.run(["submit", "tok", "", ""], app=app)
    assert out == ("form\nfailure\nmessage:\nAgent binary not found at " + str(elsewhere / "OstraDeviceAgent-beta")
                   + ". Re-install the package and try again.\n")
    assert d.osascript_calls() == []
