"""The package as users get it: the examples run against each other, the
stubs name what the module has, and cmake --install puts an importable
package under the prefix."""

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import shmem
from conftest import PYTHON, unique_key

SOURCE = Path(__file__).resolve().parents[2]
EXAMPLES = SOURCE / "python" / "examples"
STUBS = SOURCE / "python" / "shmem" / "__init__.pyi"


def test_feed_and_motion_examples(make_block):
    key = make_block(("2M-main",))
    env = dict(os.environ)
    feed = subprocess.Popen([PYTHON, str(EXAMPLES / "feed.py"), "--key", hex(key), "--width", "64", "--height",
                             "48", "--fps", "200", "--frames", "400"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        motion = subprocess.run([PYTHON, str(EXAMPLES / "motion.py"), "--key", hex(key), "--width", "64",
                                 "--height", "48", "--frames", "20"], capture_output=True, text=True, timeout=60,
                                env=env)
    finally:
        feed.kill()
        feed.wait()
    assert motion.returncode == 0, motion.stderr
    lines = re.findall(r"^frame (\d+) tick \d+ mean ([\d.]+) motion ([\d.]+)", motion.stdout, re.M)
    assert len(lines) == 20
    # A 10x10... square of 220 on 40: the mean is fixed, the square moves.
    side = 48 // 6
    expected_mean = 40 + 180 * side * side / (64 * 48)
    assert all(abs(float(m) - expected_mean) < 0.01 for _, m, _ in lines)
    assert all(float(s) > 0 for _, _, s in lines[1:]), "the moving square shows as motion"


def _stub_names():
    tree = ast.parse(STUBS.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
    return names


def test_stubs_match_the_module():
    stubs = _stub_names()
    for name in shmem.__all__:
        if not name.isupper():
            assert name in stubs, f"{name} has no stub"
    for name, members in stubs.items():
        obj = getattr(shmem, name)
        for member in members or ():
            if member.startswith("__") and member not in ("__enter__", "__exit__", "__iter__", "__next__", "__len__"):
                continue
            if isinstance(obj, type) and obj in (shmem.Sector, shmem.Stats):
                assert member in obj.__dataclass_fields__ or hasattr(obj, member), f"{name}.{member}"
            else:
                assert hasattr(obj, member), f"the stub names {name}.{member}, the module has none"


def test_install_component(tmp_path):
    build = os.environ.get("SHMEM_BUILD_DIR")
    cmake = os.environ.get("SHMEM_CMAKE", "cmake")
    if not build:
        pytest.skip("SHMEM_BUILD_DIR names the build tree (ctest sets it)")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--component", "python", "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = prefix / "lib" / "python3" / "dist-packages"
    installed = sorted(p.name for p in (site / "shmem").iterdir())
    assert "__init__.py" in installed and "__init__.pyi" in installed and "py.typed" in installed
    assert any(n.startswith("_shmem.") and n.endswith(".so") for n in installed)
    docs = prefix / "share" / "doc" / "python3-shmem"
    assert (docs / "python.md").is_file() and os.access(docs / "examples" / "motion.py", os.X_OK)
    probe = subprocess.run([PYTHON, "-c", "import shmem; print(shmem.__file__); shmem.Block(%d)" % unique_key()],
                           capture_output=True, text=True, cwd=tmp_path,
                           env=dict(os.environ, PYTHONPATH=str(site)))
    assert probe.stdout.startswith(str(site)), probe.stderr
    assert "NoSuchBlockError" in probe.stderr
