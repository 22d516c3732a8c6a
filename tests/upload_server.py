"""A small build server that speaks the upload protocol, for the client's
tests and benchmark: opens tokens with the tests' own protocol module
(independently of the package), writes chunks at their offsets, renames
part files on merge and records every payload. Listens on 127.0.0.1 only."""

import base64
import json
import os
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from protocol import BUILD_ROUTE, CHUNK_ROUTE, DEFAULT_KEY, MERGE_ROUTE, open_token


class UploadServer:
    """Use as a context manager; `url` is its base address.

    Knobs: refuse_chunk / refuse_merge (predicates over the payload),
    refuse_build, close_after_refusal (answer a refusal as if keeping the
    connection alive, then close it), drop_second_request (close every
    connection unanswered when its second request arrives), drop_all,
    chunk_delay (seconds a chunk request is held, to make overlap visible)."""

    def __init__(self, root, key=DEFAULT_KEY):
        self.root = Path(root)
        self.key = key
        self.refuse_chunk = lambda payload: False
        self.refuse_merge = lambda payload: False
        self.refuse_build = False
        self.close_after_refusal = False
        self.drop_second_request = False
        self.drop_all = False
        self.chunk_delay = 0.0
        self.record_chunks = True
        self.events = []  # (route, payload, plaintext bytes) in order of arrival; chunk data left out
        self.chunk_count = 0
        self.in_flight = 0
        self.max_in_flight = 0
        self.lock = threading.Lock()
        self._httpd = None
        self._thread = None

    @property
    def url(self):
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}"

    def routes(self):
        return [route for route, _, _ in self.events]

    def payloads(self, route):
        return [p for r, p, _ in self.events if r == route]

    def __enter__(self):
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()

    # -- the routes ------------------------------------------------------

    def handle(self, route, payload):
        """Returns (status, text)."""
        if route == CHUNK_ROUTE:
            with self.lock:
                self.in_flight += 1
                self.max_in_flight = max(self.max_in_flight, self.in_flight)
                self.chunk_count += 1
            try:
                if self.chunk_delay:
                    time.sleep(self.chunk_delay)
                if self.refuse_chunk(payload):
                    return 500, "chunk refused"
                folder = self.root / payload["pack_name"] / payload["dir_path"]
                folder.mkdir(parents=True, exist_ok=True)
                fd = os.open(folder / (payload["file_id"] + ".part"), os.O_WRONLY | os.O_CREAT, 0o644)
                try:
                    os.pwrite(fd, base64.b64decode(payload["chunk"]), payload["offset"])
                finally:
                    os.close(fd)
                return 200, json.dumps({"status": "ok", "received": payload["file_id"], "total": payload["total"]})
            finally:
                with self.lock:
                    self.in_flight -= 1
        if route == MERGE_ROUTE:
            if self.refuse_merge(payload):
                return 500, "merge refused"
            folder = self.root / payload["pack_name"] / payload["dir_path"]
            os.replace(folder / (payload["file_id"] + ".part"), folder / payload["file_name"])
            return 200, json.dumps({"status": "ok"})
        if route == BUILD_ROUTE:
            if self.refuse_build:
                return 500, "build refused"
            return 200, json.dumps({"status": "ok"})
        return 404, "Not Found"


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body go out as two writes: without this a kept-alive
        # connection waits for the peer's delayed ACK on every answer.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.seen = 0

    def do_POST(self):
        owner = self.server.owner
        self.seen += 1
        body = self.rfile.read(int(self.headers["Content-Length"]))
        if owner.drop_all or (owner.drop_second_request and self.seen == 2):
            self.close_connection = True  # no answer at all
            return
        try:
            plaintext = open_token(json.loads(body)["data"], owner.key)
            payload = json.loads(plaintext)
        except Exception:
            return self._answer(500, "Internal Server Error")
        with owner.lock:
            if self.path != CHUNK_ROUTE or owner.record_chunks:
                owner.events.append((self.path, payload, plaintext))
        try:
            status, text = owner.handle(self.path, payload)
        except Exception as exc:  # a failing handler is a 500, as with a web framework
            status, text = 500, f"Internal Server Error: {exc!r}"
        self._answer(status, text)

    def _answer(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        if status != 200 and self.server.owner.close_after_refusal:
            self.close_connection = True  # without saying so in the headers
