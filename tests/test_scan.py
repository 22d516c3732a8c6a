"""The source tree scan `_path_file_dict`: keys, order, skip rules, links."""

import os

import pytest

from trees import write_tree
from kelvor_build.belmith import _path_file_dict

PY_SKIPS = dict(skip_dir=["__pycache__"], skip_file=["setup.py"])


def as_sets(result):
    return {k: sorted(v) for k, v in result.items()}


@pytest.mark.parametrize(
    "files, dirs, kwargs, expected",
    [
        ({}, [], {}, {"r": []}),
        (
            {"a.py": "", "__pycache__/a.pyc": "", "s/__pycache__/b.pyc": "", "s/b.py": ""},
            [], PY_SKIPS,
            {"r": ["a.py"], "r/s": ["b.py"]},
        ),
        (
            {"setup.py": "", "s/setup.py": "", "s/t/setup.py": "", "s/t/SETUP.PY": ""},
            [], PY_SKIPS,
            {"r": [], "r/s": [], "r/s/t": ["SETUP.PY"]},
        ),
        # A skip name applies to its own kind only.
        ({"__pycache__": "", "setup.py/inner.txt": ""}, [], PY_SKIPS,
         {"r": ["__pycache__"], "r/setup.py": ["inner.txt"]}),
        # Folders holding only folders still have an entry.
        ({"a/b/c/f.txt": ""}, ["a/empty"], {}, {"r": [], "r/a": [], "r/a/b": [], "r/a/b/c": ["f.txt"], "r/a/empty": []}),
        ({"__pycache__/x.pyc": "", "setup.py": ""}, [], dict(skip_dir=None, skip_file=[]),
         {"r": ["setup.py"], "r/__pycache__": ["x.pyc"]}),
        ({"keep/x": "", "drop/y": ""}, [], dict(skip_dir=("drop",)), {"r": [], "r/keep": ["x"]}),
    ],
    ids=["empty", "pycache-any-depth", "setup-py-every-level", "skip-by-kind", "dirs-only", "no-skips", "tuple-skip"],
)
def test_scan_keys_and_skips(tmp_path, files, dirs, kwargs, expected):
    root = write_tree(tmp_path / "r", files)
    root.mkdir(exist_ok=True)
    for d in dirs:
        (root / d).mkdir(parents=True)
    assert as_sets(_path_file_dict(str(root), **kwargs)) == expected


def test_scan_order_is_depth_first_last_listed_first(tmp_path):
    root = write_tree(tmp_path / "R", {"A/A1/f": "", "B/g": "", "top": ""})
    first = [n for n in os.listdir(root) if n in ("A", "B")][0]
    # The subdirectory listed last is visited first, with its whole subtree.
    expected = {"A": ["R", "R/B", "R/A", "R/A/A1"], "B": ["R", "R/A", "R/A/A1", "R/B"]}[first]
    result = _path_file_dict(root)
    assert list(result) == expected
    assert result["R"] == ["top"]


@pytest.mark.parametrize("form", ["trailing-sep", "relative", "dotdot", "pathlike"])
def test_scan_path_forms_give_the_same_keys(tmp_path, monkeypatch, form):
    write_tree(tmp_path / "pkg", {"m.py": "", "s/n.py": ""})
    monkeypatch.chdir(tmp_path)
    arg = {"trailing-sep": str(tmp_path / "pkg") + "/", "relative": "pkg",
           "dotdot": "pkg/s/../../pkg", "pathlike": tmp_path / "pkg"}[form]
    assert as_sets(_path_file_dict(arg)) == {"pkg": ["m.py"], "pkg/s": ["n.py"]}


def test_scan_follows_links_and_ends_on_cycles(tmp_path):
    root = write_tree(tmp_path / "r", {"real/f.txt": "", "a/b/g.txt": ""})
    outside = write_tree(tmp_path / "outside", {"o.txt": ""})
    os.symlink(outside, root / "linked")            # a link to a directory is entered
    os.symlink(root / "real" / "f.txt", root / "flink")  # a link to a file is listed
    os.symlink(tmp_path / "missing", root / "dangling")  # a dangling link is nowhere
    os.symlink("../..", root / "a" / "b" / "up")   # back to r: a cycle
    os.symlink(".", root / "a" / "self")            # a link to itself
    result = as_sets(_path_file_dict(root))
    assert result == {
        "r": ["flink"], "r/real": ["f.txt"], "r/linked": ["o.txt"], "r/a": [], "r/a/b": ["g.txt"],
    }


def test_scan_names_that_are_not_utf8(tmp_path):
    root = tmp_path / "r"
    root.mkdir()
    raw = os.path.join(os.fsencode(root), b"caf\xe9.txt")
    open(raw, "w").close()
    [name] = _path_file_dict(root)["r"]
    assert os.fsencode(name) == b"caf\xe9.txt"


@pytest.mark.parametrize(
    "make, error",
    [(lambda p: p / "missing", FileNotFoundError), (lambda p: write_tree(p, {"f": ""}) / "f", NotADirectoryError)],
    ids=["missing", "file"],
)
def test_scan_errors_name_the_path(tmp_path, make, error):
    target = make(tmp_path)
    with pytest.raises(error) as exc:
        _path_file_dict(str(target))
    assert exc.value.filename == str(target)


@pytest.mark.unprivileged
@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every folder")
def test_scan_unreadable_subfolder_raises(tmp_path):
    root = write_tree(tmp_path / "r", {"locked/f": ""})
    (root / "locked").chmod(0)
    try:
        with pytest.raises(PermissionError):
            _path_file_dict(root)
    finally:
        (root / "locked").chmod(0o755)
