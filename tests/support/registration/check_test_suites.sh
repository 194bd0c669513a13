#!/usr/bin/env bash
# How cmake/TestSuites.cmake registers a GoogleTest executable with CTest, on a stand-in executable
# with four suites: one process per suite, a case named to run alone gets a process of its own (and
# fails there if it skips), its suite's process leaves it out, and a name that is no case of the
# executable stops the build.
# Usage: check_test_suites.sh CMAKE CTEST TESTSUITES_CMAKE
set -u
cmake=$1 ctest=$2 script=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cat >"$work/fake" <<'FAKE'
#!/usr/bin/env bash
case "$1" in
  --gtest_list_tests) printf 'Alpha.\n  First\n  Second\nBeta.\n  Only\nGamma/Param.\n  Case/0  # GetParam() = 1\nDelta.\n  Crash\n' ;;
  --gtest_filter=*)
    filter=${1#--gtest_filter=}
    echo "$filter" >>"$(dirname "$0")/filters"
    case "$filter" in
      Alpha.Second) echo "[  SKIPPED ] Alpha.Second (0 ms)" ;;
      Delta.Crash) exit 1 ;;
      *) echo "[       OK ] $filter (0 ms)" ;;
    esac ;;
esac
exit 0
FAKE
chmod +x "$work/fake"

register() {  # OWN_PROCESS -> writes $work/suites.cmake; the cmake run's status
  "$cmake" -D TEST_EXECUTABLE="$work/fake" -D TEST_PREFIX=fake -D TEST_LABELS="unit" \
    -D TEST_WORKING_DIR="$work" -D CTEST_FILE="$work/suites.cmake" -D TEST_OWN_PROCESS="$1" \
    -P "$script" >"$work/register.out" 2>&1
}

register "Alpha.Second|Beta.Only|Gamma/Param.Case/0|Delta.Crash" || { cat "$work/register.out"; fail "registration"; }
mkdir -p "$work/tree"
echo "include([==[$work/suites.cmake]==])" >"$work/tree/CTestTestfile.cmake"
names=$(cd "$work/tree" && "$ctest" -N | sed -nE 's/^ *Test +#[0-9]+: //p' | sort | tr '\n' ' ')
expected="fake.Alpha fake.Alpha.Second fake.Beta.Only fake.Delta.Crash fake.Gamma/Param.Case/0 "
[ "$names" = "$expected" ] || fail "tests registered: '$names', expected '$expected'"

(cd "$work/tree" && "$ctest" --output-on-failure >"$work/ctest.out" 2>&1)
grep -Eq 'fake\.Alpha\.Second .*Failed' "$work/ctest.out" ||
  { cat "$work/ctest.out"; fail "a case run alone that skips did not fail"; }
grep -Eq 'fake\.Delta\.Crash .*Failed' "$work/ctest.out" ||
  { cat "$work/ctest.out"; fail "a case run alone that exits with a failure did not fail"; }
for passed in 'fake\.Alpha ' 'fake\.Beta\.Only ' 'fake\.Gamma/Param\.Case/0 '; do
  grep -Eq "$passed.*Passed" "$work/ctest.out" || { cat "$work/ctest.out"; fail "$passed did not pass"; }
done
grep -qx 'Alpha.\*-Alpha.Second' "$work/filters" ||
  { cat "$work/filters"; fail "the suite's process does not leave out the case run alone"; }

register "Alpha.Missing" && fail "a name that is no case was taken"
grep -q "no case Alpha.Missing" "$work/register.out" || { cat "$work/register.out"; fail "message"; }
register "Alpha" && fail "a name without its case was taken"
register "" || { cat "$work/register.out"; fail "registration without cases run alone"; }
grep -q -- '--gtest_filter=Beta\.\*' "$work/suites.cmake" || fail "without cases run alone, Beta is one process"
echo "passed"
