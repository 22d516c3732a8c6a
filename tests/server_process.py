"""A real build server in a subprocess, for tests: start it on 127.0.0.1 with
port 0 and read the port it bound from its start line, talk to it over HTTP,
stop it. Tokens are sealed with the tests' own protocol module,
independently of the toolkit's own client."""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

from protocol import DEFAULT_KEY, envelope

# Where an argv element names the port: 0 on the first start, the bound port
# on a restart.
PORT = "{port}"
_STARTED = re.compile(r"构建服务已启动：http://[^\s:]+:(\d+)")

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


class ServerProcess:
    """One server subprocess. Output goes to files beside its working directory.

    `argv` names the port as PORT (started on port 0, the bound port read back
    from the start line) or as a number (`port` then says which)."""

    def __init__(self, cwd: Path, argv, port: int = 0, env=None, wait=True):
        self.cwd = Path(cwd)
        self.port = port
        self.argv, self.env = argv, env
        self.cwd.mkdir(parents=True, exist_ok=True)
        self.out_path = self.cwd.parent / f"{self.cwd.name}.out"
        self.err_path = self.cwd.parent / f"{self.cwd.name}.err"
        full_env = dict(os.environ, KELVOR_BUILD_HOST="127.0.0.1", PYTHONUNBUFFERED="1")
        full_env.pop("KELVOR_BUILD_KEY", None)
        full_env.update(env or {})
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([str(port) if a == PORT else a for a in argv], cwd=self.cwd, env=full_env,
                                         stdout=out, stderr=err)
        if wait:
            self.wait_ready()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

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
        """Waits for the start line, takes the bound port from it, then for an answer to GET /."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}:\n{self.stdout}\n{self.stderr}")
            started = _STARTED.search(self.stdout)
            if not started:
                time.sleep(0.05)
                continue
            bound = int(started.group(1))
            if self.port not in (0, bound):
                self.stop()
                raise RuntimeError(f"server bound port {bound}, not {self.port}")
            self.port = bound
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
    record = Path(cwd).parent / f"{Path(cwd).name}-builds.jsonl"
    trees = Path(cwd).parent / f"{Path(cwd).name}-trees.jsonl"
    return ServerProcess(cwd, [sys.executable, "-P", "-c", RECORDER_SCRIPT, PORT, str(record), str(trees)], env=env)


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
    """The server's command line (`main`) with `args`, on port 0 unless `port`
    says where `args` (or the default) put it."""
    if port is None:
        args = ("--port", PORT, *args)
        port = 0
    return ServerProcess(cwd, [sys.executable, "-P", "-c", COMMAND_SCRIPT, *args], port, env, wait)
