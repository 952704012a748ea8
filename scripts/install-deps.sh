#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, if any is missing.
set -euo pipefail

# libclang-rt-14-dev: libFuzzer and clang's sanitizer runtimes (scripts/fuzz.sh); clang only
# recommends it.
packages=(g++ clang libclang-rt-14-dev cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev
          clang-format libcli11-dev nlohmann-json3-dev libncurses-dev tmux jq bsdextrautils)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
