"""The server's command line and start-up: port option, the per-user
distutils file rewrite, stopping on signals; and the token opener `_decrypt`."""

import os
import signal
import stat
import subprocess
import sys

import pytest

from server_process import DEFAULT_KEY, free_port, port_is_free, seal, start_command


@pytest.mark.parametrize("option", ["-p", "--port"])
def test_port_option_chooses_the_port(tmp_path, option):
    port = free_port()
    srv = start_command(tmp_path / "srv", option, str(port), port=port, env={"HOME": str(tmp_path)})
    try:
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


# ---- _decrypt ---------------------------------------------------------------

@pytest.fixture(scope="module")
def pondrel():
    from kelvor_build import pondrel
    return pondrel


@pytest.mark.parametrize("payload", [{}, {"a": 1, "b": [1, 2]}, {"name": "演示", "1": None}],
                         ids=["empty", "nested", "chinese"])
def test_decrypt_opens_pycryptodome_tokens(pondrel, payload):
    assert pondrel._decrypt(seal(payload)) == payload
    key = bytes(range(32))
    assert pondrel._decrypt(token=seal(payload, key), key=key) == payload


@pytest.mark.parametrize("token, exc, match", [
    (b"abc", TypeError, r"'token'.*str.*bytes"),
    (None, TypeError, r"'token'.*str.*NoneType"),
    (type("S", (str,), {})("abc"), TypeError, r"'token'.*str.*S"),
    ("", ValueError, None),
    ("abc", ValueError, "padding"),
    ("AAAA", ValueError, None),
    ("ÄÖ", ValueError, "ASCII"),
], ids=["bytes", "none", "str-subclass", "empty", "bad-padding", "cut-short", "non-ascii"])
def test_decrypt_refuses_bad_tokens(pondrel, token, exc, match):
    with pytest.raises(exc, match=match):
        pondrel._decrypt(token)


def _flip(token, index):
    import base64
    raw = bytearray(base64.b64decode(token))
    raw[index] ^= 1
    return base64.b64encode(bytes(raw)).decode()


@pytest.mark.parametrize("make, exc", [
    (lambda: seal({"a": 1}, bytes(32)), ValueError),
    (lambda: _flip(seal({"a": 1}), 3), ValueError),
    (lambda: _flip(seal({"a": 1}), 20), ValueError),
    (lambda: _flip(seal({"a": 1}), 33), ValueError),
    (lambda: seal(b"not json"), ValueError),
    (lambda: seal(b"\xff\xfe"), ValueError),
    (lambda: seal([1, 2]), TypeError),
    (lambda: seal("text"), TypeError),
], ids=["other-key", "nonce-bit", "tag-bit", "ciphertext-bit", "not-json", "not-utf8", "list", "string"])
def test_decrypt_failures(pondrel, make, exc):
    with pytest.raises(exc):
        pondrel._decrypt(make())


def test_decrypt_refuses_a_bad_key(pondrel):
    with pytest.raises(ValueError):
        pondrel._decrypt(seal({}), b"short")
    with pytest.raises(TypeError, match="'key'"):
        pondrel._decrypt(seal({}), "not bytes")
    assert pondrel._decrypt(seal({}), bytearray(DEFAULT_KEY)) == {}
