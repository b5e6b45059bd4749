"""create_venv_and_run: a fresh environment per call, its interpreter first."""
import os
import subprocess
from pathlib import Path

from quillmere.cli.utils.venvs import create_venv_and_run


def test_each_call_gets_its_own_environment(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    seen = []

    @create_venv_and_run
    def probe(python, a, b, *, c):
        """Runs the environment's interpreter."""
        out = subprocess.run([python, "-c", "import sys, pip; print(sys.prefix)"],
                             capture_output=True, text=True, check=True)
        seen.append((python, a, b, c))
        return out.stdout.strip()

    assert probe.__name__ == "probe" and probe.__doc__ == "Runs the environment's interpreter."
    first = probe("a", "b", c="c")
    second = probe(1, 2, c=3)

    venvs = sorted(p.name for p in (tmp_path / "tests").iterdir())
    assert len(venvs) == 2 and all(name.startswith("my_venv_") for name in venvs)
    assert [Path(first).name, Path(second).name] == venvs
    assert [Path(first).resolve(), Path(second).resolve()] == [(tmp_path / "tests" / v).resolve() for v in venvs]
    python = os.path.join("tests", venvs[0], "Scripts" if os.name == "nt" else "bin",
                          "python.exe" if os.name == "nt" else "python")
    assert seen == [(python, "a", "b", "c"), (seen[1][0], 1, 2, 3)]
