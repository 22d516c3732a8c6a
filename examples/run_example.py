"""Compile the bundled example package with kelvor_build, pack it into a
wheel, install the wheel into a fresh virtual environment and run it there.

Run from the repository root:  .venv/bin/python -P examples/run_example.py
Results land in examples/out/ (ext/, dist/, venv/); logs in ./logs/.
"""

import os
import shutil
import subprocess
import sys
import venv

from kelvor_build.belmith import build_cython_extensions
from kelvor_build.trenlow import build_cython_wheel

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "wordstats"
SOURCES = os.path.join(HERE, PACKAGE)
OUT = os.path.join(HERE, "out")


def step(n, text):
    print(f"\n== {n}. {text}", flush=True)


def run(*args):
    print("$ " + " ".join(args), flush=True)
    done = subprocess.run(args, capture_output=True, text=True)
    sys.stdout.write(done.stdout)
    if done.returncode:
        sys.stdout.write(done.stderr)
        sys.exit(f"command failed with status {done.returncode}")
    return done.stdout


def main():
    os.makedirs("logs", exist_ok=True)  # the builders append their children's output here

    step(1, f"compile every module of {SOURCES} into an extension module")
    ext = build_cython_extensions(sources=SOURCES, name=PACKAGE, target_path=OUT, clear=True)
    for root, _dirs, files in sorted(os.walk(ext)):
        for f in sorted(files):
            print("   ", os.path.relpath(os.path.join(root, f), OUT))

    step(2, "pack the compiled tree into a wheel")
    wheel = build_cython_wheel(
        sources=ext, name=PACKAGE, target_path=OUT, clear=True, version="1.0.0",
        description="Word frequencies for plain text",
        entry_points={"console_scripts": [f"{PACKAGE}={PACKAGE}.__main__:main"]},
    )
    print("   ", os.path.relpath(wheel, HERE))

    step(3, "install the wheel into a fresh virtual environment")
    env_dir = os.path.join(OUT, "venv")
    shutil.rmtree(env_dir, ignore_errors=True)
    venv.create(env_dir, with_pip=False)
    env_python = os.path.join(env_dir, "bin", "python")
    run(sys.executable, "-m", "pip", "--python", env_python, "--disable-pip-version-check",
        "install", "-q", "--no-deps", "--no-index", wheel)

    step(4, f"run the compiled package: python -m {PACKAGE}")
    run(env_python, "-m", PACKAGE)

    step(5, "check that its modules are extension modules")
    out = run(env_python, "-c",
              f"import {PACKAGE}.counter as c, {PACKAGE}.text.tokenize as t; print(c.__file__); print(t.__file__)")
    files = out.split()
    if not all(f.endswith(".so") for f in files):
        sys.exit("expected extension modules, got: " + ", ".join(files))
    print(f"\nThe compiled {PACKAGE} runs from {wheel}")


if __name__ == "__main__":
    main()
