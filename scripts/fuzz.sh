#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and UB sanitizers, in build-fuzz/) and runs them.
#   scripts/fuzz.sh SECONDS [TARGET...]
# With SECONDS above 0 every target fuzzes that long, starting from its seed corpus
# fuzz/corpus/<target>/; the inputs it adds go to build-fuzz/corpus/<target>/, a crashing input
# to build-fuzz/findings/<target>/ and the output to build-fuzz/logs/<target>.log. With SECONDS 0
# every target only runs the inputs of its seed corpus (what CI does), so a crash found once and
# kept there stays fixed. Targets: all of them, or those named (e.g. par_file job_xml).
# Exits 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds="$1"
shift

scripts/setup.sh --fuzz >/dev/null

build="$root/build-fuzz"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

failed=()
for t in "${targets[@]}"; do
  program="$build/fuzz/${t}_fuzzer"
  seeds="$root/fuzz/corpus/$t"
  if [ ! -x "$program" ] || [ ! -d "$seeds" ]; then
    echo "fuzz.sh: no target $t" >&2
    failed+=("$t")
    continue
  fi
  mkdir -p "$build/corpus/$t" "$build/findings/$t" "$build/logs"
  log="$build/logs/$t.log"
  common=(-timeout=30 -rss_limit_mb=2560 -print_final_stats=1
          -artifact_prefix="$build/findings/$t/")
  if [ "$seconds" -eq 0 ]; then
    run=("$program" "${common[@]}" -runs=0 "$seeds")
  else
    run=("$program" "${common[@]}" -max_total_time="$seconds" "$build/corpus/$t" "$seeds")
  fi
  if "${run[@]}" >"$log" 2>&1; then
    summary="$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -1 || true)"
    execs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)"
    echo "$t: ok, ${execs:-?} runs; $summary"
  else
    echo "$t: FAILED (see $log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}" >&2
  exit 1
fi
