#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test. By default the
# build uses the address and undefined-behaviour sanitizers; --plain builds without them.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--plain" ]; then
  scripts/setup.sh --werror --build-dir build
  dir=build
else
  scripts/setup.sh --werror --sanitize
  dir=build-asan
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
