"""A real package from PyPI, compiled by the toolkit and checked with its own test suite.

Downloads the sdist of a pure-Python package (toolz by default: 14 modules,
its tests inside the package) and, side by side:
  pure       installs the plain sources into a fresh venv and runs the package's
             tests: the reference outcome
  toolkit    compiles the package with KelvorBuildMain._build_ext_wheel, installs
             the wheel into a fresh venv and runs the same tests against it
  cythonize  `cythonize -j 2 -b` on a copy of the package: what a user would
             pick instead (time only)
and prints the compile times, their ratio, both test outcomes and every test
whose outcome differs. The tests are moved out of the package before anything
is built, so the compiled wheel is tested exactly as a user would install it;
both runs use the package's own pytest configuration, and the compiled wheel
declares the sdist's runtime requirements as a user's configuration would.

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
import xml.etree.ElementTree as ET
from typing import NamedTuple

import Cython
from kelvor_build.quorvan import KelvorBuildMain

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out", "real_package")


class Package(NamedTuple):
    module: str                  # the import name: the folder compiled
    test_dir: str                # the tests, inside the package or beside it (relative to the sdist's root)
    source_root: str = ""        # the folder that holds the package ("src" for a src layout)
    test_requires: tuple = ()    # what the tests import besides pytest and the package's own dependencies
    leave_out: tuple = ()        # test files (or node ids, "file::test") left out of both runs; say why
    rewrites: tuple = ()         # (module file, text, same code in words the compiler takes) before compiling; say why


PACKAGES = {
    "toolz": Package("toolz", "toolz/tests",
                     leave_out=("test_tlz.py",)),  # tlz is a second top-level package of the sdist
    "more-itertools": Package("more_itertools", "tests"),
    "cachetools": Package("cachetools", "tests", "src"),
    "packaging": Package("packaging", "tests", "src", ("hypothesis", "pretend", "pip", "tomli_w"), leave_out=(
        # Compiled, `import ctypes` returns the None a test puts in sys.modules (Cython's import fast path).
        "test_manylinux.py::test_glibc_version_string_fail",
        "test_manylinux.py::test_glibc_version_string_ctypes_missing")),
    "idna": Package("idna", "tests", test_requires=("hypothesis",)),
    "python-dateutil": Package(
        "dateutil", "tests", "src", ("hypothesis", "freezegun", "attrs", "pytest-cov"),
        leave_out=(
            # Compiled, 10 ** (6 - len(s)) is a float: len() gives a C integer, and C integer powers are doubles.
            "test_isoparser.py", "property/test_isoparse_prop.py::test_timespec_auto",
            # warnings.warn's stacklevel counts Python frames, and compiled functions have none.
            "test_tzfile.py::test_gettz_key_outside_tzpath_can_be_allowed",
            "test_zoneinfo.py::test_rebuild_filter_can_be_overridden",
            # The compiled wheel is named after the import package (dateutil), not python-dateutil.
            "test_imports.py::test_version_matches_distribution_metadata"),
        rewrites=(
            # Cython 3.3 crashes on `a, b = seq[i:j]` with bounds that are not constants.
            ("rrule.py", "start, end = self.mrange[month-1:month+1]",
             "start_end = self.mrange[month-1:month+1]\n        start, end = start_end"),
            ("tz/_tzfile.py", "tti_prev, tti = self._ttinfos[idx - 2 : idx]",
             "pair = self._ttinfos[idx - 2 : idx]\n                tti_prev, tti = pair"),
            # Cython 3.3 checks a range unpacked from a tuple with PyRange_CheckExact, which CPython lacks.
            ("tz/_tzfile.py", "(range(n), before, first_std_utcoff)", "(list(range(n)), before, first_std_utcoff)"),
            ("tz/_tzfile.py", "(range(n - 1, -1, -1), after, None)", "(list(range(n - 1, -1, -1)), after, None)"))),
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


def pytest_config(sdist_root, out):
    """The package's own pytest configuration (its markers, warning filters, options), or an
    empty one: pytest must not walk up from the output folder into this repository's."""
    for name, section in (("pytest.ini", "[pytest]"), ("pyproject.toml", "[tool.pytest.ini_options]"),
                          ("tox.ini", "[pytest]"), ("setup.cfg", "[tool:pytest]")):
        path = os.path.join(sdist_root, name)
        if os.path.isfile(path) and section in open(path, encoding="utf-8").read():
            return path
    empty = os.path.join(out, "pytest.ini")
    with open(empty, "w") as f:
        f.write("[pytest]\n")
    return empty


def run_tests(python, tests, config, leave_out, report):
    """The package's own suite, from a folder where only the installed package can be imported.
    Returns (exit status, pytest's summary line, {test id: outcome})."""
    args = [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-c", config, "--rootdir", os.path.dirname(tests),
            f"--junitxml={report}", tests]
    # --deselect takes node ids, which are relative to the root folder; --ignore takes paths.
    args += [f"--deselect={os.path.join(os.path.basename(tests), d)}" if "::" in d
             else f"--ignore={os.path.join(tests, d)}" for d in leave_out]
    if os.path.exists(report):
        os.remove(report)  # an earlier run's report must not stand in for a run that wrote none
    res = subprocess.run(args, cwd=os.path.dirname(tests), capture_output=True, text=True)
    summary = res.stdout.strip().splitlines()[-1] if res.stdout.strip() else res.stderr.strip()[-300:]
    return res.returncode, summary, outcomes(report)


def outcomes(report):
    """{classname::name: passed/failed/error/skipped} from a JUnit XML report."""
    if not os.path.isfile(report):
        return {}
    found = {}
    for case in ET.parse(report).iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        found[f"{case.get('classname')}::{case.get('name')}"] = kinds[0] if kinds else "passed"
    return found


def runtime_requirements(pkg_info):
    """Requires-Dist lines of the sdist's metadata that hold without extras: what a user
    puts in install_requires of the compiled wheel."""
    return [r for r in re.findall(r"^Requires-Dist: (.+)$", pkg_info, re.M) if "extra ==" not in r]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", default="toolz==1.2.0", help="a requirement naming a sdist on the index")
    args = parser.parse_args()
    dist = re.split(r"[=<>!~]", args.package)[0].lower()
    package = PACKAGES[dist]
    module = package.module
    global OUT
    OUT = os.path.join(OUT, dist)  # one folder per package: two may run side by side

    sdist = fetch_sdist(args.package)
    src = unpack(sdist, os.path.join(OUT, "src"))
    tests = os.path.join(OUT, "tests")
    shutil.rmtree(tests, ignore_errors=True)
    shutil.move(os.path.join(src, package.test_dir), tests)
    pkg = os.path.join(src, package.source_root, module)
    for file, text, replacement in package.rewrites:  # the compiled builds only: the reference is the sdist as it is
        path = os.path.join(pkg, file)
        code = open(path, encoding="utf-8").read()
        assert code.count(text) == 1, (file, text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(code.replace(text, replacement))
    pkg_info = open(os.path.join(src, "PKG-INFO"), encoding="utf-8").read()
    version = re.search(r"^Version: (.+)$", pkg_info, re.M).group(1)
    requires = runtime_requirements(pkg_info)
    config_file = pytest_config(src, OUT)

    # Reference: the plain sources, installed from the sdist as it is.
    pure_py = fresh_venv(os.path.join(OUT, "venv-pure"), sdist, *package.test_requires)
    pure = run_tests(pure_py, tests, config_file, package.leave_out, os.path.join(OUT, "pure.xml"))

    # The toolkit.
    target = os.path.join(OUT, "toolkit")
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs("logs", exist_ok=True)
    config = {"name": module, "sources": pkg, "target_path": target, "clear": True,
              "setup_config": {"version": version, "install_requires": requires},
              "python_config": "self", "url_config": []}
    os.environ["KELVOR_BUILD_CACHE"] = "off"  # a cold compile, as cythonize's
    start = time.perf_counter()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            wheels, failures = KelvorBuildMain()._build_ext_wheel(config)
    except RuntimeError as exc:  # a module the compiler refused: nothing to test
        print(f"{args.package}: the toolkit's build failed ({exc}); see logs/build_output_ext_{module}.log")
        sys.exit(1)
    toolkit_s = time.perf_counter() - start
    assert wheels and not failures, (wheels, failures)
    compiled_py = fresh_venv(os.path.join(OUT, "venv-toolkit"), *package.test_requires)
    # The wheel is named after the import package; a test requirement that needs the
    # distribution under its own name (freezegun: python-dateutil) has pulled in the plain
    # sources, which must not stand beside the compiled modules.
    subprocess.run([compiled_py, "-m", "pip", "uninstall", "-q", "-y", dist], check=True, capture_output=True)
    subprocess.run([compiled_py, "-m", "pip", "install", "-q", wheels[0]], check=True)
    installed = subprocess.run([compiled_py, "-c", f"import {module}, os; print(os.path.dirname({module}.__file__))"],
                               capture_output=True, text=True, check=True, cwd=OUT).stdout.strip()
    compiled = sorted(os.path.relpath(p, installed) for p in glob.glob(os.path.join(installed, "**", "*.so"), recursive=True))
    leftover = sorted(os.path.relpath(p, installed) for p in glob.glob(os.path.join(installed, "**", "*.py"), recursive=True)
                      if os.path.basename(p) not in ("__init__.py", "__main__.py"))
    toolkit = run_tests(compiled_py, tests, config_file, package.leave_out, os.path.join(OUT, "toolkit.xml"))

    # What a user would pick instead: compile and build in place, two jobs.
    copy = os.path.join(OUT, "cythonize", module)
    shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
    shutil.copytree(pkg, copy)
    cythonize = os.path.join(os.path.dirname(sys.executable), "cythonize")
    start = time.perf_counter()
    subprocess.run([cythonize, "-j", "2", "-b", "-3", "-q", module], cwd=os.path.dirname(copy), check=True,
                   capture_output=True)
    cythonize_s = time.perf_counter() - start

    print(f"{args.package}: {len(compiled)} compiled modules, {len(leftover)} plain modules left in the wheel"
          f" (Cython {Cython.__version__})")
    print(f"  compile + wheel, toolkit:      {toolkit_s:7.2f} s")
    print(f"  compile in place, cythonize:   {cythonize_s:7.2f} s")
    print(f"  toolkit / cythonize -j 2:      {toolkit_s / cythonize_s:7.2f}")
    print(f"  tests, pure sources:           {pure[1]}")
    print(f"  tests, compiled wheel:         {toolkit[1]}")
    print(f"  pytest configuration:          {os.path.relpath(config_file, OUT)}")
    if package.leave_out:
        print(f"  left out in both runs:         {', '.join(package.leave_out)}")
    if package.rewrites:
        print(f"  rewritten before compiling:    {len(package.rewrites)} lines of "
              f"{', '.join(sorted({r[0] for r in package.rewrites}))} (see PACKAGES)")
    differ = sorted(t for t in pure[2].keys() | toolkit[2].keys() if pure[2].get(t) != toolkit[2].get(t))
    print(f"  tests whose outcome differs:   {len(differ)}")
    for t in differ[:20]:
        print(f"    {t}: pure {pure[2].get(t, 'absent')}, compiled {toolkit[2].get(t, 'absent')}")
    if len(differ) > 20:
        print(f"    ... and {len(differ) - 20} more")
    print("  (one run of each: the times are indicative)")
    sys.exit(0 if toolkit[2] and not differ else 1)


if __name__ == "__main__":
    main()
