"""The wheel builder: real wheels from compiled and plain trees, installed
with pip into fresh virtual environments; failure paths with a stand-in
interpreter."""

import json
import os
import platform
import subprocess
import sys
import textwrap

import pytest

from compile_helpers import EXT_SUFFIX, in_dir_with_logs, make_fixture_package, wheel_names, wheel_text
from trees import write_tree
from kelvor_build import BuildError, trenlow
from kelvor_build.belmith import build_cython_extensions
from kelvor_build.trenlow import build_cython_wheel

PY = f"{sys.version_info.major}{sys.version_info.minor}"
PLAT = f"manylinux2014_{platform.machine()}"


@pytest.fixture(scope="module")
def compiled_wheel(tmp_path_factory):
    base = tmp_path_factory.mktemp("wheel")
    src = make_fixture_package(base / "src")
    with in_dir_with_logs(base):
        ext = build_cython_extensions(str(src), "fixpkg", target_path=str(base / "out"))
        whl = build_cython_wheel(
            ext, "fixpkg", target_path=str(base / "out"), version="1.2.0",
            install_requires=["fixpkg-extras>=1"], classifiers=["ignored"],
            entry_points={"console_scripts": ["fixpkg-run=fixpkg.__main__:main"]})
    return base, whl


def test_compiled_wheel_name_tags_and_contents(compiled_wheel):
    base, whl = compiled_wheel
    assert whl == str(base / "out" / "dist" / "fixpkg" / f"fixpkg-1.2.0-cp{PY}-cp{PY}-{PLAT}.whl")
    assert not (base / "out" / "tmp").exists()
    names = {n for n in wheel_names(whl) if ".dist-info/" not in n}
    assert names == {
        "fixpkg/__init__.py", "fixpkg/__main__.py", "fixpkg/MOD.PY", "fixpkg/core.pyi",
        "fixpkg/assets/table.csv", "fixpkg/sub/__init__.py",
        f"fixpkg/core{EXT_SUFFIX}", f"fixpkg/helper{EXT_SUFFIX}", f"fixpkg/sub/deep{EXT_SUFFIX}",
    }
    wheel_meta = wheel_text(whl, ".dist-info/WHEEL")
    assert "Root-Is-Purelib: false" in wheel_meta and f"Tag: cp{PY}-cp{PY}-{PLAT}" in wheel_meta
    meta = wheel_text(whl, ".dist-info/METADATA")
    for line in [f"Classifier: Programming Language :: Python :: {sys.version_info.major}.{sys.version_info.minor}",
                 "Classifier: Operating System :: POSIX :: Linux", "Requires-Dist: fixpkg-extras>=1",
                 "Author: Kelvor", "Summary: fixpkg"]:
        assert line in meta.splitlines()
    assert "ignored" not in meta
    assert "fixpkg-run = fixpkg.__main__:main" in wheel_text(whl, ".dist-info/entry_points.txt")


def test_compiled_wheel_installs_and_runs(compiled_wheel, fresh_venv, tmp_path):
    _, whl = compiled_wheel
    env = fresh_venv()
    env.pip("install", "--no-deps", "--no-index", whl)
    code = textwrap.dedent("""
        import importlib.resources, fixpkg, fixpkg.core
        print(fixpkg.core.__file__)
        print(importlib.resources.files("fixpkg").joinpath("assets", "table.csv").read_text())
        print(fixpkg.mean_and_spread([2, 4]))
    """)
    out = env.run("-c", code, cwd=tmp_path).stdout.splitlines()
    assert out[0].endswith(f"/site-packages/fixpkg/core{EXT_SUFFIX}")
    assert out[1:] == ["a,b", "1,2", "", "(3.0, 2.0)"]
    assert env.run("-m", "fixpkg", cwd=tmp_path).stdout == "fixpkg (3.0, 5.0)\n"
    script = subprocess.run([os.path.join(env.root, "bin", "fixpkg-run")], capture_output=True, text=True, check=True)
    assert script.stdout == "fixpkg (3.0, 5.0)\n"


def test_plain_wheel_of_sources(workdir, fresh_venv, capsys):
    src = make_fixture_package(workdir / "src")
    whl = build_cython_wheel(str(src), "fixpkg", target_path="out", version="")
    assert whl == os.path.join("out", "dist", "fixpkg", f"fixpkg-0.0.1-cp{PY}-none-{PLAT}.whl")
    assert capsys.readouterr().out == f"开始构建 wheel fixpkg，解析器：{sys.executable} ......\n"
    names = wheel_names(whl)
    assert {"fixpkg/core.py", "fixpkg/sub/deep.py", "fixpkg/assets/table.csv"} <= names
    assert not [n for n in names if "__pycache__" in n]
    env = fresh_venv()
    env.pip("install", "--no-deps", "--no-index", whl)
    assert env.run("-m", "fixpkg", cwd=env.root).stdout == "fixpkg (3.0, 5.0)\n"
    assert (workdir / "logs" / "build_output_wheel_fixpkg.log").read_text().strip()


def test_other_interpreter_builds_its_own_wheel(workdir, alt_python, fresh_venv):
    version = subprocess.run([alt_python, "-c", "import sys; print('%d%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    suffix = subprocess.run([alt_python, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                            capture_output=True, text=True, check=True).stdout.strip()
    assert version != PY
    src = write_tree(workdir / "altpkg", {"__init__.py": "", "calc.py": "def double(x):\n    return 2 * x\n"})
    ext = build_cython_extensions(str(src), "altpkg", python=alt_python, target_path="out")
    whl = build_cython_wheel(ext, "altpkg", python=alt_python, target_path="out", version="2.0")
    assert os.path.basename(whl) == f"altpkg-2.0-cp{version}-cp{version}-{PLAT}.whl"
    env = fresh_venv(alt_python)
    env.pip("install", "--no-deps", "--no-index", whl)
    out = env.run("-c", "import altpkg.calc as c; print(c.__file__, c.double(21))", cwd=env.root).stdout.split()
    assert out[0].endswith("calc" + suffix) and out[1] == "42"


# --- failure paths, with a stand-in interpreter (`fake_python`) ----------------

def context_of(setup_py):
    """The string constants of a rendered wheel setup script."""
    import ast
    return {n.value for n in ast.walk(ast.parse(setup_py.read_text(encoding="utf-8")))
            if isinstance(n, ast.Constant) and isinstance(n.value, str)}


@pytest.mark.parametrize("clear", [True, False])
def test_failed_wheel_build(workdir, fake_python, monkeypatch, clear):
    monkeypatch.setenv("FAKE_STATUS", "3")
    src = write_tree(workdir / "pkg", {"__init__.py": ""})
    (workdir / "logs" / "build_output_wheel_pkg.log").write_text("before\n")
    with pytest.raises(RuntimeError, match="^构建 wheel 失败，请查看日志信息。$"):
        build_cython_wheel(str(src), "pkg", python=fake_python, target_path="out", clear=clear, version="")
    assert os.getcwd() == str(workdir)
    log = (workdir / "logs" / "build_output_wheel_pkg.log").read_text()
    assert log == f"before\nfake build in {workdir / 'out' / 'tmp'}\n"
    assert (workdir / "out" / "tmp").exists() is not clear
    if not clear:
        consts = context_of(workdir / "out" / "tmp" / "setup.py")
        # The probe's "Python 3.9.18" and the metadata defaults.
        assert {"3.9", "39", "0.0.1", "pkg", "Kelvor", "text/markdown", PLAT, "POSIX :: Linux"} <= consts


def test_no_wheel_produced(workdir, fake_python, monkeypatch):
    monkeypatch.setenv("FAKE_WHEEL", "pkg-1.0.tar.gz")
    src = write_tree(workdir / "pkg", {"__init__.py": ""})
    with pytest.raises(BuildError) as exc:
        build_cython_wheel(str(src), "pkg", python=fake_python, target_path="out")
    assert str(exc.value) == "未找到生成的 .whl 文件"
    assert not (workdir / "out" / "tmp").exists()


def test_earlier_wheels_in_tmp_are_not_taken(workdir, fake_python, monkeypatch):
    src = write_tree(workdir / "pkg", {"__init__.py": ""})
    results = []
    for n in (1, 2):
        monkeypatch.setenv("FAKE_WHEEL", f"pkg-{n}.0-py3-none-any.whl")
        results.append(build_cython_wheel(str(src), "pkg", python=fake_python, target_path="out", clear=False))
    assert [os.path.basename(r) for r in results] == ["pkg-1.0-py3-none-any.whl", "pkg-2.0-py3-none-any.whl"]
    assert os.listdir(workdir / "out" / "tmp" / "dist") == ["pkg-2.0-py3-none-any.whl"]


@pytest.mark.parametrize("version_out", ["", "Python"], ids=["silent", "one-word"])
def test_unreadable_version_probe(workdir, fake_python, monkeypatch, version_out):
    monkeypatch.setenv("FAKE_VERSION", version_out)
    src = write_tree(workdir / "pkg", {"__init__.py": ""})
    with pytest.raises(IndexError):
        build_cython_wheel(str(src), "pkg", python=fake_python, target_path="out")
    assert not (workdir / "out").exists()


@pytest.mark.parametrize("version_out, dotted, tag", [
    pytest.param("Python 3.13.1\n", "3.13", "313", id="usual"),
    pytest.param("  Python\t3.10.14+ \r\n", "3.10", "310", id="tabs-and-padding"),
    pytest.param("Python\u20033.12.0", "3.12", "312", id="unicode-space"),
    pytest.param("Python 3", "3", "3", id="no-minor"),
])
def test_version_probe_reads_the_second_word(workdir, fake_python, monkeypatch, version_out, dotted, tag):
    """Words are split as str.split() splits them; the first two parts of the second one count."""
    monkeypatch.setenv("FAKE_VERSION", version_out)
    monkeypatch.setenv("FAKE_WHEEL", "pkg-1.0-py3-none-any.whl")
    src = write_tree(workdir / "pkg", {"__init__.py": ""})
    build_cython_wheel(str(src), "pkg", python=fake_python, target_path="out", clear=False)
    assert {dotted, tag} <= context_of(workdir / "out" / "tmp" / "setup.py")


def test_missing_sources(workdir):
    keep = write_tree(workdir / "out" / "tmp", {"keep": "x"}) / "keep"
    with pytest.raises(ValueError, match="^请指定正确的源码路径$"):
        build_cython_wheel(str(workdir / "nope"), "nope", target_path="out")
    assert keep.exists()


# The processor as each system's wheel tags spell it, worked out here from
# platform.machine() rather than read back from the module.
_ARM = platform.machine() in ("aarch64", "arm64")


@pytest.mark.parametrize("plat, expected", [
    ("linux", (PLAT, "POSIX :: Linux")),
    ("win32", ("win_arm64" if _ARM else "win_amd64", "Microsoft :: Windows")),
    ("darwin", ("macosx_10_9_" + ("arm64" if _ARM else platform.machine()), "MacOS :: MacOS X")),
    ("sunos5", ("any", "OS Independent")),
])
def test_platform_info(monkeypatch, plat, expected):
    monkeypatch.setattr(sys, "platform", plat)
    assert trenlow._get_platform_info() == expected
