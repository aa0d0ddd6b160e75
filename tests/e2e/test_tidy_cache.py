"""scripts/tidy-cache, the lint's memory of the sources that passed: a
source's key follows every input clang-tidy's verdict depends on (the source,
each header it reads, its compile command, the configuration) and nothing
else, and only what was recorded as passed is reported so. Run against a
small tree of its own with the real compiler listing the dependencies."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from agent_sandbox import REPO

TOOL = REPO / "scripts" / "tidy-cache"
CXX = shutil.which("clang++-16")
TIDY = shutil.which("clang-tidy-16") or "/bin/true"

pytestmark = pytest.mark.skipif(CXX is None and not os.environ.get("OSTRA_E2E_REQUIRED"),
                                reason="clang++-16 is not installed")


def tree(root: Path) -> Path:
    """Two sources, one including a header that includes another; a
    compile database for them; a .clang-tidy. Returns the database."""
    (root / "src").mkdir()
    (root / "src" / "inner.h").write_text("#pragma once\ninline int Inner() { return 1; }\n")
    (root / "src" / "outer.h").write_text('#pragma once\n#include "inner.h"\n')
    (root / "src" / "a.cpp").write_text('#include "outer.h"\nint A() { return Inner(); }\n')
    (root / "src" / "b.cpp").write_text("int B() { return 2; }\n")
    (root / ".clang-tidy").write_text("Checks: 'bugprone-*'\n")
    db = root / "build" / "compile_commands.json"
    db.parent.mkdir()
    entries = [{"directory": str(db.parent), "file": str(root / "src" / n),
                "command": f"{CXX} -std=c++20 -I{root}/src -DMODE=1 -o {n}.o -c {root}/src/{n}"}
               for n in ("a.cpp", "b.cpp")]
    db.write_text(json.dumps(entries))
    return db


def keys(root: Path, db: Path, cache: Path) -> dict:
    run = subprocess.run([str(TOOL), "keys", str(db), str(root), f"^{root}/src/", TIDY,
                          str(root / "src" / "a.cpp"), str(root / "src" / "b.cpp")],
                         capture_output=True, text=True, env={**os.environ, "OSTRA_TIDY_CACHE": str(cache)})
    assert run.returncode == 0, run.stderr
    out = {}
    for line in run.stdout.splitlines():
        key, state, file = line.split(" ", 2)
        out[Path(file).name] = (key, state)
    return out


def scratch(tmp_path: Path):
    """The small tree (its root and compile database) and an empty cache."""
    root = tmp_path / "t"
    root.mkdir()
    return root, tree(root), tmp_path / "cache"


def record(cache: Path, *ks: str) -> None:
    run = subprocess.run([str(TOOL), "add", *ks], env={**os.environ, "OSTRA_TIDY_CACHE": str(cache)})
    assert run.returncode == 0


def test_a_key_follows_every_input_and_only_its_own(tmp_path):
    root, db, cache = scratch(tmp_path)
    first = keys(root, db, cache)
    assert {n: s for n, (_, s) in first.items()} == {"a.cpp": "check", "b.cpp": "check"}
    assert all(len(k) == 64 for k, _ in first.values())
    assert keys(root, db, cache) == first  # the same inputs, the same keys

    # What changes a.cpp's inputs, and only a.cpp's.
    cases = [
        ("a header two levels down", lambda: (root / "src" / "inner.h").write_text(
            "#pragma once\ninline int Inner() { return 3; }\n")),
        ("a comment in the source", lambda: (root / "src" / "a.cpp").write_text(
            '#include "outer.h"\n// NOLINT\nint A() { return Inner(); }\n')),
    ]
    before = first
    for name, change in cases:
        change()
        now = keys(root, db, cache)
        assert now["a.cpp"][0] != before["a.cpp"][0], name
        assert now["b.cpp"][0] == first["b.cpp"][0], name
        before = now

    # What changes every source's: the compile command, the configuration.
    entries = json.loads(db.read_text())
    entries[1]["command"] = entries[1]["command"].replace("-DMODE=1", "-DMODE=2")
    db.write_text(json.dumps(entries))
    now = keys(root, db, cache)
    assert now["b.cpp"][0] != first["b.cpp"][0] and now["a.cpp"][0] == before["a.cpp"][0]
    (root / ".clang-tidy").write_text("Checks: 'performance-*'\n")
    later = keys(root, db, cache)
    assert later["a.cpp"][0] != now["a.cpp"][0] and later["b.cpp"][0] != now["b.cpp"][0]


def test_only_what_was_recorded_is_passed_and_a_moved_tree_shares_it(tmp_path):
    root, db, cache = scratch(tmp_path)
    k = keys(root, db, cache)
    record(cache, k["a.cpp"][0], "-")  # "-" (no key) is never recorded
    got = keys(root, db, cache)
    assert got["a.cpp"] == (k["a.cpp"][0], "passed")
    assert got["b.cpp"] == (k["b.cpp"][0], "check")
    assert sorted(p.name for p in cache.iterdir()) == [k["a.cpp"][0]]

    # The same tree elsewhere (another clone) has the same keys.
    moved = tmp_path / "elsewhere"
    shutil.copytree(root, moved)
    db2 = moved / "build" / "compile_commands.json"
    db2.write_text(db.read_text().replace(str(root), str(moved)))
    assert keys(moved, db2, cache) == got

    # A source whose dependencies cannot be listed is always checked.
    (root / "src" / "a.cpp").write_text('#include "missing.h"\n')
    assert keys(root, db, cache)["a.cpp"] == ("-", "check")

    # With the memory off nothing is passed and nothing recorded.
    off = subprocess.run([str(TOOL), "keys", str(db), str(root), f"^{root}/src/", TIDY, str(root / "src" / "b.cpp")],
                         capture_output=True, text=True, env={**os.environ, "OSTRA_TIDY_CACHE": "off"})
    assert off.stdout.split(" ")[1] == "check"
