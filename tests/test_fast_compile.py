"""Parallel compiles, the module cache, lean and reproducible output, the
wheel step without an isolated environment, and compiles through distcc."""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

from compile_helpers import EXT_SUFFIX, make_fixture_package, tree_files
from trees import write_tree
from kelvor_build.belmith import build_cython_extensions
from kelvor_build.trenlow import build_cython_wheel

BUILD_FAILED = "构建 ext 失败，请查看日志信息。"


def start_lines(out):
    return re.findall(r"^开始构建 ext (\S+)，解析器", out, flags=re.M)


def file_digests(root):
    root = Path(root)
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest() for p in root.rglob("*") if p.is_file()}


def run_code(cwd, code):
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    return res.stdout


# --- the compile loop, seen through a stand-in interpreter ---------------------------
#
# The stand-in runs `setup.py build_ext` by reading the module the rendered
# script names: it writes "begin"/"end" lines with a pause between them (so
# children that run side by side would interleave in a shared log), leaves a
# module file, and fails for modules whose name says so. It is no Python: the
# fork server it is asked to run with more than one job ends at once, so these
# tests also cover children started directly when that server is missing.

STAND_IN = r'''#!PYTHON
import json, os, re, sys, time
script = open("setup.py", encoding="utf-8").read()
name = json.loads(re.search(r"^QUALIFIED_NAME = (.*)$", script, re.M).group(1))
out = json.loads(re.search(r"^COMPLETED_PATH = (.*)$", script, re.M).group(1))
stem = name.rpartition(".")[2]
pause = {"slow": 1.2, "slowfail": 1.2}.get(stem.rstrip("0123456789"), 0.3)
print("begin", name, flush=True)
time.sleep(pause)
print("end", name, flush=True)
if "fail" in stem:
    sys.exit(1)
with open(os.path.join(out, stem + ".so"), "w") as f:
    f.write("module " + name)
'''


@pytest.fixture
def stand_in(tmp_path):
    path = tmp_path / "stand-in-python"
    path.write_text(STAND_IN.replace("PYTHON", sys.executable))
    path.chmod(0o755)
    return str(path)


def modules_package(root, stems):
    files = {"__init__.py": "", "data.txt": "d"}
    files.update({f"{s}.py": f"X = {s!r}\n" for s in stems})
    return write_tree(root, files)


def log_blocks(log):
    """The log as (begin, end) name pairs; a child's lines must stay together."""
    lines = [l.split() for l in log.splitlines() if l.startswith(("begin", "end"))]
    assert all(a[0] == "begin" and b == ["end", a[1]] for a, b in zip(lines[::2], lines[1::2])), log
    return [a[1] for a in lines[::2]]


def test_parallel_children_log_whole_and_in_scan_order(workdir, stand_in, capsys):
    stems = ["slow1", "m2", "m3", "slow4", "m5"]
    src = modules_package(workdir / "src" / "order", stems)
    events = []
    result = build_cython_extensions(str(src), "order", python=stand_in, target_path="out", jobs=3,
                                     progress=lambda *e: events.append(e))
    scan = [s for s in os.listdir(src) if s.endswith(".py") and s != "__init__.py"]  # listing order is scan order
    assert start_lines(capsys.readouterr().out) == [str(src / s) for s in scan]
    log = (workdir / "logs" / "build_output_ext_order.log").read_text()
    assert log_blocks(log) == ["order." + s[:-3] for s in scan]
    assert tree_files(result) == {"order/__init__.py", "order/data.txt"} | {f"order/{s}.so" for s in stems}
    started = [e[1] for e in events if e[0] == "started"]
    finished = [e[1] for e in events if e[0] == "finished"]
    assert started == [str(src / s) for s in scan] and sorted(finished) == sorted(started)
    assert finished != started  # the short ones ended first, yet the log and start lines kept scan order
    assert all(e[2] is False and e[3] > 0 for e in events if e[0] == "finished")
    assert not (workdir / "out" / "tmp").exists()


@pytest.mark.parametrize("jobs", [1, 2])
def test_failure_stops_new_children_and_waits_for_running_ones(workdir, stand_in, capsys, jobs):
    stems = ["slow1", "fail2", "m3", "m4"]
    src = write_tree(workdir / "src" / "fails", {"__init__.py": "", **{f"{s}.py": "" for s in stems}})
    order = [s for s in os.listdir(src) if s in {f"{x}.py" for x in stems}]
    events = []
    with pytest.raises(RuntimeError, match=f"^{BUILD_FAILED}$"):
        build_cython_extensions(str(src), "fails", python=stand_in, target_path="out", clear=True, jobs=jobs,
                                progress=lambda *e: events.append(e))
    # Everything up to the failing file in scan order started; with two at a
    # time the slow one before it was still running: waited for and logged.
    upto = order[: order.index("fail2.py") + 1]
    started = start_lines(capsys.readouterr().out)
    assert started[: len(upto)] == [str(src / s) for s in upto]
    if "slow1.py" in upto and jobs == 2:
        assert started == [str(src / s) for s in upto]  # nothing started after the failure
    log = (workdir / "logs" / "build_output_ext_fails.log").read_text()
    assert log_blocks(log) == ["fails." + s[:-3] for s in order[: len(started)]]
    assert ("failed", str(src / "fail2.py")) in [e[:2] for e in events]
    assert os.getcwd() == str(workdir)
    assert not (workdir / "out" / "tmp").exists() and not (workdir / "out" / "ext").exists()


def test_parallel_build_keeps_the_work_folder_when_not_clear(workdir, stand_in):
    src = modules_package(workdir / "src" / "kept", ["a", "b", "c"])
    build_cython_extensions(str(src), "kept", python=stand_in, target_path="out", clear=False, jobs=2)
    tmp = workdir / "out" / "tmp"
    assert sorted(os.listdir(tmp)) == ["build", "ext", "job0", "job1"]
    assert {"setup.py", "build", "out", "output.log"} <= set(os.listdir(tmp / "job0"))
    assert os.listdir(tmp / "job0" / "out") == []  # modules went on to their package folder


@pytest.mark.parametrize("jobs, env, error", [
    pytest.param(0, None, ValueError, id="zero"),
    pytest.param("2", None, TypeError, id="text"),
    pytest.param(True, None, TypeError, id="bool"),
    pytest.param(None, "two", ValueError, id="env-not-a-number"),
    pytest.param(None, "0", ValueError, id="env-zero"),
])
def test_bad_jobs_are_refused_before_anything_compiles(workdir, stand_in, monkeypatch, capsys, jobs, env, error):
    if env is not None:
        monkeypatch.setenv("KELVOR_BUILD_JOBS", env)
    src = modules_package(workdir / "src" / "badjobs", ["a"])
    with pytest.raises(error):
        build_cython_extensions(str(src), "badjobs", python=stand_in, target_path="out", jobs=jobs)
    assert start_lines(capsys.readouterr().out) == []


# --- real compiles: parallel equals serial ------------------------------------------

# --- children forked from a warm interpreter -----------------------------------------
#
# With more than one job the children are forked from an interpreter that has
# imported the compile tools once. A probe script in place of the setup
# script records what it sees and ends as its module's name says; run
# directly (one job, or the fork server off) and forked, it must see and do
# the same, apart from the tools being imported already.

PROBE_TEMPLATE = """\
import atexit, json, os, sys
stem = {{ name|tojson }}
facts = {"argv": sys.argv, "path0": sys.path[0], "cwd": os.getcwd(), "main": __name__,
         "probe_env": os.environ.get("KELVOR_PROBE"), "warm": "Cython.Compiler.Pipeline" in sys.modules,
         "parent": os.getppid()}
with open(os.path.join(os.environ["KELVOR_PROBE_FACTS"], stem + ".json"), "w") as f:
    json.dump(facts, f)
atexit.register(lambda: print("atexit of", stem))
print("output of", stem, end="")  # left in the buffer: the interpreter's ending flushes it
if stem == "exits_text":
    sys.exit("stopped in " + stem)
if stem == "raises":
    raise ValueError("broken " + stem)
with open(os.path.join({{ completed_path|tojson }}, stem + ".so"), "w") as f:
    f.write(stem)
"""


@pytest.fixture
def probe_template(tmp_path, monkeypatch):
    import jinja2
    from kelvor_build import belmith

    folder = tmp_path / "probe-templates"
    folder.mkdir()
    (folder / "setup_ext_template.j2").write_text(PROBE_TEMPLATE)
    monkeypatch.setattr(belmith, "_env", jinja2.Environment(loader=jinja2.FileSystemLoader(str(folder))))
    facts = tmp_path / "facts"
    facts.mkdir()
    monkeypatch.setenv("KELVOR_PROBE_FACTS", str(facts))
    monkeypatch.setenv("KELVOR_PROBE", "from the caller")
    monkeypatch.setenv("KELVOR_BUILD_CACHE", "off")
    return facts


@pytest.mark.parametrize("jobs, server, warm", [
    pytest.param(1, "on", False, id="one-job-direct"),
    pytest.param(2, "off", False, id="server-off-direct"),
    pytest.param(2, "on", True, id="forked"),
])
@pytest.mark.parametrize("failing, message", [
    pytest.param(None, None, id="all-succeed"),
    pytest.param("exits_text", "stopped in exits_text", id="sys-exit-with-text"),
    pytest.param("raises", "ValueError: broken raises", id="uncaught-exception"),
])
def test_forked_children_run_their_script_as_a_fresh_interpreter(workdir, probe_template, monkeypatch, capsys,
                                                                  jobs, server, warm, failing, message):
    monkeypatch.setenv("KELVOR_BUILD_FORK_SERVER", server)
    stems = ["first", "second", "third"] + ([failing] if failing else [])
    src = modules_package(workdir / "src" / "probe", stems)
    build = lambda: build_cython_extensions(str(src), "probe", target_path="out", jobs=jobs)
    if failing:
        with pytest.raises(RuntimeError, match=f"^{BUILD_FAILED}$"):
            build()
    else:
        assert tree_files(build()) >= {f"probe/{s}.so" for s in stems}
    log = (workdir / "logs" / "build_output_ext_probe.log").read_text()
    for path in probe_template.iterdir():
        facts = json.loads(path.read_text())
        stem = path.stem
        assert facts["argv"] == ["setup.py", "build_ext"] and facts["main"] == "__main__"
        assert facts["path0"] == facts["cwd"] and re.fullmatch(r".*/out/tmp(/job\d+)?", facts["cwd"])
        assert facts["probe_env"] == "from the caller" and facts["warm"] is warm
        assert f"output of {stem}" in log and f"atexit of {stem}" in log
    if failing:
        assert message in log
    assert os.getcwd() == str(workdir)


# The warm interpreter outlives its build: the next build of this process
# with the same interpreter, environment and installed packages forks from it
# again; any change to those gets a fresh one (or, at once, direct children).

def touch_site_packages():
    import sysconfig
    site = sysconfig.get_path("purelib")
    st = os.stat(site)
    os.utime(site, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
    return lambda: os.utime(site, ns=(st.st_atime_ns, st.st_mtime_ns))


def kill_server(pid):
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:  # the kept server's socket hangs up once it is gone
        if Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z":
            break
        time.sleep(0.02)


@pytest.mark.parametrize("between, reused, env", [
    pytest.param(None, True, "from the caller", id="nothing-changed"),
    pytest.param("environment", False, "changed", id="environment-changed"),
    pytest.param("packages", False, "from the caller", id="installed-packages-changed"),
    pytest.param("killed", False, "from the caller", id="kept-server-killed"),
    pytest.param("released", False, "from the caller", id="released"),
])
def test_warm_interpreter_serves_the_next_build_only_while_it_is_current(workdir, probe_template, monkeypatch,
                                                                           capsys, between, reused, env):
    from kelvor_build import belmith

    monkeypatch.setenv("KELVOR_BUILD_FORK_SERVER", "on")
    src = modules_package(workdir / "src" / "probe", ["first", "second"])
    build = lambda: build_cython_extensions(str(src), "probe", target_path="out", jobs=2)
    facts = lambda: [json.loads((probe_template / f"{s}.json").read_text()) for s in ("first", "second")]
    build()
    (server,) = {f["parent"] for f in facts()}
    assert server != os.getpid()
    restore = lambda: None
    if between == "environment":
        monkeypatch.setenv("KELVOR_PROBE", "changed")
    elif between == "packages":
        restore = touch_site_packages()
    elif between == "killed":
        kill_server(server)
    elif between == "released":
        belmith._release_fork_servers()
        assert not Path(f"/proc/{server}").exists()  # ended and waited for
    try:
        assert tree_files(build()) >= {"probe/first.so", "probe/second.so"}
    finally:
        restore()
    for f in facts():
        assert (f["parent"] == server) is reused
        assert f["probe_env"] == env and f["argv"] == ["setup.py", "build_ext"]


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
def test_a_forked_process_leaves_its_parents_warm_interpreter_alone(workdir, probe_template, monkeypatch, capsys):
    monkeypatch.setenv("KELVOR_BUILD_FORK_SERVER", "on")
    src = modules_package(workdir / "src" / "probe", ["first", "second"])
    build = lambda: build_cython_extensions(str(src), "probe", target_path="out", jobs=2)
    parents = lambda: {json.loads((probe_template / f"{s}.json").read_text())["parent"] for s in ("first", "second")}
    build()
    (server,) = parents()
    pid = os.fork()
    if pid == 0:  # the copy builds with a server of its own and ends without touching its parent's
        try:
            build()
            os._exit(0 if server not in parents() else 3)
        except BaseException:
            os._exit(4)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    build()
    assert parents() == {server}


def test_parallel_build_equals_serial_build(workdir, capsys):
    src = make_fixture_package(workdir / "src")
    serial = build_cython_extensions(str(src), "fixpkg", target_path="serial", jobs=1)
    serial_lines = start_lines(capsys.readouterr().out)
    parallel = build_cython_extensions(str(src), "fixpkg", target_path="parallel", jobs=3)
    assert start_lines(capsys.readouterr().out) == serial_lines
    # Lean modules carry no folder of the build: the same bytes from either layout.
    assert file_digests(serial) == file_digests(parallel)
    out = run_code(workdir / "parallel" / "ext", """
        import fixpkg, fixpkg.sub.deep
        print(fixpkg.mean_and_spread([1, 2, 6, None]), fixpkg.sub.deep.total([1, None, 2]))
    """)
    assert out == "(3.0, 5.0) 3.0\n"


# --- lean output ---------------------------------------------------------------------

@pytest.mark.parametrize("debug", [False, True], ids=["lean", "debug"])
def test_modules_carry_no_debug_information_or_build_paths(workdir, monkeypatch, debug):
    if debug:
        monkeypatch.setenv("KELVOR_BUILD_DEBUG", "1")
    src = write_tree(workdir / "src" / "leanpkg", {"__init__.py": "", "m.py": "def f(x):\n    return x + 1\n"})
    result = build_cython_extensions(str(src), "leanpkg", target_path="out", clear=False, jobs=1)
    module = (Path(result) / ("m" + EXT_SUFFIX)).read_bytes()
    assert (b".debug_info" in module) == debug
    if not debug:
        assert b".symtab" not in module  # stripped
        for folder in (workdir / "out" / "tmp", workdir / "src"):
            assert os.fsencode(folder) not in module
    assert run_code(workdir / "out" / "ext", "import leanpkg.m; print(leanpkg.m.f(1))") == "2\n"


# --- the module cache ------------------------------------------------------------------

CACHE_PKG = {
    "__init__.py": "",
    "a.py": "def fa():\n    return 'a1'\n",
    "b.py": "from .a import fa\n\n\ndef fb():\n    return fa() + 'b'\n",
    "decl.pxd": "# declarations v1\n",
    "notes.txt": "not compiled",
}


class Build:
    """Builds the cache package and tells which modules came from the cache."""

    def __init__(self, workdir, capsys):
        self.workdir, self.capsys = workdir, capsys
        self.src = write_tree(workdir / "src" / "cachepkg", CACHE_PKG)
        self.log = workdir / "logs" / "build_output_ext_cachepkg.log"

    def __call__(self, target="out", **kw):
        events = []
        result = build_cython_extensions(str(self.src), "cachepkg", target_path=str(self.workdir / target),
                                         progress=lambda *e: events.append(e), **kw)
        assert start_lines(self.capsys.readouterr().out) == [e[1] for e in events if e[0] == "started"]
        self.result = result
        return {os.path.basename(e[1]): e[2] for e in events if e[0] == "finished"}

    def works(self):
        return run_code(os.path.dirname(self.result), "import cachepkg.b as b; print(b.fb(), b.__name__)").split()


def cache_entries(cache):
    return sorted(p for p in Path(cache).rglob("*") if p.is_file() and p.parent.name != "modules-v1")


def test_second_build_takes_every_module_from_the_cache(workdir, capsys, module_cache):
    build = Build(workdir, capsys)
    assert build("first") == {"a.py": False, "b.py": False}
    first = file_digests(build.result)
    log_size = build.log.stat().st_size
    # Another output folder, same sources: nothing is compiled, no child runs.
    assert build("second") == {"a.py": True, "b.py": True}
    assert build.log.stat().st_size == log_size
    assert file_digests(build.result) == first
    assert build.works() == ["a1b", "cachepkg.b"]
    assert len(cache_entries(module_cache)) == 2


@pytest.mark.parametrize("change, misses", [
    pytest.param("source", {"a.py"}, id="changed-source"),
    pytest.param("pxd", {"a.py", "b.py"}, id="changed-pxd"),
    pytest.param("cflags", {"a.py", "b.py"}, id="other-CFLAGS"),
    pytest.param("debug", {"a.py", "b.py"}, id="debug-build"),
    pytest.param("corrupt", {"a.py", "b.py"}, id="damaged-entries"),
    pytest.param("interpreter", {"a.py", "b.py"}, id="other-interpreter"),
    pytest.param("data-file", set(), id="changed-data-file"),
])
def test_cache_misses_exactly_where_the_output_changes(workdir, capsys, module_cache, monkeypatch, request, change,
                                                       misses):
    build = Build(workdir, capsys)
    kw = {}
    if change == "interpreter":
        kw["python"] = request.getfixturevalue("alt_python")
        build(**{"target": "base"})
    else:
        build("base")
    if change == "source":
        (build.src / "a.py").write_text("def fa():\n    return 'a2'\n")
    elif change == "pxd":
        (build.src / "decl.pxd").write_text("# declarations v2\n")
    elif change == "cflags":
        monkeypatch.setenv("CFLAGS", "-DKELVOR_TEST_FLAG=1")
    elif change == "debug":
        monkeypatch.setenv("KELVOR_BUILD_DEBUG", "1")
    elif change == "corrupt":
        entries = cache_entries(module_cache)
        entries[0].write_bytes(entries[0].read_bytes()[:-100])       # truncated
        data = bytearray(entries[1].read_bytes())
        data[len(data) // 2] ^= 0xFF                                  # one byte altered
        entries[1].write_bytes(bytes(data))
    elif change == "data-file":
        (build.src / "notes.txt").write_text("changed")
    got = build("again", **kw)
    assert {m for m, cached in got.items() if not cached} == misses
    if change != "interpreter":
        assert build.works()[0] == ("a2b" if change == "source" else "a1b")


def test_cache_keeps_the_recently_used_within_its_bound(workdir, capsys, module_cache, monkeypatch):
    build = Build(workdir, capsys)
    build("one", jobs=1)
    total = sum(p.stat().st_size for p in cache_entries(module_cache))
    # Both hit again, a before b; the bound then leaves room for one: a, used longer ago, goes.
    monkeypatch.setenv("KELVOR_BUILD_CACHE_SIZE", str(total - 1))
    time.sleep(0.05)
    assert build("two", jobs=1) == {"a.py": True, "b.py": True}
    assert len(cache_entries(module_cache)) == 1
    assert build("three", jobs=1) == {"a.py": False, "b.py": True}


def test_builds_sharing_the_cache_at_once(workdir, module_cache):
    src = write_tree(workdir / "src" / "cachepkg", CACHE_PKG)
    script = textwrap.dedent("""
        import sys
        from kelvor_build.belmith import build_cython_extensions
        build_cython_extensions(sys.argv[1], "cachepkg", target_path=sys.argv[2], jobs=2)
    """)
    procs = [subprocess.Popen([sys.executable, "-c", script, str(src), str(workdir / f"t{i}")], cwd=workdir,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for i in range(3)]
    for p in procs:
        _, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
    digests = [file_digests(workdir / f"t{i}" / "ext" / "cachepkg") for i in range(3)]
    assert digests[0] == digests[1] == digests[2]
    assert len(cache_entries(module_cache)) == 2
    assert not list(Path(module_cache).rglob(".tmp-*"))
    log = workdir / "logs" / "build_output_ext_cachepkg.log"
    log_size = log.stat().st_size
    subprocess.run([sys.executable, "-c", script, str(src), str(workdir / "t3")], cwd=workdir, check=True,
                   capture_output=True)
    assert log.stat().st_size == log_size  # every module from the cache
    assert file_digests(workdir / "t3" / "ext" / "cachepkg") == digests[0]


@pytest.mark.parametrize("setting", ["off", "OFF"])
def test_cache_off(workdir, capsys, monkeypatch, tmp_path, setting):
    monkeypatch.setenv("KELVOR_BUILD_CACHE", setting)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    build = Build(workdir, capsys)
    build("one", jobs=1)
    assert build("two", jobs=1) == {"a.py": False, "b.py": False}
    assert not (tmp_path / "xdg").exists()


def test_cache_defaults_to_the_users_cache_folder(workdir, capsys, monkeypatch, tmp_path):
    monkeypatch.delenv("KELVOR_BUILD_CACHE")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    build = Build(workdir, capsys)
    build("one")
    assert len(cache_entries(tmp_path / "xdg" / "kelvor_build")) == 2


# --- reproducible wheels and the wheel step ------------------------------------------------

def test_same_tree_in_two_folders_gives_identical_wheels(tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    wheels = []
    for place in ("first/place", "second"):
        base = tmp_path / place
        (base / "logs").mkdir(parents=True)
        monkeypatch.chdir(base)
        src = make_fixture_package(base / "src")
        ext = build_cython_extensions(str(src), "fixpkg", target_path=str(base / "out"))
        wheels.append(Path(build_cython_wheel(ext, "fixpkg", target_path=str(base / "out"), version="1.0")))
        log = (base / "logs" / "build_output_wheel_fixpkg.log").read_text()
        assert "isolated environment" not in log  # this interpreter has setuptools and wheel
    assert wheels[0].name == wheels[1].name
    assert wheels[0].read_bytes() == wheels[1].read_bytes()


# --- distcc -----------------------------------------------------------------------------------

@pytest.fixture
def distccd():
    """A distcc helper on 127.0.0.1 for this test; yields (DISTCC_HOSTS value, log path)."""
    if not shutil.which("distccd") or not shutil.which("distcc"):
        pytest.skip("distcc is not installed (scripts/dev.sh installs it)")
    from package_index import free_port  # distccd does not say which port it bound

    # Started as root, distccd works as an unprivileged user, who cannot enter
    # pytest's private folders: its log lives in a folder of its own in /tmp.
    holder = tempfile.TemporaryDirectory(prefix="kelvor-distccd-")
    folder = Path(holder.name)
    folder.chmod(0o777)
    log = folder / "distccd.log"
    log.touch()
    log.chmod(0o666)
    port = free_port()
    proc = subprocess.Popen(["distccd", "--daemon", "--no-detach", "--listen", "127.0.0.1", "--port", str(port),
                             "--allow", "127.0.0.1", "--jobs", "2", "--log-file", str(log), "--log-level", "info"],
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while "listening on" not in log.read_text():
            assert proc.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.05)
        yield f"127.0.0.1:{port}/2", log
    finally:
        os.killpg(proc.pid, signal.SIGTERM)  # the helper and the workers it forked
        proc.wait(timeout=10)
        holder.cleanup()


def test_compiles_go_through_distcc(workdir, distccd, monkeypatch):
    hosts, log = distccd
    monkeypatch.setenv("DISTCC_HOSTS", hosts)
    monkeypatch.setenv("DISTCC_FALLBACK", "0")  # a compile the helper did not do fails
    (workdir / "distcc-state").mkdir()
    monkeypatch.setenv("DISTCC_DIR", str(workdir / "distcc-state"))
    src = write_tree(workdir / "src" / "farpkg", {
        "__init__.py": "", "one.py": "def one():\n    return 1\n", "two.py": "from .one import one\n\n\ndef two():\n    return one() + 1\n"})
    result = build_cython_extensions(str(src), "farpkg", target_path="out")
    assert run_code(os.path.dirname(result), "import farpkg.two as t; print(t.two())") == "2\n"
    done = [l for l in log.read_text().splitlines() if "COMPILE_OK" in l]
    assert sorted(re.search(r"(\w+)\.c\b", l).group(1) for l in done) == ["one", "two"]
