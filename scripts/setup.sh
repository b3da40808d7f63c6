#!/usr/bin/env bash
# Installs the Debian 12 packages varnak needs (only those missing).
#   scripts/setup.sh          build and run
#   scripts/setup.sh --test   also what the test suite needs (Python's torch, NumPy, SciPy, h5py)
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libtorch-dev libopenblas0 libmatio-dev libhdf5-dev
          libaec-dev zlib1g-dev libcli11-dev libfmt-dev)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev python3-torch python3-numpy python3-scipy python3-h5py)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
