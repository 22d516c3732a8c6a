"""A real package from PyPI, compiled by the toolkit and checked with its own test suite.

Downloads the sdist of a pure-Python package (toolz by default: 14 modules,
its tests inside the package) and, side by side:
  pure       installs the plain sources into a fresh venv and runs the package's
             tests: the reference outcome
  toolkit    compiles the package with KelvorBuildMain._build_ext_wheel, installs
             the wheel into a fresh venv and runs the same tests against it
  cythonize  `cythonize -j 2 -b` on a copy of the package: what a user would
             pick instead (time only)
and prints the compile times, their ratio and both test outcomes. The tests
are moved out of the package before anything is built, so the compiled
wheel is tested exactly as a user would install it.

    .venv/bin/python -P benchmarks/real_package.py [--package toolz==1.2.0]
"""

import argparse
import contextlib
import glob
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time
import venv

from kelvor_build.quorvan import KelvorBuildMain

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out", "real_package")

# name -> (import name, test folder inside the package or beside it, tests to leave out and why)
PACKAGES = {
    "toolz": ("toolz", "toolz/tests", ["test_tlz.py"]),  # tlz is a second top-level package of the sdist
    "more-itertools": ("more_itertools", "tests", []),
}


def fetch_sdist(spec):
    cache = os.path.join(OUT, "sdists")
    os.makedirs(cache, exist_ok=True)
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:",
                    "-d", cache, spec], check=True)
    name = re.split(r"[=<>!~]", spec)[0].replace("-", "_").lower()
    found = sorted(p for p in glob.glob(os.path.join(cache, "*.tar.gz"))
                   if os.path.basename(p).lower().replace("-", "_").startswith(name + "_"))
    return found[-1]


def unpack(sdist, dest):
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    with tarfile.open(sdist) as tar:
        tar.extractall(dest, filter="data")
    (root,) = os.listdir(dest)
    return os.path.join(dest, root)


def fresh_venv(path, *install):
    shutil.rmtree(path, ignore_errors=True)
    venv.create(path, with_pip=True)
    python = os.path.join(path, "bin", "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "pytest", *install], check=True)
    return python


def run_tests(python, tests, deselect):
    """The package's own suite, from a folder where only the installed package can be imported."""
    args = [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-o", "addopts=", tests]
    args += [f"--ignore={os.path.join(tests, d)}" for d in deselect]
    res = subprocess.run(args, cwd=os.path.dirname(tests), capture_output=True, text=True)
    summary = res.stdout.strip().splitlines()[-1] if res.stdout.strip() else res.stderr.strip()[-300:]
    return res.returncode, summary


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", default="toolz==1.2.0", help="a requirement naming a sdist on the index")
    args = parser.parse_args()
    dist = re.split(r"[=<>!~]", args.package)[0].lower()
    module, test_dir, deselect = PACKAGES[dist]
    global OUT
    OUT = os.path.join(OUT, dist)  # one folder per package: two may run side by side

    sdist = fetch_sdist(args.package)
    src = unpack(sdist, os.path.join(OUT, "src"))
    tests = os.path.join(OUT, "tests")
    shutil.rmtree(tests, ignore_errors=True)
    shutil.move(os.path.join(src, test_dir), tests)
    pkg = os.path.join(src, module)
    version = re.search(r"^Version: (.+)$", open(os.path.join(src, "PKG-INFO")).read(), re.M).group(1)

    # Reference: the plain sources, installed from the sdist as it is.
    pure_py = fresh_venv(os.path.join(OUT, "venv-pure"), sdist)
    pure = run_tests(pure_py, tests, deselect)

    # The toolkit.
    target = os.path.join(OUT, "toolkit")
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs("logs", exist_ok=True)
    config = {"name": module, "sources": pkg, "target_path": target, "clear": True,
              "setup_config": {"version": version}, "python_config": "self", "url_config": []}
    os.environ["KELVOR_BUILD_CACHE"] = "off"  # a cold compile, as cythonize's
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        wheels, failures = KelvorBuildMain()._build_ext_wheel(config)
    toolkit_s = time.perf_counter() - start
    assert wheels and not failures, (wheels, failures)
    compiled_py = fresh_venv(os.path.join(OUT, "venv-toolkit"), wheels[0])
    installed = subprocess.run([compiled_py, "-c", f"import {module}, os; print(os.path.dirname({module}.__file__))"],
                               capture_output=True, text=True, check=True, cwd=OUT).stdout.strip()
    compiled = sorted(os.path.relpath(p, installed) for p in glob.glob(os.path.join(installed, "**", "*.so"), recursive=True))
    leftover = sorted(os.path.relpath(p, installed) for p in glob.glob(os.path.join(installed, "**", "*.py"), recursive=True)
                      if os.path.basename(p) not in ("__init__.py", "__main__.py"))
    toolkit = run_tests(compiled_py, tests, deselect)

    # What a user would pick instead: compile and build in place, two jobs.
    copy = os.path.join(OUT, "cythonize", module)
    shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
    shutil.copytree(pkg, copy)
    cythonize = os.path.join(os.path.dirname(sys.executable), "cythonize")
    start = time.perf_counter()
    subprocess.run([cythonize, "-j", "2", "-b", "-3", "-q", module], cwd=os.path.dirname(copy), check=True,
                   capture_output=True)
    cythonize_s = time.perf_counter() - start

    print(f"{args.package}: {len(compiled)} compiled modules, {len(leftover)} plain modules left in the wheel")
    print(f"  compile + wheel, toolkit:      {toolkit_s:7.2f} s")
    print(f"  compile in place, cythonize:   {cythonize_s:7.2f} s")
    print(f"  toolkit / cythonize -j 2:      {toolkit_s / cythonize_s:7.2f}")
    print(f"  tests, pure sources:           {pure[1]}")
    print(f"  tests, compiled wheel:         {toolkit[1]}")
    if deselect:
        print(f"  left out in both runs:         {', '.join(deselect)}")
    sys.exit(0 if toolkit[0] == pure[0] == 0 else 1)


if __name__ == "__main__":
    main()
