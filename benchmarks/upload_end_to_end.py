"""Upload throughput: the native client and server against the same protocol
written the plain Python way (aiohttp client, FastAPI/uvicorn server,
PyCryptodome), side by side on 127.0.0.1.

A 200 MB tree (mostly large files, some small) is sent by each pair; each
server records build requests instead of building. Prints MB/s of file data
for both pairs, the ratio, and the peak memory of every process.

    scripts/dev.sh bench upload_end_to_end [--mb 200] [--runs 3]
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests")]  # also when run with -P
from bench_support import vm_hwm_bytes  # noqa: E402
from server_process import free_port  # noqa: E402

NATIVE_SERVER = """
import os, sys
from kelvor_build import pondrel
class NoBuild:
    def build_ext_wheel_pypi_fastapi(self, config):
        pass
pondrel.build_class = NoBuild()
os.chdir(sys.argv[2])
pondrel.run_app(int(sys.argv[1]))
"""

NATIVE_CLIENT = """
import asyncio, json, sys, time
from bench_support import vm_hwm_bytes
from kelvor_build.sarvick import send_app
sources, name, version, url = sys.argv[1:5]
t0 = time.perf_counter()
ok = asyncio.run(send_app(sources, name, version, url, {"name": name, "url_config": []}))
elapsed = time.perf_counter() - t0
print(json.dumps({"ok": ok, "seconds": elapsed, "peak_bytes": vm_hwm_bytes()}))
"""


def make_tree(root, total_mb):
    pkg = os.path.join(root, "bench")
    os.makedirs(os.path.join(pkg, "assets"))
    large = total_mb * 95 // 100
    for i in range(5):
        with open(os.path.join(pkg, "assets", f"blob{i}.bin"), "wb") as f:
            f.write(os.urandom(large * 1024 * 1024 // 5 + 12345))
    small_bytes = (total_mb - large) * 1024 * 1024
    for i in range(200):
        with open(os.path.join(pkg, f"mod{i}.py"), "wb") as f:
            f.write(os.urandom(small_bytes // 200))
    return pkg


def tree_digest(root):
    h = hashlib.sha256()
    size = 0
    for d, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            p = os.path.join(d, name)
            h.update(os.path.relpath(p, root).encode())
            with open(p, "rb") as f:
                data = f.read()
            size += len(data)
            h.update(data)
    return h.hexdigest(), size


def wait_ready(url, proc):
    deadline = time.monotonic() + 30
    while True:
        try:
            urllib.request.urlopen(url + "/", timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("server did not start")
            time.sleep(0.05)


def run_pair(kind, sources, workdir):
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    if kind == "native":
        server_cmd = [sys.executable, "-P", "-c", NATIVE_SERVER, str(port), workdir]
        client_cmd = [sys.executable, "-P", "-c", NATIVE_CLIENT, sources, "bench", "1.0", url]
    else:
        script = os.path.join(HERE, "py_protocol.py")
        server_cmd = [sys.executable, script, "server", str(port), workdir]
        client_cmd = [sys.executable, script, "client", sources, "bench", "1.0", url]
    env = dict(os.environ, KELVOR_BUILD_HOST="127.0.0.1", PYTHONPATH=HERE)  # clients import bench_support
    server = subprocess.Popen(server_cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_ready(url, server)
        out = subprocess.run(client_cmd, env=env, check=True, capture_output=True, text=True).stdout
        result = json.loads(out.strip().splitlines()[-1])
        result["server_peak_bytes"] = vm_hwm_bytes(server.pid)
    finally:
        server.terminate()
        server.wait(10)
    received = os.path.join(workdir, "fastapi_build_work", "bench10", "bench")
    result["digest"] = tree_digest(received)
    shutil.rmtree(os.path.join(workdir, "fastapi_build_work"))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        sources = make_tree(tmp, args.mb)
        expected = tree_digest(sources)
        mb = expected[1] / 1e6
        results = {"native": [], "python": []}
        for _ in range(args.runs):
            for kind in results:
                work = os.path.join(tmp, f"work-{kind}")
                os.makedirs(work, exist_ok=True)
                r = run_pair(kind, sources, work)
                assert r["ok"] and r["digest"] == expected, f"{kind}: upload incomplete or wrong"
                results[kind].append(r)
        print(f"upload of {mb:.0f} MB ({expected[1]} bytes of file data), {args.runs} runs each, medians:")
        speed = {}
        for kind, rs in results.items():
            secs = statistics.median(r["seconds"] for r in rs)
            speed[kind] = mb / secs
            print(f"  {kind:7s} {secs:7.2f} s  {speed[kind]:7.1f} MB/s  "
                  f"client peak {max(r['peak_bytes'] for r in rs) / 2**20:6.1f} MiB  "
                  f"server peak {max(r['server_peak_bytes'] for r in rs) / 2**20:6.1f} MiB")
        print(f"  native / python throughput: {speed['native'] / speed['python']:.1f}x")


if __name__ == "__main__":
    main()
