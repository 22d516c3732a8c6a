"""A real package index for upload tests: pypiserver on 127.0.0.1, with twine
pointed at it through twine's own environment variables."""

import os
import socket
import subprocess
import sys
import time
import urllib.request



def free_port() -> int:
    # pypiserver does not say which port it bound; the index is started on
    # one that was free a moment ago.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PackageIndex:
    def __init__(self, root):
        self.root = root
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.simple = f"{self.url}/simple/"
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "pypiserver", "run", "-i", "127.0.0.1", "-p", str(self.port),
             "-a", ".", "-P", ".", "--disable-fallback", "--log-stream", "none", str(root)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 30
        while True:
            try:
                urllib.request.urlopen(self.simple, timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("pypiserver did not start")
                time.sleep(0.1)

    def twine_env(self):
        """Environment under which `twine upload` sends to this index."""
        return {
            "TWINE_REPOSITORY_URL": f"{self.url}/",
            "TWINE_USERNAME": "kelvor",
            "TWINE_PASSWORD": "kelvor",
            "TWINE_NON_INTERACTIVE": "1",
        }

    def files(self):
        return sorted(os.listdir(self.root))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
