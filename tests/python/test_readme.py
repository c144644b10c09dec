"""Every python code block of README.md runs, from the repository root, in a
fresh namespace; and the demo the README describes runs (quickly) and fails
with a message naming its step."""

import os
import re
import subprocess
import sys

import pytest

import _env_trelkin_gorse as etg

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = open(os.path.join(ROOT, "README.md")).read()
BLOCKS = [(README.count("\n", 0, m.start()) + 2, m.group(1))
          for m in re.finditer(r"^```python\n(.*?)^```$", README, re.S | re.M)]


def test_readme_has_its_samples():
    assert len(BLOCKS) >= 5


@pytest.mark.parametrize("code", [code for _, code in BLOCKS],
                         ids=[f"line {line}" for line, _ in BLOCKS])
def test_readme_sample_runs(code, monkeypatch):
    monkeypatch.chdir(ROOT)
    monkeypatch.setattr(sys, "path", list(sys.path))
    exec(compile(code, "README.md", "exec"), {"__name__": "__readme__"})


def run_demo(tmp_path, module_dir):
    env = dict(os.environ, ETG_MODULE_DIR=module_dir)
    return subprocess.run([sys.executable, os.path.join(ROOT, "demo", "demo.py"), "--quick",
                           "--output", str(tmp_path)], env=env, capture_output=True,
                          text=True, timeout=300)


def test_demo_runs_and_draws(tmp_path):
    pytest.importorskip("matplotlib", reason="the demo draws with python3-matplotlib")
    result = run_demo(tmp_path, os.path.dirname(etg.__file__))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "lane steps/s" in result.stdout
    assert f"pictures in {tmp_path}/" in result.stdout
    pictures = sorted(os.listdir(tmp_path))
    assert "rgb_road_observation.png" in pictures and "lane_step_cost.png" in pictures
    for name in pictures:
        assert open(tmp_path / name, "rb").read(8) == b"\x89PNG\r\n\x1a\n"


def test_demo_failure_names_the_step(tmp_path):
    result = run_demo(tmp_path, str(tmp_path / "no-build-here"))
    assert result.returncode == 1
    assert "demo failed during loading the module: cannot import the module from" in \
        result.stderr
