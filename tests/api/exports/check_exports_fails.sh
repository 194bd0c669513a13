#!/usr/bin/env bash
# check_exports.sh must fail, naming both, when the headers and the library disagree both ways:
# run against a copy of the headers in which one exported function's declaration (spanning two
# lines) is gone and a function the library does not export is declared over two lines.
#
# Usage: check_exports_fails.sh NM LIBRARY C_COMPILER INCLUDE_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$4"/velmoraamp.h "$4"/vmr.h "$work"/
grep -q '^VELMORA_API int vmrr_read_f(' "$work/vmr.h"
sed -i -e '/^VELMORA_API int vmrr_read_f(/,/;/d' \
  -e 's|^VELMORA_API int vmrr_close(int handle);|&\nVELMORA_API int vmrr_not_in_the_library(int handle,\n                                        int channel);|' "$work/vmr.h"
grep -q 'vmrr_not_in_the_library' "$work/vmr.h"

if out="$(bash "$here/check_exports.sh" "$1" "$2" "$3" "$work" 2>&1)"; then
  echo "check_exports.sh passed a library and headers that disagree:" >&2
  echo "$out" >&2
  exit 1
fi
echo "$out"
expect() {
  if ! grep -A3 -F "$1" <<<"$out" | grep -qx "  $2"; then
    echo "check_exports.sh did not list $2 under \"$1\"" >&2
    exit 1
  fi
}
expect "declared in no public header" vmrr_read_f
expect "but not exported" vmrr_not_in_the_library
