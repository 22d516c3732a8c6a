"""Fixtures shared by the whole suite. Area-specific helpers live in their own
modules under tests/ (imported by the tests that need them)."""

import os
import subprocess
import sys
import venv
from pathlib import Path

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "unprivileged: behaves differently for root; CI runs these once more as a normal user")


@pytest.fixture(scope="session", autouse=True)
def no_module_cache():
    """Builds compile afresh unless a test gives them a cache of their own
    (tests/test_fast_compile.py); the user's cache is never touched."""
    before = os.environ.get("KELVOR_BUILD_CACHE")
    os.environ["KELVOR_BUILD_CACHE"] = "off"
    yield
    if before is None:
        os.environ.pop("KELVOR_BUILD_CACHE", None)
    else:
        os.environ["KELVOR_BUILD_CACHE"] = before


@pytest.fixture
def module_cache(tmp_path_factory, monkeypatch):
    """A fresh, empty module cache for this test's builds (and their children)."""
    path = tmp_path_factory.mktemp("module-cache")
    monkeypatch.setenv("KELVOR_BUILD_CACHE", str(path))
    return path


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A fresh current directory with the `logs` folder the builders write to."""
    (tmp_path / "logs").mkdir()
    monkeypatch.chdir(tmp_path)
    return tmp_path


FAKE_PYTHON = """#!/bin/sh
if [ "$1" = "--version" ]; then printf '%s' "$FAKE_VERSION"; exit 0; fi
echo "fake build in $(pwd)"
if [ -n "$FAKE_WHEEL" ]; then mkdir -p dist && touch "dist/$FAKE_WHEEL"; fi
exit "$FAKE_STATUS"
"""


@pytest.fixture
def fake_python(workdir, monkeypatch):
    """A stand-in interpreter for the wheel builder: `--version` prints
    $FAKE_VERSION; anything else prints the folder it runs in, writes
    dist/$FAKE_WHEEL when that is set, and exits with $FAKE_STATUS."""
    path = workdir / "fakepython"
    path.write_text(FAKE_PYTHON)
    path.chmod(0o755)
    monkeypatch.setenv("FAKE_VERSION", "Python 3.9.18\n")
    monkeypatch.setenv("FAKE_STATUS", "0")
    monkeypatch.setenv("FAKE_WHEEL", "")
    return str(path)


@pytest.fixture(scope="session")
def alt_python():
    """An interpreter of another minor version with Cython, setuptools, build
    and wheel (made by scripts/dev.sh as .venv-alt)."""
    path = os.environ.get("KELVOR_ALT_PYTHON")
    if not path or not os.path.exists(path):
        pytest.skip("no second interpreter (KELVOR_ALT_PYTHON)")
    return path


class FreshVenv:
    """A new virtual environment to install wheels into and run code from."""

    def __init__(self, root: Path, python: str):
        self.root = root
        subprocess.run([python, "-m", "venv", "--without-pip", str(root)], check=True)
        self.python = str(root / "bin" / "python")

    def pip(self, *args, check=True):
        # The outer interpreter's pip installs into this venv: no pip bootstrap per venv.
        return subprocess.run(
            [sys.executable, "-m", "pip", "--python", self.python, "--disable-pip-version-check", *args],
            check=check, capture_output=True, text=True,
        )

    def run(self, *args, cwd=None, check=True):
        return subprocess.run([self.python, *args], cwd=cwd, check=check, capture_output=True, text=True)


@pytest.fixture
def fresh_venv(tmp_path_factory):
    """Factory: fresh_venv(python=sys.executable) -> FreshVenv."""

    def make(python=sys.executable):
        return FreshVenv(tmp_path_factory.mktemp("venv"), python)

    return make


@pytest.fixture
def package_index(tmp_path_factory, monkeypatch):
    """A running pypiserver; twine in this process's children uploads to it."""
    from package_index import PackageIndex

    index = PackageIndex(tmp_path_factory.mktemp("index"))
    for key, value in index.twine_env().items():
        monkeypatch.setenv(key, value)
    yield index
    index.stop()
