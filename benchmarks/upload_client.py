"""Upload throughput and client memory of send_app against the protocol test
server (tests/upload_server.py) on 127.0.0.1.

Two trees: one 300 MB file, and 2,000 small files. Each client run happens in
its own process. Its peak memory is read as VmHWM from /proc/self/status:
Linux carries ru_maxrss across execve, so a child's ru_maxrss starts at the
RSS of the benchmark process that forked it (the test server's buffers
included); VmHWM belongs to the new address space alone. Both are printed. Baseline, run
side by side: a straightforward Python client of the same protocol (urllib,
5 threads, PyCryptodome, each file read whole before its chunks go out, as
the protocol's reference description does).

    scripts/dev.sh bench upload_client
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from upload_server import UploadServer  # noqa: E402

CLIENT = r"""
import asyncio, re, resource, sys, time
from kelvor_build.sarvick import send_app
t = time.perf_counter()
ok = asyncio.run(send_app(sys.argv[1], "bench", "1.0", sys.argv[2], {"url_config": []}))
hwm = re.search(r"VmHWM:\s+(\d+)", open("/proc/self/status").read()).group(1)
print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, hwm, ok)
"""

BASELINE = r"""
import base64, json, os, re, resource, sys, time, urllib.request, uuid
from concurrent.futures import ThreadPoolExecutor
from Crypto.Cipher import AES
KEY = b"Xq7Rb2LmWv9TzK4pHs1NcYe8UfJa3GdQ"
def post(url, payload):
    c = AES.new(KEY, AES.MODE_GCM); ct, tag = c.encrypt_and_digest(json.dumps(payload).encode())
    body = json.dumps({"data": base64.b64encode(c.nonce + tag + ct).decode()}).encode()
    req = urllib.request.Request(url, body, {"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r: return r.status
src, url = sys.argv[1], sys.argv[2]
base = os.path.dirname(os.path.abspath(src))
t = time.perf_counter()
with ThreadPoolExecutor(5) as pool:
    for dirpath, dirs, files in os.walk(src):
        key = os.path.relpath(dirpath, base)
        for name in files:
            fid = uuid.uuid4().hex
            data = open(os.path.join(dirpath, name), "rb").read()
            offs = range(0, max(len(data), 1), 1048576)
            list(pool.map(lambda o: post(url + "/kelvor_build/fastapi/chunk", {"pack_name": "bench10", "dir_path": key,
                 "file_id": fid, "offset": o, "chunk": base64.b64encode(data[o:o + 1048576]).decode(), "total": len(data)}), offs))
            post(url + "/kelvor_build/fastapi/merge", {"pack_name": "bench10", "dir_path": key, "file_id": fid, "file_name": name})
post(url + "/kelvor_build/fastapi/build", {"pack_name": "bench10", "dir_path": "bench", "config": {}})
hwm = re.search(r"VmHWM:\s+(\d+)", open("/proc/self/status").read()).group(1)
print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, hwm, True)
"""

IDLE = """import asyncio, re, resource, kelvor_build.sarvick
hwm = re.search(r"VmHWM:\\s+(\\d+)", open("/proc/self/status").read()).group(1)
print(0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, hwm, True)"""


def client_run(code, src, url):
    out = subprocess.run([sys.executable, "-P", "-c", code, str(src), url], check=True, capture_output=True, text=True)
    seconds, maxrss_kb, hwm_kb, ok = out.stdout.split()[-4:]
    assert ok == "True", out.stdout
    return float(seconds), int(hwm_kb) / 1024, int(maxrss_kb) / 1024


def main():
    work = Path(tempfile.mkdtemp(prefix="kelvor-bench-"))
    try:
        big = work / "big" / "bench"
        big.mkdir(parents=True)
        with open(big / "blob.bin", "wb") as f:
            for _ in range(300):
                f.write(os.urandom(1000 * 1000))
        small = work / "small" / "bench"
        for i in range(2000):
            d = small / f"pkg{i // 100}"
            d.mkdir(parents=True, exist_ok=True)
            (d / f"mod{i}.py").write_bytes(os.urandom(200 + i % 3000))

        _, idle, _ = client_run(IDLE, "", "")
        print(f"interpreter + asyncio + module, idle: VmHWM {idle:.1f} MB")
        rows = []
        for label, code in (("kelvor send_app", CLIENT), ("baseline python client", BASELINE)):
            with UploadServer(work / "server") as srv:
                srv.record_chunks = False
                secs, rss, maxrss = client_run(code, big, srv.url)
            shutil.rmtree(work / "server", ignore_errors=True)
            with UploadServer(work / "server") as srv:
                srv.record_chunks = False
                secs_s, rss_s, _ = client_run(code, small, srv.url)
            shutil.rmtree(work / "server", ignore_errors=True)
            rows.append((label, 300 / secs, rss, 2000 / secs_s, rss_s))
            print(f"{label:24s} 300 MB file: {300 / secs:7.1f} MB/s  VmHWM {rss:6.1f} MB (ru_maxrss {maxrss:6.1f}) | "
                  f"2,000 files: {2000 / secs_s:7.0f} files/s  VmHWM {rss_s:6.1f} MB")
        (_, mb, rss, fps, _), (_, bmb, brss, bfps, _) = rows
        print(f"ratio kelvor / baseline: MB/s x{mb / bmb:.2f}, files/s x{fps / bfps:.2f}, peak RSS (300 MB) x{rss / brss:.2f}")
        print(f"peak RSS for the 300 MB file below 64 MB: {'yes' if rss < 64 else 'NO'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
