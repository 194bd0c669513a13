#!/usr/bin/env bash
# Writing calls of this tree's library beside those of an earlier commit's, measured in one run.
#
#     bench/fpga_write_rate_beside.sh [REV [BUILD [fpga_write_rate options...]]]
#
# REV (default d72762c^, the commit before the writing calls came to wait for their writes) is
# exported with git archive into a temporary folder inside BUILD (default build/bench, a build
# configured with -DVELMORA_BUILD_BENCH=ON) and its library built there in Release with BUILD's
# compilers and launcher. Then BUILD's fpga_write_rate runs BUILD's library (ours) and REV's in
# alternating rounds, both on BUILD's simulated FrontPanel library, and prints both figures and
# their ratios. The temporary folder goes when the script ends.
set -euo pipefail

rev=${1:-d72762c^}
build=${2:-build/bench}
shift $(($# < 2 ? $# : 2))

root=$(git rev-parse --show-toplevel)
build=$(cd "$build" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# Inside BUILD, so that a compiler cache with a base folder above the tree finds REV's objects
# again in the next run.
tmp=$(mktemp -d "$build/beside.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/src"
git -C "$root" archive --format=tar "$rev" | tar -x -C "$tmp/src"

configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF
  "-DCMAKE_CXX_COMPILER=$(cache CMAKE_CXX_COMPILER)" "-DCMAKE_C_COMPILER=$(cache CMAKE_C_COMPILER)")
launcher=$(cache CMAKE_CXX_COMPILER_LAUNCHER)
if [ -n "$launcher" ]; then
  configure+=("-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher" "-DCMAKE_C_COMPILER_LAUNCHER=$launcher")
fi
cmake -S "$tmp/src" -B "$tmp/build" "${configure[@]}" > "$tmp/configure.log"
cmake --build "$tmp/build" -j 3 --target velmoraamp > "$tmp/build.log"
cmake --build "$build" -j 3 --target fpga_write_rate velmoraamp okFrontPanel > /dev/null

ours=$(find "$build/src" -maxdepth 1 -name 'libvelmoraamp.so' | head -n 1)
theirs=$(find "$tmp/build/src" -maxdepth 1 -name 'libvelmoraamp.so' | head -n 1)
echo "ours: $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- src || echo ' + changes'); peer: $rev = $(git -C "$root" rev-parse --short "$rev")"
"$build/bench/fpga_write_rate" "$@" "$ours" "$theirs"
