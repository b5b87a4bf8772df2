# Sourced by scripts/test and scripts/demo: installs what a fresh Debian machine
# lacks for building and testing (as root through apt-get, or with sudo).
relaydeck_install_deps() {
  local packages=(cmake ninja-build g++ libgtest-dev libcurl4-openssl-dev python3 openssl tinyproxy
                  unicode-data util-linux)
  local missing=()
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
