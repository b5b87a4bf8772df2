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
    unicode-data util-linux procps strace
}
