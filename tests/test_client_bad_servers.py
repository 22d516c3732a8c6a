"""send_app against small misbehaving servers written here: answers of any
size or without end must not be taken in whole, and a server that goes silent
during the build is watched with TCP keep-alive."""

import asyncio
import socket
import threading

import pytest

from kelvor_build.sarvick import send_app
from protocol import BUILD_ROUTE, CHUNK_ROUTE, MERGE_ROUTE
from trees import write_tree

CONFIG = {"name": "demo", "setup_config": {"version": "1"}, "url_config": ["x"]}
STREAM_LIMIT = 64 << 20  # what a misbehaving answer sends at most, so that a client without a cap ends too


class RawServer:
    """Answers every request with 200 {"status": "ok"} on kept-alive
    connections, except on `route`, where `misbehave(sock)` takes over."""

    def __init__(self, route, misbehave):
        self.route = route
        self.misbehave = misbehave
        self.seen = []
        self.stopping = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.threads = []

    def __enter__(self):
        t = threading.Thread(target=self._accept)
        t.start()
        self.threads.append(t)
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in list(self.threads):
            t.join(30)
        self.listener.close()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            t = threading.Thread(target=self._serve, args=(sock,))
            t.start()
            self.threads.append(t)

    def _read_request(self, sock, buf):
        while b"\r\n\r\n" not in buf:
            piece = sock.recv(65536)
            if not piece:
                return None, b""
            buf += piece
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        while len(buf) < length:
            piece = sock.recv(65536)
            if not piece:
                return None, b""
            buf += piece
        return lines[0].split()[1], buf[length:]

    def _serve(self, sock):
        sock.settimeout(0.5)
        buf = b""
        with sock:
            while not self.stopping.is_set():
                try:
                    path, buf = self._read_request(sock, buf)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if path is None:
                    return
                self.seen.append(path)
                if path == self.route:
                    self.misbehave(sock, self.stopping)
                    return
                body = b'{"status": "ok"}'
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(body) + body)


def _stream(sock, stopping, head, piece):
    """Sends `head`, then `piece` again and again until the peer goes or the limit."""
    try:
        sock.sendall(head)
        sent = 0
        while sent < STREAM_LIMIT and not stopping.is_set():
            sock.sendall(piece)
            sent += len(piece)
    except OSError:
        pass  # the client closed the connection: what it should do


def huge_with_length(sock, stopping):
    _stream(sock, stopping, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (300 << 20), b"x" * 65536)


def huge_until_close(sock, stopping):
    _stream(sock, stopping, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", b"x" * 65536)


def endless_chunked(sock, stopping):
    _stream(sock, stopping, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            b"10000\r\n" + b"x" * 65536 + b"\r\n")


def endless_headers(sock, stopping):
    _stream(sock, stopping, b"HTTP/1.1 200 OK\r\n", b"X-Filler: " + b"f" * 8000 + b"\r\n")


def refused_at_length(sock, stopping):
    """Just over the cap with a refusal status: the client must not read it in whole either."""
    _stream(sock, stopping, b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: %d\r\n\r\n" % ((1 << 20) + 1),
            b"x" * ((1 << 20) + 1))


@pytest.mark.parametrize("route", [CHUNK_ROUTE, MERGE_ROUTE, BUILD_ROUTE])
@pytest.mark.parametrize("misbehave", [huge_with_length, huge_until_close, endless_chunked, endless_headers,
                                       refused_at_length])
def test_oversized_answers_fail_the_run(tmp_path, route, misbehave, capsys):
    src = write_tree(tmp_path / "demo", {"a.py": b"a = 1\n", "b.py": b"b = 2\n"})
    with RawServer(route, misbehave) as server:
        ok = asyncio.run(asyncio.wait_for(send_app(str(src), "demo", "1", server.url, CONFIG), 120))
    assert ok is False
    out = capsys.readouterr().out
    assert "is larger than this client reads" in out
    if route != BUILD_ROUTE:
        assert BUILD_ROUTE not in server.seen


def chunked_answer(sock, stopping):
    sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\n{\"a\":\r\n3\r\n 1}\r\n0\r\nX-T: 1\r\n\r\n")


def interim_then_answer(sock, stopping):
    sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")


def http10_until_close(sock, stopping):
    sock.sendall(b"HTTP/1.0 200 OK\r\n\r\n{}")


@pytest.mark.parametrize("route", [CHUNK_ROUTE, BUILD_ROUTE])
@pytest.mark.parametrize("answer", [chunked_answer, interim_then_answer, http10_until_close])
def test_unusual_but_sound_answers_are_taken(tmp_path, route, answer):
    src = write_tree(tmp_path / "demo", {"a.py": b"a = 1\n", "b.py": b"b = 2\n"})
    with RawServer(route, answer) as server:
        assert asyncio.run(asyncio.wait_for(send_app(str(src), "demo", "1", server.url, CONFIG), 60)) is True


def test_answer_just_under_the_cap_is_read(tmp_path):
    body = b"x" * ((1 << 20) - 16)

    def big_but_fine(sock, stopping):
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    src = write_tree(tmp_path / "demo", {"a.py": b"a = 1\n"})
    with RawServer(BUILD_ROUTE, big_but_fine) as server:
        assert asyncio.run(send_app(str(src), "demo", "1", server.url, CONFIG)) is True


def _tcp_timer(local_port, remote_port):
    """The (timer kind, ticks) of the loopback connection with these ports, from /proc/net/tcp."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, timer = fields[1], fields[2], fields[5]
            if int(local.split(":")[1], 16) == local_port and int(remote.split(":")[1], 16) == remote_port:
                kind, when = timer.split(":")
                return int(kind, 16), int(when, 16)
    return None


def test_silent_server_during_the_build_is_watched_with_keep_alive(tmp_path):
    got_build = threading.Event()
    peer = {}

    def silent(sock, stopping):
        peer["port"] = sock.getpeername()[1]
        got_build.set()
        stopping.wait(60)  # answers nothing, keeps the connection open

    src = write_tree(tmp_path / "demo", {"a.py": b"a = 1\n"})
    with RawServer(BUILD_ROUTE, silent) as server:
        server_port = int(server.url.rsplit(":", 1)[1])

        async def scenario():
            task = asyncio.ensure_future(send_app(str(src), "demo", "1", server.url, CONFIG))
            for _ in range(200):
                if got_build.is_set():
                    break
                await asyncio.sleep(0.05)
            # Right after the request the send timers run; once it is acknowledged, the keep-alive one.
            for _ in range(100):
                timer = _tcp_timer(peer["port"], server_port)
                if timer and timer[0] != 1:
                    break
                await asyncio.sleep(0.05)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await asyncio.wait_for(task, 30)
            return timer

        timer = asyncio.run(scenario())
    assert got_build.is_set()
    kind, ticks = timer
    # Timer 2 is the keep-alive timer; its first probe is due within a minute
    # (ticks of 1/100 s), not after the system's two hours.
    assert kind == 2
    assert ticks <= 61 * 100
