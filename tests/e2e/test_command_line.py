"""The agent program's command line and start-up, run for real in a sandbox."""
import os
import re
import signal

import pytest

VERSION_LINE = "Ostra Device Agent v1.0.0\n"
HELP_TEXTS = [
    "Install the service",
    "Uninstall the service",
    "Start the service",
    "Stop the service",
    "Path to configuration file",
    "Show version",
    "Run as user session helper (internal use)",
    "Interactively configure enrollment token / base URL / UPN override",
    "Enrollment token (with --configure, skips the prompt)",
    "Cloud service base URL (with --configure, defaults to ",
    "Optional user UPN override (with --configure)",
    "Exit 0 iff an enrollment token is configured from any source",
    "Show whether the service runs and what it does (exit 0 connected, 3 not running, 4 not connected)",
    "Check the installation, configuration and the way to the cloud (exit 0 all pass)",
    "With --status or --doctor: print JSON",
]
# One whole line of the service log, as it is also written to standard output.
LOG_LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(DEBUG|INFO|WARN|ERROR)\] [^\n]*")
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
# A loopback address where nothing listens: the agent must never reach out.
NOWHERE = "http://127.0.0.1:9"
BROKEN_YAML = "cloud_service: [unclosed\n  enrollment_token: \"x\"\n"
EVERY_MODE_BUT_VERSION = [
    [], ["--has-config"], ["--configure", "--token", "t"], ["--user-session"],
    ["--install"], ["--uninstall"], ["--start"], ["--stop"],
]


def yaml_value(text, key):
    """The scalar value of `key` in a saved config.yaml (quotes removed), or None."""
    m = re.search(rf"^\s+{re.escape(key)}:[ \t]*(.*)$", text or "", re.M)
    if not m:
        return None
    v = m.group(1).strip()
    if len(v) >= 2 and v[0] == v[-1] and v[0] in "\"'":
        v = v[1:-1]
    return v


class TestVersion:
    def test_version_ignores_a_broken_config(self, agent):
        for args in (["--version"], ["-version"], ["--version=true"]):
            res = agent.run(args)
            assert res.returncode == 0, res.describe()
            assert res.stdout == VERSION_LINE
            assert res.stderr == ""
        agent.write_config(BROKEN_YAML)
        res = agent.run(["--version"])
        assert (res.returncode, res.stdout, res.stderr) == (0, VERSION_LINE, ""), res.describe()

    def test_version_with_install_prints_only_the_version(self, agent):
        agent.write_config(BROKEN_YAML)
        res = agent.run(["--version", "--install"])
        assert (res.returncode, res.stdout, res.stderr) == (0, VERSION_LINE, ""), res.describe()
        assert not agent.exists("/Library/LaunchDaemons")
        assert agent.read_config() == BROKEN_YAML
        assert [c for c in agent.tool_calls() if c["tool"] == "defaults"] == []  # config not read


class TestOptionErrors:
    @pytest.mark.parametrize("args,message", [
        (["--bogus"], "flag provided but not defined: -bogus"),
        (["--install", "-Version"], "flag provided but not defined: -Version"),
        (["--version=maybe"], "invalid boolean value \"maybe\" for -version: parse error"),
        (["--config"], "flag needs an argument: -config"),
    ])
    def test_bad_option_exits_2_with_the_option_list(self, agent, args, message):
        res = agent.run(args)
        assert res.returncode == 2, res.describe()
        assert res.stdout == ""
        assert res.stderr.startswith(message + "\n"), res.stderr
        positions = [res.stderr.find(h) for h in HELP_TEXTS]
        assert -1 not in positions, res.stderr
        assert positions == sorted(positions), "options not in registration order"

    @pytest.mark.parametrize("flag", ["-h", "--help", "-help"])
    def test_help_exits_0(self, agent, flag):
        agent.write_config(BROKEN_YAML)
        res = agent.run([flag, "--install"])
        assert res.returncode == 0, res.describe()
        assert res.stdout == ""
        assert all(h in res.stderr for h in HELP_TEXTS), res.stderr

    def test_arguments_after_the_first_non_option_are_ignored(self, agent):
        res = agent.run(["--version", "extra", "--bogus"])
        assert (res.returncode, res.stdout) == (0, VERSION_LINE), res.describe()


class TestHasConfig:
    CASES = [
        # name, config.yaml (None: absent), managed prefs (None: absent), env, status
        ("nothing anywhere", None, None, {}, 1),
        ("enrollment token from the environment only", None, None,
         {"ENROLLMENT_TOKEN": "tok-env"}, 0),
        ("empty ENROLLMENT_TOKEN counts as unset", None, None, {"ENROLLMENT_TOKEN": ""}, 1),
        ("device secret in the file only", "cloud_service:\n  device_secret: \"sec\"\n", None, {}, 0),
        ("token in the file", "cloud_service:\n  enrollment_token: \"tok\"\n", None, {}, 0),
        ("device secret from the environment", None, None, {"DEVICE_SECRET": "s"}, 0),
        ("managed-preference token only", None, {"EnrollmentToken": "tok-mdm"}, {}, 0),
        ("managed preferences without a token", None,
         {"BaseURL": "https://mdm.example", "UserUPNOverride": "a@b"}, {}, 1),
        ("file without credentials", "cloud_service:\n  base_url: \"https://x\"\n"
         "agent:\n  device_id: \"d\"\n", None, {}, 1),
        ("empty file", "", None, {}, 1),
    ]

    @pytest.mark.parametrize("name,config,prefs,env,status", CASES, ids=[c[0] for c in CASES])
    def test_truth_table(self, agent, name, config, prefs, env, status):
        if config is not None:
            agent.write_config(config)
        agent.set_managed_prefs(prefs)
        res = agent.run(["--has-config"], env=env)
        assert res.returncode == status, res.describe()
        assert (res.stdout, res.stderr) == ("", "")
        assert res.config == config  # nothing written

    def test_managed_preferences_are_read_with_defaults(self, agent):
        agent.set_managed_prefs({"EnrollmentToken": "tok-mdm"})
        assert agent.run(["--has-config"]).returncode == 0
        calls = [c["args"] for c in agent.tool_calls() if c["tool"] == "defaults"]
        assert ["read", agent.managed_prefs_path, "EnrollmentToken"] in calls, calls

    @pytest.mark.parametrize("config,status", [
        ("cloud_service:\n  enrollment_token: \"tok\"\n", 0),
        ("agent:\n  device_id: \"d\"\n", 1),
    ])
    def test_has_config_wins_over_configure(self, agent, config, status):
        agent.write_config(config)
        res = agent.run(["--has-config", "--configure", "--token", "new"])
        assert res.returncode == status, res.describe()
        assert (res.stdout, res.stderr) == ("", "")
        assert res.config == config


class TestBrokenConfiguration:
    @pytest.mark.parametrize("args", EVERY_MODE_BUT_VERSION, ids=lambda a: " ".join(a) or "service")
    def test_unparseable_file_fails_every_mode_but_version(self, agent, args):
        agent.write_config(BROKEN_YAML)
        res = agent.run(args)
        assert res.returncode == 1, res.describe()
        assert res.stderr.startswith("Failed to load configuration: failed to parse config file: ")
        assert res.stderr.endswith("\n") and res.stderr.count("\n") == 1, res.stderr
        assert "instance ID" not in res.log
        assert agent.read_config() == BROKEN_YAML
        assert not agent.exists("/Library/LaunchDaemons")

    BAD_INPUTS = [
        ("text in a number", "cloud_service:\n  retry_delay: soon\n", "parse"),
        ("text in a boolean", "security:\n  allow_scripts: maybe\n", "parse"),
        ("a list where a number belongs", "security:\n  rate_limit_rps: [1, 2]\n", "parse"),
        ("a YAML list document", "- cloud_service\n- agent\n", "parse"),
        ("a plain text document", "hello world\n", "parse"),
        ("a section that is a list", "cloud_service:\n  - enrollment_token\n", "parse"),
        ("binary junk", bytes(range(256)) * 64, "parse"),
        ("a huge junk file", b"{[" * (4 * 1024 * 1024), "(read|parse)"),
        ("a number far too large", "cloud_service:\n  retry_delay: 99999999999999999999999\n",
         "parse"),
        ("a directory at the path", None, "read"),
    ]

    @pytest.mark.parametrize("name,content,kind", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
    def test_bad_input_gives_a_clear_message(self, agent, name, content, kind):
        if content is None:
            agent.host_path(agent.config_path).mkdir(parents=True)
        else:
            agent.write_config(content)
        for args in (["--has-config"], []):
            res = agent.run(args, env={"ENROLLMENT_TOKEN": "tok"}, timeout=60)
            assert res.returncode == 1, res.describe()
            prefix = f"Failed to load configuration: failed to {kind} config file: "
            assert re.match(prefix, res.stderr), res.stderr[:500]
            assert res.stderr.count("\n") == 1 and len(res.stderr) < 2000, res.stderr[:500]
            # No stray output: whole log lines only.
            *lines, rest = res.stdout.split("\n")
            assert rest == "" and all(LOG_LINE.fullmatch(line) for line in lines), res.stdout[:2000]

    def test_file_given_with_config_option(self, agent):
        other = "/Library/other/agent.yaml"
        agent.write_file(other, "cloud_service:\n  device_secret: \"s\"\n")
        agent.write_config(BROKEN_YAML)  # the default file is not consulted
        res = agent.run(["--config", other, "--has-config"])
        assert res.returncode == 0, res.describe()
        res = agent.run(["--config=/Library/missing.yaml", "--has-config"])
        assert res.returncode == 1, res.describe()


def run_service_until_saved(agent, args=(), env=None):
    """Starts the service mode and returns its result once the instance identifier
    is settled (reused, or generated and then saved or warned about) and the agent
    has ended, stopping it with SIGTERM if the service keeps running."""
    before = len(agent.log_text())
    proc = agent.start(list(args), env=env)

    def settled():
        log = agent.log_text()[before:]
        if "Using existing instance ID" in log or "Failed to save config" in log:
            return True
        return "Generated new instance ID" in log and "instance_id" in (agent.read_config() or "")

    proc.wait_until(lambda: not proc.running() or settled(), timeout=30)
    res = proc.stop()
    res.log = res.log[before:]
    return res


class TestInstanceIdentifier:
    def test_generated_saved_and_reused(self, agent):
        agent.write_config(f"cloud_service:\n  base_url: \"{NOWHERE}\"\n"
                           "agent:\n  device_id: \"host-1\"\n  log_level: \"INFO\"\n")
        first = run_service_until_saved(agent)
        m = re.search(r"\[INFO\] Generated new instance ID: (\S+)\n", first.log)
        assert m, first.describe()
        instance_id = m.group(1)
        assert UUID4.match(instance_id), instance_id
        assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] Generated new instance ID: ",
                         first.log, re.M), first.log
        assert yaml_value(first.config, "instance_id") == instance_id, first.config
        assert yaml_value(first.config, "device_id") == "host-1"
        assert yaml_value(first.config, "base_url") == NOWHERE
        assert "Detected cloned VM" not in first.log
        # Still waiting for credentials: SIGTERM ends it there by its default action.
        assert first.returncode == -signal.SIGTERM, first.describe()

        second = run_service_until_saved(agent)
        assert f"[INFO] Using existing instance ID: {instance_id}\n" in second.log, second.describe()
        assert "Generated new instance ID" not in second.log
        assert yaml_value(second.config, "instance_id") == instance_id
        assert second.returncode == -signal.SIGTERM, second.describe()

    def test_each_machine_gets_its_own_identifier(self, agent, tmp_path):
        from agent_sandbox import AgentSandbox
        other = AgentSandbox(tmp_path / "other")
        ids = []
        for sandbox in (agent, other):
            sandbox.write_config(f"cloud_service:\n  base_url: \"{NOWHERE}\"\n")
            run_service_until_saved(sandbox)
            ids.append(yaml_value(sandbox.read_config(), "instance_id"))
        assert all(i and UUID4.match(i) for i in ids), ids
        assert ids[0] != ids[1]

    def test_cloned_machine_is_forced_to_re_enroll(self, agent):
        agent.write_config(
            "cloud_service:\n"
            f"  base_url: \"{NOWHERE}\"\n"
            "  enrollment_token: \"tok-keep\"\n"
            "  device_secret: \"secret-from-image\"\n"
            "  tenant_uuid: \"tenant-keep\"\n"
            "agent:\n"
            "  device_id: \"device-from-image\"\n")
        res = run_service_until_saved(agent)
        log = res.log
        gen = log.find("[INFO] Generated new instance ID: ")
        clone = log.find("[INFO] Detected cloned VM (credentials exist but no instance ID)"
                         " - forcing re-enrollment\n")
        assert gen != -1 and clone > gen, res.describe()
        cfg = res.config
        assert UUID4.match(yaml_value(cfg, "instance_id") or ""), cfg
        assert yaml_value(cfg, "device_secret") == "", cfg
        assert yaml_value(cfg, "device_id") == "", cfg
        assert yaml_value(cfg, "enrollment_token") == "tok-keep"
        assert yaml_value(cfg, "tenant_uuid") == "tenant-keep"
        assert "secret-from-image" not in cfg

    def test_unwritable_config_location_only_warns(self, agent):
        # No file there (so defaults load), and its directory cannot be created.
        res = run_service_until_saved(agent, ["--config", "/proc/ostra-none/config.yaml"],
                                      env={"BASE_URL": NOWHERE})
        assert "[INFO] Generated new instance ID: " in res.log, res.describe()
        assert "[WARN] Failed to save config with new instance ID: " in res.log, res.describe()
