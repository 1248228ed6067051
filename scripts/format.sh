#!/usr/bin/env bash
# Formats the project's C++ sources in place with clang-format and the project's
# .clang-format (the style scripts/test.sh checks).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"
cxx_sources | xargs clang-format -i
