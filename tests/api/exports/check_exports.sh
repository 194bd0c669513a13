#!/usr/bin/env bash
# The functions libvelmoraamp.so exports are exactly the functions its public headers declare:
# an export that no header declares, or a declared function that the library does not export
# (a missing VELMORA_API, a name left out of the version script, a function never defined), is
# listed by name and fails the check.
#
# Usage: check_exports.sh NM LIBRARY C_COMPILER INCLUDE_DIR
set -euo pipefail
nm="$1"
library="$2"
cc="$3"
include="$4"

# Declared: both headers preprocessed as C the way the library compiles them, so macros are
# expanded and each declaration is one statement however many lines it spans. Only the text
# that comes from the two headers counts (the line markers say where each line comes from);
# record and enumeration bodies and attributes are dropped, typedefs and static assertions
# skipped, and the name before the first parenthesis of what remains is a declared function.
declared="$(printf '#include "velmoraamp.h"\n#include "vmr.h"\n' |
  "$cc" -E -std=c11 -DVELMORA_BUILDING_LIBRARY -I "$include" -x c - |
  awk '
    /^#/ {
      if ($1 == "#" && $2 ~ /^[0-9]+$/) {
        keep = ($3 ~ /(^"|\/)(velmoraamp|vmr)\.h"$/)
      }
      next
    }
    keep { text = text " " $0 }
    END {
      while (gsub(/\{[^{}]*\}/, "", text) > 0) {}
      gsub(/__attribute__[ \t]*\(\(([^()]|\([^()]*\))*\)\)/, "", text)
      n = split(text, statements, ";")
      for (i = 1; i <= n; ++i) {
        s = statements[i]
        sub(/^[ \t]+/, "", s)
        if (s ~ /^(typedef|_Static_assert|static_assert)[^A-Za-z0-9_]/) {
          continue
        }
        if (match(s, /[A-Za-z_][A-Za-z0-9_]*[ \t]*\(/)) {
          name = substr(s, RSTART, RLENGTH)
          sub(/[ \t]*\($/, "", name)
          print name
        }
      }
    }' | sort -u)"

# Exported: the library's defined dynamic function symbols (code, weak, indirect).
exported="$("$nm" -D --defined-only "$library" |
  awk 'NF >= 3 && $2 ~ /^[TWi]$/ { sub(/@.*/, "", $3); print $3 }' | sort -u)"

if [ -z "$declared" ]; then
  echo "no function declarations found in $include/velmoraamp.h and $include/vmr.h" >&2
  exit 1
fi
if [ -z "$exported" ]; then
  echo "$library exports no function" >&2
  exit 1
fi

not_declared="$(comm -23 <(echo "$exported") <(echo "$declared"))"
not_exported="$(comm -13 <(echo "$exported") <(echo "$declared"))"
if [ -n "$not_declared" ]; then
  echo "Exported by $(basename "$library") but declared in no public header:" >&2
  echo "$not_declared" | sed 's/^/  /' >&2
fi
if [ -n "$not_exported" ]; then
  echo "Declared in the public headers but not exported by $(basename "$library"):" >&2
  echo "$not_exported" | sed 's/^/  /' >&2
fi
if [ -n "$not_declared" ] || [ -n "$not_exported" ]; then
  exit 1
fi
echo "$(echo "$exported" | wc -l) exported functions, each declared in the public headers"
