#!/usr/bin/env bash
# Runs every test: sets everything up, builds and runs the C++ unit tests, then the
# Python tests against the installed package. The servers the tests need (Redis,
# plain and TLS) are started on free loopback ports by the test fixtures themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
scripts/setup.sh

cmake -S . -B build/cpp-tests -G Ninja -DORVANE_BUILD_TESTS=ON \
      -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/cpp-tests
if [ -x build/cpp-tests/orvane_cpp_tests ]; then
  ctest --test-dir build/cpp-tests --output-on-failure
fi

"$PYTHON" -m pytest -q "$@"

# Smoke run of the benchmarks: checks that every peer does the same work, not speed.
"$PYTHON" bench/run.py --quick --installed >/dev/null
echo "benchmark smoke run: ok"
