"""--configure run for real in a sandbox: from the options, interactively
through a real pseudo-terminal, as an ordinary user, with targets that cannot
be written, and picked up by a service that waits for credentials."""
import os
import pty
import select
import subprocess
import termios
import time

from service_helpers import (  # noqa: F401 - fixtures
    cloud, full_config, parse_config, service, service_env,
)

CONFIG = "/Library/Application Support/OstraDeviceAgent/config.yaml"
DEFAULT_URL_PREFIX = "https://"
DONE = ("\u2713 Wrote config to {}\n"
        "\u2713 Daemon will pick up the new configuration on its next poll (within ~30s)\n")
NOBODY_ID = 42424

EXISTING = full_config("https://old.example", token="old-token", secret="old-secret", tenant="tenant-1",
                       device_id="device-1", instance_id="inst-1", log_level="DEBUG")


def run_in_sandbox(agent, argv, stdin_data=None, env=None) -> subprocess.CompletedProcess:
    """Runs `argv` (its first element executed inside the sandbox) to completion."""
    cmd = agent.command(argv[1:], binary=argv[0])
    return subprocess.run(cmd, capture_output=True, text=True, env=agent.environment(env), cwd=agent.cwd,
                          timeout=60, input=stdin_data if stdin_data is not None else "")


def configure(agent, *args, stdin_data=""):
    return run_in_sandbox(agent, [str(agent.binary), "--configure", *args], stdin_data=stdin_data)


def default_base_url(agent) -> str:
    # A fresh install writes the defaults; read the default base URL from them.
    res = run_in_sandbox(agent, [str(agent.binary), "--configure", "--token", "probe",
                                 "--config", "/Library/probe.yaml"])
    assert res.returncode == 0, res.stderr
    return parse_config(agent.read_file("/Library/probe.yaml"))["base_url"]


class Terminal:
    """The agent on a real pseudo-terminal: its standard input and output."""

    def __init__(self, agent, args):
        self.master, slave = pty.openpty()
        cmd = agent.command(args)
        self.proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                                     env=agent.environment(), cwd=agent.cwd, start_new_session=True)
        os.close(slave)
        self.seen = b""

    def read_until(self, text: str, timeout: float = 30) -> str:
        want = text.encode()
        deadline = time.monotonic() + timeout
        while want not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} not shown; the terminal shows {self.seen!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the other side is gone
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"{text!r} not shown before the end; the terminal shows {self.seen!r}")
                self.seen += chunk
        return self.seen.decode()

    def type(self, text: str) -> None:
        os.write(self.master, text.encode())

    def finish(self, timeout: float = 30):
        """Waits for the agent, reads what remains on the terminal; returns (status, stderr)."""
        stderr = self.proc.communicate(timeout=timeout)[1].decode()
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.seen += chunk
        return self.proc.returncode, stderr

    def echo_enabled(self) -> bool:
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


def test_options_set_the_three_values_and_clear_the_secret(agent):
    agent.write_config(EXISTING)
    res = configure(agent, "--token", "new-token", "--base-url", "https://new.example",
                    "--upn-override", "me@example.com")
    assert res.returncode == 0, res.stderr
    assert res.stdout == DONE.format(CONFIG)
    assert res.stderr == ""
    cfg = parse_config(agent.read_config())
    assert (cfg["enrollment_token"], cfg["base_url"], cfg["user_upn_override"], cfg["device_secret"]) == \
        ("new-token", "https://new.example", "me@example.com", "")
    assert (cfg["device_id"], cfg["tenant_uuid"], cfg["instance_id"], cfg["log_level"]) == \
        ("device-1", "tenant-1", "inst-1", "DEBUG")


def test_token_alone_takes_the_default_url_and_clears_the_override(agent):
    default_url = default_base_url(agent)
    assert default_url.startswith(DEFAULT_URL_PREFIX)
    agent.write_config(EXISTING.replace('user_upn_override: ""', 'user_upn_override: "old@example.com"'))
    res = configure(agent, "--token", "  spaced  ")
    assert res.returncode == 0, res.stderr
    cfg = parse_config(agent.read_config())
    assert (cfg["enrollment_token"], cfg["base_url"], cfg["user_upn_override"]) == ("  spaced  ", default_url, "")


def test_refusals_write_nothing(agent, tmp_path):
    agent.write_config(EXISTING)
    agent.host_path("/Library/a-directory").mkdir()
    agent.write_file("/Library/plain-file", "x")
    cases = [
        (["--upn-override", "u@x"], "Configuration failed: enrollment token is required"),
        # Neither can even be read as the configuration to start from.
        (["--config", "/Library/a-directory", "--token", "t"],
         "Failed to load configuration: failed to read config file: read /Library/a-directory: is a directory"),
        (["--config", "/Library/plain-file/config.yaml", "--token", "t"],
         "Failed to load configuration: failed to read config file: open /Library/plain-file/config.yaml: "
         "not a directory"),
    ]
    for args, error in cases:
        res = configure(agent, *args, stdin_data="typed-token\n\n\n")
        assert res.returncode == 1, args
        assert res.stdout == "", args
        assert res.stderr == error + "\n", args
    assert agent.read_config() == EXISTING
    assert sorted(p.name for p in agent.library.iterdir() if p.name != "Logs") == \
        ["Application Support", "a-directory", "plain-file"]
    assert list(agent.host_path("/Library/a-directory").iterdir()) == []


def test_missing_parent_directories_are_created(agent):
    res = configure(agent, "--config", "/Library/new/deeper/agent.yaml", "--token", "t")
    assert res.returncode == 0, res.stderr
    assert res.stdout == DONE.format("/Library/new/deeper/agent.yaml")
    assert parse_config(agent.read_file("/Library/new/deeper/agent.yaml"))["enrollment_token"] == "t"
    assert not agent.exists(CONFIG)


def test_read_only_file_system_writes_nothing(agent):
    agent.write_file("/Library/ro/config.yaml", EXISTING)
    script = ('mount --bind /Library/ro /Library/ro && mount -o remount,bind,ro /Library/ro && '
              'exec "$@"')
    res = run_in_sandbox(agent, ["/bin/bash", "-c", script, "bash", str(agent.binary), "--configure",
                                 "--config", "/Library/ro/config.yaml", "--token", "t"])
    assert res.returncode == 1
    assert res.stderr == ("Configuration failed: failed to write /Library/ro/config.yaml: failed to write "
                          "config file: open /Library/ro/config.yaml: read-only file system\n")
    assert agent.read_file("/Library/ro/config.yaml") == EXISTING


def test_ordinary_user_is_told_to_use_sudo(agent):
    # The user could write both files: the program itself refrains.
    with agent.opened_to(NOBODY_ID):
        res = agent.run_as(NOBODY_ID, [str(agent.binary), "--configure", "--token", "t",
                                       "--config", "/Library/elsewhere.yaml"])
        assert res.returncode == 1
        assert res.stdout == ""
        assert res.stderr == ("Configuration failed: --configure must be run as root (it writes "
                              f"{CONFIG}); try with sudo\n")
        assert not agent.exists(CONFIG)
        assert not agent.exists("/Library/elsewhere.yaml")


def test_piped_answers(agent):
    agent.write_config(EXISTING)
    res = configure(agent, stdin_data="  piped-token \n\n  user@example.com\n")
    assert res.returncode == 0, res.stderr
    assert res.stdout == ("Enrollment token: Base URL [https://old.example]: "
                          "User UPN override (optional, press Enter to skip): " + DONE.format(CONFIG))
    cfg = parse_config(agent.read_config())
    assert (cfg["enrollment_token"], cfg["base_url"], cfg["user_upn_override"], cfg["device_secret"]) == \
        ("piped-token", "https://old.example", "user@example.com", "")

    res = configure(agent, stdin_data="")
    assert res.returncode == 1
    assert res.stdout == "Enrollment token: "
    assert res.stderr == "Configuration failed: failed to read enrollment token: EOF\n"


def test_interactive_terminal_hides_the_token(agent):
    agent.write_config(EXISTING)
    term = Terminal(agent, ["--configure"])
    try:
        term.read_until("Enrollment token: ")
        assert not term.echo_enabled()
        term.type("  s3cret-typed-token  \n")
        term.read_until("Base URL [https://old.example]: ")
        assert term.echo_enabled()
        term.type("  https://typed.example  \n")
        term.read_until("User UPN override (optional, press Enter to skip): ")
        term.type(" typed@example.com\n")
        status, stderr = term.finish()
        screen = term.seen.decode()
    finally:
        term.close()
    assert status == 0, stderr
    assert "s3cret-typed-token" not in screen
    # The other answers are echoed as usual; the results follow.
    assert "https://typed.example" in screen
    assert screen.endswith(DONE.format(CONFIG).replace("\n", "\r\n"))
    cfg = parse_config(agent.read_config())
    assert (cfg["enrollment_token"], cfg["base_url"], cfg["user_upn_override"], cfg["device_secret"]) == \
        ("s3cret-typed-token", "https://typed.example", "typed@example.com", "")


def test_end_of_input_at_the_token_prompt_on_a_terminal(agent):
    agent.write_config(EXISTING)
    term = Terminal(agent, ["--configure"])
    try:
        term.read_until("Enrollment token: ")
        term.type("\x04")  # Ctrl-D at the start of a line: end of input
        status, stderr = term.finish()
        echo_back = term.echo_enabled()
    finally:
        term.close()
    assert status == 1
    assert stderr == "Configuration failed: failed to read enrollment token: EOF\n"
    assert echo_back, "the terminal was left without echo"
    assert agent.read_config() == EXISTING


def test_waiting_service_enrolls_with_the_configured_token(service, cloud):
    service.write_config(full_config("", instance_id="5b0c6f0e-7d1a-4c39-9a47-0f3e2a1b9c11"))
    proc = service.start([], env=service_env(service, cloud))
    assert proc.wait_for_log("Waiting for enrollment configuration", timeout=30), service.log_text()

    res = service.run(["--configure", "--token", "tok-e2e", "--base-url", cloud.base_url])
    assert res.returncode == 0, res.describe()
    assert res.stdout == DONE.format(CONFIG)

    # The next 30-second check finds the token, enrolls and connects.
    cloud.wait_connections(1, timeout=75)
    enrollment = cloud.wait_enrollments(1)[0]
    assert enrollment["json"]["enrollment_token"] == "tok-e2e"
    cfg = parse_config(service.read_config())
    assert cfg["device_secret"] and cfg["base_url"] == cloud.base_url
    assert proc.running()
