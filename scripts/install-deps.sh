#!/usr/bin/env bash
# Installs the Debian packages the project needs, where they are missing.
# Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libqt6opengl6-dev libgl-dev
  libcli11-dev nlohmann-json3-dev
  mosquitto mosquitto-clients libmosquitto-dev openssl libssl-dev
  clang clang-tidy clang-format libclang-rt-14-dev
  python3 python3-pytest pybind11-dev python3-pybind11 mypy
  xvfb xauth xdotool
  fonts-dejavu-core
  fonts-noto-mono fonts-urw-base35 fonts-droid-fallback
  rt-tests
  libprotobuf-dev protobuf-compiler
  dpkg-dev file
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing Debian packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "error: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
