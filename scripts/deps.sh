# Sourced by the scripts: installs what a fresh Debian machine lacks (as root
# through apt-get, or with sudo).

# Installs the named Debian packages that are not installed yet.
relaydeck_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and testing need.
relaydeck_install_deps() {
  relaydeck_install_packages cmake ninja-build g++ libgtest-dev libcurl4-openssl-dev python3 openssl tinyproxy \
    unicode-data util-linux procps strace mandoc iproute2 ccache
  relaydeck_require_go
  relaydeck_use_ccache
}

# The host's compilers through ccache: an unchanged source compiles once for
# every build tree and clone of this repository on the machine. Paths are
# hashed relative to the repository, so another clone's objects serve too.
relaydeck_use_ccache() {
  command -v ccache >/dev/null || return 0
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_NOHASHDIR=1
  CCACHE_BASEDIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  export CCACHE_BASEDIR
}

# Zig's wrappers are no compiler ccache knows: the macOS builds go without it.
relaydeck_without_ccache() {
  unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
}

# Go 1.24 or later for scripts/build-frp: Debian's golang-go when no go is on
# PATH (Debian 13's is Go 1.24); an older go is named with what to install.
relaydeck_require_go() {
  if ! command -v go >/dev/null; then
    relaydeck_install_packages golang-go
    hash -r
  fi
  if ! command -v go >/dev/null; then
    echo "deps: go is not on PATH, also after installing golang-go; install Go 1.24 or later from https://go.dev/dl/ and put its bin directory on PATH" >&2
    return 1
  fi
  local version
  version="$(go env GOVERSION 2>/dev/null || true)"
  # go1.24.3, go1.26rc1 and the like: the major and minor number decide.
  if ! [[ "$version" =~ ^go([0-9]+)\.([0-9]+) ]] ||
    [ "${BASH_REMATCH[1]}" -lt 1 ] || { [ "${BASH_REMATCH[1]}" -eq 1 ] && [ "${BASH_REMATCH[2]}" -lt 24 ]; }; then
    echo "deps: $(command -v go) is ${version:-of unknown version}, older than the Go 1.24 that building frp 0.65.0 needs; install golang-go from Debian 13 or later, or Go 1.24 or later from https://go.dev/dl/, and put it first on PATH" >&2
    return 1
  fi
}
