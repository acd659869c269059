#!/usr/bin/env bash
# Installs the test packages that are missing, adds the tests, benchmarks and the bridge to the
# demo's build folder (build/, warnings as errors; what the demo built is reused) and runs every
# test. --sanitize builds and runs them with the address and UB sanitizers in build-asan/ instead
# (CI runs both).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "" | --plain)
    scripts/setup.sh --werror --build-dir build
    dir=build
    ;;
  --sanitize)
    scripts/setup.sh --werror --sanitize
    dir=build-asan
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
    ;;
  *) echo "usage: scripts/test.sh [--sanitize]" >&2; exit 2 ;;
esac
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
