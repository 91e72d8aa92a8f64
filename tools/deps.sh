#!/usr/bin/env bash
# Installs what building, running and testing the assistant need, from Debian's packages and
# npm. Does nothing when everything is there already. Needs root (or sudo) for apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libssh-dev libboost-dev libboost-system-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev zlib1g-dev libarchive-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client iproute2 busybox dash sudo util-linux procps psmisc
  chromium ca-certificates curl openssl python3 python3-yaml
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y -qq nodejs npm >/dev/null
fi
if [ -f package-lock.json ] && [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
