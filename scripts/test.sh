#!/usr/bin/env bash
# Checks the sources' formatting; builds the library, the simulators, the tests and the fuzz
# targets with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors, and runs the
# whole test suite; then runs the threaded suites again under ThreadSanitizer. At its end it names
# the slowest tests of each run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/format.sh" --check
build="${BUILD_DIR:-$root/build/test}"

# The slowest tests of each ctest run, named when the script ends, passed or failed, so that a
# slow test is seen when it lands.
slowest=20
runs=()
run_ctest() {
  local log="$1" title="$2"
  shift 2
  runs+=("$title|$log")
  ctest "$@" 2>&1 | tee "$log"
}
report_slowest() {
  # The script's own exit status stands, whatever the report meets on its way.
  local status=$? run title log
  set +e +o pipefail
  for run in "${runs[@]}"; do
    title="${run%%|*}"
    log="${run#*|}"
    [ -f "$log" ] || continue
    echo
    echo "The $slowest slowest tests under $title:"
    # ctest's line per finished test: " 12/345 Test  #67: suite.Case ......   Passed    1.23 sec"
    # (a parameterised case's name may hold spaces).
    sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: (.+) \.{3,}.* ([0-9]+\.[0-9]+) sec$/\2\t\1/p' "$log" |
      LC_ALL=C sort -t "$(printf '\t')" -k1,1rn |
      LC_ALL=C awk -F '\t' -v n="$slowest" 'NR <= n { printf "  %9.2f s  %s\n", $1, $2 }'
  done
  exit "$status"
}
trap report_slowest EXIT
jobs="$(nproc)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON -DVELMORA_BUILD_FUZZ=ON
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_ctest "$build/ctest-output.log" "ASan/UBSan" \
  --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 --no-tests=error

# The suites labelled `threaded` once more under ThreadSanitizer: only they are built.
tsan="${TSAN_BUILD_DIR:-$root/build/tsan}"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DVELMORA_TSAN=ON -DVELMORA_WERROR=ON
cmake --build "$tsan" -j "$jobs" --target velmora_threaded_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  run_ctest "$tsan/ctest-output.log" "ThreadSanitizer" \
  --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L threaded --no-tests=error
