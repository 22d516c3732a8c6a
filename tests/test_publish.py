"""Whole builds for real: compiled wheels for two interpreters, and publishing
to a real package index that pip then installs from."""

import os
import platform
import sys

from kelvor_build.quorvan import KelvorBuildMain
from trees import write_tree

PACKAGE = {
    "__init__.py": "from .core import greet\n",
    "core.py": "from .sub.calc import add\n\ndef greet(name):\n    return f'hello {name} {add(2, 3)}'\n",
    "sub/__init__.py": "",
    "sub/calc.py": "def add(a, b):\n    return a + b\n",
    "data/words.txt": "alpha beta\n",
}

CHECK = (
    "import importlib.resources as r, pubdemo, pubdemo.core as c;"
    "print(c.__file__.endswith('.so'), pubdemo.greet('x'), r.files('pubdemo').joinpath('data/words.txt').read_text().strip())"
)


def make_package(root):
    return write_tree(root / "pubdemo", PACKAGE)


def config_for(src, target, python_config, url_config=()):
    return {
        "name": "pubdemo", "sources": str(src), "target_path": str(target), "clear": True,
        "setup_config": {"version": "1.2.0", "description": "demo"},
        "python_config": python_config, "url_config": list(url_config),
    }


def tag(python):
    v = "".join(python.split(".")[:2])
    return f"cp{v}-cp{v}-manylinux2014_{platform.machine()}"


def test_compiled_build_for_two_interpreters(workdir, alt_python, fresh_venv):
    src = make_package(workdir)
    target = workdir / "out"
    pythons = [sys.executable, alt_python]
    wheels, failures = KelvorBuildMain()._build_ext_wheel(config_for(src, target, pythons))
    assert failures == []
    versions = [fresh_venv(p) for p in pythons]
    expected_tags = [tag(v.run("-c", "import platform; print(platform.python_version())").stdout) for v in versions]
    assert [os.path.basename(w) for w in wheels] == [f"pubdemo-1.2.0-{t}.whl" for t in expected_tags]
    for wheel, venv in zip(wheels, versions):
        venv.pip("install", "--no-deps", "--no-index", wheel)
        assert venv.run("-c", CHECK, cwd=venv.root).stdout.split() == ["True", "hello", "x", "5", "alpha", "beta"]
    assert sorted(os.listdir(target)) == ["dist", "ext", "lib"]  # tmp removed with clear
    assert os.path.isfile(target / "lib" / "pubdemo" / "pubdemo-1.2.0" / "core.py")


def test_publish_to_a_real_index(workdir, package_index, fresh_venv, capfd):
    src = make_package(workdir)
    wheels, failures = KelvorBuildMain()._build_ext_wheel_pypi(config_for(src, workdir / "out", "self"))
    assert failures == []
    assert package_index.files() == [os.path.basename(wheels[0])]
    assert f"上传成功：{wheels[0]}" in capfd.readouterr().out
    venv = fresh_venv()
    venv.pip("install", "--index-url", package_index.simple, "pubdemo==1.2.0")
    assert venv.run("-c", CHECK, cwd=venv.root).stdout.split() == ["True", "hello", "x", "5", "alpha", "beta"]


def test_plain_publish_with_a_failing_upload_goes_on(workdir, package_index, monkeypatch, capfd):
    # The index refuses a second upload of the same file; the loop still reaches the next wheel.
    src = make_package(workdir)
    main = KelvorBuildMain()
    first = main._build_wheel_pypi(config_for(src, workdir / "out", None))
    again = main._build_wheel_pypi(config_for(src, workdir / "out", None))
    assert first == again and package_index.files() == [os.path.basename(first[0])]
    out = capfd.readouterr().out
    assert out.count("上传成功：") == 1
