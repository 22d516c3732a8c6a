"""`python -m kelvor_build`: the build configuration from a JSON file or from
./pyproject.toml ([project] and [tool.kelvor_build]), bad members reported in
one line with exit status 2, --python, and one real build from pyproject.toml."""

import json
import os
import subprocess
import sys

import pytest
from click.testing import CliRunner

from kelvor_build import quorvan
from project_fixture import EXPECTED_OUTPUT, make_project
from trees import write_tree

PROJECT = '[project]\nname = "demo"\nversion = "1.0"\n'


def run_cli(cwd, *args):
    return subprocess.run([sys.executable, "-P", "-m", "kelvor_build", *args], cwd=cwd, capture_output=True, text=True)


def json_file(**members):
    return {"build.json": json.dumps(members)}


GOOD_JSON = {"name": "demo", "sources": "demo", "target_path": "out", "setup_config": {}}

INVALID = [
    # (files, command arguments, member the message names, text it must hold)
    pytest.param(json_file(**{**GOOD_JSON, "name": 3}), ["build.json"], "name", "must be a non-empty string, not an integer",
                 id="json-name-number"),
    pytest.param(json_file(sources="demo", target_path="out"), ["build.json"], "name", "it is missing", id="json-name-missing"),
    pytest.param(json_file(**{**GOOD_JSON, "sources": "nowhere"}), ["build.json"], "sources", "must be an existing folder",
                 id="json-sources-missing-folder"),
    pytest.param(json_file(**{**GOOD_JSON, "clear": "yes"}), ["build.json"], "clear", "must be true or false, not a string",
                 id="json-clear-string"),
    pytest.param(json_file(**{**GOOD_JSON, "setup_config": []}), ["build.json"], "setup_config", "must be an object, not an array",
                 id="json-setup-config-array"),
    pytest.param(json_file(**{**GOOD_JSON, "setup_config": {"install_requires": "click"}}), ["build.json"],
                 "setup_config.install_requires", "must be an array of non-empty strings", id="json-requires-string"),
    pytest.param(json_file(**{**GOOD_JSON, "python_config": "python3"}), ["build.json"], "python_config",
                 'must be "self", "all" or an array of interpreter paths', id="json-python-config-word"),
    pytest.param(json_file(**{**GOOD_JSON, "python_config": ["/usr/bin/python3", 7]}), ["build.json"], "python_config[1]",
                 "must be a non-empty string, not an integer", id="json-python-config-entry"),
    pytest.param(json_file(**{**GOOD_JSON, "jobs": 0}), ["build.json"], "jobs", "must be a positive integer, not 0",
                 id="json-jobs-zero"),
    pytest.param(json_file(**{**GOOD_JSON, "nmae": "x"}), ["build.json"], "nmae", "is not a known member", id="json-unknown"),
    pytest.param({"build.json": "[1, 2]"}, ["build.json"], "", "must hold a JSON object, not an array", id="json-not-object"),
    pytest.param({"build.json": "{\"name\": "}, ["build.json"], "", "not valid JSON", id="json-syntax"),
    pytest.param({}, [], "", "no pyproject.toml in", id="no-file-at-all"),
    pytest.param({"pyproject.toml": "[tool.other]\n"}, [], "project", "must be a table; it is missing", id="toml-no-project"),
    pytest.param({"pyproject.toml": "[project]\nname = 'demo'\n"}, [], "project.version", "it is missing",
                 id="toml-version-missing"),
    pytest.param({"pyproject.toml": "[project]\nname = 'demo'\nversion = 1.0\n"}, [], "project.version",
                 "must be a non-empty string, not a number", id="toml-version-number"),
    pytest.param({"pyproject.toml": "[project]\nname = 'demo'\ndynamic = ['version']\n"}, [], "project.dynamic",
                 "must be empty", id="toml-dynamic"),
    pytest.param({"pyproject.toml": PROJECT}, [], "tool.kelvor_build.sources", "neither demo/ nor src/demo/ exists",
                 id="toml-no-package-folder"),
    pytest.param({"pyproject.toml": PROJECT + "[tool.kelvor_build]\njobs = 'two'\n", "demo/__init__.py": ""}, [],
                 "tool.kelvor_build.jobs", "must be a positive integer, not a string", id="toml-jobs-string"),
    pytest.param({"pyproject.toml": PROJECT + "[tool.kelvor_build]\nclear = 1\n", "demo/__init__.py": ""}, [],
                 "tool.kelvor_build.clear", "must be true or false, not an integer", id="toml-clear-number"),
    pytest.param({"pyproject.toml": PROJECT + "[tool.kelvor_build]\nsource = 'demo'\n", "demo/__init__.py": ""}, [],
                 "tool.kelvor_build.source", "is not a known member", id="toml-misspelt-member"),
    pytest.param({"pyproject.toml": PROJECT + "[tool.kelvor_build]\npython_config = ['ok', '']\n", "demo/__init__.py": ""},
                 [], "tool.kelvor_build.python_config[1]", "must be a non-empty string, not an empty string",
                 id="toml-empty-interpreter"),
    pytest.param({"pyproject.toml": PROJECT + "readme = 'README.txt'\n", "demo/__init__.py": ""}, [],
                 "project.readme", 'must name an existing file; "README.txt" is not one', id="toml-readme-missing"),
    pytest.param({"pyproject.toml": PROJECT + "authors = [{mail = 'a@b'}]\n", "demo/__init__.py": ""}, [],
                 "project.authors[0].mail", "is not a known member", id="toml-author-member"),
    pytest.param({"pyproject.toml": PROJECT + "[project.scripts]\nrun = 'no_colon'\n", "demo/__init__.py": ""}, [],
                 "project.scripts.run", 'must be "module:function"', id="toml-script-target"),
    pytest.param({"pyproject.toml": PROJECT + "license = {file = '../COPYING'}\n", "demo/__init__.py": ""},
                 [], "project.license.file", 'must name a file inside the project folder, not "../COPYING"',
                 id="toml-license-outside-the-project"),
    pytest.param({"pyproject.toml": "[project\nname = 'demo'\n"}, [], "", "not valid TOML", id="toml-syntax"),
    pytest.param({"pyproject.toml": b"[project]\nname = '\xff'\n"}, [], "", "not valid TOML", id="toml-not-utf8"),
]


@pytest.mark.parametrize("files, args, member, text", INVALID)
@pytest.mark.parametrize("command", ["ext-wheel", "wheel", "publish"])
def test_bad_configuration_is_one_line_naming_the_member_with_status_2(tmp_path, files, args, member, text, command):
    # JSON cases name the folder "demo" as their sources; it exists for them.
    write_tree(tmp_path, {"demo/__init__.py": "", **files} if "build.json" in files else files)
    r = run_cli(tmp_path, command, *args)
    assert r.returncode == 2, r.stderr
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    shown_file = args[0] if args else "pyproject.toml"
    if files:
        assert lines[0].startswith(f"Error: {shown_file}: {member}"), lines[0]
    assert text in lines[0]


class Recorder:
    def __init__(self):
        self.calls = []

    def extensions(self, **kw):
        self.calls.append(("ext", kw))
        return os.path.join(kw["target_path"], "ext", kw["name"])

    def wheel(self, **kw):
        self.calls.append(("wheel", kw))
        return f"{kw['target_path']}/dist/{kw['name']}/w.whl"


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(quorvan, "build_cython_extensions", rec.extensions)
    monkeypatch.setattr(quorvan, "build_cython_wheel", rec.wheel)
    return rec


FULL_PROJECT = PROJECT + """description = "Demo"
readme = "README.md"
authors = [{name = "Ada", email = "ada@example.org"}]
dependencies = ["click>=8"]
classifiers = ["Programming Language :: Python :: 3"]
[project.urls]
Homepage = "https://example.org"
[project.scripts]
demo = "demo.cli:main"
"""


@pytest.mark.parametrize("files, args, expected_ext, expected_setup", [
    pytest.param({"pyproject.toml": PROJECT, "demo/__init__.py": ""}, [],
                 [{"sources": "{root}/demo", "name": "demo", "target_path": "{root}/build/kelvor", "clear": True}],
                 {"version": "1.0", "install_requires": [], "entry_points": {}, "classifiers": []}, id="defaults-flat-layout"),
    pytest.param({"pyproject.toml": '[project]\nname = "My-Demo"\nversion = "2"\n', "src/my_demo/__init__.py": ""}, [],
                 [{"sources": "{root}/src/my_demo", "name": "my_demo", "target_path": "{root}/build/kelvor", "clear": True}],
                 {"version": "2"}, id="src-layout-normalised-name"),
    pytest.param({"pyproject.toml": FULL_PROJECT + '[tool.kelvor_build]\nsources = "lib/demo"\ntarget_path = "out"\n'
                  'clear = false\npython_config = ["/py/a", "/py/b"]\n', "lib/demo/__init__.py": "", "README.md": "# D\n"}, [],
                 [{"sources": "{root}/lib/demo", "name": "demo", "python": "/py/a", "target_path": "{root}/out", "clear": False},
                  {"sources": "{root}/lib/demo", "name": "demo", "python": "/py/b", "target_path": "{root}/out", "clear": False}],
                 {"version": "1.0", "description": "Demo", "author": "Ada", "author_email": "ada@example.org",
                  "long_description": "# D\n", "long_description_content_type": "text/markdown",
                  "url": "https://example.org", "install_requires": ["click>=8"],
                  "entry_points": {"console_scripts": ["demo = demo.cli:main"]},
                  "classifiers": ["Programming Language :: Python :: 3"]}, id="tool-table-and-full-project"),
    pytest.param({"pyproject.toml": PROJECT + '[tool.kelvor_build]\npython_config = ["/py/a"]\n', "demo/__init__.py": ""},
                 ["--python", "/py/x", "--python", "/py/y"],
                 [{"sources": "{root}/demo", "name": "demo", "python": "/py/x", "target_path": "{root}/build/kelvor", "clear": True},
                  {"sources": "{root}/demo", "name": "demo", "python": "/py/y", "target_path": "{root}/build/kelvor", "clear": True}],
                 {}, id="python-option-replaces-the-list"),
    pytest.param({"pyproject.toml": PROJECT + '[tool.kelvor_build]\njobs = 3\n', "demo/__init__.py": ""}, [],
                 [{"sources": "{root}/demo", "name": "demo", "target_path": "{root}/build/kelvor", "clear": True, "jobs": 3}],
                 {}, id="jobs-from-the-tool-table"),
    pytest.param({"pyproject.toml": PROJECT + '[tool.kelvor_build]\njobs = 3\n', "demo/__init__.py": ""}, ["--jobs", "1"],
                 [{"sources": "{root}/demo", "name": "demo", "target_path": "{root}/build/kelvor", "clear": True, "jobs": 1}],
                 {}, id="jobs-option-wins"),
    pytest.param({**json_file(**{**GOOD_JSON, "python_config": ["/py/a"]}), "demo/__init__.py": ""}, ["build.json", "--python", "self"],
                 [{"sources": "demo", "name": "demo", "target_path": "out", "clear": None}],
                 {}, id="json-with-python-self"),
])
def test_configuration_reaches_the_driver(tmp_path, monkeypatch, recorder, files, args, expected_ext, expected_setup):
    write_tree(tmp_path, files)
    monkeypatch.chdir(tmp_path)
    result = CliRunner().invoke(quorvan._cli, ["ext-wheel", *args], catch_exceptions=False)
    assert result.exit_code == 0, result.output
    root = str(tmp_path)
    ext_calls = [kw for kind, kw in recorder.calls if kind == "ext"]
    expected = [{k: v.format(root=root) if isinstance(v, str) else v for k, v in call.items()} for call in expected_ext]
    assert ext_calls == expected
    wheel_kw = [kw for kind, kw in recorder.calls if kind == "wheel"][0]
    for key, value in expected_setup.items():
        assert wheel_kw[key] == value, key
    if not args or args[0] != "build.json":
        assert set(wheel_kw) - {"sources", "name", "python", "target_path", "clear"} <= {
            "version", "author", "author_email", "description", "long_description", "long_description_content_type",
            "url", "install_requires", "entry_points", "classifiers"}


def test_ext_wheel_from_pyproject_builds_a_wheel_that_runs(tmp_path, fresh_venv):
    project = make_project(tmp_path)
    r = run_cli(project, "ext-wheel")
    assert r.returncode == 0, r.stdout + r.stderr
    (wheel,) = (project / "build/kelvor/dist/tally_marks").glob("*.whl")
    assert r.stdout.splitlines()[-1] == str(wheel)
    assert f"wheel: {wheel}" in r.stderr.splitlines()  # the summary on standard error names it too
    assert not (project / "build/kelvor/tmp").exists()
    venv = fresh_venv()
    venv.pip("install", "--no-deps", str(wheel))
    assert venv.run("-c", "from tally_marks.cli import main; main()").stdout.strip() == EXPECTED_OUTPUT


# A builder replaced by one that fails with the exception class named on the command line.
FAILING_SCRIPT = '''
import sys
from kelvor_build import quorvan

class FailedBuild(RuntimeError):
    def details(self):
        return "command: python setup.py build_ext\\nworking directory: /w/tmp\\nexit status: 1\\nlog: /w/logs/b.log"

class DetailsNotCallable(RuntimeError):
    details = "not a method"

class DetailsFail(RuntimeError):
    def details(self):
        raise ValueError("no details either")

KINDS = {k.__name__: k for k in (RuntimeError, FailedBuild, DetailsNotCallable, DetailsFail)}

def fail(**kw):
    raise KINDS[sys.argv[1]]("compile failed\\nin demo.core")

quorvan.build_cython_extensions = fail
quorvan._cli(["ext-wheel"], prog_name="python -m kelvor_build")
'''


@pytest.mark.parametrize("exc, details", [
    pytest.param("RuntimeError", [], id="plain-error"),
    pytest.param("FailedBuild", ["command: python setup.py build_ext", "working directory: /w/tmp", "exit status: 1",
                                 "log: /w/logs/b.log"], id="details-shown-first"),
    pytest.param("DetailsNotCallable", [], id="details-not-a-method"),
    pytest.param("DetailsFail", [], id="details-failing-keeps-the-error"),
])
def test_a_failed_build_is_its_details_then_one_line(tmp_path, exc, details):
    write_tree(tmp_path, {"pyproject.toml": PROJECT, "demo/__init__.py": ""})
    r = subprocess.run([sys.executable, "-P", "-c", FAILING_SCRIPT, exc], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 1, r.stderr
    assert r.stdout == ""
    assert r.stderr.splitlines() == [*details, f"Error: {exc}: compile failed in demo.core"]
