"""The cloud simulator in a process of its own, driven over its control API,
for tests that stop the whole cloud (SIGSTOP/SIGCONT) as a hung server would
be. Offers the CloudSim methods the service helpers use (base_url, ca_file,
connections, add_device, wait_connections, send_command, wait_response)."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any, Optional

CLOUDSIM = Path(__file__).resolve().parents[2] / "tools" / "cloudsim" / "cloudsim.py"


class CloudSimProcess:
    def __init__(self, tokens: tuple = ("tok-e2e",)):
        args = [sys.executable, str(CLOUDSIM), "serve", "--tls"]
        for t in tokens:
            args += ["--token", t]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline() if self.proc.stdout else ""
        if not line:
            err = self.proc.stderr.read() if self.proc.stderr else ""
            self.proc.kill()
            raise RuntimeError(f"the cloud simulator did not start: {err}")
        info = json.loads(line)
        self.base_url: str = info["base_url"]
        self.ca_file: str = info["ca_file"]
        self.control_url: str = info["control_url"]
        self.stopped = False

    @property
    def pid(self) -> int:
        return self.proc.pid

    def _request(self, method: str, path: str, body: Optional[dict] = None, query: Optional[dict] = None,
                 timeout: float = 30) -> Any:
        url = self.control_url + path + ("?" + urllib.parse.urlencode(query) if query else "")
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            if e.code == 504:
                raise TimeoutError(e.read().decode()) from None
            raise

    # The control API of a stopped simulator does not answer either.
    def sigstop(self) -> None:
        os.kill(self.proc.pid, signal.SIGSTOP)
        self.stopped = True

    def sigcont(self) -> None:
        os.kill(self.proc.pid, signal.SIGCONT)
        self.stopped = False

    @property
    def connections(self) -> list:
        return self._request("GET", "/connections")

    def state(self) -> dict:
        return self._request("GET", "/state")

    def frames(self) -> list:
        return self._request("GET", "/frames")

    def add_device(self, device_id: str, secret: str, tenant: str = "") -> None:
        self._request("POST", "/add_device", {"device_id": device_id, "secret": secret, "tenant": tenant})

    def wait_connections(self, n: int, timeout: float = 10.0) -> list:
        return self._request("GET", "/wait_connections", query={"n": n, "timeout": timeout}, timeout=timeout + 10)

    def send_command(self, action: str, payload: Any = None, *, id: Optional[str] = None) -> str:
        body: dict = {"action": action}
        if payload is not None:
            body["payload"] = payload
        if id is not None:
            body["id"] = id
        return self._request("POST", "/send_command", body)["id"]

    def wait_response(self, id: str, timeout: float = 10.0) -> dict:
        return self._request("GET", "/wait_response", query={"id": id, "timeout": timeout}, timeout=timeout + 10)

    def close(self) -> None:
        if self.proc.poll() is None:
            if self.stopped:
                self.sigcont()
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()

    def __enter__(self) -> "CloudSimProcess":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
