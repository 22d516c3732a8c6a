"""BuildError: a failing child of a build says what failed (its command,
folder, exit status and log) while staying the RuntimeError, with the very
message, that callers already catch."""

import os
import pickle
import shlex
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

import kelvor_build
from trees import write_tree
from kelvor_build.belmith import build_cython_extensions
from kelvor_build.trenlow import build_cython_wheel

EXT_FAILED = "构建 ext 失败，请查看日志信息。"
WHEEL_FAILED = "构建 wheel 失败，请查看日志信息。"
NO_WHEEL = "未找到生成的 .whl 文件"

# Compiles a module by reading its source: "PAUSE = <seconds>" and
# "STATUS = <exit status>" lines say how long it takes and how it ends.
STAND_IN = textwrap.dedent(r'''
    #!PYTHON
    import json, os, re, sys, time
    script = open("setup.py", encoding="utf-8").read()
    source = json.loads(re.search(r"^SOURCE = (.*)$", script, re.M).group(1))
    out = json.loads(re.search(r"^COMPLETED_PATH = (.*)$", script, re.M).group(1))
    spec = dict(re.findall(r"^(PAUSE|STATUS) = (\S+)$", open(source).read(), re.M))
    print("compiling", os.path.basename(source), flush=True)
    time.sleep(float(spec.get("PAUSE", "0")))
    if spec.get("STATUS", "0") != "0":
        sys.exit(int(spec["STATUS"]))
    open(os.path.join(out, os.path.basename(source)[:-3] + ".so"), "w").close()
''').lstrip().replace("PYTHON", sys.executable)


@dataclass
class Expected:
    message: str
    python: str          # the command's first word
    args: list           # the words after it (a prefix)
    cwd: Path
    returncode: object   # int, or None when the child ended well
    log: Path
    output: str          # something the child wrote, found in the log


# Each row sets up one kind of failure with the test's fixtures (`get` is
# request.getfixturevalue) and returns the failing call and what it must say.

def failing_compile(get):
    """A real Cython compile of a module that does not parse."""
    workdir = get("workdir")
    src = write_tree(workdir / "src" / "bad", {"__init__.py": "", "broken.py": "def f(:\n    pass\n"})
    return (lambda: build_cython_extensions(str(src), "bad", target_path="out", jobs=1),
            Expected(EXT_FAILED, sys.executable, ["setup.py", "build_ext"], workdir / "out" / "tmp", 1,
                     workdir / "logs" / "build_output_ext_bad.log", "broken.py"))


def first_failure_in_scan_order(get):
    """Two children at once, both failing: the one later in scan order ends
    first, yet the error is the earlier one's (its own folder and status)."""
    workdir = get("workdir")
    stand_in = workdir / "stand-in-python"
    stand_in.write_text(STAND_IN)
    stand_in.chmod(0o755)
    src = write_tree(workdir / "src" / "two", {"__init__.py": "", "m1.py": "", "m2.py": ""})
    first, second = [n for n in os.listdir(src) if n in ("m1.py", "m2.py")]  # listing order is scan order
    (src / first).write_text("PAUSE = 1.0\nSTATUS = 3\n")
    (src / second).write_text("PAUSE = 0\nSTATUS = 4\n")
    return (lambda: build_cython_extensions(str(src), "two", python=str(stand_in), target_path="out", jobs=2),
            Expected(EXT_FAILED, str(stand_in), ["setup.py", "build_ext"], workdir / "out" / "tmp" / "job0", 3,
                     workdir / "logs" / "build_output_ext_two.log", f"compiling {first}"))


def failing_wheel_build(get):
    workdir, fake_python = get("workdir"), get("fake_python")
    get("monkeypatch").setenv("FAKE_STATUS", "3")
    src = write_tree(workdir / "pkg", {"__init__.py": ""})
    return (lambda: build_cython_wheel(str(src), "pkg", python=fake_python, target_path="out"),
            Expected(WHEEL_FAILED, fake_python, ["-m", "build", "--wheel"], workdir / "out" / "tmp", 3,
                     workdir / "logs" / "build_output_wheel_pkg.log", "fake build in"))


def no_wheel_written(get):
    """The build front end ends well but writes no wheel: no exit status to report."""
    workdir, fake_python = get("workdir"), get("fake_python")
    get("monkeypatch").setenv("FAKE_WHEEL", "pkg-1.0.tar.gz")
    src = write_tree(workdir / "pkg", {"__init__.py": ""})
    return (lambda: build_cython_wheel(str(src), "pkg", python=fake_python, target_path="out"),
            Expected(NO_WHEEL, fake_python, ["-m", "build", "--wheel"], workdir / "out" / "tmp", None,
                     workdir / "logs" / "build_output_wheel_pkg.log", "fake build in"))


@pytest.mark.parametrize("make_failure", [
    pytest.param(failing_compile, id="compile"),
    pytest.param(first_failure_in_scan_order, id="compile-parallel-first-in-scan-order"),
    pytest.param(failing_wheel_build, id="wheel-build"),
    pytest.param(no_wheel_written, id="no-wheel"),
])
def test_a_failed_child_says_what_failed(request, make_failure):
    run, want = make_failure(request.getfixturevalue)
    with pytest.raises(RuntimeError) as exc:
        run()
    err = exc.value
    assert type(err) is kelvor_build.BuildError
    assert str(err) == want.message and err.args == (want.message,)
    assert err.command[0] == want.python and err.command[1:len(want.args) + 1] == want.args
    assert err.cwd == str(want.cwd) and err.returncode == want.returncode
    assert err.log_path == str(want.log) and want.output in want.log.read_text()

    details = err.details().splitlines()
    assert details[0] == want.message
    assert f"  command: {shlex.join(err.command)}" in details and f"  working directory: {err.cwd}" in details
    assert f"  log: {err.log_path}" in details
    assert (f"  exit status: {err.returncode}" in details) is (want.returncode is not None)
    for value in (err.command, err.cwd, err.returncode, err.log_path):
        assert repr(value) in repr(err)
    # It survives the trip to another process (e.g. a process pool's worker).
    copy = pickle.loads(pickle.dumps(err))
    assert (type(copy), str(copy), copy.command, copy.returncode) == (type(err), str(err), err.command, err.returncode)
