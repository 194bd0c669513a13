#!/usr/bin/env bash
# Checks the sources' formatting; builds the library, the simulators, the tests and the fuzz
# targets with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors, and runs the
# whole test suite; then runs the threaded suites again under ThreadSanitizer, whose build starts
# at the lowest priority while the first suite runs. At its end it names the slowest tests of
# each run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/format.sh" --check
build="${BUILD_DIR:-$root/build/test}"

# The slowest tests of each ctest run, named when the script ends, passed or failed, so that a
# slow test is seen when it lands. CTest runs each GoogleTest suite as one process
# (cmake/TestSuites.cmake): a case's time is GoogleTest's own, read from the log CTest keeps of
# every process's output; a process's time is CTest's.
slowest=20
runs=()
run_ctest() {
  local dir="$1" title="$2"
  shift 2
  runs+=("$title|$dir")
  ctest --test-dir "$dir" --test-output-size-passed 100000000 --test-output-size-failed 100000000 \
    "$@" 2>&1 | tee "$dir/ctest-output.log"
}
# The ThreadSanitizer build that runs in the background while the first suite runs.
background_build=
report_slowest() {
  # The script's own exit status stands, whatever the report meets on its way.
  local status=$? run title dir
  set +e +o pipefail
  if [ -n "$background_build" ]; then
    kill -TERM "$background_build" 2>/dev/null
    wait "$background_build" 2>/dev/null
  fi
  for run in "${runs[@]}"; do
    title="${run%%|*}"
    dir="${run#*|}"
    if [ -f "$dir/Testing/Temporary/LastTest.log" ]; then
      echo
      echo "The $slowest slowest test cases under $title:"
      # A process's block opens with "12/345 Test: suites.Suite"; GoogleTest ends each case with
      # "[       OK ] Suite.Case (12 ms)" (a parameterised case: "..., where GetParam() = 3 (12 ms)").
      LC_ALL=C awk '
        /^[0-9]+\/[0-9]+ Test: / { exe = $3; sub(/\..*/, "", exe) }
        /^\[       OK \] .* \([0-9]+ ms\)$/ || /^\[  FAILED  \] .* \([0-9]+ ms\)$/ {
          ms = $(NF - 1); sub(/^\(/, "", ms)
          name = substr($0, 14); sub(/ \([0-9]+ ms\)$/, "", name); sub(/, where .*/, "", name)
          printf "%.2f\t%s.%s\n", ms / 1000, exe, name
        }' "$dir/Testing/Temporary/LastTest.log" |
        LC_ALL=C sort -t "$(printf '\t')" -k1,1rn |
        LC_ALL=C awk -F '\t' -v n="$slowest" 'NR <= n { printf "  %9.2f s  %s\n", $1, $2 }'
      echo "Skipped test cases under $title:"
      LC_ALL=C awk '
        /^[0-9]+\/[0-9]+ Test: / { exe = $3; sub(/\..*/, "", exe) }
        /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
          name = substr($0, 14); sub(/ \([0-9]+ ms\)$/, "", name); sub(/, where .*/, "", name)
          printf "  %s.%s\n", exe, name
        }' "$dir/Testing/Temporary/LastTest.log" | LC_ALL=C sort -u
    fi
    [ -f "$dir/ctest-output.log" ] || continue
    echo "The $slowest slowest processes under $title:"
    # ctest's line per finished process: " 12/345 Test  #67: suites.Suite ....   Passed    1.23 sec".
    sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: (.+) \.{3,}.* ([0-9]+\.[0-9]+) sec$/\2\t\1/p' \
      "$dir/ctest-output.log" |
      LC_ALL=C sort -t "$(printf '\t')" -k1,1rn |
      LC_ALL=C awk -F '\t' -v n="$slowest" 'NR <= n { printf "  %9.2f s  %s\n", $1, $2 }'
  done
  exit "$status"
}
trap report_slowest EXIT
jobs="$(nproc)"
# The suites spend most of their time waiting for their simulated devices' clocks: on
# 0836762, the processes' own run times summed to 350 s under AddressSanitizer and 333 s under
# ThreadSanitizer, for 122 and 224 processor-seconds. So ctest runs twice as many processes as
# there are processors, and the waits of some overlap the work of others.
test_jobs="$((jobs * 2))"
# Debug information as line tables only: a sanitizer's report still names the file and line of
# every frame, inlined ones too; the types and variables a debugger reads make each build about
# a tenth longer (523 s against 464 s for the first on two processors). Both sanitizers are built
# at -O1, as their authors advise: the suites, which stream simulated devices, ran 2-3x faster
# than at -O0 (53 s against 16 s for the procedures during a caller's run, on two processors)
# for a build about a fifth longer.
debug_flags="-gline-tables-only -O1"
debug_info=("-DCMAKE_C_FLAGS_DEBUG=$debug_flags" "-DCMAKE_CXX_FLAGS_DEBUG=$debug_flags")
# The suites' own sources are compiled at -O0: their GoogleTest bodies took half of each build
# at -O1 (1,248 of 1,929 job-seconds under AddressSanitizer, 641 at -O0; 496 of 690 under
# ThreadSanitizer, 277), while the time the suites take is the library's and the simulators',
# which stay at -O1. Under AddressSanitizer they are also compiled without
# UndefinedBehaviorSanitizer's checks, which took a third of what is left of a suite's
# compilation (11.1 s against 7.6 s for the pair suite): the checks stay in the library's and
# the simulators' code, which is what they are for.
# The fuzz targets link the plain library (their corpora and short runs need no coverage of
# it): its instrumented copy was a seventh of the build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${debug_info[@]}" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON -DVELMORA_BUILD_FUZZ=ON \
  "-DVELMORA_TEST_COMPILE_OPTIONS=-O0;-fno-sanitize=undefined" -DVELMORA_FUZZ_LIBRARY_COVERAGE=OFF
cmake --build "$build" -j "$jobs"

# The suites labelled `threaded` run once more under ThreadSanitizer: only they are built. The
# build starts now at the lowest priority, on the processor time the suites below leave while
# they wait for their simulated devices' clocks; when they end it is stopped and finished at
# the ordinary priority (a build at the lowest priority beside other busy programs would barely
# move, and lowering it back needs privileges).
tsan="${TSAN_BUILD_DIR:-$root/build/tsan}"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${debug_info[@]}" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DVELMORA_TSAN=ON -DVELMORA_WERROR=ON -DVELMORA_TEST_COMPILE_OPTIONS=-O0
nice -n 19 ninja -C "$tsan" -j "$jobs" velmora_threaded_tests >"$tsan/background-build.log" 2>&1 &
background_build=$!

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_ctest "$build" "ASan/UBSan" --output-on-failure -j "$test_jobs" --timeout 600 --no-tests=error

# Interrupted, ninja ends the compilations under way and keeps what it has finished.
kill -TERM "$background_build" 2>/dev/null || true
wait "$background_build" || true
background_build=
cmake --build "$tsan" -j "$jobs" --target velmora_threaded_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  run_ctest "$tsan" "ThreadSanitizer" --output-on-failure -j "$test_jobs" --timeout 600 -L threaded --no-tests=error
