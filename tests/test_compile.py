"""The extension builder: rendering, the working-directory scope, the
single-file compile and the build of a whole package tree, with real compiles."""

import ast
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import jinja2
import pytest

from compile_helpers import (EXT_SUFFIX, expected_compiled_layout, in_dir_with_logs, make_fixture_package,
                             tree_files)
from trees import write_tree
from kelvor_build import belmith, trenlow
from kelvor_build.belmith import _build_file, build_cython_extensions

BUILD_FAILED = "构建 ext 失败，请查看日志信息。"


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    """The fixture package compiled once: (work dir, sources, result path, stdout)."""
    base = tmp_path_factory.mktemp("compiled")
    src = make_fixture_package(base / "src")
    with in_dir_with_logs(base):
        result = build_cython_extensions(str(src), "fixpkg", target_path=str(base / "out"), clear=True)
    return base, src, result


# --- rendering and the working-directory scope ---------------------------------

@pytest.mark.parametrize("mod", [belmith, trenlow], ids=["belmith", "trenlow"])
def test_template_environment_is_the_package_folder(mod):
    assert mod._TEMPLATE_DIR == os.path.dirname(mod.__file__)
    assert isinstance(mod._env, jinja2.Environment)
    assert isinstance(mod._env.loader, jinja2.FileSystemLoader)
    assert mod._env.loader.searchpath == [mod._TEMPLATE_DIR]


@pytest.mark.parametrize("mod, template", [(belmith, "setup_ext_template.j2"), (trenlow, "setup_wheel_template.j2")],
                         ids=["belmith", "trenlow"])
def test_render_reads_the_modules_env_at_call_time(mod, template, monkeypatch):
    env = jinja2.Environment(loader=jinja2.DictLoader({template: "{{ name }}|{{ missing }}|{{ extra }}"}))
    monkeypatch.setattr(mod, "_env", env)
    assert mod._render_setup_content({"name": "x", "extra": 1, "not an identifier": 2}) == "x||1"
    assert mod._render_setup_content(context={"name": "y"}) == "y||"
    for bad in [(), ({}, {})]:
        with pytest.raises(TypeError):
            mod._render_setup_content(*bad)
    with pytest.raises(TypeError):
        mod._render_setup_content(ctx={})


def string_constants(code):
    return {n.value for n in ast.walk(ast.parse(code)) if isinstance(n, ast.Constant) and isinstance(n.value, str)}


def test_ext_template_quotes_awkward_paths():
    odd = "/tmp/it's \"odd\"\\ 模块/a b.py"
    code = belmith._render_setup_content(
        {"name": "a b", "source": odd, "build_dir": "/b", "build_lib": "x", "completed_path": "/c/d",
         "qualified_name": "p.q.a b"})
    assert {odd, "a b", "/b", "/c/d", "p.q.a b"} <= string_constants(code)


@pytest.mark.parametrize("mod", [belmith, trenlow], ids=["belmith", "trenlow"])
@pytest.mark.parametrize("case", ["raises", "missing-folder", "nested"])
def test_change_dir_restores_the_working_directory(mod, case, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a" / "b").mkdir(parents=True)
    if case == "raises":
        with pytest.raises(KeyError, match="inside"):
            with mod._change_dir(tmp_path / "a"):
                assert os.getcwd() == str(tmp_path / "a")
                raise KeyError("inside")
    elif case == "missing-folder":
        ran = []
        with pytest.raises(FileNotFoundError) as exc:
            with mod._change_dir(destination=str(tmp_path / "nope")):
                ran.append(1)
        assert not ran and exc.value.filename == str(tmp_path / "nope")
    else:
        with mod._change_dir("a"):
            with mod._change_dir("b") as value:
                assert value is None and os.getcwd() == str(tmp_path / "a" / "b")
            assert os.getcwd() == str(tmp_path / "a")
    assert os.getcwd() == str(tmp_path)


def test_load_time_defaults_and_environment(tmp_path):
    """Defaults are taken when belmith loads; loading it sets the SDK variables."""
    write_tree(tmp_path / "src" / "datapkg", {"__init__.py": "", "d.txt": "x"})
    (tmp_path / "loaded").mkdir()
    (tmp_path / "later").mkdir()
    script = textwrap.dedent("""
        import os, sys
        os.environ.pop("MSSdk", None)
        from kelvor_build import belmith
        print(os.environ["DISTUTILS_USE_SDK"], os.environ["MSSdk"])
        os.chdir("../later")
        print(belmith.build_cython_extensions("../src/datapkg", "datapkg"))
    """)
    out = subprocess.run([sys.executable, "-P", "-c", script], cwd=tmp_path / "loaded",
                         capture_output=True, text=True, check=True).stdout.split()
    assert out == ["1", "1", str(tmp_path / "loaded" / "ext" / "datapkg")]
    assert (tmp_path / "loaded" / "ext" / "datapkg" / "d.txt").is_file()


# --- the compiled tree -----------------------------------------------------------

def test_compiled_tree_layout(compiled):
    base, src, result = compiled
    assert result == str(base / "out" / "ext" / "fixpkg")
    assert tree_files(result) == expected_compiled_layout()
    assert not (base / "out" / "tmp").exists()
    # Generated C stays out of the sources, and so does everything else.
    assert {p.name for p in src.rglob("*") if p.suffix in (".c", ".so", ".o")} == set()
    log = (base / "logs" / "build_output_ext_fixpkg.log").read_text()
    assert "cythoniz" in log.lower() or "building" in log.lower()


def test_compiled_modules_import_and_work(compiled):
    base, _, result = compiled
    code = textwrap.dedent("""
        import fixpkg, fixpkg.core, fixpkg.sub.deep
        print(fixpkg.core.__file__)
        print(fixpkg.sub.deep.__file__)
        print(fixpkg.mean_and_spread([1, 2, 6, None]), fixpkg.sub.deep.total([1, None, 2]))
    """)
    out = subprocess.run([sys.executable, "-c", code], cwd=os.path.dirname(result),
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert out[0].endswith("core" + EXT_SUFFIX) and out[1].endswith("deep" + EXT_SUFFIX)
    assert out[2] == "(3.0, 5.0) 3.0"
    main = subprocess.run([sys.executable, "-m", "fixpkg"], cwd=os.path.dirname(result),
                          capture_output=True, text=True, check=True).stdout
    assert main == "fixpkg (3.0, 5.0)\n"


def test_single_file_build(workdir, capsys):
    src = write_tree(workdir / "src", {"solo.py": "def f():\n    return 42\n"}) / "solo.py"
    result = build_cython_extensions(str(src), "solo", target_path="out", clear=False)
    assert result == os.path.join("out", "solo" + EXT_SUFFIX)
    assert os.path.isfile(result) and not (workdir / "out" / "ext").exists()
    assert os.listdir(workdir / "out" / "tmp" / "ext" / "solo") == ["solo" + EXT_SUFFIX]
    assert capsys.readouterr().out == f"开始构建 ext {src}，解析器：{sys.executable} ......\n"


def test_relative_sources_and_target(workdir):
    """Relative paths mean the caller's directory, for the children as well."""
    write_tree(workdir / "src" / "relpkg", {"__init__.py": "", "m.py": "X = 1\n", "sub/n.txt": "n"})
    result = build_cython_extensions("src/../src/relpkg/", "relpkg", target_path="out", clear=True)
    assert result == os.path.join("out", "ext", "relpkg")
    assert tree_files(workdir / result) == {"relpkg/__init__.py", "relpkg/m" + EXT_SUFFIX, "relpkg/sub/n.txt"}
    assert os.getcwd() == str(workdir)


def test_build_file_direct(workdir):
    """child_dir "" puts the module straight into tmp/ext; setup.py names absolute paths; the log is appended to."""
    write_tree(workdir / "src", {"mod.py": "Y = 2\n"})
    (workdir / "logs" / "build_output_ext_direct.log").write_text("earlier run\n")
    assert _build_file("direct", "src/mod.py", sys.executable, "out") is None
    assert os.listdir(workdir / "out" / "tmp" / "ext") == ["mod" + EXT_SUFFIX]
    consts = string_constants((workdir / "out" / "tmp" / "setup.py").read_text(encoding="utf-8"))
    assert {"mod", str(workdir / "src" / "mod.py"), str(workdir / "out" / "tmp" / "ext")} <= consts
    # child_dir is the module's package folder: "" is the top level.
    _build_file("direct", "src/mod.py", sys.executable, "out", "pkg/sub")
    assert "pkg.sub.mod" in string_constants((workdir / "out" / "tmp" / "setup.py").read_text(encoding="utf-8"))
    assert os.listdir(workdir / "out" / "tmp" / "ext" / "pkg" / "sub") == ["mod" + EXT_SUFFIX]
    assert (workdir / "logs" / "build_output_ext_direct.log").read_text().startswith("earlier run\n")


@pytest.mark.parametrize("case", ["compile-error", "no-interpreter", "no-logs"])
def test_failed_build_cleans_up_and_keeps_earlier_result(workdir, case):
    files = {"__init__.py": "", "ok.py": "A = 1\n"}
    if case == "compile-error":
        files["broken.py"] = "def f(:\n    pass\n"
    src = write_tree(workdir / "src" / "bad", files)
    earlier = write_tree(workdir / "out" / "ext" / "bad", {"earlier.txt": "kept"})
    python = "/nonexistent/python3" if case == "no-interpreter" else sys.executable
    if case == "no-logs":
        (workdir / "logs").rmdir()
    expected = {"compile-error": RuntimeError, "no-interpreter": FileNotFoundError, "no-logs": FileNotFoundError}[case]
    with pytest.raises(expected) as exc:
        build_cython_extensions(str(src), "bad", python=python, target_path="out", clear=True)
    assert os.getcwd() == str(workdir)
    assert not (workdir / "out" / "tmp").exists()
    assert tree_files(earlier) == {"bad/earlier.txt"}
    if case == "compile-error":
        assert str(exc.value) == BUILD_FAILED
        assert "broken.py" in (workdir / "logs" / "build_output_ext_bad.log").read_text()
    elif case == "no-interpreter":
        assert exc.value.filename == python
    else:
        assert exc.value.filename == str(workdir / "logs" / "build_output_ext_bad.log")


@pytest.mark.parametrize("clear", [True, False])
def test_missing_sources_touches_nothing(workdir, clear):
    keep = write_tree(workdir / "out" / "tmp", {"keep": "x"}) / "keep"
    with pytest.raises(ValueError, match="^请指定正确的源码路径$"):
        build_cython_extensions(str(workdir / "nope"), "nope", target_path="out", clear=clear)
    assert keep.exists()


def test_rebuild_replaces_the_tree_and_clear_false_keeps_tmp(workdir):
    src = write_tree(workdir / "datapkg", {"__init__.py": "", "a.txt": "a", "gone.txt": "g", "d/b.json": "{}"})
    (src / "hollow").mkdir()
    build_cython_extensions(str(src), "datapkg", target_path="out", clear=False)
    (src / "gone.txt").unlink()
    result = build_cython_extensions(str(src), "datapkg", target_path="out", clear=False)
    assert tree_files(result) == {"datapkg/__init__.py", "datapkg/a.txt", "datapkg/d/b.json"}
    assert sorted(os.listdir(workdir / "out" / "tmp")) == ["ext"]  # nothing compiled: no build/, no setup.py


def test_target_inside_sources_leaves_build_outputs_out(workdir):
    src = write_tree(workdir / "pkg", {
        "__init__.py": "", "data.txt": "d",
        "out/other/keep.txt": "k",            # an ordinary folder of the package
        "out/dist/pkg/pkg-0.1.whl": "old",    # earlier results of this build: left out
        "out/lib/pkg/saved.py": "raise SystemExit",
        "out/ext/pkg/stale.txt": "s",
        "out/tmp/junk.txt": "j",
    })
    result = build_cython_extensions(str(src), "pkg", target_path=str(src / "out"), clear=False)
    assert tree_files(result) == {"pkg/__init__.py", "pkg/data.txt", "pkg/out/other/keep.txt"}


def test_name_other_than_the_folder_keeps_the_earlier_result(workdir):
    src = write_tree(workdir / "realname", {"__init__.py": ""})
    earlier = write_tree(workdir / "out" / "ext" / "other", {"earlier.txt": "kept"})
    with pytest.raises(FileNotFoundError):
        build_cython_extensions(str(src), "other", target_path="out")
    assert tree_files(earlier) == {"other/earlier.txt"}


# --- compiled modules know their qualified name ------------------------------------

QUALIFIED_FILES = {
    "__init__.py": "",
    "util.py": "def scale(v, k):\n    return v * k\n",
    "shapes.py": (
        "from .util import scale\n\n\n"
        "class ShapeError(ValueError):\n    pass\n\n\n"
        "class Box:\n"
        "    class Inner:\n"
        "        pass\n\n"
        "    def __init__(self, w, h):\n        self.w, self.h = w, h\n\n"
        "    def area(self):\n        return scale(self.w, self.h)\n\n"
        "    def __eq__(self, other):\n        return (self.w, self.h) == (other.w, other.h)\n\n\n"
        "def check(box):\n"
        "    if box.area() <= 0:\n        raise ShapeError(f'empty box {box.w}x{box.h}')\n"
        "    return box.area()\n"
    ),
    "json.py": "MARK = 'shpkg.json'\n",
    "sub/__init__.py": "",
    "sub/deep.py": "from ..shapes import Box\n\n\ndef unit():\n    return Box(1, 1)\n",
    "__main__.py": "from .shapes import Box, check\n\nprint('main', __name__, check(Box(2, 5)))\n",
}


def compile_once(tmp_path_factory, name, files):
    """Package `name` of `files` compiled; (folder holding the plain package, folder holding the compiled one)."""
    base = tmp_path_factory.mktemp(name)
    src = write_tree(base / "src" / name, files)
    with in_dir_with_logs(base):
        result = build_cython_extensions(str(src), name, target_path=str(base / "out"), clear=True)
    return src.parent, Path(result).parent


@pytest.fixture(scope="module")
def qualified_build(tmp_path_factory):
    """The package above compiled once; returns the folder holding the compiled package."""
    _, compiled = compile_once(tmp_path_factory, "shpkg", QUALIFIED_FILES)
    assert (compiled / "shpkg" / ("shapes" + EXT_SUFFIX)).is_file()
    return compiled


def run_in(cwd, code, *args):
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], cwd=cwd, capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    return res.stdout


def test_compiled_modules_carry_their_qualified_names(qualified_build):
    out = run_in(qualified_build, """
        import inspect, sys
        import shpkg.shapes as s, shpkg.sub.deep as d
        import shpkg.json
        import json
        assert s.__file__.endswith(".so") and shpkg.json.__file__.endswith(".so")
        print(s.__name__, s.Box.__module__, s.ShapeError.__module__, s.check.__module__, d.unit.__module__)
        print(s.Box.Inner.__qualname__, s.Box.area.__qualname__, inspect.getmodule(s.Box) is s)
        print(d.unit().area(), s.Box(3, 4).area())     # relative imports, one and two levels up
        try:
            s.check(s.Box(0, 1))
        except s.ShapeError as e:
            print(repr(e).split("(")[0], type(e).__module__)
        # A compiled module named after a standard module does not take its place.
        print(json.__file__.endswith("json/__init__.py"), json.dumps([1]), "json" in sys.modules and sys.modules["json"] is json)
        print(sorted(n for n in ("shapes", "util", "deep") if n in sys.modules))
    """).splitlines()
    assert out == [
        "shpkg.shapes shpkg.shapes shpkg.shapes shpkg.shapes shpkg.sub.deep",
        "Box.Inner Box.area True",
        "1 12",
        "ShapeError shpkg.shapes",
        "True [1] True",
        "[]",
    ]


def test_pickles_of_compiled_objects_load_in_another_process(qualified_build, tmp_path):
    blob = tmp_path / "objects.pickle"
    run_in(qualified_build, """
        import pickle, sys
        from shpkg.shapes import Box, ShapeError
        with open(sys.argv[1], "wb") as f:
            pickle.dump([Box(2, 3), ShapeError("bad"), Box.Inner], f)
    """, str(blob))
    out = run_in(qualified_build, """
        import pickle, sys
        box, err, inner = pickle.load(open(sys.argv[1], "rb"))
        print(type(box).__module__, box.area(), type(err).__name__, err.args[0], inner.__qualname__)
    """, str(blob))
    assert out.split() == ["shpkg.shapes", "6", "ShapeError", "bad", "Box.Inner"]


def test_package_main_runs_with_compiled_siblings(qualified_build):
    out = subprocess.run([sys.executable, "-m", "shpkg"], cwd=qualified_build, capture_output=True, text=True,
                         check=True).stdout
    assert out == "main __main__ 10\n"
    assert (qualified_build / "shpkg" / "__main__.py").is_file()


def test_single_file_keeps_its_bare_name(workdir):
    src = write_tree(workdir / "src", {"solo.py": "class S:\n    pass\n"}) / "solo.py"
    result = build_cython_extensions(str(src), "solo", target_path="out", clear=True)
    assert run_in(workdir / "out", "import solo; print(solo.S.__module__, solo.__file__.endswith('.so'))").split() == [
        "solo", "True"]
    assert os.path.basename(result) == "solo" + EXT_SUFFIX


# --- compiled modules behave as their sources ---------------------------------------
# Each case runs one expression against the plain sources and against the compiled
# package, in fresh interpreters, and expects the same printed result.

AS_SOURCE_FILES = {
    "__init__.py": "",
    # Annotations are documentation in Python: never checked, never a C type.
    "annotated.py": (
        "def ident(n: int):\n    return n\n\n\n"
        "def as_list(items: list):\n    return items\n\n\n"
        "def widened():\n    x: float = 1\n    return x\n"
    ),
    "sentinel.py": (
        "from typing import Any\n\n_UNSET: Any = object()\n\n\n"
        "def replace(*, epoch: int | None = _UNSET):\n    return epoch is _UNSET\n"
    ),
}


@pytest.fixture(scope="module")
def as_source_build(tmp_path_factory):
    return compile_once(tmp_path_factory, "srcpkg", AS_SOURCE_FILES)


@pytest.mark.parametrize("module, expression", [
    pytest.param("annotated", "m.ident(2.5)", id="int-annotation-takes-a-float"),
    pytest.param("annotated", "m.as_list((1, 2))", id="list-annotation-takes-a-tuple"),
    pytest.param("annotated", "m.widened()", id="float-annotated-local-keeps-an-int"),
    pytest.param("sentinel", "(m.replace(), m.replace(epoch=3))", id="sentinel-default-of-an-int-parameter"),
])
def test_compiled_module_behaves_as_its_source(as_source_build, module, expression):
    code = f"""
        import importlib
        m = importlib.import_module("srcpkg.{module}")
        print(m.__file__.endswith(".py"), repr({expression}))
    """
    plain, compiled = (run_in(folder, code).split(" ", 1) for folder in as_source_build)
    assert plain[0] == "True" and compiled[0] == "False"  # each side imported what it should
    assert compiled[1] == plain[1]


# A module whose C code calls a function nothing declares links (the symbol is
# left for the interpreter) and would fail only at import. Cython 3.3 writes
# such a call for a range taken from a tuple of tuples (PyRange_CheckExact).
RANGE_LOOP = (
    "def pairs(n):\n"
    "    out = []\n"
    "    for indices, tag in ((range(n), 'a'), (range(n - 1, -1, -1), 'b')):\n"
    "        for i in indices:\n"
    "            out.append((tag, i))\n"
    "    return out\n"
)


@pytest.mark.parametrize("files, expected", [
    pytest.param({"mod.pxd": "cdef extern from *:\n    int kelvor_nowhere(int)\n",
                  "mod.py": "def pairs(n):\n    return kelvor_nowhere(n)\n"}, None, id="undeclared-c-function"),
    pytest.param({"mod.py": RANGE_LOOP}, "[('a', 0), ('a', 1), ('b', 1), ('b', 0)]", id="range-in-a-tuple-of-tuples"),
])
def test_a_build_that_succeeds_yields_modules_that_import(workdir, files, expected):
    src = write_tree(workdir / "src" / "impkg", {"__init__.py": "", **files})
    try:
        result = build_cython_extensions(str(src), "impkg", target_path="out", clear=True)
    except RuntimeError as exc:
        assert str(exc) == BUILD_FAILED
        assert "implicit declaration of function" in (workdir / "logs" / "build_output_ext_impkg.log").read_text()
        return
    assert expected is not None, "a module calling an undeclared function was built"
    assert run_in(Path(result).parent, "import impkg.mod; print(impkg.mod.pairs(2))").strip() == expected
