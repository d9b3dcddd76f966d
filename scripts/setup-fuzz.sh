#!/usr/bin/env bash
# Installs clang and its runtime libraries (libFuzzer, the sanitizers) for `make fuzz`. Kept out
# of setup-system.sh so that `make test` installs nothing it does not use. The core needs clang
# 16 or later (older ones instantiate constrained members of explicitly instantiated templates):
# Debian 12 has it as clang-16, later releases as their default clang.
set -euo pipefail

if apt-cache show clang-16 >/dev/null 2>&1; then
  PACKAGES=(clang-16 libclang-rt-16-dev)
else
  PACKAGES=(clang libclang-rt-dev)
fi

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
