# Shared by the scripts (sourced): where things are, which Python they use, and
# how packages get installed.
#   PYTHON   the interpreter to use; default: the project's virtual environment
#            .venv, created from python3 when missing.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
REQUIREMENTS="$ROOT/requirements"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

# apt_install LIST...: installs the Debian packages named in the lists (one a line,
# '#' comments) that are not installed yet.
apt_install() {
  local missing=() p
  for p in $(sed -e 's/#.*//' "$@"); do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "installing system packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# make_venv DIR BASE: creates the virtual environment DIR from the interpreter BASE
# unless it is there already.
make_venv() {
  [ -x "$1/bin/python" ] && return 0
  echo "creating the virtual environment $1 (from $2)"
  "$2" -m venv "$1"
}

# pip_install PYTHON ARGS...: pip install, quietly.
pip_install() {
  local py=$1; shift
  "$py" -m pip install -q "$@"
}

if [ -z "${PYTHON:-}" ]; then
  PYTHON="$ROOT/.venv/bin/python"
  NEED_VENV="$ROOT/.venv"
else
  NEED_VENV=""
fi

# cxx_sources: prints the project's C++ sources, those .clang-format keeps (src/,
# orvane_data/, tests/cpp/, bench/*.cpp), one a line.
cxx_sources() {
  (cd "$ROOT" && find src orvane_data tests/cpp -name '*.cpp' -o -name '*.h' && ls bench/*.cpp) | sort
}
