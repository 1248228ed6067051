#!/usr/bin/env bash
# Sets up what the quick start needs, then runs it (arguments go to the program:
# a path for its database file).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
"$ROOT/scripts/setup.sh" --quickstart
"$PYTHON" "$ROOT/examples/quickstart.py" "$@"
