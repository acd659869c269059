#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says; changes nothing.
#   scripts/check-format.sh          list the files that differ (exit status 1 when any does)
#   scripts/check-format.sh --fix    format those files in place
#   scripts/check-format.sh FILE...  only the files given
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
if [ $# -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cc' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -path './build-*' -prune -o \
                            \( -name '*.cc' -o -name '*.h' \) -print)
fi
if [ "$fix" = 1 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted: %s\n' "${bad[@]}"
  echo "check-format: ${#bad[@]} of ${#files[@]} files differ from .clang-format (scripts/check-format.sh --fix formats them)"
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
