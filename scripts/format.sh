#!/usr/bin/env bash
# Formats the C and C++ sources with the project's .clang-format; with --check, changes nothing
# and fails listing the files that differ.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
format="${CLANG_FORMAT:-clang-format}"
mapfile -t files < <(git ls-files -- include src sim tests bench fuzz examples |
  grep -E '\.(c|cc|cpp|h|hpp|inc)$')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    if ! "$format" --style=file "$f" | cmp -s - "$f"; then bad+=("$f"); fi
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'Not formatted (run scripts/format.sh):\n' >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format check: ${#files[@]} files formatted"
else
  "$format" --style=file -i "${files[@]}"
fi
