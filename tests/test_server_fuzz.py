"""A short fuzz run of the build server's body, token and payload parsing:
randomly mutated envelopes, tokens and (correctly sealed) payloads, bounded
in count and in time. Every answer must be one of the server's statuses, the
server must keep answering, and nothing outside the work root may change."""

import base64
import http.client
import json
import os
import random
import time

import pytest

from protocol import BUILD_ROUTE, CHUNK_ROUTE, MERGE_ROUTE, seal
from server_process import start_recording_server

MAX_REQUESTS = 10000
MAX_SECONDS = 25.0
STATUSES = {200, 400, 404, 405, 413, 414, 500}

SEEDS = [
    (CHUNK_ROUTE, {"pack_name": "fz", "dir_path": "fz/sub", "file_id": "0123456789abcdef0123456789abcdef",
                   "offset": 3, "chunk": base64.b64encode(b"some bytes").decode(), "total": 13}),
    (CHUNK_ROUTE, {"pack_name": "fz", "dir_path": "fz", "file_id": "fedcba9876543210fedcba9876543210",
                   "offset": 0, "chunk": "", "total": 0}),
    (MERGE_ROUTE, {"pack_name": "fz", "dir_path": "fz", "file_id": "fedcba9876543210fedcba9876543210",
                   "file_name": "caf\udce9.py"}),
    (BUILD_ROUTE, {"pack_name": "fz", "dir_path": "fz",
                   "config": {"name": "fz", "setup_config": {"version": "1.0", "install_requires": []},
                              "url_config": ["http://x"], "clear": True}}),
]

# Pieces that steer a mutation towards the parsers' corners.
TOKENS = [b"{", b"}", b"[", b"]", b'"', b"\\", b"\\u", b"\\ud800", b"\\udcff", b"\\u0000", b",", b":", b"-1",
          b"1e999", b"18446744073709551616", b"null", b"true", b"0.5", b"/", b"..", b"../", b"\x00", b"\xff", b" ",
          b'"data"', b'"total"', b'"offset"', b'"name"', b'"dir_path"']


def mutate(rng, data: bytes) -> bytes:
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(6)
        pos = rng.randrange(len(b) + 1)
        if op == 0 and b:
            b[min(pos, len(b) - 1)] ^= 1 << rng.randrange(8)
        elif op == 1:
            b[pos:pos] = rng.choice(TOKENS)
        elif op == 2 and b:
            del b[pos:pos + rng.randint(1, 16)]
        elif op == 3 and b:
            end = min(len(b), pos + rng.randint(1, 32))
            b[pos:pos] = b[pos:end]
        elif op == 4:
            del b[pos:]
        else:
            b[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
    return bytes(b)


def body_for(rng, payload) -> bytes:
    """A mutated request body: the payload's JSON, its token or the envelope."""
    plain = json.dumps(payload).encode()
    where = rng.randrange(3)
    if where == 0:
        return json.dumps({"data": seal(mutate(rng, plain))}).encode()
    if where == 1:
        token = seal(plain).encode()
        return b'{"data": "' + mutate(rng, token) + b'"}'
    return mutate(rng, json.dumps({"data": seal(plain)}).encode())


def snapshot(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            out[p] = None if os.path.isdir(p) and not os.path.islink(p) else os.lstat(p).st_size
    return out


@pytest.mark.parametrize("seed", [20261212])
def test_mutated_requests_get_plain_answers(tmp_path, seed):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "canary.txt").write_bytes(b"must stay")
    srv = start_recording_server(tmp_path / "srv")
    rng = random.Random(seed)
    seen = {}
    try:
        before = snapshot(outside)
        conn = srv.connect(timeout=30)
        started = time.monotonic()
        count = 0
        while count < MAX_REQUESTS and time.monotonic() - started < MAX_SECONDS:
            route, payload = rng.choice(SEEDS)
            body = body_for(rng, payload)
            for attempt in range(2):
                try:
                    conn.request("POST", route, body=body, headers={"Content-Type": "application/json"})
                    resp = conn.getresponse()
                    resp.read()
                    break
                except (http.client.HTTPException, ConnectionError):
                    conn.close()  # the server closed it after a refusal; a fresh one
                    conn = srv.connect(timeout=30)
                    if attempt:
                        raise
            assert resp.status in STATUSES, (route, body[:300])
            seen[resp.status] = seen.get(resp.status, 0) + 1
            count += 1
        conn.close()
        print(f"{count} mutated requests in {time.monotonic() - started:.1f} s: {sorted(seen.items())}")
        assert count >= 200, "too few requests to mean anything"
        assert srv.proc.poll() is None, srv.stderr
        assert srv.request("GET", "/")[0] == 200
        assert snapshot(outside) == before
        assert sorted(os.listdir(srv.cwd)) == ["fastapi_build_work", "logs"]
        assert seen.get(400) and seen.get(500), seen  # the mutations reach past the envelope
    finally:
        assert srv.stop() == 0
