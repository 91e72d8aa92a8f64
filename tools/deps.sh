#!/usr/bin/env bash
# Installs what building, running and testing the assistant need, from Debian's packages and
# npm. Does nothing when everything is there already. Needs root (or sudo) for apt-get.
#   tools/deps.sh               everything, tests included
#   tools/deps.sh --build-only  only what building the assistant and its package needs
set -euo pipefail
cd "$(dirname "$0")/.."

# libavahi-core7 and libdaemon0 are the libraries of avahi-daemon, which the network-search tests
# unpack from its package into the build folder and run per simulated unit, never installed.
packages=(
  build-essential cmake pkg-config git
  libssh-dev libldns-dev libboost-dev libboost-system-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev zlib1g-dev libarchive-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client iproute2 busybox dash sudo util-linux procps psmisc
  libavahi-core7 libdaemon0
  chromium ca-certificates curl openssl python3 python3-yaml
  clang-19 libfuzzer-19-dev libclang-rt-19-dev
  docker.io
)
# The Debian package (tools/package) and its test.
packages+=(dpkg-dev file xdg-utils lintian desktop-file-utils)
# tools/run and tools/package need only what builds the assistant, no test tools.
build_only=false
if [ "${1:-}" = "--build-only" ]; then
  build_only=true
  packages=(
    build-essential cmake pkg-config libssh-dev libldns-dev libboost-dev libcurl4-openssl-dev libssl-dev
    nlohmann-json3-dev zlib1g-dev libarchive-dev python3 dpkg-dev file xdg-utils
  )
fi

# Debian's Docker Engine runs inside the simulated NAS (tests/nas/simnas engine-up), which takes
# its client from /usr/libexec/qvnas/docker. The client is kept out of /usr/bin: there the NAS
# would find it, and a NAS without a docker client would no longer be one.
if ! $build_only && ! dpkg-divert --list /usr/bin/docker | grep -q /usr/libexec/qvnas/docker; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO mkdir -p /usr/libexec/qvnas
  $SUDO dpkg-divert --local --rename --divert /usr/libexec/qvnas/docker --add /usr/bin/docker >/dev/null
fi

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
if "$build_only"; then
  exit 0
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y -qq nodejs npm >/dev/null
fi
# Also when the lock file gained a package since node_modules was filled.
if [ -f package-lock.json ] && { [ ! -d node_modules ] || ! npm ls --all >/dev/null 2>&1; }; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
