#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a small C program against the
# installed headers and library, once through pkg-config and once through the CMake package.
# Usage: check_install.sh BUILD_DIR C_COMPILER CXX_COMPILER "EXTRA_FLAGS"
set -euo pipefail
build="$1"; cc="$2"; cxx="$3"; flags="${4:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null

lib="$(find "$prefix" -name 'libvelmoraamp.so.*.*.*' -type f | head -n1)"
[ -n "$lib" ] || { echo "library not installed"; exit 1; }
libdir="$(dirname "$lib")"
soname="$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[ "$soname" = "libvelmoraamp.so.106" ] || { echo "unexpected SONAME '$soname'"; exit 1; }
[ -f "$prefix/include/velmoraamp.h" ] || { echo "header not installed"; exit 1; }

# Only the C interface leaves the library.
bad="$(nm -D --defined-only "$lib" | awk '$2 ~ /[TWDBRVi]/ {print $3}' | grep -Ev '^(velmora_|vmrw_|vmrr_)' || true)"
[ -z "$bad" ] || { echo "unexpected exported symbols:"; echo "$bad"; exit 1; }

# With sanitizers the C++ parts of their runtimes come in through the C++ driver.
linker="$cc"
link_cxx=OFF
if [[ "$flags" == *sanitize* ]]; then linker="$cxx"; link_cxx=ON; fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 -Wall -Werror $flags $(pkg-config --cflags velmoraamp) -c "$here/consumer.c" -o "$work/consumer.o"
# shellcheck disable=SC2046,SC2086
"$linker" $flags "$work/consumer.o" $(pkg-config --libs velmoraamp) -o "$work/consumer_pc"
[ "$(LD_LIBRARY_PATH="$libdir" "$work/consumer_pc")" = "106.119.8" ]

cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCONSUMER_LINK_CXX="$link_cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
[ "$(LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer")" = "106.119.8" ]
echo "installed tree OK"
