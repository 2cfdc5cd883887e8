#!/usr/bin/env bash
# Installs, from Debian's archive only, what building and testing the suite needs.
# Safe to run again: it installs only what is missing. Runs as root or through sudo.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake clang pkg-config
  # building blocks
  libssl-dev liblmdb-dev libldap-dev libverto-dev libverto-libev1 comerr-dev
  libreadline-dev libncurses-dev gettext tzdata
  # unit tests
  libgtest-dev libgmock-dev googletest
  # end-to-end and interoperability suites
  python3 python3-pytest python3-pexpect python3-impacket python3-pyasn1-modules
  lmdb-utils slapd ldap-utils iproute2
  openjdk-17-jdk-headless golang-go golang-github-jcmturner-gokrb5.v8-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# --no-install-recommends keeps out packages nobody asked for (slapd's recommends among them).
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
