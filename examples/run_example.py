"""The main job on the bundled example package, end to end:

1. the build driver compiles every module of examples/wordstats with Cython and
   packs one wheel per interpreter the set-up prepared (.venv and .venv-alt);
2. each wheel is installed into a fresh virtual environment of its own
   interpreter and run there, showing that its modules are extension modules;
3. the remote road on 127.0.0.1: a package index (pypiserver) and a build
   server (`kelvor-build-server`) are started, the driver uploads the sources
   to the server, which compiles, packs and publishes the wheel to the index;
   pip installs it from the index into a fresh venv and runs it.

Run from the repository root:  scripts/dev.sh example  [--no-remote]
Results land in examples/out/; the builders' logs in ./logs/.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import venv

from kelvor_build.quorvan import KelvorBuildMain

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PACKAGE = "wordstats"
VERSION = "1.0.0"
SOURCES = os.path.join(HERE, PACKAGE)
OUT = os.path.join(HERE, "out")
ALT_PYTHON = os.path.join(ROOT, ".venv-alt", "bin", "python")


def step(text):
    print(f"\n== {text}", flush=True)


def run(*args, env=None):
    print("$ " + " ".join(args), flush=True)
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    sys.stdout.write(done.stdout)
    if done.returncode:
        sys.stdout.write(done.stderr)
        sys.exit(f"command failed with status {done.returncode}")
    return done.stdout


def config(python_config, url_config=()):
    return {
        "name": PACKAGE, "sources": SOURCES, "target_path": OUT, "clear": True,
        "setup_config": {
            "version": VERSION, "description": "Word frequencies for plain text",
            "entry_points": {"console_scripts": [f"{PACKAGE}={PACKAGE}.__main__:main"]},
        },
        "python_config": python_config, "url_config": list(url_config),
    }


def fresh_venv(python, where):
    shutil.rmtree(where, ignore_errors=True)
    subprocess.run([python, "-m", "venv", "--without-pip", where], check=True)
    return os.path.join(where, "bin", "python")


def install_and_run(env_python, *pip_args):
    run(sys.executable, "-m", "pip", "--python", env_python, "--disable-pip-version-check", "install", "-q",
        *pip_args)
    run(env_python, "-m", PACKAGE)
    out = run(env_python, "-c", f"import {PACKAGE}.counter as c, {PACKAGE}.text.tokenize as t;"
                                "print(c.__file__); print(t.__file__)")
    if not all(f.endswith(".so") for f in out.split()):
        sys.exit("expected extension modules, got: " + out)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(argv, url, cwd, env):
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=open(os.path.join(cwd, "server.log"), "wb"),
                            stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while True:
        try:
            urllib.request.urlopen(url, timeout=1).close()
            return proc
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                sys.exit(f"{argv[0]} did not start; see {cwd}/server.log")
            time.sleep(0.1)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(30)


def local_builds():
    pythons = [sys.executable] + ([ALT_PYTHON] if os.path.exists(ALT_PYTHON) else [])
    step(f"the driver compiles {PACKAGE} and packs a wheel for each of {len(pythons)} interpreters")
    wheels, _ = KelvorBuildMain()._build_ext_wheel(config(pythons))
    for python, wheel in zip(pythons, wheels):
        print("   ", os.path.relpath(wheel, ROOT))
    for i, (python, wheel) in enumerate(zip(pythons, wheels)):
        step(f"install {os.path.basename(wheel)} into a fresh venv of its interpreter and run it")
        install_and_run(fresh_venv(python, os.path.join(OUT, f"venv{i}")), "--no-deps", "--no-index", wheel)


def remote_build():
    step("the remote road: a package index and a build server on 127.0.0.1")
    work = tempfile.mkdtemp(prefix="kelvor-example-")
    index_dir, server_dir = os.path.join(work, "index"), os.path.join(work, "server")
    os.makedirs(index_dir)
    os.makedirs(server_dir)
    index_port, server_port = free_port(), free_port()
    index_url, server_url = f"http://127.0.0.1:{index_port}", f"http://127.0.0.1:{server_port}"
    twine_env = {"TWINE_REPOSITORY_URL": index_url + "/", "TWINE_USERNAME": "kelvor", "TWINE_PASSWORD": "kelvor",
                 "TWINE_NON_INTERACTIVE": "1"}
    os.environ.update(twine_env)  # our own twine uploads (none here: no local interpreters)
    env = {**os.environ, **twine_env, "KELVOR_BUILD_HOST": "127.0.0.1"}
    index = start([sys.executable, "-m", "pypiserver", "run", "-i", "127.0.0.1", "-p", str(index_port),
                   "-a", ".", "-P", ".", "--disable-fallback", index_dir], index_url + "/simple/", work, env)
    server_cmd = os.path.join(os.path.dirname(sys.executable), "kelvor-build-server")
    server = start([server_cmd, "--port", str(server_port)], server_url + "/", server_dir, env)
    try:
        print(f"    index {index_url}, build server {server_url} (working in {server_dir})")
        step("the driver hands the build to the server; the server compiles, packs and publishes")
        wheels, failures = KelvorBuildMain()._build_ext_wheel_pypi(config([], [server_url]))
        if failures:
            sys.exit(f"the remote build failed: {failures}; see {server_dir}/server.log")
        print("    the index now holds:", ", ".join(sorted(os.listdir(index_dir))))
        step("pip installs the published wheel from the index into a fresh venv and runs it")
        install_and_run(fresh_venv(sys.executable, os.path.join(OUT, "venv-remote")),
                        "--index-url", index_url + "/simple/", f"{PACKAGE}=={VERSION}")
    finally:
        stop(server)
        stop(index)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--no-remote", action="store_true", help="skip the build server and package index")
    args = ap.parse_args()
    os.makedirs("logs", exist_ok=True)  # the builders append their children's output here
    local_builds()
    if not args.no_remote:
        remote_build()
    print(f"\nDone: the compiled {PACKAGE} ran from every wheel.")


if __name__ == "__main__":
    main()
