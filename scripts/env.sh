# Shared set-up for the scripts: installs missing Debian packages and picks
# the Python interpreter that has NumPy. Sourced, not run.

ETG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ETG_JOBS=${ETG_JOBS:-$(nproc)}

etg_packages=(g++ cmake make libgtest-dev libbenchmark-dev python3 python3-dev python3-numpy
  python3-pytest python3-hypothesis)

etg_install_packages() {
  local missing=()
  local pkg
  for pkg in "${etg_packages[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root with:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# ETG_PYTHON names the interpreter; by default Debian's, which has python3-numpy.
etg_pick_python() {
  if [ -z "${ETG_PYTHON:-}" ]; then
    local candidate
    for candidate in /usr/bin/python3 "$(command -v python3 || true)"; do
      if [ -n "$candidate" ] && "$candidate" -c 'import numpy' 2>/dev/null; then
        ETG_PYTHON=$candidate
        break
      fi
    done
  fi
  if [ -z "${ETG_PYTHON:-}" ] || ! "$ETG_PYTHON" -c 'import numpy' 2>/dev/null; then
    echo "No Python interpreter with NumPy found; set ETG_PYTHON" >&2
    exit 1
  fi
  export ETG_PYTHON
}

# etg_find_python VERSION: an interpreter of that version (e.g. 3.13) from
# pyenv's versions, else from PATH; prints nothing when there is none.
etg_find_python() {
  local version=$1 candidate root
  local candidates=()
  if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null); then
    candidates+=("$root"/versions/"$version"*/bin/python"$version")
  fi
  candidates+=("$(command -v python"$version" || true)")
  for candidate in "${candidates[@]}"; do
    if [ -x "$candidate" ] && "$candidate" -c 'pass' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
}

# etg_configure DIR [cmake options...]
etg_configure() {
  local dir=$1
  shift
  cmake -S "$ETG_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

# etg_build DIR [cmake options...]
etg_build() {
  etg_configure "$@"
  cmake --build "$1" -j "$ETG_JOBS"
}

# etg_build_targets DIR "TARGET..." [cmake options...]: configures DIR like
# etg_build (so its cache stays the one scripts/test.sh uses) and builds only
# the named targets.
etg_build_targets() {
  local dir=$1 targets=$2
  shift 2
  etg_configure "$dir" "$@"
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$ETG_JOBS" --target $targets
}
