"""A real build server in a subprocess, for tests: start it on a free port of
127.0.0.1, talk to it over HTTP, stop it. Tokens are sealed here with
PyCryptodome, independently of the toolkit's own client."""

import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from Crypto.Cipher import AES

DEFAULT_KEY = b"Xq7Rb2LmWv9TzK4pHs1NcYe8UfJa3GdQ"
CHUNK_ROUTE = "/kelvor_build/fastapi/chunk"
MERGE_ROUTE = "/kelvor_build/fastapi/merge"
BUILD_ROUTE = "/kelvor_build/fastapi/build"

# Python keeps SIGINT ignored when its parent ignored it (a test run started in
# the background); a server on a terminal gets Ctrl-C, so restore that.
_PRELUDE = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"

# Serves with a recording build_class: each build's configuration is appended
# as a JSON line to the file named by argv[2], and the files of its source
# folder (relative paths, sorted) to the file named by argv[3]; "fail" makes
# the build raise, "sleep" makes it last that many seconds.
RECORDER_SCRIPT = _PRELUDE + """
import json, os, sys, time
from kelvor_build import pondrel

class Recorder:
    def build_ext_wheel_pypi_fastapi(self, config):
        with open(sys.argv[2], "a", encoding="utf-8") as f:
            f.write(json.dumps(config) + "\\n")
        src = config["sources"]
        tree = sorted(os.path.relpath(os.path.join(d, n), src) for d, _, names in os.walk(src) for n in names)
        with open(sys.argv[3], "a", encoding="utf-8") as f:
            f.write(json.dumps(tree) + "\\n")
        time.sleep(config.get("sleep", 0))
        if config.get("fail"):
            raise RuntimeError("the driver failed")

pondrel.build_class = Recorder()
pondrel.run_app(int(sys.argv[1]))
"""

COMMAND_SCRIPT = _PRELUDE + """
import sys
sys.argv[0] = "kelvor-build-server"
from kelvor_build.pondrel import main
main()
"""


def seal(payload, key=DEFAULT_KEY) -> str:
    """A payload token: base64(nonce | tag | AES-GCM ciphertext of the JSON)."""
    plaintext = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    cipher = AES.new(key, AES.MODE_GCM)
    ciphertext, tag = cipher.encrypt_and_digest(plaintext)
    return base64.b64encode(cipher.nonce + tag + ciphertext).decode()


def envelope(payload, key=DEFAULT_KEY) -> bytes:
    return json.dumps({"data": seal(payload, key)}).encode()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


class ServerProcess:
    """One server subprocess. Output goes to files beside its working directory."""

    def __init__(self, cwd: Path, argv, port: int, env=None, wait=True):
        self.cwd = Path(cwd)
        self.port = port
        self.argv, self.env = argv, env
        self.url = f"http://127.0.0.1:{port}"
        self.cwd.mkdir(parents=True, exist_ok=True)
        self.out_path = self.cwd.parent / f"{self.cwd.name}.out"
        self.err_path = self.cwd.parent / f"{self.cwd.name}.err"
        full_env = dict(os.environ, KELVOR_BUILD_HOST="127.0.0.1", PYTHONUNBUFFERED="1")
        full_env.pop("KELVOR_BUILD_KEY", None)
        full_env.update(env or {})
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, cwd=self.cwd, env=full_env, stdout=out, stderr=err)
        if wait:
            self.wait_ready()

    def restart(self) -> "ServerProcess":
        """The same server again, in the same folder and on the same port (after this one ended)."""
        return ServerProcess(self.cwd, self.argv, self.port, self.env)

    @property
    def stdout(self) -> str:
        return self.out_path.read_text(encoding="utf-8", errors="replace")

    @property
    def stderr(self) -> str:
        return self.err_path.read_text(encoding="utf-8", errors="replace")

    def wait_ready(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}:\n{self.stdout}\n{self.stderr}")
            try:
                status, _, _ = self.request("GET", "/")
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("server did not answer in time")

    def connect(self, timeout=30.0) -> http.client.HTTPConnection:
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, conn=None):
        """(status, headers, body bytes); a fresh connection unless one is given."""
        own = conn is None
        conn = conn or self.connect()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            if own:
                conn.close()

    def post(self, route, payload, key=DEFAULT_KEY, conn=None):
        """POSTs the payload sealed in an envelope; (status, body bytes)."""
        status, _, body = self.request("POST", route, envelope(payload, key),
                                       {"Content-Type": "application/json"}, conn)
        return status, body

    def stop(self, sig=signal.SIGTERM, timeout=30.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def start_recording_server(cwd: Path, env=None) -> ServerProcess:
    """A server whose build_class records configurations into `<cwd>-builds.jsonl`
    and the file lists of the folders it was given into `<cwd>-trees.jsonl`."""
    port = free_port()
    record = Path(cwd).parent / f"{Path(cwd).name}-builds.jsonl"
    trees = Path(cwd).parent / f"{Path(cwd).name}-trees.jsonl"
    return ServerProcess(cwd, [sys.executable, "-P", "-c", RECORDER_SCRIPT, str(port), str(record), str(trees)],
                         port, env)


def _json_lines(path: Path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def recorded_builds(server: ServerProcess):
    return _json_lines(server.cwd.parent / f"{server.cwd.name}-builds.jsonl")


def recorded_trees(server: ServerProcess):
    """Per build, the sorted relative paths of the files in its source folder."""
    return _json_lines(server.cwd.parent / f"{server.cwd.name}-trees.jsonl")


def start_command(cwd: Path, *args, port=None, env=None, wait=True) -> ServerProcess:
    """The server's command line (`main`) with `args`; `port` is where to expect it."""
    if port is None:
        port = free_port()
        args = ("--port", str(port), *args)
    return ServerProcess(cwd, [sys.executable, "-P", "-c", COMMAND_SCRIPT, *args], port, env, wait)
