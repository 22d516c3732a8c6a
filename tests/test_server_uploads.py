"""What the build server keeps on disk for an upload: complete files only,
names byte for byte, links below the work root never followed, exactly the
files of the latest upload built, abandoned part files cleared away."""

import asyncio
import base64
import json
import os
import time
import uuid

import pytest

from kelvor_build.sarvick import send_app
from protocol import BUILD_ROUTE, CHUNK_ROUTE, MERGE_ROUTE
from server_process import recorded_builds, recorded_trees, start_recording_server
from trees import write_tree


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = start_recording_server(tmp_path_factory.mktemp("uploads") / "srv")
    yield srv
    assert srv.stop() == 0


def work_root(server):
    return server.cwd / "fastapi_build_work"


def chunk(pack, dir_path, file_id, offset, data, total):
    return {"pack_name": pack, "dir_path": dir_path, "file_id": file_id, "offset": offset,
            "chunk": base64.b64encode(data).decode(), "total": total}


def merge(pack, dir_path, file_id, name):
    return {"pack_name": pack, "dir_path": dir_path, "file_id": file_id, "file_name": name}


def build(pack, name, **config):
    return {"pack_name": pack, "dir_path": name, "config": {"name": name, "url_config": [], **config}}


def send_file(server, pack, dir_path, name, data):
    """Uploads one file in 3-byte chunks and merges it; returns the merge's status."""
    file_id = uuid.uuid4().hex
    for off in range(0, max(len(data), 1), 3):
        status, body = server.post(CHUNK_ROUTE, chunk(pack, dir_path, file_id, off, data[off:off + 3], len(data)))
        assert status == 200, body
    return server.post(MERGE_ROUTE, merge(pack, dir_path, file_id, name))[0]


def snapshot(root):
    """Every path below root (links not followed) with its content, None for folders, the target for links."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            if os.path.islink(p):
                out[p] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[p] = None
            else:
                with open(p, "rb") as f:
                    out[p] = f.read()
    return out


# ---- a merge takes complete files only --------------------------------------

DATA = b"0123456789abcdefghij"  # 20 bytes: chunks at 0, 8, 16


@pytest.mark.parametrize("sent, merged", [
    pytest.param([0, 8, 16], True, id="all"),
    pytest.param([16, 0, 8, 8], True, id="any-order-repeated"),
    pytest.param([0, 16], False, id="middle-missing"),
    pytest.param([8, 16], False, id="first-missing"),
    pytest.param([0, 8], False, id="last-missing"),
    pytest.param([], False, id="none"),
])
def test_merge_waits_for_every_chunk(server, sent, merged):
    pack, file_id = f"m{uuid.uuid4().hex[:8]}", uuid.uuid4().hex
    folder = work_root(server) / pack / "pkg"
    for off in sent:
        assert server.post(CHUNK_ROUTE, chunk(pack, "pkg", file_id, off, DATA[off:off + 8], len(DATA)))[0] == 200
    status, body = server.post(MERGE_ROUTE, merge(pack, "pkg", file_id, "data.bin"))
    if merged:
        assert status == 200
        assert (folder / "data.bin").read_bytes() == DATA
        assert sorted(os.listdir(folder)) == ["data.bin"]
        return
    assert status == 500
    assert not (folder / "data.bin").exists()
    if not sent:
        return
    assert "bytes" in json.loads(body)["detail"]
    # The part stays: the missing chunks may still come, then the merge succeeds.
    for off in sorted({0, 8, 16} - set(sent)):
        assert server.post(CHUNK_ROUTE, chunk(pack, "pkg", file_id, off, DATA[off:off + 8], len(DATA)))[0] == 200
    assert server.post(MERGE_ROUTE, merge(pack, "pkg", file_id, "data.bin"))[0] == 200
    assert (folder / "data.bin").read_bytes() == DATA


def test_chunks_must_agree_on_the_file_size(server):
    file_id = uuid.uuid4().hex
    assert server.post(CHUNK_ROUTE, chunk("agree", "pkg", file_id, 0, b"abcd", 8))[0] == 200
    status, body = server.post(CHUNK_ROUTE, chunk("agree", "pkg", file_id, 4, b"efgh", 9))
    assert status == 400 and b"total" in body
    assert server.post(CHUNK_ROUTE, chunk("agree", "pkg", file_id, 4, b"efgh", 8))[0] == 200
    assert server.post(MERGE_ROUTE, merge("agree", "pkg", file_id, "f"))[0] == 200
    assert (work_root(server) / "agree" / "pkg" / "f").read_bytes() == b"abcdefgh"


def test_empty_file_travels_as_one_empty_chunk(server):
    assert send_file(server, "empty", "pkg", "__init__.py", b"") == 200
    assert (work_root(server) / "empty" / "pkg" / "__init__.py").read_bytes() == b""


# ---- names that are not UTF-8 ------------------------------------------------

def test_names_that_are_not_utf8_arrive_byte_for_byte(tmp_path, server):
    files = {b"caf\xe9.txt": b"latin-1 name", b"d\xff\xfe/x.py": b"x = 1\n", "名字.py": b"y = 2\n",
             b"ok\xed\xa0\x80.bin": b"encoded surrogate"}
    src = write_tree(tmp_path / "bytesdemo", files)
    config = {"name": "bytesdemo", "setup_config": {"version": "1"}, "url_config": ["x"]}
    assert asyncio.run(send_app(str(src), "bytesdemo", "1", server.url, config)) is True
    root = os.fsencode(work_root(server) / "bytesdemo1" / "bytesdemo")
    for rel, content in files.items():
        with open(os.path.join(root, os.fsencode(rel)), "rb") as f:
            assert f.read() == content, rel


# ---- links below the work root ---------------------------------------------------

ID = "fedcba9876543210fedcba9876543210"


def _plant(root, outside, kind):
    """Plants a link below the work root; returns the request to send and the status expected."""
    if kind == "pack-is-link":
        os.symlink(outside, root / "lnpack")
        return CHUNK_ROUTE, chunk("lnpack", "pkg", ID, 0, b"evil", 4), 400
    if kind == "folder-is-link":
        (root / "lnfolder").mkdir()
        os.symlink(outside, root / "lnfolder" / "pkg")
        return CHUNK_ROUTE, chunk("lnfolder", "pkg/sub", ID, 0, b"evil", 4), 400
    if kind == "folder-is-link-to-parent":
        (root / "lnup" / "pkg").mkdir(parents=True)
        os.symlink("../../..", root / "lnup" / "pkg" / "up")
        return CHUNK_ROUTE, chunk("lnup", "pkg/up/outside", ID, 0, b"evil", 4), 400
    if kind == "part-is-link":
        (root / "lnpart" / "pkg").mkdir(parents=True)
        os.symlink(outside / "canary.txt", root / "lnpart" / "pkg" / f"{ID}.part")
        return CHUNK_ROUTE, chunk("lnpart", "pkg", ID, 0, b"evil", 4), 400
    if kind == "chunk-record-is-link":
        (root / "lnrec" / "pkg").mkdir(parents=True)
        os.symlink(outside / "canary.txt", root / "lnrec" / "pkg" / f"{ID}.part.chunks")
        return CHUNK_ROUTE, chunk("lnrec", "pkg", ID, 0, b"evil", 4), 400
    if kind == "merge-folder-is-link":
        (root / "lnmerge").mkdir()
        os.symlink(outside, root / "lnmerge" / "pkg")
        return MERGE_ROUTE, merge("lnmerge", "pkg", ID, "stolen"), 400
    if kind == "build-folder-is-link":
        (root / "lnbuild").mkdir()
        os.symlink(outside, root / "lnbuild" / "lnbuild")
        return BUILD_ROUTE, build("lnbuild", "lnbuild"), 400
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["pack-is-link", "folder-is-link", "folder-is-link-to-parent", "part-is-link",
                                  "chunk-record-is-link", "merge-folder-is-link", "build-folder-is-link"])
def test_links_below_the_work_root_are_not_followed(tmp_path, kind):
    srv = start_recording_server(tmp_path / "srv")
    try:
        outside = tmp_path / "outside"
        (outside / "pkg").mkdir(parents=True)
        (outside / "canary.txt").write_bytes(b"must stay")
        (outside / "pkg" / "module.py").write_bytes(b"x = 1\n")
        route, payload, expected = _plant(work_root(srv), outside, kind)
        before = snapshot(outside)
        status, body = srv.post(route, payload)
        assert status == expected, body
        assert snapshot(outside) == before
        assert recorded_builds(srv) == []
        assert srv.request("GET", "/")[0] == 200
    finally:
        assert srv.stop() == 0


def test_merge_replaces_a_planted_link_instead_of_writing_through_it(tmp_path, server):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "canary.txt").write_bytes(b"must stay")
    folder = work_root(server) / "lndst" / "pkg"
    folder.mkdir(parents=True)
    os.symlink(outside / "canary.txt", folder / "out.txt")
    os.symlink(outside, folder / "outdir")
    assert send_file(server, "lndst", "pkg", "out.txt", b"uploaded") == 200
    assert send_file(server, "lndst", "pkg", "outdir", b"also uploaded") == 200
    assert not (folder / "out.txt").is_symlink() and (folder / "out.txt").read_bytes() == b"uploaded"
    assert not (folder / "outdir").is_symlink() and (folder / "outdir").read_bytes() == b"also uploaded"
    assert snapshot(outside) == {str(outside / "canary.txt"): b"must stay"}


def test_build_removes_links_planted_in_its_folder(tmp_path, server):
    outside = tmp_path / "outside"
    (outside / "sub").mkdir(parents=True)
    (outside / "sub" / "canary.txt").write_bytes(b"must stay")
    assert send_file(server, "lnout1", "lnout", "mod.py", b"x = 1\n") == 200
    folder = work_root(server) / "lnout1" / "lnout"
    (folder / "dist").mkdir()
    os.symlink(outside, folder / "dist" / "lnout")  # where the wheel would be copied
    os.symlink(outside, folder / "ext")
    os.symlink(outside / "sub" / "canary.txt", folder / "extra.py")
    before = snapshot(outside)
    assert server.post(BUILD_ROUTE, build("lnout1", "lnout"))[0] == 200
    assert recorded_trees(server)[-1] == ["mod.py"]
    assert not any(p.is_symlink() for p in folder.rglob("*"))
    assert snapshot(outside) == before


# ---- the build gets exactly the files of the latest upload -------------------------

def run_send_app(src, url, name="redo", version="1"):
    config = {"name": name, "setup_config": {"version": version}, "url_config": ["x"]}
    return asyncio.run(send_app(str(src), name, version, url, config))


def test_deleted_module_is_not_built_again(tmp_path):
    srv = start_recording_server(tmp_path / "srv")
    try:
        src = write_tree(tmp_path / "redo", {"__init__.py": "", "keep.py": "a = 1\n", "gone.py": "b = 2\n",
                                             "sub/__init__.py": "", "sub/old.py": "c = 3\n", "data/x.txt": "x"})
        assert run_send_app(src, srv.url) is True
        os.remove(src / "gone.py")
        for p in ("sub/old.py", "sub/__init__.py"):
            os.remove(src / p)
        os.rmdir(src / "sub")
        # What a build leaves in its own folders, and what an abandoned upload left.
        folder = work_root(srv) / "redo1" / "redo"
        write_tree(folder, {"dist/redo/redo-1-py3-none-any.whl": b"wheel", "lib/redo/redo-1/keep.py": "a = 1\n",
                            f"data/{uuid.uuid4().hex}.part": b"half"})
        assert run_send_app(src, srv.url) is True
        first, second = recorded_trees(srv)
        assert {"gone.py", "sub/old.py", "sub/__init__.py"} <= set(first)
        assert second == sorted(["__init__.py", "keep.py", "data/x.txt", "dist/redo/redo-1-py3-none-any.whl",
                                 "lib/redo/redo-1/keep.py"])
        assert not (folder / "sub").exists()
    finally:
        assert srv.stop() == 0


def test_the_file_list_survives_a_restart_and_a_repeated_build(tmp_path):
    srv = start_recording_server(tmp_path / "srv")
    try:
        assert send_file(srv, "rs1", "rs", "a.py", b"a") == 200
        assert send_file(srv, "rs1", "rs", "b.py", b"b") == 200
        assert srv.post(BUILD_ROUTE, build("rs1", "rs"))[0] == 200
        # The next upload brings a.py only; the server stops before the build request.
        assert send_file(srv, "rs1", "rs", "a.py", b"a2") == 200
    finally:
        assert srv.stop() == 0
    srv = start_recording_server(tmp_path / "srv")
    try:
        assert srv.post(BUILD_ROUTE, build("rs1", "rs"))[0] == 200
        assert srv.post(BUILD_ROUTE, build("rs1", "rs"))[0] == 200  # the same files again
        assert recorded_trees(srv)[-2:] == [["a.py"], ["a.py"]]
    finally:
        assert srv.stop() == 0


# ---- abandoned part files ------------------------------------------------------------

def _age(path, seconds):
    t = time.time() - seconds
    os.utime(path, (t, t))


def test_old_part_files_are_removed_at_start(tmp_path):
    root = tmp_path / "srv" / "fastapi_build_work"
    old_id, new_id = uuid.uuid4().hex, uuid.uuid4().hex
    files = {f"p/pkg/{old_id}.part": b"old", f"p/pkg/{old_id}.part.chunks": b"",
             f"p/pkg/deep/er/{old_id}.part": b"old", f"p/pkg/{new_id}.part": b"new",
             "p/pkg/video.part": b"a user's file", "p/pkg/module.py": b"x"}
    write_tree(root, files)
    for rel in files:
        if old_id in rel or rel.endswith(("video.part", "module.py")):
            _age(root / rel, 2 * 24 * 3600)
    srv = start_recording_server(tmp_path / "srv")
    try:
        left = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}
        assert left == {f"p/pkg/{new_id}.part", "p/pkg/video.part", "p/pkg/module.py"}
    finally:
        assert srv.stop() == 0


def test_part_files_are_removed_while_the_server_runs(tmp_path):
    srv = start_recording_server(tmp_path / "srv", env={"KELVOR_BUILD_PART_MAX_AGE": "2"})
    try:
        file_id = uuid.uuid4().hex
        assert srv.post(CHUNK_ROUTE, chunk("p", "pkg", file_id, 0, b"half", 8))[0] == 200
        part = work_root(srv) / "p" / "pkg" / f"{file_id}.part"
        assert part.exists()
        deadline = time.monotonic() + 15
        while part.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        assert not part.exists()
        assert not part.with_name(part.name + ".chunks").exists()
        assert srv.post(MERGE_ROUTE, merge("p", "pkg", file_id, "f"))[0] == 500
    finally:
        assert srv.stop() == 0


def test_largest_file_size_is_set_from_the_environment(tmp_path):
    srv = start_recording_server(tmp_path / "srv", env={"KELVOR_BUILD_MAX_FILE_SIZE": "10"})
    try:
        assert srv.post(CHUNK_ROUTE, chunk("p", "pkg", uuid.uuid4().hex, 0, b"x" * 10, 10))[0] == 200
        assert srv.post(CHUNK_ROUTE, chunk("p", "pkg", uuid.uuid4().hex, 0, b"x", 11))[0] == 400
    finally:
        assert srv.stop() == 0


@pytest.mark.parametrize("variable, value", [
    ("KELVOR_BUILD_MAX_FILE_SIZE", "4G"),
    ("KELVOR_BUILD_MAX_FILE_SIZE", "-1"),
    ("KELVOR_BUILD_PART_MAX_AGE", "0"),
    ("KELVOR_BUILD_PART_MAX_AGE", "1.5"),
])
def test_bad_limit_in_the_environment_stops_the_start(tmp_path, variable, value):
    with pytest.raises(RuntimeError, match=f"{variable} must be a whole number"):
        start_recording_server(tmp_path / "srv", env={variable: value})
