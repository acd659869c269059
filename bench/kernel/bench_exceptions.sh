#!/bin/sh
# Exception detection against the aggregate-only run on synthetic cubes.
#
#   bench_exceptions.sh BUILD_DIR WORK_DIR CELLS [MEM_MB...]
#
# Generates the cube with gencube (BUILD_DIR/bench/kernel/gencube, or BUILD_DIR/mbench/gencube)
# unless WORK_DIR already holds it, then runs siftcore with the detection MODE asks for and with
# "-alg aggs" under each memory budget (default: 64 512). MODE (environment, default "default"):
#   default  the default detection ("-alg multi")
#   auto     "-model auto"
#   explain  "-explain -textExplain"
# Prints per run: wall time, CPU time, cells per second (wall), peak resident memory, how far
# the peak lies above the budget, and the largest size the space directory reached (temporary
# bytes, polled every 0.1 s).
set -eu
mode=${MODE:-default}
case $mode in
  default) detect="" ;;
  auto) detect="-model auto" ;;
  explain) detect="-explain -textExplain" ;;
  *) echo "MODE must be default, auto or explain" >&2; exit 2 ;;
esac
build=$1
work=$2
cells=$3
shift 3
mems=${*:-"64 512"}
gencube=$build/bench/kernel/gencube
[ -x "$gencube" ] || gencube=$build/mbench/gencube
siftcore=$build/kernel/siftcore
name=c$cells
mkdir -p "$work"
[ -f "$work/par_$name" ] || "$gencube" --dir "$work" --name "$name" --cells "$cells" --deviations 20
n=$(wc -l < "$work/dat_$name")

for mem in $mems; do
  for alg in $mode aggs; do
    if [ "$alg" = aggs ]; then args="-alg aggs"; else args="-alg multi $detect"; fi
    space=$work/space_${alg}_$mem/
    rm -rf "$space" && mkdir -p "$space"
    peak=0
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" \
      "$siftcore" -par "$work/par_$name" -space "$space" -resFile "$work/res_${alg}_$mem" \
      -mem "$mem" $args -logfile "$work/log_${alg}_$mem" >/dev/null 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      size=$(du -sb "$space" 2>/dev/null | cut -f1)
      [ "${size:-0}" -gt "$peak" ] && peak=$size
      sleep 0.1
    done
    wait "$pid" || echo "siftcore failed: see $work/log_${alg}_$mem"
    read -r wall user sys rss < "$work/time.txt"
    awk -v alg="$alg" -v mem="$mem" -v n="$n" -v wall="$wall" -v user="$user" -v sys="$sys" \
        -v rss="$rss" -v tmp="$peak" 'BEGIN {
      printf "%-7s cells %9d  -mem %4d  wall %7.2f s  cpu %7.2f s  %10.0f cells/s  peak RSS %7.1f MB (%+6.1f)  temp %8.1f MB\n",
             alg, n, mem, wall, user + sys, n / (wall > 0 ? wall : 0.01), rss / 1024,
             rss / 1024 - mem, tmp / 1048576 }'
  done
done
