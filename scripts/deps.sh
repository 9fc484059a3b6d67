#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages the build, the tests and the benchmarks need,
# only those missing. Runs apt-get as root, through sudo when not root.
#
#   deps.sh          everything
#   deps.sh build    only what building and starting the programs needs; the
#                    test command installs the rest while it builds
set -euo pipefail

# Building, and running what was built.
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libbenchmark-dev
  libpulse-dev
  libfftw3-dev libsoxr-dev libsndfile1-dev
  python3
  qt6-base-dev fonts-liberation2 qt6-wayland
  librsvg2-bin help2man desktop-file-utils
  libxtst-dev
)
case "${1:-all}" in
build) ;;
all)
  # The tests' sound servers, displays and tools, the package test, the
  # fuzzers and the source checks.
  packages+=(
    sox ffmpeg sndfile-programs
    pulseaudio pulseaudio-utils
    pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon
    debootstrap lintian appstream
    xvfb xauth
    weston
    clang libclang-rt-14-dev llvm
    clang-format clang-tidy
  )
  ;;
*)
  echo "usage: $0 [build]" >&2
  exit 2
  ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
