"""Runs the real agent program in a sandbox of its own.

The agent uses fixed machine-wide paths (/Library/..., /var/run/ostraagent).
Each sandbox gives it private ones: the program runs in a private mount
namespace (`unshare --mount`) where a host temporary directory is bind-mounted
over /Library and another over the IPC socket directory, so a test can write
files before a run and read them during and after it directly on the host.
The stand-ins for macOS tools (tests/fakes/bin) come first on PATH, and the
environment holds only PATH, HOME, LANG, the sanitizer options of a
sanitizer build and what the test adds.

    agent = AgentSandbox(tmp_path)
    agent.write_config("cloud_service:\\n  enrollment_token: \\"t\\"\\n")
    agent.set_managed_prefs({"EnrollmentToken": "tok"})
    res = agent.run(["--has-config"], env={"DEVICE_SECRET": "s"})
    assert res.returncode == 0

    proc = agent.start([])                  # in the background
    proc.wait_for_log("Generated new instance ID")
    res = proc.stop()                       # SIGTERM, then collect the result
"""
from __future__ import annotations

import contextlib
import dataclasses
import os
import plistlib
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Mapping, Optional, Sequence, Union

REPO = Path(__file__).resolve().parents[2]
FAKES_DIR = REPO / "tests" / "fakes" / "bin"
WRAPPER = Path(__file__).resolve().parent / "sandbox-run"

# Directories holding a private passwd and group file (the host's entries
# plus a test's throw-away accounts); the innermost is bind-mounted over
# /etc/passwd and /etc/group in every sandbox started while it is listed, so
# no test account ever reaches the host's user database.
USER_DATABASES: list = []
DEFAULT_BIN = REPO / "build" / "release" / "src" / "agent" / "OstraDeviceAgent"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def agent_binary() -> Path:
    """The program under test: $OSTRA_AGENT_BIN, else the release build."""
    env = os.environ.get("OSTRA_AGENT_BIN", "")
    path = Path(env) if env else DEFAULT_BIN
    return path if path.is_absolute() else (REPO / path)


SANITIZER_VARS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS")


def sanitizer_report_dir() -> Optional[Path]:
    """$OSTRA_SANITIZER_REPORT_DIR (the sanitizer builds' CTest entry sets it),
    made to exist and writable by the helper's plain user before any program
    is started (a launcher binds it into the agent's namespace); None when unset."""
    d = os.environ.get("OSTRA_SANITIZER_REPORT_DIR", "")
    if not d:
        return None
    path = Path(d).resolve()
    path.mkdir(parents=True, exist_ok=True)
    path.chmod(0o1777)
    return path


def sanitizer_environment() -> dict:
    """For a program built with sanitizers: the caller's sanitizer options,
    and, where a report directory is set (sanitizer_report_dir), every report
    written to a file there instead of to the program's standard error, where
    no test would look. The fixtures fail the test during which a report
    appears."""
    report_dir = sanitizer_report_dir()
    env = {}
    for var in SANITIZER_VARS:
        value = os.environ.get(var, "")
        if report_dir:
            value = f"{value} log_path={report_dir}/report".strip()
        if value:
            env[var] = value
    return env


def sandbox_unavailable_reason() -> Optional[str]:
    """Why the sandbox cannot run here, or None when it can."""
    if os.geteuid() != 0:
        return "end-to-end tests need root (private mount namespaces and bind mounts)"
    if shutil.which("unshare") is None:
        return "end-to-end tests need unshare (util-linux)"
    try:
        probe = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "true"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unshare --mount cannot run here: {e}"
    if probe.returncode != 0:
        return "unshare --mount is not permitted here: " + probe.stderr.decode(errors="replace").strip()
    return None


@dataclasses.dataclass
class RunResult:
    returncode: int
    stdout: str
    stderr: str
    config: Optional[str]  # config.yaml after the run (None when absent)
    log: str               # the service log file after the run ("" when absent)

    def describe(self) -> str:
        return (f"exit status {self.returncode}\n--- stdout ---\n{self.stdout}"
                f"--- stderr ---\n{self.stderr}--- log ---\n{self.log}")


class AgentSandbox:
    """One private set of the agent's machine-wide directories."""

    def __init__(self, root: Path, binary: Optional[Path] = None, suffix: Optional[str] = None):
        self.root = Path(root)
        self.binary = Path(binary) if binary else agent_binary()
        self.suffix = os.environ.get("OSTRA_INSTANCE_SUFFIX", "") if suffix is None else suffix
        self.library = self.root / "Library"       # the sandbox's /Library
        self.ipc_dir = self.root / "ipc"           # the sandbox's IPC socket directory
        self.home = self.root / "home"
        self.state = self.root / "fake-state"      # OSTRA_FAKE_STATE for the tool stand-ins
        self.cwd = self.root / "cwd"
        self.users = self.root / "Users"           # the sandbox's /Users (home directories)
        for d in (self.library, self.ipc_dir, self.home, self.state, self.cwd, self.users):
            d.mkdir(parents=True, exist_ok=True)
        self._runs = 0

    # ---- names inside the sandbox (as the agent sees them) ----
    @property
    def dash(self) -> str:
        return f"-{self.suffix}" if self.suffix else ""

    @property
    def dot(self) -> str:
        return f".{self.suffix}" if self.suffix else ""

    @property
    def install_dir(self) -> str:
        return "/Library/Application Support/OstraDeviceAgent" + self.dash

    @property
    def config_path(self) -> str:
        return self.install_dir + "/config.yaml"

    @property
    def log_dir(self) -> str:
        return "/Library/Logs/OstraDeviceAgent" + self.dash

    @property
    def log_path(self) -> str:
        return f"{self.log_dir}/OstraDeviceAgent{self.dash}.log"

    @property
    def managed_prefs_path(self) -> str:
        return f"/Library/Managed Preferences/com.brennix.ostradeviceagent{self.dot}.plist"

    def host_path(self, sandbox_path: str) -> Path:
        """Where a path under /Library, /Users or the IPC socket directory lies on the host."""
        ipc = "/var/run/ostraagent" + self.dash
        if sandbox_path == "/Library" or sandbox_path.startswith("/Library/"):
            return self.library / sandbox_path[len("/Library/"):]
        if sandbox_path == "/Users" or sandbox_path.startswith("/Users/"):
            return self.users / sandbox_path[len("/Users/"):]
        if sandbox_path == ipc or sandbox_path.startswith(ipc + "/"):
            return self.ipc_dir / sandbox_path[len(ipc) + 1:]
        raise ValueError(f"{sandbox_path} is not inside the sandbox")

    # ---- files ----
    def write_file(self, sandbox_path: str, data: Union[str, bytes], mode: int = 0o644) -> Path:
        p = self.host_path(sandbox_path)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data.encode() if isinstance(data, str) else data)
        p.chmod(mode)
        return p

    def read_file(self, sandbox_path: str) -> Optional[str]:
        p = self.host_path(sandbox_path)
        try:
            return p.read_bytes().decode("utf-8", errors="replace")
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            return None

    def exists(self, sandbox_path: str) -> bool:
        return os.path.lexists(self.host_path(sandbox_path))

    def write_config(self, text: Union[str, bytes], path: Optional[str] = None) -> Path:
        return self.write_file(path or self.config_path, text)

    def read_config(self, path: Optional[str] = None) -> Optional[str]:
        return self.read_file(path or self.config_path)

    def set_managed_prefs(self, prefs: Optional[Mapping[str, object]]) -> None:
        """Writes the managed-preference property list (XML); None removes it."""
        p = self.host_path(self.managed_prefs_path)
        if prefs is None:
            p.unlink(missing_ok=True)
            return
        p.parent.mkdir(parents=True, exist_ok=True)
        with open(p, "wb") as f:
            plistlib.dump(dict(prefs), f, fmt=plistlib.FMT_XML)

    def log_text(self) -> str:
        return self.read_file(self.log_path) or ""

    def tool_calls(self) -> list:
        """Calls recorded by the tool stand-ins: [{"tool": ..., "args": [...]}, ...]."""
        import json
        p = self.state / "calls.log"
        if not p.exists():
            return []
        return [json.loads(line) for line in p.read_text().splitlines() if line.strip()]

    # ---- running ----
    def environment(self, extra: Optional[Mapping[str, str]] = None) -> dict:
        env = {
            "PATH": f"{FAKES_DIR}:{SYSTEM_PATH}",
            "HOME": str(self.home),
            "LANG": "C.UTF-8",
            "OSTRA_FAKE_STATE": str(self.state),
        }
        env.update(sanitizer_environment())
        if USER_DATABASES:
            env["OSTRA_SANDBOX_USERDB"] = str(USER_DATABASES[-1])
        if extra:
            env.update(extra)
        return env

    def command(self, args: Sequence[str], binary: Optional[Path] = None) -> list:
        return ["unshare", "--mount", "--propagation", "private", "--",
                str(WRAPPER), str(self.library), str(self.ipc_dir), "--",
                str(binary or self.binary), *args]

    def _check_binary(self) -> None:
        if not self.binary.is_file():
            raise AssertionError(
                f"agent program not found at {self.binary}: build it (scripts/build) "
                "or set OSTRA_AGENT_BIN")

    def start(self, args: Sequence[str], env: Optional[Mapping[str, str]] = None) -> "AgentProcess":
        """Starts the agent in the background; its output goes to files."""
        self._check_binary()
        self._runs += 1
        out = self.root / f"run{self._runs}.stdout"
        err = self.root / f"run{self._runs}.stderr"
        wrapper_env = self.environment(env)
        if self.suffix:
            wrapper_env["OSTRA_SANDBOX_SUFFIX"] = self.suffix
        wrapper_env["OSTRA_SANDBOX_USERS"] = str(self.users)
        with open(out, "wb") as fo, open(err, "wb") as fe:
            proc = subprocess.Popen(self.command(args), stdin=subprocess.DEVNULL, stdout=fo,
                                    stderr=fe, env=wrapper_env, cwd=self.cwd)
        return AgentProcess(self, proc, out, err)

    def run_as(self, uid: int, argv: Sequence[str],
               env: Optional[Mapping[str, str]] = None) -> subprocess.CompletedProcess:
        """Runs `argv` to completion inside the sandbox as the unprivileged `uid`
        (its group the same number, no supplementary groups); argv[0] is looked
        up on the sandbox's PATH."""
        cmd = self.command([f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *argv],
                           binary=Path("/usr/bin/setpriv"))
        return subprocess.run(cmd, capture_output=True, text=True, env=self.environment(env),
                              cwd=self.cwd, timeout=60, stdin=subprocess.DEVNULL)

    @contextlib.contextmanager
    def opened_to(self, uid: int):
        """For runs as the unprivileged `uid`: the sandbox's /Library becomes
        writable for it, and the tool stand-ins record their calls in a fresh
        directory below /tmp that it can reach and write (the usual one lies
        below pytest's root-only directory, where its calls would go unseen).
        A canary proves both first: a file that uid writes under /Library and a
        `launchctl` call it makes are seen, and are then removed. Whatever such
        a run changes or calls afterwards is therefore seen too."""
        state = Path(tempfile.mkdtemp(prefix="ostra-e2e-state-"))
        usual_state = self.state
        owner = self.library.stat()
        try:
            os.chown(state, uid, uid)
            os.chown(self.library, uid, uid)
            self.state = state
            canary = self.run_as(uid, ["/bin/sh", "-c", "launchctl canary; : > /Library/canary"])
            assert canary.returncode == 0, canary.stderr
            assert [(c["tool"], c["args"]) for c in self.tool_calls()] == [("launchctl", ["canary"])], \
                f"a call by uid {uid} was not recorded"
            assert (self.library / "canary").is_file(), f"uid {uid} cannot write the sandbox's /Library"
            (self.library / "canary").unlink()
            (state / "calls.log").unlink()
            yield
        finally:
            self.state = usual_state
            os.chown(self.library, owner.st_uid, owner.st_gid)
            shutil.rmtree(state, ignore_errors=True)

    def run(self, args: Sequence[str], env: Optional[Mapping[str, str]] = None,
            timeout: float = 30) -> RunResult:
        """Runs the agent to completion (killing it after `timeout` seconds, which fails)."""
        proc = self.start(args, env)
        try:
            proc.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            res = proc.stop(signal.SIGKILL)
            raise AssertionError(f"agent {list(args)} still running after {timeout}s\n"
                                 + res.describe())
        return proc.result()


class AgentProcess:
    """An agent started in the background by AgentSandbox.start."""

    def __init__(self, sandbox: AgentSandbox, popen: subprocess.Popen, out: Path, err: Path):
        self.sandbox = sandbox
        self.popen = popen
        self._out = out
        self._err = err

    @property
    def pid(self) -> int:
        return self.popen.pid  # the agent itself: unshare and the wrapper exec it

    def running(self) -> bool:
        return self.popen.poll() is None

    def stdout(self) -> str:
        return self._out.read_bytes().decode("utf-8", errors="replace")

    def stderr(self) -> str:
        return self._err.read_bytes().decode("utf-8", errors="replace")

    def wait_until(self, predicate: Callable[[], bool], timeout: float = 20,
                   interval: float = 0.05) -> bool:
        """Polls `predicate` until it holds (True) or `timeout` passes (False)."""
        deadline = time.monotonic() + timeout
        while True:
            if predicate():
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(interval)

    def wait_for_log(self, text: str, timeout: float = 20) -> bool:
        """Waits until the service log contains `text`; False if the agent ended first."""
        def seen_or_gone():
            return text in self.sandbox.log_text() or not self.running()
        self.wait_until(seen_or_gone, timeout)
        return text in self.sandbox.log_text()

    def send_signal(self, sig: int) -> None:
        if self.running():
            self.popen.send_signal(sig)

    def wait(self, timeout: float = 20) -> RunResult:
        self.popen.wait(timeout=timeout)
        return self.result()

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 20) -> RunResult:
        """Sends `sig` if the agent still runs, waits for it (then SIGKILL) and returns the result."""
        self.send_signal(sig)
        try:
            self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()
        return self.result()

    def result(self) -> RunResult:
        if self.popen.returncode is None:
            raise RuntimeError("agent still running")
        return RunResult(self.popen.returncode, self.stdout(), self.stderr(),
                         self.sandbox.read_config(), self.sandbox.log_text())
