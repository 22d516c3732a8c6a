"""How much the toolkit adds to compiling a package one file at a time.

Generates a package of 20 ordinary modules (about 60 lines each) and times,
side by side in each round:
  toolkit   build_cython_extensions on the package
  shell     the same per-file children (`python setup.py build_ext` on the same
            rendered scripts) started by a plain shell loop: the floor of this design
  cythonize `cythonize -j 2 -b` on a copy of the package, in one process: what a
            user would pick instead
and prints the medians and the ratios toolkit/shell and toolkit/cythonize.

    .venv/bin/python -P benchmarks/compile_per_file.py [--rounds N]
"""

import argparse
import contextlib
import io
import os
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


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    pkg = os.path.join(OUT, "src", NAME)
    generate_package(pkg)
    os.makedirs("logs", exist_ok=True)  # where the toolkit appends its children's output
    cythonize = os.path.join(os.path.dirname(sys.executable), "cythonize")
    times = {"toolkit": [], "shell": [], "cythonize": []}

    def run_toolkit():
        target = os.path.join(OUT, "toolkit")
        shutil.rmtree(target, ignore_errors=True)  # a fresh work folder each time
        with contextlib.redirect_stdout(io.StringIO()):
            return timed(lambda: belmith.build_cython_extensions(pkg, NAME, target_path=target))

    def run_shell():
        script = shell_loop_setup(pkg, os.path.join(OUT, "shell"))
        return timed(lambda: subprocess.run(["bash", "-c", script], check=True))

    def run_cythonize():
        copy = os.path.join(OUT, "cythonize", NAME)
        shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
        shutil.copytree(pkg, copy)
        return timed(lambda: subprocess.run([cythonize, "-j", "2", "-b", "-3", "-q", NAME],
                                            cwd=os.path.dirname(copy), check=True, capture_output=True))

    runners = [("toolkit", run_toolkit), ("shell", run_shell), ("cythonize", run_cythonize)]
    for r in range(args.rounds):
        # Rotate the order so that no contender always runs first on a busy machine.
        for k, run in runners[r % 3:] + runners[:r % 3]:
            times[k].append(run())
        print(f"round {r + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in times.items()), flush=True)

    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"\n{MODULES} modules, {args.rounds} rounds, medians:")
    for k, v in med.items():
        print(f"  {k:<10} {v:7.2f} s")
    print(f"toolkit / shell loop:     {med['toolkit'] / med['shell']:.3f}  (must be <= 1.05)")
    print(f"toolkit / cythonize -j 2: {med['toolkit'] / med['cythonize']:.2f}")

    # The same two runs with a child that does nothing (/bin/true): what is
    # left is the toolkit's own walk, rendering, copies and spawning.
    noop = {"toolkit": [], "shell": []}
    for _ in range(5):
        target = os.path.join(OUT, "noop")
        shutil.rmtree(target, ignore_errors=True)
        with contextlib.redirect_stdout(io.StringIO()):
            noop["toolkit"].append(timed(lambda: belmith.build_cython_extensions(
                pkg, NAME, python="/bin/true", target_path=target)))
        script = shell_loop_setup(pkg, os.path.join(OUT, "shell-noop"), python="/bin/true")
        noop["shell"].append(timed(lambda: subprocess.run(["bash", "-c", script], check=True)))
    nmed = {k: statistics.median(v) for k, v in noop.items()}
    print(f"\nno-op children (/bin/true), 5 rounds, medians: toolkit {nmed['toolkit'] * 1000:.1f} ms, "
          f"shell loop {nmed['shell'] * 1000:.1f} ms")
    print(f"toolkit's own cost per file: {(nmed['toolkit'] - nmed['shell']) / MODULES * 1000:+.2f} ms "
          f"next to a shell loop")


if __name__ == "__main__":
    main()
