#!/usr/bin/env bash
# Mines the demo cube Outlet.Sales (loaded by scripts/load-demo.sh) with cubesift and draws the
# result with siftreport. Uses the server's default store, or $VARSIFT_SERVER_STORE.
#
#   scripts/mine-demo.sh [--build-dir DIR] [--out DIR] [--password-file FILE]
#                        [--fit robust|default] [--sweeps N]
#
# The job uses the robust fit with three sweeps (medians as effects: the planted deviations do not
# pull the values expected for their neighbours, see docs/job-file.md); "--fit default" mines with
# the default fit and one sweep.
#
# Writes to the output folder (default out/demo): job.xml, the run's log, progress, error and
# cleanup files, the ranked result deviations.csv, its findings deviations.findings.csv, the page deviations.html and the plain table
# deviations-table.csv. The password of user "outlet" is read from the password file (default
# ~/.varsift/outlet.password); it never shows on a command line.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${VARSIFT_BUILD_DIR:-build}"
out="$PWD/out/demo"
password_file="$HOME/.varsift/outlet.password"
fit=robust
sweeps=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift ;;
    --out) out="$2"; shift ;;
    --password-file) password_file="$2"; shift ;;
    --fit) fit="$2"; shift ;;
    --sweeps) sweeps="$2"; shift ;;
    *) echo "mine-demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$fit" in
  robust) sweeps="${sweeps:-3}" ;;
  default) sweeps="${sweeps:-1}" ;;
  *) echo "mine-demo.sh: --fit must be robust or default" >&2; exit 2 ;;
esac
[ -r "$password_file" ] || { echo "mine-demo.sh: cannot read $password_file" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
cat > "$out/job.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<deviation-detection-interface subject-application="Outlet" subject-database="Sales"
    target-limit="50" version="7.1" description="Outlet sales: unusual sales by month, market, product and channel"
    fit="$fit" sweeps="$sweeps">
 <dimension-table number-dimensions="5">
  <dimension name="Measures" type="measure" storage-type="dense" position="0"><member member-name="Sales"/></dimension>
  <dimension name="Period" type="include" storage-type="dense" position="1"><member member-name="Period"/></dimension>
  <dimension name="Area" type="include" storage-type="sparse" position="2"><member member-name="Area"/></dimension>
  <dimension name="Product" type="include" storage-type="sparse" position="3"><member member-name="Product"/></dimension>
  <dimension name="Channel" type="include" storage-type="sparse" position="4"><member member-name="Channel"/></dimension>
 </dimension-table>
</deviation-detection-interface>
XML

# The arguments go on standard input, so the password never shows in the process list.
password="$(head -n 1 "$password_file")"
SECONDS=0
set +e
{
  printf '%s\t' -location localhost -userid outlet -password "$password" \
      -parmfile "$out/job.xml" -resultfile "$out/deviations.csv" -cleanupfile "$out/cleanup" \
      -errfile "$out/errors.xml" -logfile "$out/run.log" -progfile "$out/progress"
  echo
} | "$build_dir/devIF/cubesift" -stdin
status=$?
set -e
if [ $status -ne 0 ]; then
  echo "cubesift failed with status $status; see $out/run.log and $out/errors.xml" >&2
  tail -n 20 "$out/run.log" >&2 || true
  exit 1
fi
echo "Mined Outlet.Sales in ${SECONDS} s."

"$build_dir/report/siftreport" --app Outlet --db Sales --location localhost --user outlet \
    --password-file "$password_file" --out "$out/deviations.html" \
    --csv "$out/deviations-table.csv" "$out/deviations.csv"
