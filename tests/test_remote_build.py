"""The whole remote road, for real: the driver uploads the tree to a build
server started with its command on 127.0.0.1; the server compiles, packs and
uploads the wheel to a real package index, and pip installs it from there."""

import os
import sys
import zipfile

import pytest

from kelvor_build.quorvan import KelvorBuildMain
from server_process import PORT, ServerProcess
from trees import write_tree

SERVER_SCRIPT = os.path.join(os.path.dirname(sys.executable), "kelvor-build-server")

PACKAGE = {
    "__init__.py": "from .engine import run\n",
    "engine.py": "from .parts.shapes import area\n\ndef run():\n    return area(3, 4)\n",
    "parts/__init__.py": "",
    "parts/shapes.py": ("def area(w, h):\n    return w * h\n\n\n"
                        "class Rect:\n    def __init__(self, w, h):\n        self.w, self.h = w, h\n"),
    "assets/info.txt": "remote\n",
}


@pytest.fixture
def build_server(tmp_path_factory, package_index):
    """The installed `kelvor-build-server` command; its twine uploads to the same index as ours."""
    server = ServerProcess(tmp_path_factory.mktemp("server") / "srv", [SERVER_SCRIPT, "--port", PORT],
                           env=package_index.twine_env())
    yield server
    assert server.stop() == 0, server.stderr


def upload_dir(server, pack_name, name):
    return server.cwd / "fastapi_build_work" / pack_name / name


def answers(server):
    return server.request("GET", "/")[0] == 200


def make_package(root, files=PACKAGE):
    return write_tree(root / "remotedemo", files)


def config_for(src, target, url):
    return {
        "name": "remotedemo", "sources": str(src), "target_path": str(target), "clear": True,
        "setup_config": {"version": "0.3.0"}, "python_config": [], "url_config": [url],
    }


def wheel_contents(path):
    with zipfile.ZipFile(path) as z:
        return {n: z.read(n) for n in z.namelist() if not n.endswith("RECORD")}


def test_remote_build_arrives_in_the_index_and_installs(workdir, build_server, package_index, fresh_venv):
    src = make_package(workdir)
    config = config_for(src, workdir / "out", build_server.url)
    main = KelvorBuildMain()
    assert main._build_ext_wheel_pypi(config) == ([], [])
    [wheel] = package_index.files()
    assert wheel.startswith("remotedemo-0.3.0-cp") and "manylinux2014" in wheel
    venv = fresh_venv()
    venv.pip("install", "--index-url", package_index.simple, "remotedemo==0.3.0")
    check = ("import importlib.resources as r, remotedemo, remotedemo.engine as e;"
             "print(e.__file__.endswith('.so'), remotedemo.run(), r.files('remotedemo').joinpath('assets/info.txt').read_text().strip())")
    assert venv.run("-c", check, cwd=venv.root).stdout.split() == ["True", "12", "remote"]
    # An object of a module compiled by the server, pickled here, loads in another process.
    blob = workdir / "rect.pickle"
    venv.run("-c", "import pickle, sys; from remotedemo.parts.shapes import Rect; "
             "open(sys.argv[1], 'wb').write(pickle.dumps(Rect(2, 7)))", str(blob), cwd=venv.root)
    loaded = venv.run("-c", "import pickle, sys; r = pickle.loads(open(sys.argv[1], 'rb').read()); "
                      "print(type(r).__module__, r.w * r.h)", str(blob), cwd=venv.root)
    assert loaded.stdout.split() == ["remotedemo.parts.shapes", "14"]

    # The same upload name again: the server's second wheel holds the package and nothing of the first build.
    first = wheel_contents(next((upload_dir(build_server, "remotedemo030", "remotedemo") / "dist" / "remotedemo").iterdir()))
    assert main._build_ext_wheel(config, True) == ([], [])
    dist = upload_dir(build_server, "remotedemo030", "remotedemo") / "dist" / "remotedemo"
    [second_wheel] = list(dist.iterdir())
    second = wheel_contents(second_wheel)
    assert second.keys() == first.keys()
    assert not any(n.startswith(("remotedemo/tmp", "remotedemo/ext", "remotedemo/dist", "remotedemo/lib")) for n in second)
    assert {n: v for n, v in second.items() if not n.endswith(".so")} == {
        n: v for n, v in first.items() if not n.endswith(".so")}


def test_failing_remote_build_is_a_failure_pair_and_the_server_goes_on(workdir, build_server):
    src = make_package(workdir, {**PACKAGE, "engine.py": "def run(:\n"})
    url = build_server.url
    config = config_for(src, workdir / "out", url)
    assert KelvorBuildMain()._build_ext_wheel(config, True) == ([], [("remotedemo", url)])
    assert answers(build_server)
