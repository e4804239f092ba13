#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    ccache  # optional: the Makefile compiles through it when installed
    libnats-dev libssl-dev nats-server
    libgtest-dev libgmock-dev
    clang clang-tidy clang-format libclang-rt-14-dev
    tshark
    valgrind  # make bench: instructions per packet
    python3-venv openssl
    patchelf
    systemd  # systemd-analyze verify: the gateway's example unit
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
