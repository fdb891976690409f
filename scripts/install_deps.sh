#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark
# (with the argument fuzz, also to fuzz).
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake git pkg-config
  libboost-program-options-dev libboost-filesystem-dev libboost-log-dev
  libboost-iostreams-dev libboost-system-dev libboost-thread-dev
  libeigen3-dev libcuckoo-dev libthrust-dev libcereal-dev
  liblz4-dev lz4 libxxhash-dev
  libgtest-dev libgmock-dev libbenchmark-dev libpng-dev
  python3 python3-dev python3-numpy python3-scipy python3-meshio
  python3-pybind11 pybind11-dev python3-pytest
  libopenmpi-dev openmpi-bin libp4est-dev
)
# scripts/install_deps.sh fuzz: also the compiler and run-time of the fuzz
# targets (scripts/fuzz.sh).
if [ "${1:-}" = fuzz ]; then PACKAGES+=(clang libclang-rt-dev); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install_deps: all packages present"
  exit 0
fi

echo "install_deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
