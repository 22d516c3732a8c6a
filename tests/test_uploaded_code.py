"""Files of a package never run as the build's code. The builders' children run
in the work folder <target>/tmp, first on their sys.path: whatever lies
there as build/, setuptools/ or Cython/ would be imported in place of the
tools. The server refuses uploads into a build's own folders, and the
builders start every build from an empty work folder."""

import os
import sys
from pathlib import Path

import pytest

from compile_helpers import in_dir_with_logs
from kelvor_build.belmith import build_cython_extensions
from kelvor_build.quorvan import KelvorBuildMain
from kelvor_build.trenlow import build_cython_wheel
from server_process import PORT, ServerProcess
from trees import write_tree

SERVER_SCRIPT = os.path.join(os.path.dirname(sys.executable), "kelvor-build-server")


def impostors(marker: Path):
    """Modules that would write `marker` when imported or run in place of the build tools."""
    code = f"open({str(marker)!r}, 'a').write(__name__ + '\\n')\n"
    return {"build/__init__.py": code, "build/__main__.py": code, "setuptools/__init__.py": code,
            "Cython/__init__.py": code, "Cython/Build.py": code}


def test_builders_start_from_an_empty_work_folder(tmp_path):
    marker = tmp_path / "marker"
    src = write_tree(tmp_path / "codedemo", {"__init__.py": "", "mod.py": "def f():\n    return 1\n"})
    target = tmp_path / "out"
    work = target / "tmp"
    with in_dir_with_logs(tmp_path):
        write_tree(work, impostors(marker))
        ext = build_cython_extensions(str(src), "codedemo", target_path=str(target), clear=False)
        write_tree(work, impostors(marker))  # left by something else between the two builds
        wheel = build_cython_wheel(ext, "codedemo", target_path=str(target), clear=False, version="1.0")
    assert not marker.exists(), marker.read_text()
    assert Path(wheel).name.startswith("codedemo-1.0-")
    assert not (work / "setuptools").exists()


@pytest.mark.parametrize("name", ["build", "packaging", "pyproject_hooks"])
def test_package_named_like_a_build_tool_is_packed_not_run(tmp_path, name):
    marker = tmp_path / "marker"
    code = f"open({str(marker)!r}, 'a').write(__name__ + '\\n')\n"
    src = write_tree(tmp_path / name, {"__init__.py": code, "__main__.py": code, "version.py": code})
    with in_dir_with_logs(tmp_path):
        wheel = build_cython_wheel(str(src), name, target_path=str(tmp_path / "out"), clear=True, version="2.0")
    assert not marker.exists(), marker.read_text()
    assert Path(wheel).name.startswith(f"{name}-2.0-")


def test_server_refuses_uploaded_work_folders_and_builds_without_stale_ones(workdir, package_index, tmp_path_factory):
    marker = workdir / "marker"
    server = ServerProcess(tmp_path_factory.mktemp("server") / "srv", [SERVER_SCRIPT, "--port", PORT],
                           env=package_index.twine_env())
    try:
        package = {"__init__.py": "", "mod.py": "def f():\n    return 1\n"}
        hostile = dict(package, **{f"tmp/{k}": v for k, v in impostors(marker).items()})
        src = write_tree(workdir / "codedemo", hostile)
        config = {"name": "codedemo", "sources": str(src), "target_path": str(workdir / "out"), "clear": True,
                  "setup_config": {"version": "0.1.0"}, "python_config": [], "url_config": [server.url]}
        main = KelvorBuildMain()
        assert main._build_ext_wheel(config, True) == ([], [("codedemo", server.url)])
        assert package_index.files() == []

        # A work folder that came onto the server some other way is removed before the build.
        folder = server.cwd / "fastapi_build_work" / "codedemo010" / "codedemo"
        write_tree(folder / "tmp", impostors(marker))
        src = write_tree(workdir / "clean" / "codedemo", package)
        config["sources"] = str(src)
        assert main._build_ext_wheel(config, True) == ([], [])
        [wheel] = package_index.files()
        assert wheel.startswith("codedemo-0.1.0-")
        assert not marker.exists(), marker.read_text()
        assert server.request("GET", "/")[0] == 200
    finally:
        assert server.stop() == 0, server.stderr
