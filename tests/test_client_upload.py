"""send_app against a protocol server in this process (tests/upload_server.py)."""

import asyncio
import base64
import collections.abc
import json
import os
import socket
import time

import pytest

from kelvor_build.sarvick import CHUNK_SIZE, MAX_CONCURRENCY, _path_file_dict, send_app
from trees import write_tree
from protocol import BUILD_ROUTE, CHUNK_ROUTE, MERGE_ROUTE
from upload_server import UploadServer

MiB = 1024 * 1024
CONFIG = {"name": "demo", "setup_config": {"version": "1.2.0", "description": "演示包"}, "url_config": ["x"]}


@pytest.fixture
def server(tmp_path):
    with UploadServer(tmp_path / "server") as srv:
        yield srv


def tree_files(root):
    out = {}
    for dirpath, _, names in os.walk(os.fsencode(root)):
        for n in names:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, os.fsencode(root))] = f.read()
    return out


def run(sources, url, name="demo", version="1.2.0", config=CONFIG):
    return asyncio.run(send_app(str(sources), name, version, url, config))


def test_tree_arrives_byte_for_byte(tmp_path, server, capsys):
    blob = os.urandom(3 * MiB + 12345)
    src = write_tree(tmp_path / "demo", {
        "__init__.py": b"",
        "exact.bin": blob[:MiB],
        "plus_one.bin": blob[: MiB + 1],
        "big.bin": blob,
        "模块/名字.py": b"print('\xe4\xbd\xa0\xe5\xa5\xbd')\n",
        "sub/deeper/empty.txt": b"",
        "sub/setup.py": b"skipped",
        "__pycache__/x.pyc": b"skipped",
    })
    assert run(src, server.url) is True

    sent = tree_files(src)
    del sent[b"sub/setup.py"], sent[b"__pycache__/x.pyc"]
    assert tree_files(server.root / "demo120" / "demo") == sent

    chunks = {}
    for p in server.payloads(CHUNK_ROUTE):
        chunks.setdefault(p["file_id"], []).append((p["offset"], len(base64.b64decode(p["chunk"])), p["total"]))
    by_size = {tuple(sorted(v)) for v in chunks.values()}
    assert ((0, MiB, MiB),) in by_size
    assert ((0, MiB, MiB + 1), (MiB, 1, MiB + 1)) in by_size
    assert ((0, 0, 0),) in by_size  # an empty file still sends one empty chunk
    assert len(chunks[max(chunks, key=lambda k: len(chunks[k]))]) == 4
    # The module's CHUNK_SIZE is what it sends, not just a number it exports.
    assert max(size for v in chunks.values() for _, size, _ in v) == CHUNK_SIZE

    merges = server.payloads(MERGE_ROUTE)
    assert len(merges) == 6 and all(m["pack_name"] == "demo120" for m in merges)
    assert [(m["dir_path"], m["file_name"]) for m in merges] == [
        (d, f) for d, names in _path_file_dict(str(src), ["__pycache__"], ["setup.py"]).items() for f in names
    ]
    assert server.routes()[-1] == BUILD_ROUTE
    assert server.payloads(BUILD_ROUTE) == [{"pack_name": "demo120", "dir_path": "demo", "config": CONFIG}]

    out = capsys.readouterr().out.splitlines()
    assert out[:-1] == [f"远程合并成功: {m['file_name']}" for m in merges]
    assert out[-1] == f"远程构建成功: {server.url}，{CONFIG}"


def test_at_most_five_chunks_in_flight(tmp_path, server):
    server.chunk_delay = 0.05
    src = write_tree(tmp_path / "demo", {"big.bin": os.urandom(12 * MiB), **{f"s{i}.py": b"x" * i for i in range(20)}})
    assert run(src, server.url) is True
    assert server.max_in_flight == MAX_CONCURRENCY == 5


AWKWARD = [
    pytest.param("plain.py", id="plain"),
    pytest.param('quote"back\\slash.py', id="quote-backslash"),
    pytest.param("tab\tnl\ncr\rff\fbs\b.txt", id="short-escapes"),
    pytest.param("ctl\x01\x1f\x7f.txt", id="control"),
    pytest.param("ünïcödé.py", id="latin"),
    pytest.param("中文模块.py", id="chinese"),
    pytest.param("😀\u2028\ufeff.py", id="astral-separators"),
    pytest.param(b"bad\xff\xfe.py", id="invalid-bytes"),
    pytest.param(b"trunc\xe4\xb8.py", id="truncated-sequence"),
    pytest.param(b"over\xc0\xaflong.py", id="overlong"),
    pytest.param(b"surr\xed\xa0\x80.py", id="encoded-surrogate"),
    pytest.param(b"big\xf4\x90\x80\x80.py", id="above-max"),
]


@pytest.fixture(scope="module")
def awkward_run(tmp_path_factory):
    root = tmp_path_factory.mktemp("awkward")
    names = [p.values[0] for p in AWKWARD]
    src = write_tree(root / "src", {os.path.join(b"d\xc3\xbc \"x\xff", os.fsencode(n)): os.fsencode(n) for n in names})
    config = {"中": ["ü", {"k": 1.5}], "n": None}
    with UploadServer(root / "server") as srv:
        assert asyncio.run(send_app(str(src), "pkg", "2.0", srv.url, config)) is True
    return srv, config


@pytest.mark.parametrize("name", AWKWARD)
def test_payloads_equal_json_dumps(awkward_run, name):
    srv, _ = awkward_run
    name = os.fsdecode(name)
    dir_path = os.fsdecode(b"src/d\xc3\xbc \"x\xff")
    merge = next((p, raw) for r, p, raw in srv.events if r == MERGE_ROUTE and p["file_name"] == name)
    expected = {"pack_name": "pkg20", "dir_path": dir_path, "file_id": merge[0]["file_id"], "file_name": name}
    assert merge[1] == json.dumps(expected).encode()
    chunk = next((p, raw) for r, p, raw in srv.events if r == CHUNK_ROUTE and p["file_id"] == expected["file_id"])
    data = os.fsencode(name)
    expected_chunk = {"pack_name": "pkg20", "dir_path": dir_path, "file_id": expected["file_id"], "offset": 0,
                      "chunk": base64.b64encode(data).decode(), "total": len(data)}
    assert chunk[1] == json.dumps(expected_chunk).encode()


def test_build_payload_embeds_config_as_json_dumps(awkward_run):
    srv, config = awkward_run
    raw = [raw for r, _, raw in srv.events if r == BUILD_ROUTE]
    assert raw == [json.dumps({"pack_name": "pkg20", "dir_path": "pkg", "config": config}).encode()]


def test_refused_chunk_stops_before_merge_and_build(tmp_path, server, capsys):
    src = write_tree(tmp_path / "demo", {"a.py": b"a", "b.bin": os.urandom(2 * MiB + 5), "c.py": b"c"})
    order = _path_file_dict(str(src))[os.path.basename(src)]
    server.refuse_chunk = lambda p: p["offset"] == MiB
    assert run(src, server.url) is False

    before = order[: order.index("b.bin")]
    assert [m["file_name"] for m in server.payloads(MERGE_ROUTE)] == before
    assert BUILD_ROUTE not in server.routes()
    assert capsys.readouterr().out.splitlines() == [f"远程合并成功: {n}" for n in before] + [
        "chunk refused", "远程分片失败: b.bin"]


def test_refused_merge_goes_on_but_nothing_is_built(tmp_path, server, capsys):
    # Every merge is tried, so every failure is printed; a tree with a file
    # missing is then neither built nor published.
    src = write_tree(tmp_path / "demo", {"a.py": b"a", "b.py": b"b"})
    server.refuse_merge = lambda p: p["file_name"] == "a.py"
    assert run(src, server.url) is False
    out = capsys.readouterr().out.splitlines()
    assert "merge refused" in out and "远程合并失败: a.py" in out and "远程合并成功: b.py" in out
    assert out[-1] == f"远程构建失败: {server.url}，demo"
    assert BUILD_ROUTE not in server.routes()


def test_refused_build(tmp_path, server, capsys):
    server.refuse_build = True
    assert run(write_tree(tmp_path / "demo", {"a.py": b"a"}), server.url + "/") is False
    assert capsys.readouterr().out.splitlines()[-2:] == ["build refused", f"远程构建失败: {server.url}，demo"]


def test_empty_tree_still_builds(tmp_path, server):
    (tmp_path / "demo").mkdir()
    assert run(tmp_path / "demo", server.url) is True
    assert server.routes() == [BUILD_ROUTE]


@pytest.mark.parametrize("knob", ["close_after_refusal", "drop_second_request"])
def test_server_closing_kept_alive_connections(tmp_path, server, knob):
    setattr(server, knob, True)
    server.refuse_merge = lambda p: p["file_name"] == "f0.py"
    src = write_tree(tmp_path / "demo", {f"f{i}.py": b"x" * i for i in range(12)})
    assert run(src, server.url) is False  # f0.py was refused
    received = {k for k in tree_files(server.root / "demo120" / "demo") if not k.endswith(b".part")}
    assert received == tree_files(src).keys() - {b"f0.py"}


def test_connection_refused_raises():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(ConnectionError, match=f"127.0.0.1:{port}"):
        run(os.path.dirname(__file__), f"http://127.0.0.1:{port}")


def test_server_that_never_answers_raises(tmp_path, server):
    server.drop_all = True
    with pytest.raises(ConnectionError, match=server.url):
        run(write_tree(tmp_path / "demo", {"a.py": b"a"}), server.url)


@pytest.mark.parametrize(
    "sources, name, version, url, config, error",
    [
        pytest.param("missing", "demo", "1", None, CONFIG, "请指定正确的源码路径", id="missing-sources"),
        pytest.param("demo", "demo", "1", None, {"x": b"bytes"}, "not JSON serializable", id="config-not-json"),
        pytest.param("demo", "demo", "1", "ftp://127.0.0.1:1", CONFIG, "not an http:// server address", id="bad-url"),
        pytest.param("demo", "demo", 120, None, CONFIG, "argument 'version' must be str", id="version-not-str"),
    ],
)
def test_bad_arguments_send_nothing(tmp_path, server, sources, name, version, url, config, error):
    write_tree(tmp_path / "demo", {"a.py": b"a"})
    with pytest.raises((ValueError, TypeError), match=error):
        asyncio.run(send_app(str(tmp_path / sources), name, version, url or server.url, config))
    assert server.events == []


@pytest.mark.parametrize("value, ok", [("ab" * 32, True), ("zz" * 32, False), ("ab" * 31, False)],
                         ids=["valid", "not-hex", "short"])
def test_key_from_environment(tmp_path, monkeypatch, value, ok):
    monkeypatch.setenv("KELVOR_BUILD_KEY", value)
    src = write_tree(tmp_path / "demo", {"a.py": b"a"})
    with UploadServer(tmp_path / "server", key=bytes.fromhex("ab" * 32)) as srv:
        if ok:
            assert run(src, srv.url) is True
            assert srv.routes() == [CHUNK_ROUTE, MERGE_ROUTE, BUILD_ROUTE]
        else:
            with pytest.raises(ValueError, match="KELVOR_BUILD_KEY"):
                run(src, srv.url)
            assert srv.events == []


def test_trailing_separators_are_normalised(tmp_path, server):
    src = write_tree(tmp_path / "demo", {"a.py": b"a"})
    assert asyncio.run(send_app(str(src) + "/", "demo", "1", server.url + "/", CONFIG)) is True
    assert (server.root / "demo1" / "demo" / "a.py").read_bytes() == b"a"


def test_awaited_inside_a_coroutine_keeps_the_loop_free(tmp_path, server):
    server.chunk_delay = 0.05  # 20 files, 5 at a time: at least 0.2 s of upload
    src = write_tree(tmp_path / "demo", {f"f{i}.py": b"x" for i in range(20)})
    ticks = []

    async def ticker():
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(0.005)

    async def main():
        t = asyncio.ensure_future(ticker())
        coro = send_app(str(src), "demo", "1", server.url, CONFIG)
        assert isinstance(coro, collections.abc.Coroutine)
        result = await coro
        t.cancel()
        return result

    assert asyncio.run(main()) is True
    assert len(ticks) > 10


def test_cancelled_run_stops(tmp_path, server):
    server.chunk_delay = 0.2
    src = write_tree(tmp_path / "demo", {f"f{i}.bin": b"x" * 10 for i in range(50)})

    async def main():
        task = asyncio.ensure_future(send_app(str(src), "demo", "1", server.url, CONFIG))
        await asyncio.sleep(0.3)
        task.cancel()
        started = time.monotonic()
        with pytest.raises(asyncio.CancelledError):
            await task
        return time.monotonic() - started

    assert asyncio.run(main()) < 5
    assert BUILD_ROUTE not in server.routes()


def test_coroutine_protocol():
    coro = send_app("/nonexistent", "demo", "1", "http://127.0.0.1:1", CONFIG)
    coro.close()
    with pytest.raises(RuntimeError, match="already awaited"):
        coro.send(None)
    coro = send_app("/nonexistent", "demo", "1", "http://127.0.0.1:1", CONFIG)
    with pytest.raises(KeyError):
        coro.throw(KeyError("x"))
