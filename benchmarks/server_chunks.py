"""How fast the native build server takes chunk requests, without any client
cost: full 1 MiB chunks are sealed once up front, then replayed over five
keep-alive connections (the client's concurrency). Prints MB/s of file data
and the server's peak memory.

Baseline, run side by side: the same bodies sent by the same client loop to
Python's http.server, which only reads and drops them; it shows how much of
the figure is the Python client and the transport rather than the server.
"""

import base64
import http.client
import http.server
import json
import os
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]  # also when run with -P
from bench_support import vm_hwm_bytes  # noqa: E402
from protocol import CHUNK_ROUTE, envelope  # noqa: E402
from server_process import start_recording_server  # noqa: E402

CHUNK = 1 << 20
DISTINCT = 24          # sealed bodies kept in memory
ROUNDS = 8             # each body sent this many times: 192 MiB of file data
CONNECTIONS = 5


def bodies(file_id):
    data = os.urandom(CHUNK)
    return [envelope({"pack_name": "bench", "dir_path": "bench", "file_id": file_id, "offset": i * CHUNK,
                      "chunk": base64.b64encode(data).decode(), "total": DISTINCT * CHUNK})
            for i in range(DISTINCT)]


def send_all(port, path, work):
    def worker(items):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for body in items:
            conn.request("POST", path, body, {"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            assert resp.status == 200, resp.status
        conn.close()

    slices = [work[i::CONNECTIONS] for i in range(CONNECTIONS)]
    threads = [threading.Thread(target=worker, args=(s,)) for s in slices]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        body = b'{"status":"ok"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    work = bodies(uuid.uuid4().hex) * ROUNDS
    mb = len(work) * CHUNK / 1e6
    with tempfile.TemporaryDirectory() as tmp:
        srv = start_recording_server(Path(tmp) / "srv")
        try:
            native = send_all(srv.port, CHUNK_ROUTE, work)
            peak = vm_hwm_bytes(srv.proc.pid) / 2**20
        finally:
            srv.stop()
    sink = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    try:
        plain = send_all(sink.server_address[1], "/", work)
    finally:
        sink.shutdown()
        sink.server_close()
    print(f"file data            : {mb:.0f} MB in chunks of 1 MiB, {CONNECTIONS} connections")
    print(f"native build server  : {mb / native:8.1f} MB/s (opens, decodes and writes every chunk)")
    print(f"python http.server   : {mb / plain:8.1f} MB/s (baseline: reads and drops the body)")
    print(f"ratio native/baseline: {plain / native:8.2f}x")
    print(f"server peak memory   : {peak:8.1f} MB")


if __name__ == "__main__":
    main()
