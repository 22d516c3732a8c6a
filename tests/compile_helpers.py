"""Helpers for the compile and wheel tests: a small but real package to build,
and ways to look at the trees and wheels the builders leave."""

import os
import sysconfig
import zipfile
from contextlib import contextmanager
from pathlib import Path

from trees import write_tree

EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")  # e.g. .cpython-313-x86_64-linux-gnu.so

FIXTURE_FILES = {
    "__init__.py": "from .core import mean_and_spread\n",
    "core.py": (
        "from .helper import clean\n\n\n"
        "def mean_and_spread(values):\n"
        "    vals = clean(values)\n"
        "    if not vals:\n"
        "        raise ValueError('no values')\n"
        "    return sum(vals) / len(vals), max(vals) - min(vals)\n"
    ),
    "helper.py": "def clean(values):\n    return [float(v) for v in values if v is not None]\n",
    "__main__.py": (
        "from fixpkg.core import mean_and_spread\n\n\n"
        "def main():\n"
        "    print('fixpkg', mean_and_spread([1, 2, 6, None]))\n\n\n"
        "if __name__ == '__main__':\n"
        "    main()\n"
    ),
    "sub/__init__.py": "",
    "sub/deep.py": "from ..helper import clean\n\n\ndef total(values):\n    return sum(clean(values))\n",
    "assets/table.csv": "a,b\n1,2\n",
    "MOD.PY": "not a module to compile\n",
    "core.pyi": "def mean_and_spread(values: list) -> tuple[float, float]: ...\n",
    "setup.py": "raise SystemExit('the package setup script is never run')\n",
    "__pycache__/core.cpython-313.pyc": "stale",
    "sub/__pycache__/deep.cpython-313.pyc": "stale",
}
COMPILED = {"core.py", "helper.py", "sub/deep.py"}


def make_fixture_package(parent, name="fixpkg"):
    root = write_tree(Path(parent) / name, FIXTURE_FILES)
    (root / "empty").mkdir()  # holds nothing: absent from a compiled tree
    return root


def expected_compiled_layout(name="fixpkg"):
    """Relative paths of the compiled tree of the fixture package."""
    out = set()
    for rel in FIXTURE_FILES:
        if "__pycache__" in rel or rel == "setup.py":
            continue
        out.add(f"{name}/{rel[:-3]}{EXT_SUFFIX}" if rel in COMPILED else f"{name}/{rel}")
    return out


def tree_files(root):
    """Every file below `root` as a path relative to root's parent."""
    root = Path(root)
    return {str(p.relative_to(root.parent)) for p in root.rglob("*") if p.is_file()}


def wheel_names(wheel):
    with zipfile.ZipFile(wheel) as z:
        return set(z.namelist())


def wheel_text(wheel, suffix):
    """The text of the wheel member whose name ends with `suffix` (e.g. ".dist-info/WHEEL")."""
    with zipfile.ZipFile(wheel) as z:
        (member,) = [n for n in z.namelist() if n.endswith(suffix)]
        return z.read(member).decode()


@contextmanager
def in_dir_with_logs(path):
    """Module-scoped stand-in for the `workdir` fixture: `path` with a `logs`
    folder as the current directory for the block."""
    path = Path(path)
    (path / "logs").mkdir(parents=True, exist_ok=True)
    before = os.getcwd()
    os.chdir(path)
    try:
        yield path
    finally:
        os.chdir(before)
