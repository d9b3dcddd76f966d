#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Safe to run repeatedly.
set -euo pipefail

PACKAGES=(
  build-essential ccache cmake ninja-build git
  python3-venv python3-dev
  libgtest-dev libgmock-dev
  libpugixml-dev libopenblas-dev
  libprotobuf-dev protobuf-compiler
  libre2-dev
  graphviz
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
