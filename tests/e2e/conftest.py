"""Fixtures for the end-to-end tests: the real agent program in a sandbox."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agent_sandbox import AgentSandbox, sandbox_unavailable_reason, sanitizer_report_dir  # noqa: E402

_reason = None
_checked = False


def _unavailable():
    global _reason, _checked
    if not _checked:
        _reason = sandbox_unavailable_reason()
        _checked = True
    return _reason


@pytest.fixture
def agent(tmp_path):
    """A fresh sandbox for one test; skipped where sandboxes cannot run."""
    reason = _unavailable()
    if reason:
        pytest.skip(reason)
    sandbox = AgentSandbox(tmp_path)
    procs = []
    original_start = sandbox.start

    def tracked_start(*args, **kwargs):
        p = original_start(*args, **kwargs)
        procs.append(p)
        return p

    sandbox.start = tracked_start
    yield sandbox
    for p in procs:  # never leave an agent running behind a test
        if p.running():
            p.stop()


def pytest_sessionstart(session):
    """Where the run must include these tests (scripts/test, ctest), a machine
    that cannot run the sandbox fails the run instead of skipping every test."""
    if os.environ.get("OSTRA_E2E_REQUIRED") == "1":
        reason = _unavailable()
        if reason:
            pytest.exit(f"end-to-end tests cannot run here: {reason}", returncode=1)


@pytest.fixture(autouse=True)
def no_sanitizer_reports():
    """In a sanitizer build, fails the test during which any program it ran
    (the agent, the helper, the configurator driver) wrote a report."""
    reports = sanitizer_report_dir()
    if reports is None:
        yield
        return
    before = set(reports.iterdir())
    yield
    new = sorted(set(reports.iterdir()) - before)
    if new:
        text = "\n".join(f"--- {p.name} ---\n{p.read_text(errors='replace')[:6000]}" for p in new)
        pytest.fail(f"sanitizer reports from programs this test ran:\n{text}", pytrace=False)


@pytest.fixture
def peers():
    """Starts LocalPeer processes (an unprivileged account's side of a local
    attack) and kills whatever is left of them after the test."""
    from local_peer import LocalPeer
    started = []

    def start(*args, **kw):
        p = LocalPeer(*args, **kw)
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()
