"""Uploads that must come out byte for byte: many clients at once, and an
upload repeated after the client or the server was killed in the middle."""

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time

from kelvor_build.sarvick import send_app
from server_process import recorded_trees, start_recording_server
from trees import write_tree, read_tree

MiB = 1 << 20


def make_tree(root, seed, big=0):
    rnd = __import__("random").Random(seed)
    files = {"__init__.py": b"", "mod.py": b"x = %d\n" % seed, "sub/data.bin": rnd.randbytes(MiB + seed),
             "sub/empty.txt": b""}
    if big:
        files["sub/big.bin"] = rnd.randbytes(big)
    return write_tree(root, files)


def send(src, url, name, version):
    config = {"name": name, "setup_config": {"version": version}, "url_config": ["x"]}
    return asyncio.run(asyncio.wait_for(send_app(str(src), name, version, url, config), 300))


def test_twenty_clients_at_once_arrive_byte_for_byte(tmp_path):
    srv = start_recording_server(tmp_path / "srv")
    try:
        trees = [make_tree(tmp_path / f"c{i}" / "many", i) for i in range(20)]
        results = [None] * 20

        def client(i):
            try:
                results[i] = send(trees[i], srv.url, "many", str(i))
            except Exception as exc:  # reported below with the others
                results[i] = exc

        threads = [threading.Thread(target=client, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        assert results == [True] * 20
        for i, src in enumerate(trees):
            assert read_tree(srv.cwd / "fastapi_build_work" / f"many{i}" / "many") == read_tree(src), i
        assert srv.request("GET", "/")[0] == 200
    finally:
        assert srv.stop() == 0


CLIENT_SCRIPT = """
import asyncio, sys
from kelvor_build.sarvick import send_app
src, url = sys.argv[1], sys.argv[2]
config = {"name": "killed", "setup_config": {"version": "1"}, "url_config": ["x"]}
asyncio.run(send_app(src, "killed", "1", url, config))
"""


def _wait_for_parts(folder, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if folder.exists() and any(n.endswith(".part") for _, _, names in os.walk(folder) for n in names):
            return True
        time.sleep(0.01)
    return False


def test_client_killed_mid_upload_then_the_upload_repeated(tmp_path):
    src = make_tree(tmp_path / "killed", 7, big=40 * MiB)
    srv = start_recording_server(tmp_path / "srv")
    try:
        folder = srv.cwd / "fastapi_build_work" / "killed1" / "killed"
        client = subprocess.Popen([sys.executable, "-P", "-c", CLIENT_SCRIPT, str(src), srv.url])
        try:
            assert _wait_for_parts(folder)
        finally:
            client.send_signal(signal.SIGKILL)
            client.wait()
        assert send(src, srv.url, "killed", "1") is True
        assert read_tree(folder) == read_tree(src)
        assert recorded_trees(srv)[-1] == sorted(read_tree(src))
    finally:
        assert srv.stop() == 0


def test_server_killed_mid_upload_then_the_upload_repeated(tmp_path):
    src = make_tree(tmp_path / "killed", 8, big=40 * MiB)
    srv = start_recording_server(tmp_path / "srv")
    folder = srv.cwd / "fastapi_build_work" / "killed1" / "killed"
    outcome = {}

    def client():
        try:
            outcome["result"] = send(src, srv.url, "killed", "1")
        except Exception as exc:
            outcome["result"] = exc

    t = threading.Thread(target=client)
    t.start()
    try:
        assert _wait_for_parts(folder)
    finally:
        srv.stop(sig=signal.SIGKILL)
        t.join(120)
    assert outcome["result"] is not True  # the run noticed
    srv = start_recording_server(tmp_path / "srv")
    try:
        assert send(src, srv.url, "killed", "1") is True
        assert read_tree(folder) == read_tree(src)
    finally:
        assert srv.stop() == 0
