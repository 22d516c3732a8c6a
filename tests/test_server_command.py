"""The server's command line and start-up: port option, the per-user
distutils file rewrite, stopping on signals."""

import os
import signal
import socket
import stat
import subprocess
import sys

import pytest

from server_process import PORT, start_command


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


@pytest.mark.parametrize("option", ["-p", "--port"])
def test_port_option_chooses_the_port(tmp_path, option):
    # Port 0 first, then the port that one bound, asked for by the option.
    first = start_command(tmp_path / "srv", option, PORT, port=0, env={"HOME": str(tmp_path)})
    assert first.stop() == 0
    srv = first.restart()
    try:
        assert srv.port == first.port != 0
        assert srv.request("GET", "/")[0] == 200
        assert (srv.cwd / "fastapi_build_work").is_dir() and (srv.cwd / "logs").is_dir()
    finally:
        assert srv.stop() == 0


def test_default_port_is_5000(tmp_path):
    if not port_is_free(5000):
        pytest.skip("port 5000 is in use on this machine")
    srv = start_command(tmp_path / "srv", port=5000, env={"HOME": str(tmp_path)})
    assert srv.stop() == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_stops_the_server_with_exit_0(tmp_path, sig):
    srv = start_command(tmp_path / "srv", env={"HOME": str(tmp_path)})
    assert srv.stop(sig) == 0
    assert "Traceback" not in srv.stderr


def test_non_integer_port_is_a_usage_error(tmp_path):
    cwd = tmp_path / "srv"
    srv = start_command(cwd, "--port", "five", port=0, env={"HOME": str(tmp_path)}, wait=False)
    assert srv.proc.wait(30) == 2
    assert "five" in srv.stderr
    assert not (cwd / "fastapi_build_work").exists()


def test_help_names_the_port_option(tmp_path):
    script = os.path.join(os.path.dirname(sys.executable), "kelvor-build-server")
    out = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    assert "-p, --port" in out.stdout and "API server port" in out.stdout


def test_distutils_file_is_rewritten_atomically_keeping_mode(tmp_path):
    cfg = tmp_path / ".pydistutils.cfg"
    cfg.write_text("[easy_install]\nindex-url = https://a/simple\nextra-index-url = https://b\nname = 中文\n",
                   encoding="utf-8")
    cfg.chmod(0o640)
    srv = start_command(tmp_path / "srv", env={"HOME": str(tmp_path)})
    assert srv.stop() == 0
    assert cfg.read_text(encoding="utf-8") == (
        "[easy_install]\nindex_url = https://a/simple\nextra-index_url = https://b\nname = 中文\n")
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".pydistutils")) == [".pydistutils.cfg"]


def test_distutils_link_keeps_pointing_at_the_rewritten_file(tmp_path):
    real = tmp_path / "real.cfg"
    real.write_text("index-url = x\n", encoding="utf-8")
    (tmp_path / ".pydistutils.cfg").symlink_to(real)
    srv = start_command(tmp_path / "srv", env={"HOME": str(tmp_path)})
    assert srv.stop() == 0
    assert (tmp_path / ".pydistutils.cfg").is_symlink()
    assert real.read_text(encoding="utf-8") == "index_url = x\n"


def test_missing_distutils_file_is_not_created(tmp_path):
    srv = start_command(tmp_path / "srv", env={"HOME": str(tmp_path)})
    assert srv.stop() == 0
    assert not (tmp_path / ".pydistutils.cfg").exists()


def test_unreadable_distutils_file_stops_the_start_and_stays_whole(tmp_path):
    cfg = tmp_path / ".pydistutils.cfg"
    cfg.write_bytes(b"index-url = \xff\xfe\n")
    srv = start_command(tmp_path / "srv", env={"HOME": str(tmp_path)}, wait=False)
    assert srv.proc.wait(30) != 0
    assert "UnicodeDecodeError" in srv.stderr
    assert cfg.read_bytes() == b"index-url = \xff\xfe\n"
    assert not (srv.cwd / "fastapi_build_work").exists()
