#!/usr/bin/env bash
# The main job end to end: installs what the demo's programs need, builds only them, loads the
# demo sales cube into the embedded server's default store, mines it with cubesift (which runs
# siftcore), draws the result with siftreport and shows the top of the ranked CSV of deviations.
# Output files go to out/demo/. scripts/test.sh later adds the tests to the same build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --demo --werror --build-dir build
scripts/load-demo.sh --build-dir build
scripts/mine-demo.sh --build-dir build --out "$PWD/out/demo"

out="$PWD/out/demo"
echo "Findings, one per root cause ($out/deviations.findings.csv; every row of the result is"
echo "in one finding, its root cell on the first line):"
echo
awk -F, 'NR == 1 || $3 == "root"' "$out/deviations.findings.csv" | head -n 11
echo
echo "Top deviations ($out/deviations.csv):"
echo
head -n 16 "$out/deviations.csv"
echo
echo "The deviations as a page to open in a browser: $out/deviations.html"
