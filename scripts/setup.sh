#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only what is missing),
# then configures and builds the tree.
#   scripts/setup.sh [--sanitize | --fuzz | --tsan] [--werror] [--build-dir DIR]
# --sanitize builds with the address and UB sanitizers in build-asan/; --fuzz builds only the
# libFuzzer targets, with clang, in build-fuzz/ (scripts/fuzz.sh runs them); --tsan builds only
# the kernel's programs and test binaries, and the driver's, with the thread sanitizer in
# build-tsan/
# (scripts/tsan.sh runs them); --werror makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(g++ cmake ninja-build ccache pkg-config libgtest-dev libicu-dev libxerces-c-dev
          libsqlite3-dev sqlite3 libsodium-dev openjdk-17-jdk-headless python3 chromium
          clang libclang-rt-dev clang-format)

sanitize=OFF
fuzz=OFF
tsan=OFF
werror=OFF
build_dir=build
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=ON; build_dir=build-asan ;;
    --fuzz) fuzz=ON; build_dir=build-fuzz ;;
    --tsan) tsan=ON; build_dir=build-tsan ;;
    --werror) werror=ON ;;
    --build-dir) build_dir="$2"; shift ;;
    *) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ "$fuzz" = ON ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DVARSIFT_FUZZ=ON -DVARSIFT_TESTS=OFF \
    -DVARSIFT_BENCH=OFF >/dev/null
  cmake --build "$build_dir" --target fuzzers -- -j"$(nproc)"
  exit 0
fi
if [ "$tsan" = ON ]; then
  cmake -S . -B "$build_dir" -G Ninja -DVARSIFT_TSAN=ON -DVARSIFT_WERROR="$werror" >/dev/null
  cmake --build "$build_dir" --target siftcore gencube storage_tests cube_tests model_tests \
    exceptions_tests cubesift cubesift_tests -- -j"$(nproc)"
  exit 0
fi
cmake -S . -B "$build_dir" -G Ninja -DVARSIFT_SANITIZE="$sanitize" \
  -DVARSIFT_WERROR="$werror" >/dev/null
cmake --build "$build_dir" -- -j"$(nproc)"
