"""Finding the machine's interpreters for python_config "all": PATH, pyenv's
versions, one per minor version, only those that can build; and the driver
building once per interpreter found."""

import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from kelvor_build import quorvan


def wrapper(path, target):
    """An interpreter that is `target` under another name and place."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'#!/bin/sh\nexec "{target}" "$@"\n')
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def fake(path, version, can_build):
    """A script answering the probe like an interpreter of `version` that can or cannot build."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'#!/bin/sh\n{"echo " + version if can_build else "exit 1"}\n')
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def minor(python):
    return subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          capture_output=True, text=True, check=True).stdout.strip()


def find(monkeypatch, path_dirs, pyenv_root):
    monkeypatch.setenv("PATH", os.pathsep.join(map(str, path_dirs)))
    monkeypatch.setenv("PYENV_ROOT", str(pyenv_root))
    return list(quorvan._find_interpreters())


MAIN = str(Path(sys.executable).parent)


@pytest.mark.parametrize("layout, expected", [
    pytest.param(lambda t, alt: ([MAIN, Path(alt).parent], t / "nopyenv"), ["main", "alt"], id="two-venvs-on-path"),
    pytest.param(lambda t, alt: ([Path(alt).parent, MAIN], t / "nopyenv"), ["main", "alt"], id="newest-first-whatever-path-order"),
    pytest.param(lambda t, alt: ([MAIN], wrap_pyenv(t, alt)), ["main", "pyenv"], id="pyenv-version"),
    pytest.param(lambda t, alt: ([MAIN, Path(alt).parent, Path(wrapper(t / "second/python3", alt)).parent], t / "nopyenv"),
                 ["main", "alt"], id="one-per-minor-version-first-wins"),
    pytest.param(lambda t, alt: ([MAIN, Path(wrapper(t / "shims/python3", alt)).parent], t / "nopyenv"), ["main"],
                 id="shim-folders-left-out"),
    pytest.param(lambda t, alt: ([MAIN, Path(fake(t / "old/python3.8", "3.8", False)).parent,
                                  Path(fake(t / "nocython/python3.11", "3.11", False)).parent], t / "nopyenv"),
                 ["main"], id="interpreters-that-cannot-build-left-out"),
])
def test_interpreters_found(tmp_path, monkeypatch, capfd, alt_python, layout, expected):
    path_dirs, pyenv_root = layout(tmp_path, alt_python)
    found = find(monkeypatch, path_dirs, pyenv_root)
    names = {
        "main": lambda p: Path(p).parent == Path(sys.executable).parent,
        "alt": lambda p: Path(p).parent == Path(alt_python).parent,
        "pyenv": lambda p: str(tmp_path / "pyenv") in p,
    }
    assert [next(n for n in expected if names[n](p)) for p in found] == expected, found
    assert [minor(p) for p in found] == sorted({minor(p) for p in found}, key=lambda v: -int(v.split(".")[1]))
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("interpreters found: ")
    for p in found:
        assert p in err[0]


def wrap_pyenv(tmp_path, alt):
    wrapper(tmp_path / "pyenv/versions/3.x/bin/python3", alt)
    return tmp_path / "pyenv"


class Recorder:
    def __init__(self):
        self.pythons = []

    def extensions(self, **kw):
        self.pythons.append(kw.get("python"))
        return "ext"

    def wheel(self, **kw):
        return f"whl-{kw.get('python')}"


@pytest.mark.parametrize("method", ["_build_ext_wheel", "_build_wheel"])
def test_python_config_all_builds_once_per_interpreter_found(tmp_path, monkeypatch, alt_python, method):
    rec = Recorder()
    monkeypatch.setattr(quorvan, "build_cython_extensions", rec.extensions)
    monkeypatch.setattr(quorvan, "build_cython_wheel", rec.wheel)
    monkeypatch.setattr(quorvan.KelvorBuildMain, "_save_lib", staticmethod(lambda *a: None))
    expected = find(monkeypatch, [MAIN, Path(alt_python).parent], tmp_path / "nopyenv")
    config = {"name": "demo", "sources": str(tmp_path), "target_path": str(tmp_path), "setup_config": {},
              "python_config": "all"}
    result = getattr(quorvan.KelvorBuildMain(), method)(config)
    wheels = result[0] if method == "_build_ext_wheel" else result
    assert wheels == [f"whl-{p}" for p in expected]
    if method == "_build_ext_wheel":
        assert rec.pythons == expected


def test_python_all_on_the_command_line_with_nothing_found_is_an_error(tmp_path):
    write = (tmp_path / "pyproject.toml").write_text
    write('[project]\nname = "demo"\nversion = "1.0"\n')
    (tmp_path / "demo").mkdir()
    (tmp_path / "demo/__init__.py").write_text("")
    env = {**os.environ, "PATH": str(tmp_path / "empty"), "PYENV_ROOT": str(tmp_path / "nopyenv")}
    r = subprocess.run([sys.executable, "-P", "-m", "kelvor_build", "ext-wheel", "--python", "all"],
                       cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.splitlines() == [
        "interpreters found: none (CPython 3.9+ with Cython, setuptools and build)",
        "Error: no interpreter to build with was found",
    ]
