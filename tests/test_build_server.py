"""The build server over real HTTP: routes, chunk assembly, merges, the build
route's configuration rewrite, refusals, and the limits that keep it serving."""

import json
import os
import socket
import threading
import time
import uuid

import pytest

from protocol import BUILD_ROUTE, CHUNK_ROUTE, DEFAULT_KEY, MERGE_ROUTE, envelope, read_head, seal
from server_process import recorded_builds, start_recording_server


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("server")
    srv = start_recording_server(base / "srv")
    yield srv
    assert srv.stop() == 0


def work_root(server):
    return server.cwd / "fastapi_build_work"


def new_id():
    return uuid.uuid4().hex


def b64(data: bytes) -> str:
    import base64
    return base64.b64encode(data).decode()


def chunk_payload(pack, dir_path, file_id, offset, data, total):
    return {"pack_name": pack, "dir_path": dir_path, "file_id": file_id, "offset": offset,
            "chunk": b64(data), "total": total}


def merge_payload(pack, dir_path, file_id, file_name):
    return {"pack_name": pack, "dir_path": dir_path, "file_id": file_id, "file_name": file_name}


def upload(server, pack, dir_path, name, data, size=4, order=None):
    """Sends `data` in chunks of `size` bytes in the given order, then merges it."""
    file_id = new_id()
    pieces = [(off, data[off:off + size]) for off in range(0, len(data), size)]
    for i in (order if order is not None else range(len(pieces))):
        off, piece = pieces[i]
        status, body = server.post(CHUNK_ROUTE, chunk_payload(pack, dir_path, file_id, off, piece, len(data)))
        assert status == 200, body
    assert server.post(MERGE_ROUTE, merge_payload(pack, dir_path, file_id, name))[0] == 200
    return work_root(server) / pack / dir_path / name


def test_index_answers_and_other_paths_are_refused_on_one_connection(server):
    conn = server.connect()
    try:
        status, headers, body = server.request("GET", "/", conn=conn)
        assert (status, json.loads(body)) == (200, {"message": "build api ready"})
        first_socket = conn.sock
        cases = [("GET", "/nowhere", 404), ("POST", "/kelvor_build/fastapi", 404), ("GET", CHUNK_ROUTE, 405),
                 ("PUT", MERGE_ROUTE, 405), ("DELETE", BUILD_ROUTE, 405), ("POST", "/", 405)]
        for method, path, expected in cases:
            status, headers, body = server.request(method, path, conn=conn)
            assert status == expected, (method, path)
        # A failing request inside a handler keeps the connection usable too.
        status, headers, _ = server.request("POST", CHUNK_ROUTE, b"not json", conn=conn)
        assert status == 500 and headers.get("Connection") != "close"
        assert server.request("GET", "/", conn=conn)[0] == 200
        assert conn.sock is first_socket, "the keep-alive connection was dropped"
    finally:
        conn.close()


def test_chunk_answer_echoes_file_id_and_total(server):
    file_id = new_id()
    status, body = server.post(CHUNK_ROUTE, chunk_payload("echo1", "pkg", file_id, 0, b"abc", 3))
    assert status == 200
    assert body == json.dumps({"status": "ok", "received": file_id, "total": 3}, separators=(",", ":")).encode()


DATA = bytes(range(256)) * 3 + b"tail"


@pytest.mark.parametrize("order", [None, [2, 1, 0], [2, 0, 1], [0, 1, 1, 0, 2, 2]],
                         ids=["in-order", "reversed", "third-first-second", "repeated"])
def test_chunks_in_any_order_give_the_same_file(server, order):
    size = len(DATA) // 3 + 1  # three chunks
    path = upload(server, f"order{uuid.uuid4().hex[:6]}", "pkg/sub", "data.bin", DATA, size=size, order=order)
    assert path.read_bytes() == DATA
    assert not list(path.parent.glob("*.part"))


def test_gap_reads_as_zeros_until_its_chunk_arrives(server):
    file_id = new_id()
    part = work_root(server) / "gap" / "pkg" / f"{file_id}.part"
    assert server.post(CHUNK_ROUTE, chunk_payload("gap", "pkg", file_id, 6, b"world", 11))[0] == 200
    assert part.read_bytes() == b"\0" * 6 + b"world"
    assert server.post(CHUNK_ROUTE, chunk_payload("gap", "pkg", file_id, 0, b"hello ", 11))[0] == 200
    assert part.read_bytes() == b"hello world"


def test_merge_replaces_an_existing_file_and_fills_an_existing_directory(server):
    first = upload(server, "replace", "pkg", "a.txt", b"first version")
    assert upload(server, "replace", "pkg", "a.txt", b"second") == first
    assert first.read_bytes() == b"second"
    # An existing directory receives the part file under its own name.
    (first.parent / "adir").mkdir()
    file_id = new_id()
    assert server.post(CHUNK_ROUTE, chunk_payload("replace", "pkg", file_id, 0, b"x", 1))[0] == 200
    assert server.post(MERGE_ROUTE, merge_payload("replace", "pkg", file_id, "adir"))[0] == 200
    assert (first.parent / "adir" / f"{file_id}.part").read_bytes() == b"x"


def test_chunk_without_total_is_refused_before_it_is_written(server):
    # The total bounds where a chunk may land, so it is checked first.
    file_id = new_id()
    payload = chunk_payload("nototal", "pkg", file_id, 0, b"kept", 4)
    del payload["total"]
    assert server.post(CHUNK_ROUTE, payload)[0] == 400
    assert not (work_root(server) / "nototal" / "pkg" / f"{file_id}.part").exists()


def test_build_rewrites_the_configuration_for_the_driver(server):
    config = {"name": "demo", "sources": "/client/demo", "target_path": "/client/out", "clear": True,
              "setup_config": {"version": "1.2.0", "description": "演示"}, "python_config": ["/usr/bin/python3"],
              "url_config": ["http://build:5000"], "extra": [1, None, {"k": 2.5}]}
    before = len(recorded_builds(server))
    status, body = server.post(BUILD_ROUTE, {"pack_name": "demo120", "dir_path": "demo", "config": config})
    assert (status, json.loads(body)) == (200, {"status": "ok"})
    folder = str(work_root(server) / "demo120" / "demo")
    expected = dict(config, sources=folder, target_path=folder, clear=False, python_config="self")
    del expected["url_config"]
    seen = recorded_builds(server)[before:]
    assert seen == [expected]
    assert list(seen[0]) == list(expected)


def test_build_that_raises_answers_500_and_the_server_goes_on(server):
    status, _ = server.post(BUILD_ROUTE, {"pack_name": "boom", "dir_path": "boom",
                                          "config": {"name": "boom", "url_config": [], "fail": True}})
    assert status == 500
    assert "the driver failed" in server.stderr
    assert server.request("GET", "/")[0] == 200


def test_uploads_wait_for_a_running_build_but_the_index_answers(server):
    done = {}
    start = time.monotonic()

    def build():
        server.post(BUILD_ROUTE, {"pack_name": "slow", "dir_path": "slow",
                                  "config": {"name": "slow", "url_config": [], "sleep": 2}})
        done["build"] = time.monotonic() - start

    def chunk():
        server.post(CHUNK_ROUTE, chunk_payload("slow", "slow", new_id(), 0, b"x", 1))
        done["chunk"] = time.monotonic() - start

    builder = threading.Thread(target=build)
    builder.start()
    time.sleep(0.5)  # the build is running by now
    uploader = threading.Thread(target=chunk)
    uploader.start()
    assert server.request("GET", "/")[0] == 200
    done["index"] = time.monotonic() - start
    builder.join()
    uploader.join()
    assert done["index"] < 2 <= done["build"]
    assert done["chunk"] >= 2, "the chunk was written while the build ran"


# ---- malformed requests and names leading out of the work root -------------

def _tree(root):
    """Every path below root with its content (None for folders), leaving out
    the server's own output and build record beside its folder."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.join(dirpath, d)] = None
        for f in filenames:
            if dirpath == str(root) and f.endswith((".out", ".err", ".jsonl")):
                continue
            p = os.path.join(dirpath, f)
            with open(p, "rb") as fh:
                out[p] = fh.read()
    return out


GOOD_ID = "0123456789abcdef0123456789abcdef"


def _chunk(**over):
    p = chunk_payload("bad", "pkg", GOOD_ID, 0, b"data", 4)
    p.update(over)
    return p


def _merge(**over):
    p = merge_payload("bad", "pkg", GOOD_ID, "out.txt")
    p.update(over)
    return p


def _build(**over):
    p = {"pack_name": "bad", "dir_path": "pkg", "config": {"name": "bad", "url_config": []}}
    p.update(over)
    return p


def _drop(payload, key):
    del payload[key]
    return payload


def _token_altered():
    token = seal(_chunk())
    return json.dumps({"data": token[:40] + ("A" if token[40] != "A" else "B") + token[41:]}).encode()


def _token_cut():
    return json.dumps({"data": seal(_chunk())[:40]}).encode()


# (route, body, expected status). The body is bytes, a payload to seal, or a
# callable making the bytes when the test runs. "{outside}" in a name
# becomes the absolute path of a folder beside the server's.
BAD_REQUESTS = [
    pytest.param(CHUNK_ROUTE, b"{not json", 500, id="body-not-json"),
    pytest.param(CHUNK_ROUTE, b"[1, 2]", 500, id="body-not-object"),
    pytest.param(CHUNK_ROUTE, b'{"other": 1}', 500, id="no-data"),
    pytest.param(CHUNK_ROUTE, b'{"data": 5}', 500, id="data-not-string"),
    pytest.param(CHUNK_ROUTE, lambda: envelope(_chunk(), key=b"k" * 32), 500, id="token-wrong-key"),
    pytest.param(CHUNK_ROUTE, _token_altered, 500, id="token-altered"),
    pytest.param(CHUNK_ROUTE, _token_cut, 500, id="token-cut-short"),
    pytest.param(CHUNK_ROUTE, b'{"data": "abc"}', 500, id="token-bad-padding"),
    pytest.param(CHUNK_ROUTE, lambda: envelope(b"{'single': quotes}"), 500, id="payload-not-json"),
    pytest.param(CHUNK_ROUTE, [1, 2], 500, id="payload-not-object"),
    pytest.param(CHUNK_ROUTE, _drop(_chunk(), "pack_name"), 500, id="chunk-no-pack-name"),
    pytest.param(CHUNK_ROUTE, _drop(_chunk(), "offset"), 500, id="chunk-no-offset"),
    pytest.param(CHUNK_ROUTE, _drop(_chunk(), "chunk"), 500, id="chunk-no-chunk"),
    pytest.param(CHUNK_ROUTE, _chunk(offset="0"), 500, id="offset-not-integer"),
    pytest.param(CHUNK_ROUTE, _chunk(offset=-4), 500, id="offset-negative"),
    pytest.param(CHUNK_ROUTE, _chunk(chunk="ZGF0YQ="), 500, id="chunk-bad-padding"),
    pytest.param(CHUNK_ROUTE, _chunk(pack_name=7), 500, id="pack-name-not-string"),
    pytest.param(CHUNK_ROUTE, _chunk(pack_name="{outside}"), 400, id="chunk-absolute-pack-name"),
    pytest.param(CHUNK_ROUTE, _chunk(pack_name=".."), 400, id="chunk-dotdot-pack-name"),
    pytest.param(CHUNK_ROUTE, _chunk(dir_path="{outside}/pkg"), 400, id="chunk-absolute-dir-path"),
    pytest.param(CHUNK_ROUTE, _chunk(dir_path="pkg/../../../outside"), 400, id="chunk-dotdot-dir-path"),
    pytest.param(CHUNK_ROUTE, _chunk(dir_path="pkg\0x"), 400, id="chunk-nul-dir-path"),
    pytest.param(CHUNK_ROUTE, _chunk(file_id="../../../outside/x"), 400, id="chunk-file-id-path"),
    pytest.param(CHUNK_ROUTE, _chunk(file_id="0123456789abcdef0123456789abcde/"), 400, id="chunk-file-id-slash"),
    pytest.param(CHUNK_ROUTE, _chunk(file_id="0123456789abcdef0123456789abcde\0"), 400, id="chunk-file-id-nul"),
    pytest.param(CHUNK_ROUTE, _chunk(file_id="g" * 32), 400, id="chunk-file-id-not-hex"),
    pytest.param(CHUNK_ROUTE, _chunk(file_id="abc"), 400, id="chunk-file-id-short"),
    pytest.param(MERGE_ROUTE, _merge(file_id="1" * 32), 500, id="merge-no-part-file"),
    pytest.param(MERGE_ROUTE, _drop(_merge(), "file_name"), 500, id="merge-no-file-name"),
    pytest.param(MERGE_ROUTE, _merge(file_name="../../../outside/stolen"), 400, id="merge-name-with-separator"),
    pytest.param(MERGE_ROUTE, _merge(file_name="{outside}"), 400, id="merge-absolute-name"),
    pytest.param(MERGE_ROUTE, _merge(file_name="out\0.txt"), 400, id="merge-name-nul"),
    pytest.param(MERGE_ROUTE, _merge(file_name=".."), 400, id="merge-name-dotdot"),
    pytest.param(MERGE_ROUTE, _merge(file_name=""), 400, id="merge-name-empty"),
    pytest.param(MERGE_ROUTE, _merge(file_id="../" + GOOD_ID), 400, id="merge-file-id-path"),
    pytest.param(MERGE_ROUTE, _merge(dir_path="../../outside"), 400, id="merge-dotdot-dir-path"),
    pytest.param(MERGE_ROUTE, _merge(pack_name="{outside}"), 400, id="merge-absolute-pack-name"),
    pytest.param(BUILD_ROUTE, _build(pack_name="{outside}"), 400, id="build-absolute-pack-name"),
    pytest.param(BUILD_ROUTE, _build(dir_path="../.."), 400, id="build-dotdot-dir-path"),
    pytest.param(BUILD_ROUTE, _build(config={"name": "bad"}), 500, id="build-no-url-config"),
    pytest.param(BUILD_ROUTE, _build(config=["url_config"]), 500, id="build-config-not-object"),
    pytest.param(BUILD_ROUTE, _drop(_build(), "config"), 500, id="build-no-config"),
    # Names in the build configuration become folders the builders write and remove.
    pytest.param(BUILD_ROUTE, _build(config={"name": "{outside}", "url_config": []}), 400, id="config-name-absolute"),
    pytest.param(BUILD_ROUTE, _build(config={"name": "..", "url_config": []}), 400, id="config-name-dotdot"),
    pytest.param(BUILD_ROUTE, _build(config={"name": "x/../../../outside", "url_config": []}), 400,
                 id="config-name-separator"),
    pytest.param(BUILD_ROUTE, _build(config={"name": "bad\0", "url_config": []}), 400, id="config-name-nul"),
    pytest.param(BUILD_ROUTE, _build(config={"name": 5, "url_config": []}), 400, id="config-name-not-text"),
    pytest.param(BUILD_ROUTE, _build(config={"url_config": []}), 400, id="config-no-name"),
    pytest.param(BUILD_ROUTE, _build(config={"name": "bad", "url_config": [],
                                             "setup_config": {"version": "1/../../../../outside"}}), 400,
                 id="config-version-separator"),
    pytest.param(BUILD_ROUTE, _build(config={"name": "bad", "url_config": [], "setup_config": {"version": ["/"]}}),
                 400, id="config-version-not-text"),
    pytest.param(BUILD_ROUTE, _build(config={"name": "bad", "url_config": [], "setup_config": {"python": "/bin/sh"}}),
                 400, id="config-setup-python"),
    pytest.param(BUILD_ROUTE, _build(pack_name="a/b"), 400, id="build-pack-name-with-separator"),
    pytest.param(BUILD_ROUTE, _build(pack_name=".kelvor_state"), 400, id="build-pack-name-records"),
    # Uploads into a build's own folders: its children run in <name>/tmp.
    pytest.param(CHUNK_ROUTE, _chunk(dir_path="pkg/tmp"), 400, id="chunk-into-work-folder"),
    pytest.param(CHUNK_ROUTE, _chunk(dir_path="pkg/tmp/build"), 400, id="chunk-below-work-folder"),
    pytest.param(CHUNK_ROUTE, _chunk(dir_path="pkg/./ext/pkg"), 400, id="chunk-into-ext-output"),
    pytest.param(CHUNK_ROUTE, _chunk(dir_path="pkg/dist/pkg/x"), 400, id="chunk-into-dist-output"),
    pytest.param(MERGE_ROUTE, _merge(file_name="tmp"), 400, id="merge-onto-work-folder"),
    pytest.param(MERGE_ROUTE, _merge(dir_path="pkg/lib", file_name="pkg"), 400, id="merge-onto-lib-output"),
    pytest.param(CHUNK_ROUTE, _chunk(pack_name=".kelvor_state"), 400, id="chunk-pack-name-records"),
    pytest.param(CHUNK_ROUTE, _chunk(pack_name="a/b"), 400, id="chunk-pack-name-with-separator"),
    pytest.param(CHUNK_ROUTE, _chunk(dir_path="a/" * 2100), 400, id="chunk-dir-path-too-long"),
    pytest.param(CHUNK_ROUTE, _chunk(dir_path="pkg/\ud800x"), 400, id="chunk-surrogate-not-a-byte"),
    # Sizes: a chunk must lie inside its file, and the file be of a sane size.
    pytest.param(CHUNK_ROUTE, _chunk(offset=1 << 30, total=4), 400, id="chunk-far-beyond-total"),
    pytest.param(CHUNK_ROUTE, _chunk(total=3), 400, id="chunk-ends-beyond-total"),
    pytest.param(CHUNK_ROUTE, _chunk(offset=1 << 40, total=(1 << 40) + 4), 400, id="total-above-maximum"),
    pytest.param(CHUNK_ROUTE, _chunk(total=1 << 70), 400, id="total-out-of-range"),
    pytest.param(CHUNK_ROUTE, _chunk(total=-1), 400, id="total-negative"),
    pytest.param(CHUNK_ROUTE, _chunk(total="4"), 400, id="total-text"),
    pytest.param(CHUNK_ROUTE, _chunk(total=4.0), 400, id="total-float"),
    pytest.param(CHUNK_ROUTE, _chunk(total=None), 400, id="total-null"),
    pytest.param(CHUNK_ROUTE, _drop(_chunk(), "total"), 400, id="chunk-no-total"),
    # A part file that no chunk of this server recorded is no complete file.
    pytest.param(MERGE_ROUTE, _merge(), 500, id="merge-unrecorded-part"),
    # Junk after the JSON: the body must be exactly one document.
    pytest.param(CHUNK_ROUTE, envelope(_chunk()) + b" junk", 400, id="junk-after-envelope"),
    pytest.param(CHUNK_ROUTE, envelope(_chunk()) + envelope(_chunk()), 400, id="two-envelopes"),
    pytest.param(CHUNK_ROUTE, envelope(json.dumps(_chunk()).encode() + b" {}"), 400, id="junk-after-payload"),
]


def _fill(value, outside):
    if isinstance(value, str):
        return value.replace("{outside}", outside)
    if isinstance(value, dict):
        return {k: _fill(v, outside) for k, v in value.items()}
    return value


@pytest.mark.parametrize("route, body, expected", BAD_REQUESTS)
def test_bad_requests_are_refused_and_write_nothing(server, route, body, expected):
    base = server.cwd.parent
    outside = base / "outside"  # the canary beside the work root
    outside.mkdir(exist_ok=True)
    (outside / "canary.txt").write_text("must stay")
    # A part file for GOOD_ID, so that refused merges have something to move.
    part_dir = work_root(server) / "bad" / "pkg"
    part_dir.mkdir(parents=True, exist_ok=True)
    (part_dir / f"{GOOD_ID}.part").write_bytes(b"part")
    builds = len(recorded_builds(server))
    before = _tree(base)

    if callable(body):
        body = body()
    elif not isinstance(body, bytes):
        body = envelope(_fill(body, str(outside)))
    status, headers, answer = server.request("POST", route, body, {"Content-Type": "application/json"})

    assert status == expected, answer
    assert _tree(base) == before, "something was written or removed"
    assert len(recorded_builds(server)) == builds, "the driver ran"
    assert server.request("GET", "/")[0] == 200


# ---- limits ---------------------------------------------------------------

def _send_announced_length(sock):
    # Only the start of the announced 17 MiB is sent: an answer proves the
    # server did not wait for the rest.
    sock.sendall(b"POST " + CHUNK_ROUTE.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Length: %d\r\n\r\n" % (17 << 20) + b"{" * 1000)


def _send_chunked(sock):
    sock.sendall(b"POST " + CHUNK_ROUTE.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")
    piece = b"%x\r\n" % (1 << 20) + b"{" * (1 << 20) + b"\r\n"
    try:
        for _ in range(17):
            sock.sendall(piece)
    except OSError:
        pass  # the server may stop reading once it has refused


@pytest.mark.parametrize("send", [pytest.param(_send_announced_length, id="content-length"),
                                  pytest.param(_send_chunked, id="chunked")])
def test_oversized_body_is_refused_before_it_is_read(server, send):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        send(sock)
        head = read_head(sock)
    assert head.startswith(b"HTTP/1.1 413"), head[:200]
    assert b"Connection: close" in head
    assert server.request("GET", "/")[0] == 200


def test_many_requests_share_one_connection(server):
    conn = server.connect()
    try:
        server.request("GET", "/", conn=conn)
        sock = conn.sock
        file_id = new_id()
        for i in range(30):
            status, _ = server.post(CHUNK_ROUTE, chunk_payload("keep", "pkg", file_id, i, b"k", 30), conn=conn)
            assert status == 200
        assert conn.sock is sock
    finally:
        conn.close()


# ---- the key -------------------------------------------------------------

def test_key_from_environment_replaces_the_default(tmp_path):
    key = bytes(range(32))
    srv = start_recording_server(tmp_path / "srv", env={"KELVOR_BUILD_KEY": key.hex()})
    try:
        ok = srv.post(CHUNK_ROUTE, chunk_payload("k", "pkg", new_id(), 0, b"x", 1), key=key)
        refused = srv.post(CHUNK_ROUTE, chunk_payload("k", "pkg", new_id(), 0, b"x", 1), key=DEFAULT_KEY)
        assert (ok[0], refused[0]) == (200, 500)
    finally:
        assert srv.stop() == 0
    assert "KELVOR_BUILD_KEY" not in srv.stdout


def test_default_key_is_warned_about(server):
    lines = [line for line in server.stdout.splitlines() if "KELVOR_BUILD_KEY" in line]
    assert len(lines) == 1


def test_bad_key_in_environment_stops_the_start(tmp_path):
    with pytest.raises(RuntimeError, match="must be 64 hexadecimal digits"):
        start_recording_server(tmp_path / "srv", env={"KELVOR_BUILD_KEY": "abc"})
