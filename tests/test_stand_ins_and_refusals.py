"""What callers rely on when they replace pieces of the toolkit or hand it
input it must refuse: a replaced `run_app` is what the server command runs, a
method replaced on a driver instance is the one the driver calls (on the
server too), special files in the sources never hang a copy, and ports
outside TCP's range are refused before anything is bound."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from server_process import PORT, ServerProcess
from trees import write_tree

CHILD_TIME_LIMIT = 30  # seconds; a copy that opens a FIFO would wait for ever


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home of our own (the command rewrites ~/.pydistutils.cfg) and a fresh cwd."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("KELVOR_BUILD_KEY", raising=False)
    return tmp_path


# ---- the server command and run_app ----------------------------------------

# The command with a recording run_app. In a child with a time limit: a command
# that ignored the replacement would serve for ever.
COMMAND_SCRIPT = textwrap.dedent("""
    import json, sys
    from kelvor_build import pondrel
    pondrel.run_app = lambda *a, **kw: print(json.dumps([a, kw]))
    pondrel.main(sys.argv[1:], prog_name="kelvor-build-server")
""")


def command_port(home, monkeypatch, args, expected):
    """`main` with `args`; `expected` is the port run_app gets, or None for a usage error."""
    out = subprocess.run([sys.executable, "-P", "-c", COMMAND_SCRIPT, *args], cwd=home, capture_output=True,
                         text=True, timeout=CHILD_TIME_LIMIT)
    if expected is None:
        assert out.returncode == 2, out.stdout + out.stderr
        value = args[-1].split("=")[-1]
        assert f"'--port' / '-p': {value} is not in the range 0<=x<=65535" in out.stderr
        assert out.stdout == ""
    else:
        assert out.returncode == 0, out.stderr
        assert [json.loads(line) for line in out.stdout.splitlines()] == [[[], {"port": expected}]]
    assert not (home / "fastapi_build_work").exists()


def run_app_refuses(home, monkeypatch, port, expected):
    """The real run_app in a child: ValueError before the work root is made or a port bound."""
    script = "import sys; from kelvor_build import pondrel; pondrel.run_app(int(sys.argv[1]))"
    out = subprocess.run([sys.executable, "-P", "-c", script, str(port)], cwd=home, capture_output=True,
                         text=True, timeout=CHILD_TIME_LIMIT)
    assert out.returncode == 1, out.stdout + out.stderr
    assert out.stderr.strip().splitlines()[-1] == f"ValueError: {expected}"
    assert not (home / "fastapi_build_work").exists() and not (home / "logs").exists()


# ---- methods replaced on driver instances ----------------------------------

# Paths that do not exist: a driver step that is not the replacement fails on them.
CONFIG = {"name": "demo", "sources": "/no/such/src", "target_path": "/no/such/out", "clear": True,
          "setup_config": {"version": "1"}, "python_config": "self"}
RESULTS = {"_build_ext_wheel": (["w.whl"], []), "_build_wheel": ["w.whl"]}


def replaced_on_new_instance(home, monkeypatch, methods, expected):
    """A method replaced on one KelvorBuildMain() is what its other methods call."""
    from kelvor_build import quorvan
    from kelvor_build.quorvan import KelvorBuildMain

    monkeypatch.setattr(quorvan, "build_cython_wheel", lambda **kw: "w.whl")
    replaced, entry = methods
    calls = []
    main = KelvorBuildMain()
    setattr(main, replaced, lambda *a: calls.append((replaced, a)) or RESULTS.get(replaced))
    main._upload_pypi = lambda paths: calls.append(("_upload_pypi", (paths,)))
    getattr(main, entry)(CONFIG)
    assert calls == expected
    assert replaced not in vars(KelvorBuildMain())  # the replacement stays on its instance


SERVER_SCRIPT = textwrap.dedent("""
    import json, sys
    from kelvor_build import pondrel

    def record(*entry):
        with open(sys.argv[2], "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\\n")

    def build_ext_wheel(config, fast=False):
        record("_build_ext_wheel", config, fast)
        return ["built.whl"], []

    pondrel.build_class._build_ext_wheel = build_ext_wheel
    pondrel.build_class._upload_pypi = lambda wheel_paths: record("_upload_pypi", wheel_paths)
    pondrel.run_app(int(sys.argv[1]))
""")


def replaced_on_build_class(home, monkeypatch, method, expected):
    """Methods replaced on the server's own driver instance run for a real build request."""
    from kelvor_build.sarvick import send_app

    src = write_tree(home / "demo", {"__init__.py": "", "mod.py": "x = 1\n"})
    record = home / "calls.jsonl"
    server = ServerProcess(home / "srv", [sys.executable, "-P", "-c", SERVER_SCRIPT, PORT, str(record)])
    try:
        url = server.url
        config = {"name": "demo", "sources": str(src), "target_path": str(home / "out"), "clear": True,
                  "setup_config": {"version": "1"}, "python_config": [], "url_config": [url]}
        assert asyncio.run(send_app(str(src), "demo", "1", url, config)) is True
    finally:
        assert server.stop() == 0, server.stderr
    calls = [json.loads(line) for line in record.read_text(encoding="utf-8").splitlines()]
    assert [c[0] for c in calls] == expected
    (_, built, fast), (_, uploaded) = calls
    assert fast is True and built["python_config"] == "self" and "url_config" not in built
    assert Path(built["sources"]).parent.parent == server.cwd / "fastapi_build_work"
    assert uploaded == ["built.whl"]
    assert (Path(built["sources"]) / "mod.py").read_text() == "x = 1\n"


# ---- special files in the sources ------------------------------------------

# Runs one copy over a tree holding a FIFO (and a socket) and prints what came of it.
SPECIAL_SCRIPT = textwrap.dedent("""
    import json, os, shutil, socket, sys
    target, root = sys.argv[1], sys.argv[2]
    src = os.path.join(root, "pkg")
    os.makedirs(os.path.join(src, "sub"))
    for rel, text in {"__init__.py": "", "a.txt": "A", "sub/b.txt": "B"}.items():
        with open(os.path.join(src, rel), "w") as f:
            f.write(text)
    os.mkfifo(os.path.join(src, "sub", "pipe"))
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(src, "sock"))
    os.mkdir(os.path.join(root, "logs"))
    os.chdir(root)
    out = os.path.join(root, "out")
    try:
        if target == "save_lib":
            from kelvor_build.quorvan import KelvorBuildMain
            KelvorBuildMain._save_lib(src, out, "pkg", "1")
        elif target == "wheel":
            from kelvor_build.trenlow import build_cython_wheel
            build_cython_wheel(src, "pkg", target_path=out, clear=False)
        else:
            from kelvor_build.belmith import build_cython_extensions
            build_cython_extensions(src, "pkg", target_path=out, clear=False)
        error = None
    except Exception as e:
        error = [type(e).__module__ + "." + type(e).__qualname__, isinstance(e, OSError),
                 e.args[0] if isinstance(e, shutil.Error) else str(e)]
    copied = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
    print(json.dumps({"error": error, "copied": copied, "src": src, "out": out}))
""")


def special_files(home, monkeypatch, target, expected):
    out = subprocess.run([sys.executable, "-P", "-c", SPECIAL_SCRIPT, target, str(home)], capture_output=True,
                         text=True, timeout=CHILD_TIME_LIMIT)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout.splitlines()[-1])
    src, dst = got["src"], os.path.join(got["out"], expected["copy_to"])
    assert set(expected["copied"]) <= set(got["copied"])
    assert not any(name.endswith(("pipe", "sock")) for name in got["copied"])
    if expected["error"] is None:
        assert got["error"] is None
        return
    kind, is_os_error, entries = got["error"]
    assert kind == expected["error"] and is_os_error is True
    # Every special file is named, with the reason shutil's own copy would give.
    assert sorted(map(tuple, entries)) == [
        (f"{src}/sock", f"{dst}/sock", f"`{src}/sock` is a socket"),
        (f"{src}/sub/pipe", f"{dst}/sub/pipe", f"`{src}/sub/pipe` is a named pipe"),
    ]


CASES = [
    pytest.param(command_port, [], 5000, id="main-default-port"),
    pytest.param(command_port, ["-p", "6001"], 6001, id="main-short-option"),
    pytest.param(command_port, ["--port", "6002"], 6002, id="main-long-option"),
    pytest.param(command_port, ["--port", "0"], 0, id="main-port-0"),
    pytest.param(command_port, ["-p", "65535"], 65535, id="main-port-65535"),
    pytest.param(command_port, ["-p", "65536"], None, id="main-refuses-65536"),
    pytest.param(command_port, ["--port", "70000"], None, id="main-refuses-70000"),
    pytest.param(command_port, ["-p", "-1"], None, id="main-refuses-minus-1"),
    pytest.param(command_port, ["--port=-1"], None, id="main-refuses-minus-1-joined"),
    pytest.param(run_app_refuses, 65536, "port must be 0-65535, not 65536", id="run_app-refuses-65536"),
    pytest.param(run_app_refuses, 70000, "port must be 0-65535, not 70000", id="run_app-refuses-70000"),
    pytest.param(run_app_refuses, -1, "port must be 0-65535, not -1", id="run_app-refuses-minus-1"),
    pytest.param(run_app_refuses, 2**64, f"port must be 0-65535, not {2**64}", id="run_app-refuses-2**64"),
    pytest.param(replaced_on_new_instance, ("_build_ext_wheel", "build_ext_wheel_pypi_fastapi"),
                 [("_build_ext_wheel", (CONFIG, True)), ("_upload_pypi", (["w.whl"],))],
                 id="instance-build_ext_wheel"),
    pytest.param(replaced_on_new_instance, ("_build_ext_wheel_pypi", "build_ext_wheel_pypi_fastapi"),
                 [("_build_ext_wheel_pypi", (CONFIG,))], id="instance-build_ext_wheel_pypi"),
    pytest.param(replaced_on_new_instance, ("_build_wheel", "_build_wheel_pypi"),
                 [("_build_wheel", (CONFIG,)), ("_upload_pypi", (["w.whl"],))], id="instance-build_wheel"),
    pytest.param(replaced_on_new_instance, ("_save_lib", "_build_wheel"),
                 [("_save_lib", ("/no/such/src", "/no/such/out", "demo", "1"))], id="instance-save_lib"),
    pytest.param(replaced_on_build_class, None, ["_build_ext_wheel", "_upload_pypi"],
                 id="server-build_class-real-request"),
    pytest.param(special_files, "save_lib",
                 {"error": "shutil.Error", "copy_to": "lib/pkg/pkg-1",
                  "copied": ["lib/pkg/pkg-1/__init__.py", "lib/pkg/pkg-1/a.txt", "lib/pkg/pkg-1/sub/b.txt"]},
                 id="special-files-save_lib"),
    pytest.param(special_files, "wheel",
                 {"error": "shutil.Error", "copy_to": "tmp/package-src/pkg",
                  "copied": ["tmp/package-src/pkg/__init__.py", "tmp/package-src/pkg/a.txt", "tmp/package-src/pkg/sub/b.txt"]},
                 id="special-files-wheel-builder"),
    # The scan takes regular files only: the special files are not part of the package.
    pytest.param(special_files, "extensions",
                 {"error": None, "copy_to": "ext/pkg",
                  "copied": ["ext/pkg/__init__.py", "ext/pkg/a.txt", "ext/pkg/sub/b.txt"]},
                 id="special-files-extension-builder"),
]


@pytest.mark.parametrize("check, arg, expected", CASES)
def test_stand_ins_and_refusals(home, monkeypatch, check, arg, expected):
    check(home, monkeypatch, arg, expected)
