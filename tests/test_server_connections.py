"""The build server's connections: load, slow or idle peers, refusals, kills.
Real servers on 127.0.0.1, real sockets, real upload clients. Every loop here
is bounded in rounds and in time, and every server is stopped by the test that
starts it."""

import asyncio
import base64
import json
import os
import socket
import subprocess
import sys
import threading
import time
import uuid

import pytest

from kelvor_build.sarvick import send_app
from protocol import CHUNK_ROUTE, MERGE_ROUTE, envelope, read_head
from server_process import RECORDER_SCRIPT, ServerProcess, recorded_builds, start_recording_server
from trees import write_tree, read_tree

MiB = 1 << 20


@pytest.fixture
def make_server(tmp_path):
    started = []

    def make(**env):
        srv = start_recording_server(tmp_path / f"srv{len(started)}", env={k: str(v) for k, v in env.items()})
        started.append(srv)
        return srv

    yield make
    for srv in started:
        assert srv.stop() == 0


def index_answers(server, timeout=3.0):
    """GET / on a fresh connection; a server that cannot answer in `timeout`
    seconds counts as not serving."""
    conn = server.connect(timeout=timeout)
    try:
        conn.request("GET", "/")
        resp = conn.getresponse()
        return resp.status == 200 and json.loads(resp.read()) == {"message": "build api ready"}
    finally:
        conn.close()


def closed_by_server(sock, within):
    """Whether the server ends the connection within `within` seconds
    (an orderly close or a reset), reading and dropping what it answers."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            if sock.recv(4096) == b"":
                return True
        except socket.timeout:
            return False
        except OSError:
            return True
    return False


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def test_idle_and_trickling_connections_leave_the_server_serving(make_server):
    srv = make_server()
    idle, trickling = [], []
    try:
        idle = [socket.create_connection(("127.0.0.1", srv.port), timeout=10) for _ in range(500)]
        trickling = [socket.create_connection(("127.0.0.1", srv.port), timeout=10) for _ in range(40)]
        request = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 100
        for i in range(4):  # one header byte per connection per round
            for s in trickling:
                try:
                    s.send(request[i:i + 1])
                except OSError:
                    pass
            assert index_answers(srv), f"GET / did not answer in round {i}"
            time.sleep(0.5)
        # An upload goes through beside them.
        file_id = uuid.uuid4().hex
        chunk = {"pack_name": "beside", "dir_path": "pkg", "file_id": file_id, "offset": 0,
                 "chunk": base64.b64encode(b"payload").decode(), "total": 7}
        assert srv.post(CHUNK_ROUTE, chunk)[0] == 200
        merge = {"pack_name": "beside", "dir_path": "pkg", "file_id": file_id, "file_name": "f.bin"}
        assert srv.post(MERGE_ROUTE, merge)[0] == 200
        assert (srv.cwd / "fastapi_build_work" / "beside" / "pkg" / "f.bin").read_bytes() == b"payload"
    finally:
        for s in idle + trickling:
            s.close()


def _idle(sock):
    yield


def _trickle_headers(sock):
    for c in b"POST " + CHUNK_ROUTE.encode() + b" HTTP/1.1\r\nX-Pad: " + b"a" * 200:
        sock.send(bytes([c]))
        yield


def _slow_body(sock):
    sock.send(b"POST " + CHUNK_ROUTE.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")
    while True:
        sock.send(b"aaaaaaaaaa")
        yield


@pytest.mark.parametrize("behaviour", [_idle, _trickle_headers, _slow_body], ids=["idle", "trickling-headers", "slow-body"])
def test_slow_peers_are_cut_off(make_server, behaviour):
    srv = make_server(KELVOR_BUILD_HEADER_TIMEOUT=1, KELVOR_BUILD_IDLE_TIMEOUT=1)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as sock:
        steps = behaviour(sock)
        closed = False
        deadline = time.monotonic() + 8
        while not closed and time.monotonic() < deadline:
            try:
                next(steps, None)
            except OSError:
                closed = True
                break
            closed = closed_by_server(sock, 0.3)
        assert closed, "the server kept the connection open"
    assert index_answers(srv)


def test_a_busy_kept_alive_connection_outlives_the_deadlines(make_server):
    srv = make_server(KELVOR_BUILD_HEADER_TIMEOUT=1, KELVOR_BUILD_IDLE_TIMEOUT=1)
    conn = srv.connect(timeout=5)
    try:
        srv.request("GET", "/", conn=conn)
        sock = conn.sock
        for _ in range(10):  # 3 s in all, well past both deadlines
            time.sleep(0.3)
            assert srv.request("GET", "/", conn=conn)[0] == 200
        assert conn.sock is sock, "the connection was dropped between requests"
    finally:
        conn.close()


def test_connections_over_the_bound_are_answered_503_and_closed(make_server):
    srv = make_server(KELVOR_BUILD_MAX_CONNECTIONS=20, KELVOR_BUILD_HEADER_TIMEOUT=60, KELVOR_BUILD_IDLE_TIMEOUT=60)
    held = [socket.create_connection(("127.0.0.1", srv.port), timeout=10) for _ in range(20)]
    try:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as extra:
            answer = read_head(extra)
            assert answer.startswith(b"HTTP/1.1 503 "), answer
            assert closed_by_server(extra, 5)
        for s in held[:5]:
            s.close()
        time.sleep(0.5)
        assert index_answers(srv)
    finally:
        for s in held:
            s.close()


def _tree(root, i):
    rnd = os.urandom(3 * MiB + 17 * i)
    return write_tree(root / f"pkg{i}", {
        "__init__.py": b"",
        "big.bin": rnd,
        "exact.bin": rnd[:MiB],
        "mod.py": f"VALUE = {i}\n".encode(),
        "sub/data.txt": rnd[:1000],
    })


def test_twenty_uploaders_at_once_arrive_byte_exact(make_server, tmp_path):
    srv = make_server()
    trees = [_tree(tmp_path / "src", i) for i in range(20)]
    index_ok = []
    stop = threading.Event()

    def poll_index():
        while not stop.is_set() and len(index_ok) < 200:
            index_ok.append(index_answers(srv))
            time.sleep(0.1)

    async def all_clients():
        return await asyncio.gather(*(send_app(str(t), t.name, "1.0", srv.url, {"name": t.name, "url_config": []})
                                      for t in trees))

    poller = threading.Thread(target=poll_index)
    poller.start()
    try:
        results = asyncio.run(all_clients())
    finally:
        stop.set()
        poller.join()
    assert results == [True] * 20
    assert index_ok and all(index_ok), "GET / failed while the uploads ran"
    for t in trees:
        received = srv.cwd / "fastapi_build_work" / f"{t.name}10" / t.name
        assert read_tree(received) == read_tree(t), t.name
    assert sorted(b["name"] for b in recorded_builds(srv)) == sorted(t.name for t in trees)


def _valid_body():
    data = os.urandom(int(8.9 * MiB))
    return envelope({"pack_name": "mem", "dir_path": "pkg", "file_id": uuid.uuid4().hex, "offset": 0,
                     "chunk": base64.b64encode(data).decode(), "total": len(data)})


def _garbage_body():
    return json.dumps({"data": base64.b64encode(os.urandom(int(11.9 * MiB))).decode()}).encode()


@pytest.mark.parametrize("make_body, status", [(_valid_body, 200), (_garbage_body, 500)], ids=["valid", "garbage"])
def test_memory_stays_bounded_under_large_bodies_and_is_given_back(make_server, make_body, status):
    srv = make_server()
    body = make_body()
    assert 15 * MiB < len(body) < 16 * MiB
    statuses = []

    def send():
        conn = srv.connect(timeout=120)
        try:
            conn.request("POST", CHUNK_ROUTE, body, {"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            statuses.append(resp.status)
        except OSError as e:
            statuses.append(repr(e))
        finally:
            conn.close()

    threads = [threading.Thread(target=send) for _ in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    assert statuses == [status] * 32
    pid = srv.proc.pid
    if os.environ.get("KELVOR_SANITIZED"):
        return  # the sanitizer's allocator adds redzones and holds freed memory in quarantine: no figures to measure
    assert vm(pid, "VmHWM") < 300e6, f"peak resident memory {vm(pid, 'VmHWM') / 1e6:.0f} MB"
    deadline = time.monotonic() + 10
    while vm(pid, "VmRSS") >= 100e6 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert vm(pid, "VmRSS") < 100e6, f"resident memory stays at {vm(pid, 'VmRSS') / 1e6:.0f} MB"
    assert index_answers(srv)


@pytest.mark.parametrize("name, value", [
    pytest.param("KELVOR_BUILD_HEADER_TIMEOUT", "abc", id="not-a-number"),
    pytest.param("KELVOR_BUILD_MAX_CONNECTIONS", "0", id="zero"),
    pytest.param("KELVOR_BUILD_IDLE_TIMEOUT", "-1", id="negative"),
    pytest.param("KELVOR_BUILD_HEADER_TIMEOUT", "5s", id="trailing-text"),
])
def test_bad_limit_in_environment_stops_the_start(tmp_path, name, value):
    with pytest.raises(RuntimeError, match=f"{name} must be a positive number"):
        start_recording_server(tmp_path / "srv", env={name: value})


def test_a_second_server_cannot_take_a_port_in_use(make_server, tmp_path):
    first = make_server()
    second = ServerProcess(tmp_path / "second", [sys.executable, "-P", "-c", RECORDER_SCRIPT, str(first.port),
                                                 str(tmp_path / "second.jsonl")], first.port, wait=False)
    try:
        assert second.proc.wait(30) != 0
    finally:
        second.stop()
    assert "Address already in use" in second.stderr
    assert index_answers(first)


@pytest.mark.parametrize("framing, status", [
    pytest.param(b"Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400, id="bad-chunk-size"),
    pytest.param(b"Content-Length: abc\r\n\r\n{}", 400, id="length-not-a-number"),
    pytest.param(b"Content-Length: -5\r\n\r\n{}", 400, id="length-negative"),
])
def test_unreadable_bodies_are_refused(make_server, framing, status):
    srv = make_server()
    with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as sock:
        sock.sendall(b"POST " + CHUNK_ROUTE.encode() + b" HTTP/1.1\r\nHost: x\r\n" + framing)
        assert sock.recv(4096).startswith(b"HTTP/1.1 %d " % status)
    assert index_answers(srv)


CLIENT_SCRIPT = """
import asyncio, sys
from kelvor_build.sarvick import send_app
config = {"name": "kill", "url_config": []}
sys.exit(0 if asyncio.run(send_app(sys.argv[1], "kill", "1.0", sys.argv[2], config)) else 1)
"""


@pytest.mark.parametrize("victim", ["client", "server"])
def test_upload_repeated_after_a_kill_arrives_byte_exact(tmp_path, victim):
    tree = write_tree(tmp_path / "kill", {"big.bin": os.urandom(48 * MiB), "mod.py": b"x = 1\n",
                                          "sub/more.bin": os.urandom(2 * MiB + 3)})
    srv = start_recording_server(tmp_path / "srv")
    servers = [srv]
    try:
        received = srv.cwd / "fastapi_build_work" / "kill10" / "kill"
        client = subprocess.Popen([sys.executable, "-P", "-c", CLIENT_SCRIPT, str(tree), srv.url],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any(p.stat().st_size for p in received.glob("*.part")):
            time.sleep(0.01)
        (client if victim == "client" else srv.proc).kill()
        assert client.wait(120) != 0, "the upload was over before the kill"
        if victim == "server":
            srv.proc.wait(30)
            # The same work folder and port, at once: the dead server's
            # connections do not keep the port.
            srv = srv.restart()
            servers.append(srv)
        assert asyncio.run(send_app(str(tree), "kill", "1.0", srv.url, {"name": "kill", "url_config": []})) is True
        got = {k: v for k, v in read_tree(received).items() if not k.endswith(".part")}
        assert got == read_tree(tree)
    finally:
        for s in servers:
            s.stop()
