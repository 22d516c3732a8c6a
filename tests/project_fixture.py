"""A small project that builds with kelvor_build.backend, and the ways tests
run build front ends on it without reaching a package index."""

import os
import subprocess
import sys
from pathlib import Path

from trees import write_tree

REPO = Path(__file__).resolve().parent.parent

PYPROJECT = """\
[build-system]
requires = ["kelvor_build"]
build-backend = "kelvor_build.backend"

[project]
name = "Tally.Marks"
version = "2.0.1"
description = "Counts things, compiled"
readme = "README.md"
requires-python = ">=3.9"
license = "MIT"
license-files = ["LICENSE"]
authors = [{name = "Ada Lovelace", email = "ada@example.org"}, {name = "Grace"}]
keywords = ["count", "tally"]
classifiers = ["Programming Language :: Python :: 3", "Operating System :: POSIX :: Linux"]
dependencies = ["click>=8"]

[project.optional-dependencies]
Fast_Path = ["jinja2>=3; python_version >= '3.9'", "MarkupSafe"]

[project.urls]
Homepage = "https://example.org/tally"
Issues = "https://example.org/tally/issues"

[project.scripts]
tally = "tally_marks.cli:main"

[project.entry-points."tally.counters"]
words = "tally_marks.sub.words:count"
"""

FILES = {
    "pyproject.toml": PYPROJECT,
    "README.md": "# Tally\n\nCounts *things*.\n",
    "LICENSE": "MIT License\n\nCopyright (c) Ada\n",
    "src/tally_marks/__init__.py": "from .core import tally\n",
    "src/tally_marks/core.py": "def tally(items):\n    out = {}\n    for i in items:\n        out[i] = out.get(i, 0) + 1\n    return out\n",
    "src/tally_marks/cli.py": (
        "import sys\n"
        "from .core import tally\n"
        "from .sub.words import count\n\n\n"
        "def main():\n"
        "    print('tally', sorted(tally('abca').items()), count('a b c'), __file__.endswith('.py'))\n"
    ),
    "src/tally_marks/__main__.py": "from tally_marks.cli import main\n\nmain()\n",
    "src/tally_marks/sub/__init__.py": "",
    "src/tally_marks/sub/words.py": "def count(text):\n    return len(text.split())\n",
    "src/tally_marks/sub/stop.txt": "the\na\n",
}
EXPECTED_OUTPUT = "tally [('a', 2), ('b', 1), ('c', 1)] 3 False"


def make_project(parent, files=None):
    return write_tree(Path(parent) / "tally", FILES if files is None else files)


def offline_env(wheel_dirs):
    """Environment for front ends: packages only from the given folders."""
    env = dict(os.environ)
    env["PIP_NO_INDEX"] = "1"
    env["PIP_FIND_LINKS"] = " ".join(str(d) for d in wheel_dirs)
    env.pop("PIP_EXTRA_INDEX_URL", None)
    return env


def build_repo_wheel(out_dir):
    """This repository's own wheel (an incremental build of the installed package)."""
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", str(out_dir), str(REPO)],
        check=True, capture_output=True, text=True,
    )
    return out_dir
