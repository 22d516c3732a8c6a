"""The build backend through real front ends: `pip wheel` and `python -m build`
in isolated mode (the backend installed from this repository's wheel, every
other package from a local wheel folder), the wheels checked member by member
against their RECORD, by `twine check --strict`, installed into fresh venvs
and run. The metadata translation of [project] is checked in-process."""

import base64
import csv
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import zipfile
from email.parser import Parser
from pathlib import Path

import pytest

from compile_helpers import EXT_SUFFIX
from project_fixture import EXPECTED_OUTPUT, FILES, build_repo_wheel, make_project, offline_env
from trees import write_tree

TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"


@pytest.fixture(scope="module")
def wheel_sources(tmp_path_factory):
    house = os.environ.get("KELVOR_WHEELHOUSE")
    if not house or not os.path.isdir(house):
        pytest.skip("no local wheel folder of the runtime dependencies (KELVOR_WHEELHOUSE, made by scripts/dev.sh)")
    return [house, build_repo_wheel(tmp_path_factory.mktemp("repo-wheel"))]


def check_record(wheel):
    """Every member is listed once in RECORD with its true sha256 and size."""
    with zipfile.ZipFile(wheel) as z:
        (record,) = [n for n in z.namelist() if n.endswith(".dist-info/RECORD")]
        rows = list(csv.reader(io.StringIO(z.read(record).decode())))
        assert z.testzip() is None
        listed = {row[0]: row for row in rows}
        assert sorted(listed) == sorted(z.namelist())
        for name in z.namelist():
            if name == record:
                assert listed[name][1:] == ["", ""]
                continue
            data = z.read(name)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert listed[name][1:] == [f"sha256={digest}", str(len(data))], name


def metadata_of(wheel):
    with zipfile.ZipFile(wheel) as z:
        (name,) = [n for n in z.namelist() if n.endswith(".dist-info/METADATA")]
        return Parser().parsestr(z.read(name).decode())


def twine_check(*files):
    r = subprocess.run([sys.executable, "-m", "twine", "check", "--strict", *map(str, files)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def install_and_run(fresh_venv, wheel, wheel_sources):
    venv = fresh_venv()
    r = venv.pip("install", "--no-index", *[f"--find-links={d}" for d in wheel_sources], str(wheel), check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    bin_dir = Path(venv.python).parent
    assert subprocess.run([str(bin_dir / "tally")], capture_output=True, text=True, check=True).stdout.strip() == EXPECTED_OUTPUT
    assert venv.run("-m", "tally_marks").stdout.strip() == EXPECTED_OUTPUT
    probe = venv.run("-c", (
        "import importlib.metadata as m, tally_marks.core as c, tally_marks.sub.words as w\n"
        "print(c.__file__.endswith('.so'), w.__file__.endswith('.so'))\n"
        "print(m.entry_points(group='tally.counters')['words'].load()('x y'))\n"
        "print(m.version('tally.marks'))\n"
    ))
    assert probe.stdout.split() == ["True", "True", "2", "2.0.1"]


def test_pip_wheel_isolated_builds_a_compiled_wheel_that_installs_and_runs(tmp_path, wheel_sources, fresh_venv):
    project = make_project(tmp_path)
    out = tmp_path / "wheels"
    env = offline_env(wheel_sources)
    env["SOURCE_DATE_EPOCH"] = "1700000000"
    r = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", str(out), str(project)],
                       env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    (wheel,) = out.glob("*.whl")
    assert wheel.name.startswith(f"tally_marks-2.0.1-{TAG}-{TAG}")

    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        stamps = {info.date_time for info in z.infolist()}
        wheel_file = z.read("tally_marks-2.0.1.dist-info/WHEEL").decode()
        entry_points = z.read("tally_marks-2.0.1.dist-info/entry_points.txt").decode()
    pkg = {
        "tally_marks/__init__.py", "tally_marks/__main__.py", "tally_marks/sub/__init__.py",
        "tally_marks/sub/stop.txt", f"tally_marks/core{EXT_SUFFIX}", f"tally_marks/cli{EXT_SUFFIX}",
        f"tally_marks/sub/words{EXT_SUFFIX}",
    }
    info = {f"tally_marks-2.0.1.dist-info/{n}" for n in
            ("METADATA", "WHEEL", "entry_points.txt", "licenses/LICENSE", "RECORD")}
    assert names == pkg | info
    assert stamps == {(2023, 11, 14, 22, 13, 20)}
    assert "Root-Is-Purelib: false" in wheel_file and f"Tag: {wheel.name[:-4].split('-', 2)[2]}" in wheel_file
    assert "[console_scripts]\ntally = tally_marks.cli:main\n" in entry_points
    assert "[tally.counters]\nwords = tally_marks.sub.words:count\n" in entry_points

    check_record(wheel)
    twine_check(wheel)
    install_and_run(fresh_venv, wheel, wheel_sources)


def test_python_m_build_isolated_makes_an_sdist_and_a_wheel_from_it(tmp_path, wheel_sources, fresh_venv):
    project = make_project(tmp_path)
    (project / "src/tally_marks/__pycache__").mkdir()
    (project / "src/tally_marks/__pycache__/core.cpython-313.pyc").write_bytes(b"stale")
    out = tmp_path / "dist"
    r = subprocess.run([sys.executable, "-m", "build", "--outdir", str(out), str(project)],
                       env=offline_env(wheel_sources), capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    (sdist,) = out.glob("*.tar.gz")
    (wheel,) = out.glob("*.whl")
    assert sdist.name == "tally_marks-2.0.1.tar.gz"
    with tarfile.open(sdist) as t:
        members = {m.name for m in t.getmembers() if m.isfile()}
        pkg_info = Parser().parsestr(t.extractfile("tally_marks-2.0.1/PKG-INFO").read().decode())
    assert members == {"tally_marks-2.0.1/" + n for n in
                       ["PKG-INFO", "pyproject.toml", "README.md", "LICENSE", "src/tally_marks/__init__.py",
                        "src/tally_marks/core.py", "src/tally_marks/cli.py", "src/tally_marks/__main__.py",
                        "src/tally_marks/sub/__init__.py", "src/tally_marks/sub/words.py",
                        "src/tally_marks/sub/stop.txt"]}
    assert pkg_info["Name"] == "Tally.Marks" and pkg_info["Version"] == "2.0.1"
    check_record(wheel)
    twine_check(sdist, wheel)
    install_and_run(fresh_venv, wheel, wheel_sources)


def test_a_failing_module_fails_the_build_with_the_builders_message(tmp_path, wheel_sources):
    files = dict(FILES)
    files["src/tally_marks/broken.py"] = "def f(:\n"
    project = make_project(tmp_path, files)
    r = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w",
                        str(tmp_path / "out"), str(project)], capture_output=True, text=True)
    assert r.returncode != 0
    assert "构建 ext 失败" in r.stdout + r.stderr
    assert not list(tmp_path.glob("out/*.whl"))


# ---- [project] -> core metadata, in-process through prepare_metadata_for_build_wheel ----

BASE = '[project]\nname = "demo"\nversion = "1.0"\n'


def prepare_metadata(tmp_path, monkeypatch, pyproject, extra_files=None):
    from kelvor_build import backend

    project = write_tree(tmp_path / "p", {"pyproject.toml": pyproject, "demo/__init__.py": "", **(extra_files or {})})
    monkeypatch.chdir(project)
    out = tmp_path / "meta"
    out.mkdir()
    name = backend.prepare_metadata_for_build_wheel(str(out))
    return (out / name / "METADATA").read_text()


@pytest.mark.parametrize("pyproject, files, expected", [
    pytest.param(BASE, {}, {"Metadata-Version": "2.1", "Name": "demo", "Version": "1.0"}, id="minimal"),
    pytest.param(BASE + 'readme = "README.rst"\n', {"README.rst": "Title\n=====\n"},
                 {"Description-Content-Type": "text/x-rst", "body": "Title\n=====\n"}, id="readme-rst-file"),
    pytest.param(BASE + 'readme = {text = "plain *text*", content-type = "text/plain"}\n', {},
                 {"Description-Content-Type": "text/plain", "body": "plain *text*\n"}, id="readme-inline-text"),
    pytest.param(BASE + 'license = {file = "COPYING"}\n', {"COPYING": "Line one\nLine two\n"},
                 {"Metadata-Version": "2.1", "License": "Line one\nLine two"}, id="license-file-multiline"),
    pytest.param(BASE + 'license = "Apache-2.0 OR MIT"\n', {},
                 {"Metadata-Version": "2.4", "License-Expression": "Apache-2.0 OR MIT"}, id="license-expression"),
    pytest.param(BASE + 'authors = [{name = "A"}, {email = "b@x.org"}, {name = "C", email = "c@x.org"}]\n'
                 'maintainers = [{name = "M", email = "m@x.org"}]\n', {},
                 {"Author": "A", "Author-email": "b@x.org, C <c@x.org>", "Maintainer-email": "M <m@x.org>"},
                 id="authors-and-maintainers"),
    pytest.param(BASE + 'dependencies = ["a>=1", "b; os_name == \'posix\'"]\n'
                 '[project.optional-dependencies]\n"Dev.Tools" = ["c", "d; python_version < \'4\'"]\n', {},
                 {"Requires-Dist": ["a>=1", "b; os_name == 'posix'", 'c; extra == "dev-tools"',
                                    "d; (python_version < '4') and extra == \"dev-tools\""],
                  "Provides-Extra": "dev-tools"}, id="extras-markers-joined"),
    pytest.param(BASE + 'requires-python = ">=3.9"\nkeywords = ["a", "b"]\n[project.urls]\nDocs = "https://d"\n', {},
                 {"Requires-Python": ">=3.9", "Keywords": "a,b", "Project-URL": "Docs, https://d"}, id="urls-keywords"),
])
def test_project_table_becomes_core_metadata(tmp_path, monkeypatch, pyproject, files, expected):
    meta = Parser().parsestr(prepare_metadata(tmp_path, monkeypatch, pyproject, files))
    for key, value in expected.items():
        if key == "body":
            assert meta.get_payload() == value
        elif isinstance(value, list):
            assert meta.get_all(key) == value
        else:
            got = meta[key]
            # Continuation lines are indented; readers drop the indentation.
            assert "\n".join(line.strip() for line in got.splitlines()) == value, key


@pytest.mark.parametrize("hook", ["prepare_metadata_for_build_wheel", "build_wheel", "build_sdist"])
def test_hooks_refuse_a_bad_project_table_naming_the_member(tmp_path, monkeypatch, hook):
    from kelvor_build import backend

    project = write_tree(tmp_path / "p", {"pyproject.toml": BASE + 'readme = "README.md"\n', "demo/__init__.py": ""})
    monkeypatch.chdir(project)
    with pytest.raises(ValueError, match=r'^pyproject\.toml: project\.readme must name an existing file; "README\.md" is not one$'):
        getattr(backend, hook)(str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


def test_two_builds_in_different_folders_give_identical_wheels(tmp_path):
    env = {**os.environ, "SOURCE_DATE_EPOCH": "1700000000", "KELVOR_BUILD_CACHE": "off"}
    wheels = []
    for where in ("first", "second/deeper"):
        project = make_project(tmp_path / where)
        out = tmp_path / where / "wheels"
        r = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", str(out),
                            str(project)], env=env, capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        (wheel,) = out.glob("*.whl")
        wheels.append(wheel.read_bytes())
    assert wheels[0] == wheels[1]
