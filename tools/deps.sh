#!/usr/bin/env bash
# Installs what building, running and testing the assistant need, from Debian's packages and
# npm. Does nothing when everything is there already. Needs root (or sudo) for apt-get.
#   tools/deps.sh               everything, tests included
#   tools/deps.sh --build-only  only what building the assistant and its package needs
#   tools/deps.sh --demo        what building it and the demo's simulated NAS need (tools/run --demo)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
# libavahi-core7 and libdaemon0 are the libraries of avahi-daemon, which the network-search tests
# unpack from its package into the build folder and run per simulated unit, never installed.
packages=(
  build-essential cmake pkg-config git
  libssh-dev libldns-dev libboost-dev libboost-system-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev zlib1g-dev libarchive-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssh-client iproute2 busybox dash sudo util-linux procps psmisc
  libavahi-core7 libdaemon0
  chromium ca-certificates curl openssl python3 python3-yaml
  # tools/lint: the formatting check and shellcheck.
  clang-format shellcheck
  clang-19 libfuzzer-19-dev libclang-rt-19-dev
  # What Debian's Docker Engine inside the simulated NAS needs beside its own unpacked files:
  # tools and libraries only, no service.
  iptables libdevmapper1.02.1 libseccomp2
)
# The Debian package (tools/package) and its test.
packages+=(dpkg-dev file xdg-utils lintian desktop-file-utils)
# tools/run and tools/package need only what builds the assistant, no test tools; the demo
# adds what its simulated NAS and docker stand-in use (no Docker Engine, no test browser).
if [ "$mode" = --build-only ] || [ "$mode" = --demo ]; then
  packages=(
    build-essential cmake pkg-config libssh-dev libldns-dev libboost-dev libcurl4-openssl-dev libssl-dev
    nlohmann-json3-dev zlib1g-dev libarchive-dev python3 dpkg-dev file xdg-utils
  )
  if [ "$mode" = --demo ]; then
    packages+=(openssh-client iproute2 sudo util-linux procps openssl nodejs)
  fi
fi
# The simulated NAS runs Debian's sshd. Installing openssh-server would start an SSH server on
# this machine, so where the machine has none of its own, the package is only unpacked into
# build/nas-sshd (tests/nas/fetch-debs) and its libraries are installed.
nas_sshd=false
if [ "$mode" != --build-only ] && [ ! -x /usr/sbin/sshd ]; then
  nas_sshd=true
  packages+=(libwrap0 libaudit1 libpam0g libpam-modules libkrb5-3 libgssapi-krb5-2 libcrypt1)
fi

# An older version of this script moved the machine's own docker client aside for the
# simulated NAS (a diversion to /usr/libexec/qvnas/docker); it goes back where it belongs.
if dpkg-divert --list /usr/bin/docker | grep -q /usr/libexec/qvnas/docker; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO dpkg-divert --local --rename --remove /usr/bin/docker >/dev/null
  $SUDO rmdir /usr/libexec/qvnas 2>/dev/null || true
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
if "$nas_sshd"; then
  tests/nas/fetch-debs build/nas-sshd openssh-server
fi
if [ "$mode" = --build-only ] || [ "$mode" = --demo ]; then
  exit 0
fi
# Debian's Docker Engines for the simulated NAS, unpacked into the build folder: not installed,
# so no daemon starts on this machine. 20.10 of this release; 26 (trixie) and 28 (sid) from the
# same archive, with their buildx plugin, and with this release's runc and static tini, since
# those of the newer suites need a newer C library than this machine's.
tests/nas/fetch-debs build/nas-engine docker.io containerd runc tini
for engine in 26:trixie 28:sid; do
  suite=${engine#*:}
  tests/nas/fetch-debs "build/nas-engine-${engine%%:*}" "docker.io/$suite" "docker-cli/$suite" \
    "containerd/$suite" "docker-buildx/$suite" runc tini
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y -qq nodejs npm >/dev/null
fi
# Also when the lock file gained a package since node_modules was filled.
if [ -f package-lock.json ] && { [ ! -d node_modules ] || ! npm ls --all >/dev/null 2>&1; }; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
