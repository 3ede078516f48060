#!/usr/bin/env bash
# Installs, non-interactively and idempotently, every Debian package that the
# build, the tests and the benchmarks need. Runs `apt-get update` at most once,
# and only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libdnnl-dev            # convolution library: oneDNN convolutions and matrix product
  libopencv-dev          # pictures: imread, resize, rectangle, putText, imwrite
  libdlpack-dev          # DLDevice / DLTensor
  nlohmann-json3-dev     # graph JSON of model libraries
  libzip-dev             # checkpoint archives
  python3 python3-torch python3-numpy   # independent reference engine for the model tests
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
