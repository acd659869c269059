#!/bin/sh
# siftsql's DuckDB script against siftcore on the same cube: time and result.
#
#   bench_siftsql.sh BUILD_DIR WORK_DIR [CELLS]          (default CELLS: 1M)
#
# gencube writes (once) the sparse cube of the scale benchmark (four dimensions, fan-outs 5, 10
# and 20 directly under "All": 256 group-bys, 20 planted deviations). Then, in one run:
#   siftcore   the default detection (-mem MEM, default 64), result file in WORK_DIR
#   siftsql    the script for DuckDB (default fit, one sweep), run by siftsql_peer.mjs with
#              THREADS threads (default 1), result rows in WORK_DIR
# and compare_results.py compares the two results. FIT=robust uses the robust fit with SWEEPS
# sweeps (default 3) on both sides. PEER_MODULES: the folder holding
# node_modules/@duckdb/node-api (default WORK_DIR/peer, installed there with npm on first use:
# a benchmark-only dependency). Run it under `nice` on a shared machine.
set -eu
build=$(cd "$1" && pwd)
work=$2
cells=${3:-1M}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)
threads=${THREADS:-1}
mem=${MEM:-64}
fit=${FIT:-default}
sweeps=${SWEEPS:-3}

modules=${PEER_MODULES:-$work/peer}
if [ ! -d "$modules/node_modules/@duckdb/node-api" ]; then
  mkdir -p "$modules"
  (cd "$modules" && npm init -y > /dev/null && npm install @duckdb/node-api > /dev/null)
fi

name=g256_$cells
cube=$work/$name
if [ ! -f "$cube/par_$name" ]; then
  mkdir -p "$cube"
  "$build/bench/kernel/gencube" --dir "$cube" --name "$name" --cells "$cells" --top-member no \
    --fanouts 5x10x20,5x10x20,5x10x20,5x10x20 --deviations 20 > /dev/null
fi

kargs=""
sargs=""
if [ "$fit" = robust ]; then
  kargs="-robust -maxIter $sweeps"
  sargs="--robust --sweeps $sweeps"
fi
# The level columns as siftsql_peer.mjs names them, the coarsest first.
dims=""
i=0
while [ -f "$cube/hier_${name}_$i" ]; do
  fields=$(head -1 "$cube/hier_${name}_$i" | tr -d '\r' | awk '{ print int(length($0) / 6 + 0.5) }')
  cols=""
  l=$((fields - 1))
  while [ $l -ge 0 ]; do
    cols="$cols${cols:+,}d${i}_$l"
    l=$((l - 1))
  done
  dims="$dims --dim D$i=$cols"
  i=$((i + 1))
done

# shellcheck disable=SC2086
"$build/sql/siftsql" --dialect duckdb --table facts --measure v $dims $sargs \
  --out "$work/script_$fit.sql"
rm -rf "$work/space" "$work/peer_tmp" && mkdir -p "$work/space" "$work/peer_tmp"

echo "cube $name: $(wc -l < "$cube/dat_$name") input cells, fit $fit"
echo "load before: $(uptime)"
# shellcheck disable=SC2086
/usr/bin/time -f "siftcore: %e s wall %U s user %S s sys %M KB peak" \
  "$build/kernel/siftcore" -par "$cube/par_$name" -space "$work/space/" -mem "$mem" \
  -resFile "$work/kernel_$fit.txt" -logfile "$work/kernel_$fit.log" $kargs
/usr/bin/time -f "duckdb (siftsql): %e s wall %U s user %S s sys %M KB peak" \
  env PEER_MODULES="$modules" node "$here/siftsql_peer.mjs" "$cube" "$name" "$threads" \
  "$work/script_$fit.sql" "$work/sql_$fit.txt" "$work/peer_tmp"
echo "load after: $(uptime)"
python3 "$here/compare_results.py" "$work/kernel_$fit.txt" "$work/sql_$fit.txt" "$i"
