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
  # One clang-format for all the files (one per file spends most of its time starting up): it
  # names every place that differs.
  if ! report="$("$format" --style=file --dry-run --Werror "${files[@]}" 2>&1)"; then
    bad="$(printf '%s\n' "$report" |
      sed -nE 's/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/  \1/p' | sort -u)"
    printf 'Not formatted (run scripts/format.sh):\n%s\n' "${bad:-$report}" >&2
    exit 1
  fi
  echo "format check: ${#files[@]} files formatted"
else
  "$format" --style=file -i "${files[@]}"
fi
