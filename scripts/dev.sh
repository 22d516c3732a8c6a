#!/usr/bin/env bash
# One entry point for working on kelvor_build. Every command first makes sure
# the machine has what it needs (Debian packages, the virtual environments,
# the Python dependencies, a fresh build of the package) and is quick when
# all of that is already there.
#
#   scripts/dev.sh example   compile the bundled example package and run it from its wheel
#   scripts/dev.sh test      run the test suite (extra arguments go to pytest)
#   scripts/dev.sh bench X   run benchmarks/X.py
#   scripts/dev.sh sanitize  run the tests against an AddressSanitizer + UBSan build, then restore the normal one
#   scripts/dev.sh setup     only the set-up
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
VENV=$ROOT/.venv          # the interpreter that builds and tests the package
ALT_VENV=$ROOT/.venv-alt  # a second interpreter of another minor version, for multi-interpreter builds
APT_PACKAGES=(g++ cmake pkg-config libssl-dev libcpp-httplib-dev libmicrohttpd-dev libsimdjson-dev zlib1g-dev libbrotli-dev distcc)

log() { printf '\033[1m[dev]\033[0m %s\n' "$*" >&2; }

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

ensure_apt() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing Debian packages: ${missing[*]}"
    sudo_if_needed apt-get update -qq
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Python runs with -P everywhere here: the repo's own kelvor_build/ folder
# holds the sources, not the built modules, and must not shadow the install.

# Usable interpreters "X.Y path", newest first: pyenv's builds, then PATH.
list_pythons() {
  local seen=" " p v
  for p in "$HOME"/.pyenv/versions/3.*/bin/python3 /usr/local/bin/python3.* /usr/bin/python3.*; do
    [ -x "$p" ] || continue
    v=$("$p" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || continue
    case "$seen" in *" $v "*) continue ;; esac
    "$p" -c 'import venv, ensurepip' 2>/dev/null || continue
    seen="$seen$v "
    echo "$v $p"
  done | sort -t. -k1,1nr -k2,2nr
}

pick_main_python() {
  local all; all=$(list_pythons)
  local want; want=$(echo "$all" | awk '$1=="3.13"{print $2; exit}')
  [ -n "$want" ] || want=$(echo "$all" | awk '{split($1,v,"."); if (v[2] >= 11) {print $2; exit}}')
  [ -n "$want" ] || { log "no CPython 3.11 or newer found"; exit 1; }
  echo "$want"
}

ensure_venv() {
  if [ ! -x "$VENV/bin/python" ]; then
    local py; py=$(pick_main_python)
    log "creating $VENV with $py"
    "$py" -m venv "$VENV"
  fi
  local stamp=$VENV/.deps-stamp sum
  sum=$(sha256sum pyproject.toml | cut -c1-16)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$sum" ]; then
    log "installing Python dependencies into $VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
    # Build requirements too: the package is built without isolation, against this venv.
    "$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.4" \
      $("$VENV/bin/python" - <<'PY'
import tomllib
p = tomllib.load(open("pyproject.toml", "rb"))["project"]
print(" ".join(repr(d).strip("'") for d in p["dependencies"] + p["optional-dependencies"]["test"]))
PY
)
    echo "$sum" > "$stamp"
  fi
}

ensure_alt_venv() {
  local main_v; main_v=$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  if [ ! -x "$ALT_VENV/bin/python" ]; then
    local alt; alt=$(list_pythons | awk -v m="$main_v" '$1!=m {split($1,v,"."); if (v[2] >= 9) {print $2; exit}}')
    if [ -z "$alt" ]; then log "no second interpreter found; multi-interpreter tests will be skipped"; return; fi
    log "creating $ALT_VENV with $alt"
    "$alt" -m venv "$ALT_VENV"
  fi
  if [ ! -f "$ALT_VENV/.deps-stamp" ]; then
    "$ALT_VENV/bin/python" -m pip install -q --upgrade pip
    "$ALT_VENV/bin/python" -m pip install -q Cython setuptools build wheel
    touch "$ALT_VENV/.deps-stamp"
  fi
}

# Warnings are errors in every build made here (a user's pip install keeps them warnings).
WERROR=-Ccmake.define.KELVOR_WERROR=ON

# The package's runtime dependencies as wheels, so that tests can run build
# front ends in isolated mode (which install the backend and what it needs
# into a fresh environment) without reaching an index.
WHEELHOUSE=$ROOT/.wheelhouse
ensure_wheelhouse() {
  local stamp=$WHEELHOUSE/.stamp sum
  sum=$(sha256sum pyproject.toml | cut -c1-16)
  [ "$(cat "$stamp" 2>/dev/null)" = "$sum" ] && return
  log "downloading the runtime dependencies' wheels into $WHEELHOUSE"
  rm -rf "$WHEELHOUSE"
  "$VENV/bin/python" -m pip download -q --only-binary :all: -d "$WHEELHOUSE" $("$VENV/bin/python" - <<'PY'
import tomllib
print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["dependencies"]))
PY
)
  echo "$sum" > "$stamp"
}

build_package() {
  log "building kelvor_build"
  local out rc=0
  # A failed build must not leave the previous install to be tested.
  out=$("$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps "$WERROR" . 2>&1) || rc=$?
  printf '%s\n' "$out" | grep -v "^$" >&2 || true
  if [ $rc -ne 0 ] || ! "$VENV/bin/python" -P -c "import kelvor_build.belmith"; then
    log "the build failed; rerun with: $VENV/bin/python -m pip install -v --no-build-isolation --no-deps $WERROR ."
    exit 1
  fi
}

setup() {
  ensure_apt
  ensure_venv
  ensure_alt_venv
  ensure_wheelhouse
  build_package
}

cmd=${1:-}
shift || true
case "$cmd" in
  setup) setup ;;
  example) setup; exec "$VENV/bin/python" -P examples/run_example.py "$@" ;;
  test)
    setup
    export KELVOR_ALT_PYTHON=${KELVOR_ALT_PYTHON:-$ALT_VENV/bin/python}
    export KELVOR_WHEELHOUSE=${KELVOR_WHEELHOUSE:-$WHEELHOUSE}
    exec "$VENV/bin/python" -P -m pytest -p no:cacheprovider "$@" ;;
  sanitize)
    setup
    log "building kelvor_build with AddressSanitizer and UBSan (build/asan)"
    "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps "$WERROR" \
      -Ccmake.define.KELVOR_SANITIZE=ON -Cbuild-dir=build/asan .
    rc=0
    # KELVOR_SANITIZED tells memory measurements the allocator is the sanitizer's.
    # The runtimes are preloaded into the (uninstrumented) interpreter; PyCryptodome
    # must not load its helpers with RTLD_DEEPBIND, which the sanitizers refuse.
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
      ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      PYCRYPTODOME_DISABLE_DEEPBIND=1 KELVOR_SANITIZED=1 KELVOR_ALT_PYTHON=${KELVOR_ALT_PYTHON:-$ALT_VENV/bin/python} \
      "$VENV/bin/python" -P -m pytest -p no:cacheprovider "$@" || rc=$?
    build_package
    exit $rc ;;
  bench)
    setup
    "$VENV/bin/python" -c "import aiohttp, fastapi, uvicorn" 2>/dev/null ||
      "$VENV/bin/python" -m pip install -q aiohttp fastapi uvicorn
    b=$1; shift; exec "$VENV/bin/python" -P "benchmarks/$b.py" "$@" ;;
  *) sed -n '2,12p' "$0"; exit 2 ;;
esac
