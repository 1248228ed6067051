#!/usr/bin/env bash
# Runs every test: sets everything up, checks the C++ sources' formatting, builds our
# C++ with warnings as errors and runs the C++ unit tests, runs them and the SQLite
# stores' tests under the address and undefined-behaviour sanitizers, checks the
# type stubs with mypy, runs the Python tests against the installed package and a
# smoke run of the benchmarks; then
# the Python tests again on the oldest and the newest Python the package admits,
# each in a virtual environment of its own (.venv-<version>) with its own stubs
# checked, where the machine has that Python (a missing one is reported and
# skipped). Arguments go to pytest.
#   ORVANE_TEST_PYTHONS  versions of those extra runs (default "3.10 3.13"; "" for none)
# The servers the tests need (Redis, plain and TLS; PostgreSQL; Spark) are started by
# the test fixtures themselves, on loopback only.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

# The package is built with warnings as errors on every Python the tests run.
export ORVANE_WERROR=ON
"$ROOT/scripts/setup.sh"

# The C++ sources as .clang-format lays them out (scripts/format.sh formats them).
cxx_sources | xargs clang-format --dry-run --Werror
echo "C++ formatting: ok"

# Our own code (libraries, modules, C++ tests, the benchmark's C++ peers) builds with
# warnings as errors.
cmake -S . -B build/cpp-tests -G Ninja -DORVANE_BUILD_TESTS=ON -DORVANE_WERROR=ON \
      -DPython_EXECUTABLE="$("$PYTHON" -c 'import sys; print(sys.executable)')" >/dev/null
cmake --build build/cpp-tests
cmake -S bench -B build/bench-peers -G Ninja -DORVANE_WERROR=ON >/dev/null
cmake --build build/bench-peers
[ -x build/cpp-tests/orvane_cpp_tests ] ||
  { echo "the C++ tests were not built (build/cpp-tests/orvane_cpp_tests is missing)"; exit 1; }
ctest --test-dir build/cpp-tests --output-on-failure --no-tests=error
# The C++ tests and the SQLite stores' tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (a build of its own, build/sanitize).
"$ROOT/scripts/sanitize.sh"

# The Iceberg store's tests (marker "spark") run here too: a local Spark session and
# a Spark Connect server, started by the fixtures in temporary directories.
export SPARK_LOCAL_IP=127.0.0.1
export SPARK_JARS_PACKAGES="org.apache.iceberg:iceberg-spark-runtime-3.5_2.12:1.12.0,org.xerial:sqlite-jdbc:3.43.0.0"
# The stubs, as a typed program sees them: tests/typed_calls.py calls every module's
# public operations, examples/ holds the README's programs; mypy --strict (configured
# in pyproject.toml) checks them against them, and checks the framework stand-in's own
# annotations (it ships py.typed).
check_types() {
  "$1" -m mypy --strict --no-error-summary tests/typed_calls.py examples/*.py &&
    (cd framework && "$1" -m mypy --strict --no-error-summary --namespace-packages \
       --explicit-package-bases orvane_utils orvane_data) &&
    echo "stub types ($("$1" -V)): ok"
}
# A user's own strict check of the examples, from a folder outside the project: the
# installed package's stubs and the framework's annotations (py.typed) are all they
# may rely on.
check_user_types() {
  local dir status=0
  dir=$(mktemp -d)
  cp examples/*.py "$dir/"
  (cd "$dir" && "$1" -m mypy --strict --no-error-summary --cache-dir=/dev/null ./*.py) || status=$?
  rm -rf "$dir"
  [ "$status" -eq 0 ] && echo "a user's strict check of the examples ($("$1" -V)): ok"
}
check_types "$PYTHON"
check_user_types "$PYTHON"
echo "Python tests on $("$PYTHON" -V)"
"$PYTHON" -m pytest -q "$@"

# Smoke run of the benchmarks: checks that every peer does the same work, not speed.
"$PYTHON" bench/run.py --quick --installed >/dev/null
mkdir -p bench/results
"$PYTHON" bench/iceberg.py --quick >/dev/null 2>bench/results/iceberg-smoke.log ||
  { tail -40 bench/results/iceberg-smoke.log; echo "Iceberg benchmark smoke run failed"; exit 1; }
echo "benchmark smoke run: ok"

# find_python VERSION: prints an interpreter of that version (pyenv's first), or fails.
find_python() {
  local candidates=() c
  candidates+=($(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$1".*/bin/python"$1" 2>/dev/null | sort -V -r))
  candidates+=("/usr/local/bin/python$1" "/usr/bin/python$1")
  for c in "${candidates[@]}"; do
    if [ -x "$c" ] && "$c" -c 'import venv' >/dev/null 2>&1; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

for version in ${ORVANE_TEST_PYTHONS-3.10 3.13}; do
  if ! base=$(find_python "$version"); then
    echo "Python $version not found on this machine: its test run is skipped"
    continue
  fi
  venv="$ROOT/.venv-$version"
  make_venv "$venv" "$base"
  PYTHON="$venv/bin/python" "$ROOT/scripts/setup.sh"
  check_types "$venv/bin/python"
  check_user_types "$venv/bin/python"
  echo "Python tests on $("$venv/bin/python" -V)"
  if "$venv/bin/python" -c 'import pyspark' 2>/dev/null; then
    "$venv/bin/python" -m pytest -q "$@"
  else  # PySpark 3.5 does not run on this Python: its Spark client is not installed
    "$venv/bin/python" -m pytest -q -m "not spark" "$@"
  fi
done
