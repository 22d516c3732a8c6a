"""Upload throughput: the native client and server against the same protocol
written the plain Python way (aiohttp client, FastAPI/uvicorn server,
PyCryptodome), side by side on 127.0.0.1.

A 200 MB tree (mostly large files, some small) is sent by each pair; each
server records build requests instead of building. Prints MB/s of file data
for both pairs, the ratio, and the peak memory of every process.

Then a concurrent run against the native server: 20 native clients (separate
processes) upload 10 MB trees at once, while GET / is asked every 50 ms.
Prints the aggregate MB/s next to the single native client's, the slowest
client's time, the server's peak memory and the GET / latency (median and
worst).

    scripts/dev.sh bench upload_end_to_end [--mb 200] [--runs 3] [--clients 20] [--client-mb 10]
"""

import argparse
import hashlib
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests")]  # also when run with -P
from bench_support import vm_hwm_bytes  # noqa: E402
from package_index import free_port  # noqa: E402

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
started = time.time()
t0 = time.perf_counter()
ok = asyncio.run(send_app(sources, name, version, url, {"name": name, "url_config": []}))
elapsed = time.perf_counter() - t0
print(json.dumps({"ok": ok, "seconds": elapsed, "started": started, "ended": started + elapsed,
                  "peak_bytes": vm_hwm_bytes()}))
"""


def make_tree(root, total_mb, name="bench"):
    pkg = os.path.join(root, name)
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


def index_latencies(port, stop, out):
    """GET / on a fresh connection every 50 ms until `stop`; seconds each."""
    while not stop.is_set():
        t0 = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request("GET", "/")
            conn.getresponse().read()
            out.append(time.perf_counter() - t0)
        except OSError:
            out.append(float("inf"))
        finally:
            conn.close()
        stop.wait(0.05)


def run_concurrent(tmp, clients, client_mb):
    """`clients` native clients at once against one native server."""
    trees = [make_tree(os.path.join(tmp, f"c{i}"), client_mb, name=f"bench{i}") for i in range(clients)]
    expected = [tree_digest(t) for t in trees]
    workdir = os.path.join(tmp, "work-concurrent")
    os.makedirs(workdir, exist_ok=True)
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    env = dict(os.environ, KELVOR_BUILD_HOST="127.0.0.1", PYTHONPATH=HERE)
    server = subprocess.Popen([sys.executable, "-P", "-c", NATIVE_SERVER, str(port), workdir], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    latencies, stop = [], threading.Event()
    try:
        wait_ready(url, server)
        poller = threading.Thread(target=index_latencies, args=(port, stop, latencies))
        poller.start()
        procs = [subprocess.Popen([sys.executable, "-P", "-c", NATIVE_CLIENT, t, os.path.basename(t), "1.0", url],
                                  env=env, stdout=subprocess.PIPE, text=True) for t in trees]
        results = [json.loads(p.communicate()[0].strip().splitlines()[-1]) for p in procs]
        # From the first upload's start to the last one's end, as the clients
        # time them: the interpreters' start-up is not upload time.
        wall = max(r["ended"] for r in results) - min(r["started"] for r in results)
        stop.set()
        poller.join()
        server_peak = vm_hwm_bytes(server.pid)
    finally:
        stop.set()
        server.terminate()
        server.wait(10)
    for i, r in enumerate(results):
        received = os.path.join(workdir, "fastapi_build_work", f"bench{i}10", f"bench{i}")
        assert r["ok"] and tree_digest(received) == expected[i], f"client {i}: upload incomplete or wrong"
    return {"mb": sum(e[1] for e in expected) / 1e6, "wall": wall, "slowest": max(r["seconds"] for r in results),
            "server_peak_bytes": server_peak, "latencies": latencies}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--client-mb", type=int, default=10)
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

        c = run_concurrent(tmp, args.clients, args.client_mb)
        lat = sorted(c["latencies"])
        aggregate = c["mb"] / c["wall"]
        print(f"{args.clients} native clients at once, {args.client_mb} MB each ({c['mb']:.0f} MB in all):")
        print(f"  aggregate {aggregate:7.1f} MB/s  ({aggregate / speed['native']:.2f}x the single native client above)")
        print(f"  first start to last end {c['wall']:.2f} s, slowest client {c['slowest']:.2f} s, "
              f"server peak {c['server_peak_bytes'] / 2**20:6.1f} MiB")
        print(f"  GET / during the run: {len(lat)} requests, median {statistics.median(lat) * 1000:.1f} ms, "
              f"worst {lat[-1] * 1000:.1f} ms")


if __name__ == "__main__":
    main()
