#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing corvane-core needs.
# Idempotent: asks apt only when something is missing, and uses sudo when not root.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build make pkg-config git ccache lld
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libfmt-dev libboost-dev
  # hashing, Base64, HTTP, packages, UUIDs
  libssl-dev libcurl4-openssl-dev libzip-dev uuid-dev
  # plug-ins and devices
  liblua5.4-dev libhidapi-dev libudev-dev
  # capture: audio (ALSA, FFT), screen (X11, Wayland)
  libasound2-dev libkissfft-dev libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libwayland-dev libgbm-dev
  # desktop: tray, session bus, key sequences, shortcuts; the indicator library is loaded at run time
  libgtk-3-dev libdbus-1-dev libxdo-dev libx11-dev libxi-dev libayatana-appindicator3-1
  # tests: a virtual X server, a headless Wayland compositor with screen copy, a private session bus
  xvfb xauth sway swaybg dbus dbus-daemon
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
