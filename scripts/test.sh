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

# The Iceberg store's tests (marker "spark") run here too: a local Spark session and
# a Spark Connect server, started by the fixtures in temporary directories.
export SPARK_LOCAL_IP=127.0.0.1
export SPARK_JARS_PACKAGES="org.apache.iceberg:iceberg-spark-runtime-3.5_2.12:1.12.0,org.xerial:sqlite-jdbc:3.43.0.0"
"$PYTHON" -m pytest -q "$@"

# Smoke run of the benchmarks: checks that every peer does the same work, not speed.
"$PYTHON" bench/run.py --quick --installed >/dev/null
mkdir -p bench/results
"$PYTHON" bench/iceberg.py --quick >/dev/null 2>bench/results/iceberg-smoke.log ||
  { tail -40 bench/results/iceberg-smoke.log; echo "Iceberg benchmark smoke run failed"; exit 1; }
echo "benchmark smoke run: ok"
