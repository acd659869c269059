#!/usr/bin/env bash
# The main job end to end: installs what is missing, builds, loads the demo sales cube into the
# embedded server's default store, mines it with cubesift (which runs siftcore) and shows the top
# of the ranked CSV of deviations. Output files go to out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/load-demo.sh --build-dir build

out="$PWD/out/demo"
rm -rf "$out"
mkdir -p "$out"
cat > "$out/job.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<deviation-detection-interface subject-application="Outlet" subject-database="Sales"
    target-limit="50" version="7.1" description="Outlet sales: unusual sales by month, market, product and channel">
 <dimension-table number-dimensions="5">
  <dimension name="Measures" type="measure" storage-type="dense" position="0"><member member-name="Sales"/></dimension>
  <dimension name="Year" type="include" storage-type="dense" position="1"><member member-name="Year"/></dimension>
  <dimension name="Market" type="include" storage-type="sparse" position="2"><member member-name="Market"/></dimension>
  <dimension name="Product" type="include" storage-type="sparse" position="3"><member member-name="Product"/></dimension>
  <dimension name="Channel" type="include" storage-type="sparse" position="4"><member member-name="Channel"/></dimension>
 </dimension-table>
</deviation-detection-interface>
XML

# The arguments go on standard input, so the password never shows in the process list.
password="$(head -n 1 "$HOME/.varsift/outlet.password")"
SECONDS=0
set +e
{
  printf '%s\t' -location localhost -userid outlet -password "$password" \
      -parmfile "$out/job.xml" -resultfile "$out/deviations.csv" -cleanupfile "$out/cleanup" \
      -errfile "$out/errors.xml" -logfile "$out/run.log" -progfile "$out/progress"
  echo
} | build/devIF/cubesift -stdin
status=$?
set -e
if [ $status -ne 0 ]; then
  echo "cubesift failed with status $status; see $out/run.log and $out/errors.xml" >&2
  tail -n 20 "$out/run.log" >&2 || true
  exit 1
fi
echo "Mined Outlet.Sales in ${SECONDS} s. Top deviations ($out/deviations.csv):"
echo
head -n 16 "$out/deviations.csv"
