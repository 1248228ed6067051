#!/usr/bin/env bash
# Installs everything the build, the examples and the tests need on a fresh Debian
# machine (system packages, Python packages), then builds and installs the package.
# Quick when everything is already there: the build directory is reused.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore

APT_PACKAGES=(g++ cmake ninja-build pkg-config libsqlite3-dev libpq-dev libgtest-dev
              redis-server openssl postgresql)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "installing system packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

"$PYTHON" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
PYTHON="$PYTHON" scripts/setup_spark.sh
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
