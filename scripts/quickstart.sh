#!/usr/bin/env bash
# Sets everything up and runs the quick start.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
scripts/setup.sh
"$PYTHON" examples/quickstart.py "$@"
