#!/usr/bin/env bash
# Installs what the package needs on a Debian machine, then builds and installs it
# into the project's virtual environment .venv (or into $PYTHON when set).
#   scripts/setup.sh               everything the tests and benchmarks need
#   scripts/setup.sh --quickstart  only what building and the quick start need
# The package lists are requirements/apt-*.txt (Debian) and requirements/*.txt (pip).
# Quick when everything is already there: the build directory is reused.
#   ORVANE_WERROR=ON  builds the package's C++ with warnings as errors (scripts/test.sh
#                     sets it; unset, a build without them, as a user's pip install)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

level=test
[ "${1:-}" = "--quickstart" ] && level=quickstart

apt_lists=("$REQUIREMENTS/apt-quickstart.txt")
[ $level = test ] && apt_lists+=("$REQUIREMENTS/apt-test.txt")
apt_install "${apt_lists[@]}"

[ -n "$NEED_VENV" ] && make_venv "$NEED_VENV" python3
pip_install "$PYTHON" -r "$REQUIREMENTS/$level.txt"
# The Iceberg store's Spark: the client in $PYTHON, the Connect server's environment,
# the Maven artifacts.
[ $level = test ] && PYTHON="$PYTHON" "$ROOT/scripts/setup_spark.sh"
# The stand-in framework, editable: edits to its sources take effect at once.
pip_install "$PYTHON" --no-build-isolation -e framework
# Set on every build: the build directory is reused, and its cache keeps the last value.
pip_install "$PYTHON" --no-build-isolation \
  --config-settings=cmake.define.ORVANE_WERROR="${ORVANE_WERROR:-OFF}" .
