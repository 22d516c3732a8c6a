"""Progress of an extension build on standard error: a status line on a
terminal (a pseudo-terminal from `pty`), plain lines elsewhere, as
KELVOR_BUILD_PROGRESS, NO_COLOR and TERM choose; a failing module's output
tail and log path. Standard output is the same in every case."""

import os
import pty
import re
import subprocess
import sys
import textwrap

import pytest

from trees import write_tree

PACKAGE = {
    "__init__.py": "",
    "alpha.py": "def f(x):\n    return x + 1\n",
    "sub/__init__.py": "",
    "sub/text.py": "def g(s):\n    return s.upper()\n",
    "data.txt": "x\n",
}

BUILD = textwrap.dedent("""\
    import sys
    from kelvor_build.belmith import build_cython_extensions
    build_cython_extensions(sys.argv[1], "pkg", target_path=sys.argv[2], clear=True)
""")

ESC = "\x1b["
PLAIN_LINE = re.compile(r"^\[(\d+)/2\] (alpha\.py|sub/text\.py) (\d+\.\d s|cached)$")


def run_build(tmp_path, package, terminal, env_extra):
    root = write_tree(tmp_path / "pkg", package)
    (tmp_path / "logs").mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "KELVOR_BUILD_PROGRESS")}
    env.update({"TERM": "xterm", "KELVOR_BUILD_CACHE": str(tmp_path / "cache")})
    env.update(env_extra)
    cmd = [sys.executable, "-P", "-c", BUILD, str(root), str(tmp_path / "out")]
    if not terminal:
        # Bytes, decoded as they are: a carriage return must stay one.
        r = subprocess.run(cmd, cwd=tmp_path, env=env, capture_output=True)
        return r.returncode, r.stdout.decode(), r.stderr.decode()
    master, slave = pty.openpty()
    with subprocess.Popen(cmd, cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=slave) as p:
        os.close(slave)
        err = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the terminal's other end has closed
                break
            if not chunk:
                break
            err += chunk
        out = p.stdout.read().decode()
        p.wait()
    os.close(master)
    return p.returncode, out, err.decode().replace("\r\n", "\n")


def screen_lines(err):
    """What stays on the screen, line by line: a cleared line counts as ended."""
    return [l for l in err.replace("\r" + ESC + "K", "\n").split("\n") if l]


def start_lines(stdout):
    return [line.split("，")[0] for line in stdout.splitlines()]


@pytest.mark.parametrize("terminal, env, shows", [
    pytest.param(True, {}, "bar+color", id="terminal-auto"),
    pytest.param(True, {"KELVOR_BUILD_PROGRESS": "auto", "NO_COLOR": "1"}, "bar", id="terminal-no-color"),
    pytest.param(True, {"TERM": "dumb"}, "plain", id="terminal-dumb"),
    pytest.param(True, {"KELVOR_BUILD_PROGRESS": "plain"}, "plain+color", id="terminal-plain"),
    pytest.param(True, {"KELVOR_BUILD_PROGRESS": "none"}, "nothing", id="terminal-none"),
    pytest.param(False, {}, "plain", id="pipe-auto"),
    pytest.param(False, {"KELVOR_BUILD_PROGRESS": "bar"}, "bar", id="pipe-bar"),
    pytest.param(False, {"KELVOR_BUILD_PROGRESS": "none"}, "nothing", id="pipe-none"),
])
def test_progress_on_standard_error(tmp_path, terminal, env, shows):
    code, out, err = run_build(tmp_path, PACKAGE, terminal, env)
    assert code == 0, err
    # Standard output: the builder's own start lines and nothing else, whatever the setting.
    src = tmp_path / "pkg"
    assert sorted(start_lines(out)) == sorted(f"开始构建 ext {src / m}" for m in ("alpha.py", "sub/text.py"))
    if shows == "nothing":
        assert err == ""
        return
    lines = err.split("\n")
    summary = [l for l in lines if "compiled 2 of 2 modules, 0 cached" in l]
    assert len(summary) == 1 and "slowest: " in summary[0]
    if shows.startswith("bar"):
        assert "\r" + ESC + "K[" in err
        assert re.search(r"\[1/2\] (compiling \S+ )?· 0 cached · \d+:\d\d elapsed · about \d+:\d\d left", err)
        assert not [l for l in lines if PLAIN_LINE.match(l)]
    else:
        done = sorted(PLAIN_LINE.match(l).group(2) for l in lines if PLAIN_LINE.match(l))
        assert done == ["alpha.py", "sub/text.py"]
        assert "\r" not in err
    assert (ESC + "3" in err) == shows.endswith("color")
    if env.get("TERM") == "dumb":
        assert ESC not in err


@pytest.mark.parametrize("terminal, setting", [(True, "auto"), (False, "auto"), (False, "none")])
def test_a_failing_module_shows_its_output_tail_and_the_log(tmp_path, terminal, setting):
    package = {**PACKAGE, "sub/text.py": "def g(s:\n    return s\n"}
    code, out, err = run_build(tmp_path, package, terminal, {"KELVOR_BUILD_PROGRESS": setting})
    assert code != 0
    assert "构建 ext 失败" in err  # the builder's own error still ends the run
    log = tmp_path / "logs" / "build_output_ext_pkg.log"
    assert "failed: sub/text.py" in err
    assert f"the whole output: {log}" in err
    # The compiler's complaint is shown without opening the log.
    shown = [l[4:] for l in err.split("\n") if l.startswith("  | ")]
    assert shown and all(l in log.read_text() for l in shown)
    assert any("text.py" in l for l in shown)
    assert start_lines(out)[-1] == f"开始构建 ext {tmp_path / 'pkg' / 'sub/text.py'}"


# ---- the upload to a build server ----

@pytest.mark.parametrize("setting, shows", [
    pytest.param("auto", "plain", id="auto-not-a-terminal"),
    pytest.param("plain", "plain", id="plain"),
    pytest.param("bar", "bar", id="bar"),
    pytest.param("none", "nothing", id="none"),
])
def test_upload_progress_counts_files_and_megabytes(tmp_path, monkeypatch, capsys, setting, shows):
    import asyncio

    from kelvor_build.sarvick import send_app
    from upload_server import UploadServer

    monkeypatch.setenv("KELVOR_BUILD_PROGRESS", setting)
    src = write_tree(tmp_path / "demo", {
        "__init__.py": b"",
        "big.bin": os.urandom(1_500_000),
        "sub/part.bin": os.urandom(600_000),
        "__pycache__/x.pyc": b"not sent",
    })
    with UploadServer(tmp_path / "server") as server:
        assert asyncio.run(send_app(str(src), "demo", "1.0", server.url, {"name": "demo"})) is True
    out, err = capsys.readouterr()
    assert sorted(l for l in out.splitlines() if l.startswith("远程合并成功")) == [
        "远程合并成功: __init__.py", "远程合并成功: big.bin", "远程合并成功: part.bin"]
    if shows == "nothing":
        assert err == ""
        return
    assert screen_lines(err)[-1].startswith("sent 3 files, 2.1 MB, in 0:")
    if shows == "plain":
        lines = err.splitlines()[:-1]
        # One line per file, counted in the order sent (the scan's order).
        assert [l.split(" ", 1)[0] for l in lines] == ["[1/3]", "[2/3]", "[3/3]"]
        assert sorted(l.split(" ", 1)[1] for l in lines) == ["__init__.py 0.0 MB", "big.bin 1.5 MB", "sub/part.bin 0.6 MB"]
    else:
        assert "\r" + ESC + "K[3/3] sending · 2.1 MB of 2.1 MB" in err
