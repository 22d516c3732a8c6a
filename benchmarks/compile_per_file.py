"""The per-file compile: the toolkit against what a user would pick instead,
and against the floor of its own design.

Generates a package of 20 ordinary modules (about 60 lines each) and times,
side by side in each round:
  default   build_cython_extensions with its default jobs, module cache empty
            (children forked from one interpreter that imported the compile
            tools once)
  no-fork   the same with every child started from nothing
            (KELVOR_BUILD_FORK_SERVER=off), no cache
  jobs=1    the same, one child at a time, no cache
  shell     the same per-file children as jobs=1 (`python setup.py build_ext`
            on the same rendered scripts) started by a plain shell loop: the
            floor of this design
  cythonize `cythonize -j 2 -b` on a copy of the package, in one process
            (Cython in two workers, then build_ext with two parallel compiles):
            what a user would pick instead
and then, once: rebuilds with one module changed (cache warm) as in an edit
loop, the first of this process (which starts the warm interpreter), the next
ones (which find it), and some in a fresh process, as from the command line; a
rebuild with nothing changed; the wheel step with and without an isolated build
environment; the total size of the compiled modules against a build with
debug information (KELVOR_BUILD_DEBUG=1, what every build gave before), and
the toolkit's own cost with children that do nothing.

    .venv/bin/python -P benchmarks/compile_per_file.py [--rounds N]
"""

import argparse
import contextlib
import io
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

from kelvor_build import belmith

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out", "compile_per_file")
NAME = "benchpkg"
MODULES = 20

MODULE_TEMPLATE = '''"""Generated module {i}: small numeric and text utilities."""

from collections import defaultdict


class Accumulator{i}:
    def __init__(self, scale={i}):
        self.scale = scale
        self.values = []

    def add(self, value):
        self.values.append(value * self.scale)
        return self

    def mean(self):
        return sum(self.values) / len(self.values) if self.values else 0.0

    def spread(self):
        return max(self.values) - min(self.values) if self.values else 0.0


def primes_below(n):
    sieve = [True] * max(n, 2)
    sieve[0] = sieve[1] = False
    for k in range(2, int(n ** 0.5) + 1):
        if sieve[k]:
            for m in range(k * k, n, k):
                sieve[m] = False
    return [k for k, ok in enumerate(sieve) if ok]


def word_lengths(text):
    groups = defaultdict(list)
    for word in text.split():
        groups[len(word)].append(word.lower())
    return {{length: sorted(set(words)) for length, words in groups.items()}}


def fib(n):
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a


def checksum(data, modulus=65521):
    a, b = 1, 0
    for byte in data:
        a = (a + byte) % modulus
        b = (b + a) % modulus
    return (b << 16) | a


def describe(values):
    acc = Accumulator{i}()
    for v in values:
        acc.add(v)
    return {{"mean": acc.mean(), "spread": acc.spread(), "fib": fib(len(values) + {i})}}
'''


def generate_package(root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    with open(os.path.join(root, "__init__.py"), "w") as f:
        f.write('"""Benchmark package."""\n')
    for i in range(MODULES):
        with open(os.path.join(root, f"mod{i:02d}.py"), "w") as f:
            f.write(MODULE_TEMPLATE.format(i=i))


def shell_loop_setup(pkg, work, python=sys.executable):
    """One folder per module with the script the toolkit renders for it, and
    the shell loop that runs them; written outside the timed part."""
    shutil.rmtree(work, ignore_errors=True)
    dirs = []
    for i in range(MODULES):
        d = os.path.join(work, f"m{i:02d}")
        os.makedirs(d)
        lib = os.path.join(work, "ext", NAME)
        context = {"name": f"mod{i:02d}", "source": os.path.join(pkg, f"mod{i:02d}.py"),
                   "build_dir": os.path.join(d, "build"), "build_lib": lib, "completed_path": lib,
                   "qualified_name": f"{NAME}.mod{i:02d}"}
        with open(os.path.join(d, "setup.py"), "w") as f:
            f.write(belmith._render_setup_content(context))
        dirs.append(d)
    lines = ["set -e", f'mkdir -p "{work}/ext/{NAME}"', f'cp "{pkg}/__init__.py" "{work}/ext/{NAME}/"']
    lines += [f'(cd "{d}" && "{python}" setup.py build_ext >> "{work}/log" 2>&1)' for d in dirs]
    return "\n".join(lines)


CPU = {}  # contender -> CPU seconds of its children, per run


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(fn, cpu_key=None):
    """Wall seconds of fn(); with cpu_key, the CPU seconds its children used are
    recorded too: on a shared machine they move far less than the wall time."""
    start, cpu = time.perf_counter(), children_cpu()
    fn()
    if cpu_key:
        CPU.setdefault(cpu_key, []).append(children_cpu() - cpu)
    return time.perf_counter() - start


def total_module_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files
               if f.endswith(".so"))


# A rebuild as from the command line: a new process, no warm interpreter; prints the build's seconds.
FRESH_REBUILD = """
import contextlib, io, sys, time
from kelvor_build import belmith
start = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    belmith.build_cython_extensions(sys.argv[1], sys.argv[2], target_path=sys.argv[3])
print(time.perf_counter() - start)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--modules", type=int, default=MODULES, help="a smaller package for a quick try")
    args = parser.parse_args()
    globals()["MODULES"] = args.modules

    pkg = os.path.join(OUT, "src", NAME)
    generate_package(pkg)
    os.makedirs("logs", exist_ok=True)  # where the toolkit appends its children's output
    cythonize = os.path.join(os.path.dirname(sys.executable), "cythonize")
    cache = os.path.join(OUT, "cache")
    os.environ["KELVOR_BUILD_CACHE"] = cache  # never the user's own cache
    times = {"default": [], "no-fork": [], "jobs=1": [], "shell": [], "cythonize": []}

    def toolkit(target, cpu_key=None, **kw):
        target = os.path.join(OUT, target)
        shutil.rmtree(target, ignore_errors=True)  # a fresh work folder each time

        def build():
            belmith.build_cython_extensions(pkg, NAME, target_path=target, **kw)
            if cpu_key:
                # The forked children's CPU time reaches this process when their
                # server ends, not while it is kept warm for the next build.
                belmith._release_fork_servers()

        with contextlib.redirect_stdout(io.StringIO()):
            return timed(build, cpu_key)

    def run_default():
        shutil.rmtree(cache, ignore_errors=True)  # cold: the cache is empty
        belmith._release_fork_servers()  # and no warm interpreter is left from an earlier build
        return toolkit("toolkit", "default")

    def run_serial():
        os.environ["KELVOR_BUILD_CACHE"] = "off"
        try:
            return toolkit("toolkit-serial", "jobs=1", jobs=1)
        finally:
            os.environ["KELVOR_BUILD_CACHE"] = cache

    def run_no_fork():
        os.environ.update(KELVOR_BUILD_CACHE="off", KELVOR_BUILD_FORK_SERVER="off")
        try:
            return toolkit("toolkit-no-fork", "no-fork")
        finally:
            os.environ["KELVOR_BUILD_CACHE"] = cache
            del os.environ["KELVOR_BUILD_FORK_SERVER"]

    def run_shell():
        script = shell_loop_setup(pkg, os.path.join(OUT, "shell"))
        return timed(lambda: subprocess.run(["bash", "-c", script], check=True), "shell")

    def run_cythonize():
        copy = os.path.join(OUT, "cythonize", NAME)
        shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
        shutil.copytree(pkg, copy)
        return timed(lambda: subprocess.run([cythonize, "-j", "2", "-b", "-3", "-q", NAME],
                                            cwd=os.path.dirname(copy), check=True, capture_output=True),
                     "cythonize")

    runners = [("default", run_default), ("no-fork", run_no_fork), ("jobs=1", run_serial), ("shell", run_shell),
               ("cythonize", run_cythonize)]
    for r in range(args.rounds):
        # Rotate the order so that no contender always runs first on a busy machine.
        turn = r % len(runners)
        for k, run in runners[turn:] + runners[:turn]:
            times[k].append(run())
        print(f"round {r + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in times.items()), flush=True)

    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"\n{MODULES} modules, {args.rounds} rounds, medians:")
    for k, v in med.items():
        print(f"  {k:<10} {v:7.2f} s")
    print(f"default / cythonize -j 2:  {med['default'] / med['cythonize']:.2f}  (must be <= 1.0, aim 0.8)")
    print(f"default / no-fork:         {med['default'] / med['no-fork']:.2f}")
    print(f"jobs=1 / shell loop:       {med['jobs=1'] / med['shell']:.3f}  (must be <= 1.05)")
    cpu = {k: statistics.median(v) for k, v in CPU.items()}
    print("CPU seconds of the children, medians: " + ", ".join(f"{k} {v:.1f}" for k, v in cpu.items()))
    print(f"  default / cythonize: {cpu['default'] / cpu['cythonize']:.2f}; "
          f"default / no-fork: {cpu['default'] / cpu['no-fork']:.2f}; "
          f"jobs=1 / shell loop: {cpu['jobs=1'] / cpu['shell']:.3f}")

    # Warm cache: the last cold default build filled it (rounds rotate, so fill it once more).
    toolkit("toolkit")

    def change(i):
        with open(os.path.join(pkg, f"mod{i:02d}.py"), "a") as f:
            f.write("\n\ndef added():\n    return 7\n")

    # An edit loop: the first rebuild starts the warm interpreter, the next ones find it.
    edits = iter(range(MODULES))
    change(next(edits))
    first = toolkit("toolkit")
    warm_runs = []
    for _ in range(3):
        change(next(edits))
        warm_runs.append(toolkit("toolkit"))
    one = statistics.median(warm_runs)
    target = os.path.join(OUT, "toolkit")
    fresh_runs = []
    for _ in range(3):
        change(next(edits))
        shutil.rmtree(target, ignore_errors=True)
        fresh_runs.append(float(subprocess.run([sys.executable, "-P", "-c", FRESH_REBUILD, pkg, NAME, target],
                                               check=True, capture_output=True, text=True).stdout.split()[-1]))
    fresh = statistics.median(fresh_runs)
    none = toolkit("toolkit")
    generate_package(pkg)
    print(f"\none module changed:  {one:6.2f} s = {one / med['default']:.3f} x cold  (must be <= 0.1), "
          "median of 3 rebuilds after an earlier one in this process")
    print(f"  the first such rebuild of this process: {first:6.2f} s = {first / med['default']:.3f} x cold; "
          f"in a fresh process (median of 3): {fresh:6.2f} s = {fresh / med['default']:.3f} x cold "
          "(the imports not warm)")
    print(f"nothing changed:     {none:6.2f} s = {none / med['default']:.3f} x cold  (must be <= 0.05)")

    # The compiled modules' size: lean against a build that keeps debug information.
    lean = total_module_bytes(os.path.join(OUT, "toolkit", "ext"))
    os.environ["KELVOR_BUILD_DEBUG"] = "1"
    os.environ["KELVOR_BUILD_CACHE"] = "off"
    toolkit("toolkit-debug")
    del os.environ["KELVOR_BUILD_DEBUG"]
    os.environ["KELVOR_BUILD_CACHE"] = cache
    debug = total_module_bytes(os.path.join(OUT, "toolkit-debug", "ext"))
    print(f"\ncompiled modules: {lean / 1024:.0f} KiB lean, {debug / 1024:.0f} KiB with debug information "
          f"({debug / lean:.1f}x)")

    # The wheel step on the compiled tree: the toolkit's call, then the build
    # front end itself in the same work folder, isolated and not.
    from kelvor_build import trenlow
    ext = os.path.join(OUT, "toolkit", "ext", NAME)
    wheel_out = os.path.join(OUT, "wheel")
    shutil.rmtree(wheel_out, ignore_errors=True)
    with contextlib.redirect_stdout(io.StringIO()):
        call = timed(lambda: trenlow.build_cython_wheel(ext, NAME, target_path=wheel_out, clear=False))
    work = os.path.join(wheel_out, "tmp")

    def front_end(*extra):
        shutil.rmtree(os.path.join(work, "dist"), ignore_errors=True)
        res = {}
        t = timed(lambda: res.update(p=subprocess.run([sys.executable, "-m", "build", "--wheel", *extra], cwd=work,
                                                      capture_output=True, text=True)))
        return t if res["p"].returncode == 0 else float("nan")

    isolated, plain = front_end(), front_end("--no-isolation")
    print(f"\nwheel step: build_cython_wheel {call:.2f} s; python -m build --wheel: isolated {isolated:.2f} s, "
          f"--no-isolation {plain:.2f} s ({isolated / plain:.1f}x)")

    # The same serial runs with a child that does nothing (/bin/true): what is
    # left is the toolkit's own walk, rendering, copies and spawning.
    noop = {"toolkit": [], "shell": []}
    for _ in range(5):
        target = os.path.join(OUT, "noop")
        shutil.rmtree(target, ignore_errors=True)
        with contextlib.redirect_stdout(io.StringIO()):
            noop["toolkit"].append(timed(lambda: belmith.build_cython_extensions(
                pkg, NAME, python="/bin/true", target_path=target, jobs=1)))
        script = shell_loop_setup(pkg, os.path.join(OUT, "shell-noop"), python="/bin/true")
        noop["shell"].append(timed(lambda: subprocess.run(["bash", "-c", script], check=True)))
    nmed = {k: statistics.median(v) for k, v in noop.items()}
    print(f"\nno-op children (/bin/true), 5 rounds, medians: toolkit {nmed['toolkit'] * 1000:.1f} ms, "
          f"shell loop {nmed['shell'] * 1000:.1f} ms")
    print(f"toolkit's own cost per file: {(nmed['toolkit'] - nmed['shell']) / MODULES * 1000:+.2f} ms "
          f"next to a shell loop")


if __name__ == "__main__":
    main()
