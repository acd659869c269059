#!/usr/bin/env bash
# Installs the Debian packages a build needs (only what is missing), then configures and builds.
#   scripts/setup.sh [--demo | --sanitize | --fuzz | --tsan | --format] [--werror] [--build-dir DIR]
# Without a mode every target (programs, tests, benchmarks, the bridge) is built in build/, with
# the packages of the tests. --demo installs only what the demo's programs need and builds only
# them (no tests, benchmarks or bridge; a later run without a mode adds them to the same folder).
# --sanitize builds every target with the address and UB sanitizers in build-asan/; --fuzz builds
# only the libFuzzer targets, with clang, in build-fuzz/ (scripts/fuzz.sh runs them); --tsan
# builds only the kernel's programs and test binaries with the thread sanitizer in build-tsan/
# (scripts/tsan.sh runs them); --format only installs clang-format. --werror makes warnings
# errors.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the programs of the demo need to build and run.
BUILD_PACKAGES=(g++ cmake ninja-build ccache pkg-config libicu-dev libxerces-c-dev libsqlite3-dev
                libsodium-dev)
# Added for the tests: gtest, the store checks (sqlite3), the bridge (JDK), the page check
# (Python and Chromium), siftsql's PostgreSQL dialect (a server started by its test).
TEST_PACKAGES=(libgtest-dev sqlite3 openjdk-17-jdk-headless python3 chromium postgresql)
FUZZ_PACKAGES=(clang libclang-rt-dev)
FORMAT_PACKAGES=(clang-format)

# The programs the demo runs (scripts/load-demo.sh, scripts/mine-demo.sh).
DEMO_TARGETS=(siftadmin siftdemo siftcore cubesift siftreport cleanup)

mode=all
werror=OFF
build_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --demo) mode=demo ;;
    --sanitize) mode=sanitize ;;
    --fuzz) mode=fuzz ;;
    --tsan) mode=tsan ;;
    --format) mode=format ;;
    --werror) werror=ON ;;
    --build-dir) build_dir="$2"; shift ;;
    *) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$mode" in
  demo | all) build_dir="${build_dir:-build}" ;;
  sanitize) build_dir="${build_dir:-build-asan}" ;;
  fuzz) build_dir="${build_dir:-build-fuzz}" ;;
  tsan) build_dir="${build_dir:-build-tsan}" ;;
esac

packages=("${BUILD_PACKAGES[@]}")
case "$mode" in
  all | sanitize) packages+=("${TEST_PACKAGES[@]}") ;;
  tsan) packages+=(libgtest-dev) ;;
  fuzz) packages+=("${FUZZ_PACKAGES[@]}") ;;
  format) packages=("${FORMAT_PACKAGES[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  # The demo takes the packages alone; the others keep what Debian recommends with them.
  recommends=()
  [ "$mode" = demo ] && recommends=(--no-install-recommends)
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${recommends[@]}" \
    "${missing[@]}" >/dev/null
fi

jobs="$(nproc)"
case "$mode" in
  format) ;;
  fuzz)
    CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DVARSIFT_FUZZ=ON \
      -DVARSIFT_TESTS=OFF -DVARSIFT_BENCH=OFF -DVARSIFT_BRIDGE=OFF >/dev/null
    cmake --build "$build_dir" --target fuzzers -- -j"$jobs"
    ;;
  tsan)
    cmake -S . -B "$build_dir" -G Ninja -DVARSIFT_TSAN=ON -DVARSIFT_WERROR="$werror" \
      -DVARSIFT_BRIDGE=OFF >/dev/null
    cmake --build "$build_dir" --target siftcore gencube storage_tests cube_tests model_tests \
      exceptions_tests -- -j"$jobs"
    ;;
  demo)
    # A folder that already has the tests configured keeps them.
    cmake -S . -B "$build_dir" -G Ninja -DVARSIFT_WERROR="$werror" \
      $( [ -f "$build_dir/CMakeCache.txt" ] || echo -DVARSIFT_TESTS=OFF -DVARSIFT_BENCH=OFF \
         -DVARSIFT_BRIDGE=OFF ) >/dev/null
    cmake --build "$build_dir" --target "${DEMO_TARGETS[@]}" -- -j"$jobs"
    ;;
  all | sanitize)
    sanitize=OFF
    [ "$mode" = sanitize ] && sanitize=ON
    cmake -S . -B "$build_dir" -G Ninja -DVARSIFT_SANITIZE="$sanitize" \
      -DVARSIFT_WERROR="$werror" -DVARSIFT_TESTS=ON -DVARSIFT_BENCH=ON \
      -DVARSIFT_BRIDGE=ON >/dev/null
    cmake --build "$build_dir" -- -j"$jobs"
    ;;
esac
