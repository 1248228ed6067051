#!/usr/bin/env bash
# Runs the C++ unit tests and the SQLite stores' Python tests (the statement builder,
# the SQLite historical, immutable and state stores, the SQLite cases of the contract
# suite) under AddressSanitizer and UndefinedBehaviorSanitizer: our libraries, modules
# and C++ tests built with ORVANE_SANITIZE in build/sanitize, the Python tests run
# from that build tree with the sanitizers' runtimes loaded first. Any finding stops
# the run with its stack. Needs scripts/setup.sh done (the .venv). Arguments go to
# pytest.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

build=build/sanitize
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=ON \
      -DORVANE_SANITIZE=ON -DORVANE_WERROR=ON \
      -DPython_EXECUTABLE="$("$PYTHON" -c 'import sys; print(sys.executable)')" >/dev/null
cmake --build "$build"

# The interpreter keeps objects to its end on purpose: leaks are not reported.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$build" --output-on-failure --no-tests=error

# The interpreter is not built with the sanitizers: their runtimes go first, and
# Python's objects come from malloc, where AddressSanitizer watches them.
sanitized_pytest() {
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    PYTHONMALLOC=malloc ORVANE_BUILD_DIR="$build" "$PYTHON" -m pytest -q "$@"
}
sanitized_pytest tests/test_wendrify_*.py tests/test_quenlith.py tests/test_morrible_*.py \
  tests/test_caskovel.py tests/test_tallowin*.py tests/test_sqlite_*.py "$@"
sanitized_pytest tests/contract -k sqlite "$@"
echo "sanitizers: the C++ tests and the SQLite stores' tests ran clean"
