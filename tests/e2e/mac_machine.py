"""A sandbox that looks like a whole Mac to the fleet kit's scripts
(deploy/macos: postinstall, uninstall, the MDM scripts): besides the agent's
/Library and IPC socket directory (AgentSandbox), host directories are bound
over /etc/newsyslog.d, /var/log and /tmp inside the private mount namespace, so
the scripts write and delete their real paths and the test reads the result.
(The mount point /etc/newsyslog.d is created, empty, where it is missing.)
The tool stand-ins' state lies under the sandbox's /Library, reachable after
/tmp is replaced; a checkout or build below the real /tmp is bound back read-only.
"""
from __future__ import annotations

import hashlib
import os
import plistlib
import shutil
import stat
import subprocess
from pathlib import Path
from typing import Mapping, Optional, Sequence

from agent_sandbox import REPO, AgentSandbox, agent_binary

KIT = REPO / "deploy" / "macos"
STATE = "/Library/OstraE2E/fake-state"

_LAUNCHER = """#!/bin/bash
set -euo pipefail
real=/Library/.e2e-real-tmp
mkdir -p "$real" /etc/newsyslog.d
mount --bind "$MAC_NEWSYSLOG" /etc/newsyslog.d
mount --bind "$MAC_VARLOG" /var/log
mount --bind /tmp "$real"
mount --bind "$MAC_TMP" /tmp
IFS=: read -r -a keep <<< "${MAC_KEEP:-}"
for dir in "${keep[@]}"; do
  case "$dir" in
    /tmp/?*) mkdir -p "$dir"; mount --bind "$real/${dir#/tmp/}" "$dir"; mount -o remount,bind,ro "$dir" ;;
  esac
done
umount -l "$real"
unset MAC_NEWSYSLOG MAC_VARLOG MAC_TMP MAC_KEEP
exec "$@"
"""


class MacMachine(AgentSandbox):
    def __init__(self, root: Path, binary: Optional[Path] = None, suffix: str = ""):
        super().__init__(root, binary=binary or agent_binary(), suffix=suffix)
        self.newsyslog = self.root / "etc-newsyslog.d"
        self.var_log = self.root / "var-log"
        self.tmp = self.root / "tmp"
        for d in (self.newsyslog, self.var_log, self.tmp):
            d.mkdir(parents=True, exist_ok=True)
        self.tmp.chmod(0o1777)
        self.launcher = self.root / "mac-launcher"
        self.launcher.write_text(_LAUNCHER)
        self.launcher.chmod(0o755)
        self.state = self.host_path(STATE)
        self.state.mkdir(parents=True, exist_ok=True)

    def host_path(self, sandbox_path: str) -> Path:
        for prefix, host in (("/etc/newsyslog.d", self.newsyslog), ("/var/log", self.var_log), ("/tmp", self.tmp)):
            if sandbox_path == prefix or sandbox_path.startswith(prefix + "/"):
                return host / sandbox_path[len(prefix) + 1:]
        return super().host_path(sandbox_path)

    def environment(self, extra: Optional[Mapping[str, str]] = None) -> dict:
        env = super().environment(None)
        env["OSTRA_FAKE_STATE"] = STATE
        env["OSTRA_SANDBOX_USERS"] = str(self.users)  # a Mac's home directories
        if self.suffix:
            env["OSTRA_SANDBOX_SUFFIX"] = self.suffix
        env.update(MAC_NEWSYSLOG=str(self.newsyslog), MAC_VARLOG=str(self.var_log), MAC_TMP=str(self.tmp),
                   MAC_KEEP=":".join(sorted({str(REPO.resolve()), str(Path(self.binary).resolve().parent)})))
        if extra:
            env.update(extra)
        return env

    def sh(self, argv: Sequence[str], env: Optional[Mapping[str, str]] = None,
           timeout: float = 120) -> subprocess.CompletedProcess:
        """Runs argv (a script or program path, then its arguments) to completion on the machine."""
        cmd = self.command([str(self.launcher), *map(str, argv)], binary=Path("/bin/bash"))
        # sandbox-run execs its command: `bash launcher argv...`.
        return subprocess.run(cmd, capture_output=True, text=True, env=self.environment(env), cwd=self.cwd,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    # ---- names, as the program itself writes them (not derived here) ----
    def names_from_install(self) -> dict:
        """Installs the program in a scratch machine of the same kind and reads
        back the names it used: labels, program path, property lists, outputs."""
        scratch = MacMachine(self.root / "names-probe", binary=self.binary, suffix=self.suffix)
        res = scratch.sh([self.binary, "--install"])
        assert res.returncode == 0, res.stdout + res.stderr
        out = {}
        for line in res.stdout.splitlines():
            if line.startswith("LaunchDaemon installed: "):
                out["daemon_plist"] = line.split(": ", 1)[1]
            elif line.startswith("LaunchAgent installed: "):
                out["helper_plist"] = line.split(": ", 1)[1]
        daemon = plistlib.loads(scratch.host_path(out["daemon_plist"]).read_bytes())
        helper = plistlib.loads(scratch.host_path(out["helper_plist"]).read_bytes())
        out.update(daemon_label=daemon["Label"], helper_label=helper["Label"],
                   program=daemon["ProgramArguments"][0], install_dir=daemon["WorkingDirectory"],
                   daemon_log=daemon["StandardOutPath"], daemon_err=daemon["StandardErrorPath"],
                   helper_log=helper["StandardOutPath"], helper_err=helper["StandardErrorPath"])
        shutil.rmtree(scratch.root, ignore_errors=True)
        return out

    # ---- the package's work, as the installer does it ----
    def lay_payload(self, program_path: str) -> str:
        """The package's payload: the program at `program_path`; its SHA-256."""
        p = self.host_path(program_path)
        p.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.binary, p)
        p.chmod(0o755)
        return hashlib.sha256(p.read_bytes()).hexdigest()

    def package_scripts(self) -> Path:
        """The package's scripts directory, as scripts/package-macos lays it out."""
        d = self.host_path("/Library/OstraE2E/pkg-scripts")
        d.mkdir(parents=True, exist_ok=True)
        shutil.copy2(KIT / "postinstall", d / "postinstall")
        shutil.copy2(KIT / "newsyslog.conf", d / "newsyslog.conf")
        (d / "agent-name").write_text(Path(self.binary).name + "\n")
        return d

    def postinstall(self) -> subprocess.CompletedProcess:
        self.package_scripts()
        return self.sh(["/Library/OstraE2E/pkg-scripts/postinstall", "/tmp/OstraDeviceAgent-1.0.0.pkg", "/", "/"])

    def mode(self, sandbox_path: str) -> int:
        return stat.S_IMODE(os.lstat(self.host_path(sandbox_path)).st_mode)
