#!/usr/bin/env bash
# Builds the library and runs the example program on the simulated amplifier.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"
build="${BUILD_DIR:-$root/build/example}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DVELMORA_BUILD_TESTS=OFF
cmake --build "$build" --target velmora_example
"$build/examples/velmora_example" "$build/velmora_example.vmr"
