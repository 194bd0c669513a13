#!/usr/bin/env bash
# The call path of this tree's library beside that of other commits, measured in one run.
#
#     bench/call_path_beside.sh [REV... [-- call_path options...]]
#
# Each REV (default: . 0836762, this tree and the commit before the C interface became safe for
# calls from several threads) is a library to measure, in that order; the first is "ours" in
# the ratios. "." is the library of BUILD (environment, default build/bench: a build configured
# with -DVELMORA_BUILD_BENCH=ON). Any other REV is exported with git archive into BUILD/beside-SHA
# and its library built there with BUILD's compilers, launcher, build type and flags; the folder
# is kept and reused by later runs (remove it to build afresh). Then BUILD's call_path measures
# the libraries in alternating rounds, all on BUILD's simulated FrontPanel library, and prints
# the figures and their ratios. Options after -- go to call_path. The script runs under the
# taskset it is started with.
set -euo pipefail

revs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  revs+=("$1")
  shift
done
[ $# -gt 0 ] && shift
[ ${#revs[@]} -gt 0 ] || revs=(. 0836762)

root=$(git rev-parse --show-toplevel)
build=$(cd "${BUILD:-build/bench}" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

configure=(-G Ninja -DVELMORA_BUILD_TESTS=OFF "-DCMAKE_BUILD_TYPE=$(cache CMAKE_BUILD_TYPE)"
  "-DCMAKE_CXX_COMPILER=$(cache CMAKE_CXX_COMPILER)" "-DCMAKE_C_COMPILER=$(cache CMAKE_C_COMPILER)")
for flags in CMAKE_CXX_FLAGS CMAKE_C_FLAGS; do
  configure+=("-D$flags=$(cache $flags)")
  type=$(cache CMAKE_BUILD_TYPE | tr '[:lower:]' '[:upper:]')
  if [ -n "$type" ]; then
    configure+=("-D${flags}_$type=$(cache "${flags}_$type")")
  fi
done
launcher=$(cache CMAKE_CXX_COMPILER_LAUNCHER)
if [ -n "$launcher" ]; then
  configure+=("-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher" "-DCMAKE_C_COMPILER_LAUNCHER=$launcher")
fi

cmake --build "$build" -j 3 --target call_path velmoraamp okFrontPanel > /dev/null
libraries=()
for rev in "${revs[@]}"; do
  if [ "$rev" = . ]; then
    libraries+=("$build/src/libvelmoraamp.so")
    echo "[$((${#libraries[@]} - 1))] this tree: $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- src include || echo ' + changes')"
    continue
  fi
  sha=$(git -C "$root" rev-parse --short "$rev^{commit}")
  peer="$build/beside-$sha"
  if [ ! -f "$peer/build/src/libvelmoraamp.so" ]; then
    rm -rf "$peer"
    mkdir -p "$peer/src"
    git -C "$root" archive --format=tar "$sha" | tar -x -C "$peer/src"
    cmake -S "$peer/src" -B "$peer/build" "${configure[@]}" > "$peer/configure.log"
    cmake --build "$peer/build" -j 3 --target velmoraamp > "$peer/build.log"
  fi
  libraries+=("$peer/build/src/libvelmoraamp.so")
  echo "[$((${#libraries[@]} - 1))] $rev = $sha"
done
"$build/bench/call_path" "$@" "${libraries[@]}"
