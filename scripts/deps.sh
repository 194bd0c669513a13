#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, if missing, and
# generates the decimal-comma locale (de_DE.UTF-8) the number-parsing tests switch to.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev lld clang-format pkg-config
  libboost1.74-dev libboost-thread1.74-dev libboost-filesystem1.74-dev libboost-date-time1.74-dev
  libusb-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev liblz4-dev libflac-dev locales
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A C locale whose decimal separator is a comma, so that the tests of the library's number
# parsing under such a locale run instead of being skipped.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "Generating locale: de_DE.UTF-8"
  if grep -q '^[# ]*de_DE\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    "${sudo_cmd[@]}" sed -i 's/^[# ]*de_DE\.UTF-8 UTF-8.*/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  else
    echo 'de_DE.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen
fi
