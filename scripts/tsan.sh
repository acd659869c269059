#!/usr/bin/env bash
# Builds the kernel's programs and test binaries with the thread sanitizer (in build-tsan/) and
# runs the tests of the stages that use threads: read-ahead and write-behind (storage), parallel
# sorts and nodes on workers (cube), fitted nodes side by side (model) and the output workers
# (exceptions); and the driver's interrupt test, whose handler thread writes trace lines and
# messages while the main thread may be writing them. A data race or a lock-order inversion
# fails the run.
#   scripts/tsan.sh [GTEST_FILTER]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tsan >/dev/null
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
filter="${1:-*}"
status=0
for stage in storage cube model exceptions; do
  echo "== ${stage}_tests under the thread sanitizer"
  "build-tsan/kernel/$stage/${stage}_tests" --gtest_brief=1 --gtest_filter="$filter" || status=1
done
# The driver runs under the sanitizer as a child of the test: a race ends it with the sanitizer's
# status, which the test does not expect.
if [ "$filter" = "*" ]; then
  echo "== cubesift interrupts under the thread sanitizer"
  build-tsan/devIF/cubesift_tests --gtest_brief=1 \
    --gtest_filter='CubesiftRunTest.InterruptEndsKernelAndRun' || status=1
fi
exit $status
