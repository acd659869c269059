#!/bin/sh
# Scale of the cube computation on sparse cubes, side by side with DuckDB GROUPING SETS.
#
#   bench_scale.sh BUILD_DIR WORK_DIR [CELLS...]        (default CELLS: 1M)
#
# Per cell count, gencube writes (once) a cube of four dimensions, each three levels (fan-outs 5,
# 10 and 20: 1,000 leaves) under one top member, which the kernel counts as a level of its own
# beside "All" (five levels per dimension, 625 group-bys), cells drawn uniformly from the leaf
# product. Then:
#   aggs        siftcore -alg aggs, result to /dev/null, once per thread count in THREADS
#   aggs text   the same with the aggregate text written to WORK_DIR (removed afterwards)
#   detection   the default detection under "-mem" MEM (default: 64 up to 1M cells, else 512)
#   duckdb      DuckDB computing the same 625 grouping sets, result to /dev/null, per thread
#               count, for the cell counts in PEER_CELLS (default: 1M; PEER_CELLS= skips it)
# Environment: THREADS (default "1 2"; passed as "-threads" when siftcore has it), MEM,
# PEER_MODULES (folder holding node_modules/@duckdb/node-api; default WORK_DIR/peer, installed
# there with npm on first use: a benchmark-only dependency).
#
# Prints one table: wall and CPU time, peak resident memory, the largest size the temporary
# folder reached (sampled every 0.1 s) and, per cell count, the ratio of each run to DuckDB's
# one-thread run in wall and CPU time. The machine may be shared: compare ratios within a run.
set -eu
build=$(cd "$1" && pwd)
work=$2
shift 2
cells_list=${*:-1M}
threads_list=${THREADS:-"1 2"}
peer_cells=${PEER_CELLS-1M}
here=$(cd "$(dirname "$0")" && pwd)
gencube=$build/bench/kernel/gencube
siftcore=$build/kernel/siftcore
mkdir -p "$work"
work=$(cd "$work" && pwd)
rows=$work/rows.txt
: > "$rows"

has_threads=no
grep -aq -- "-threads <" "$siftcore" && has_threads=yes

# measure LABEL CELLS TEMP_DIR CMD...: runs CMD, samples TEMP_DIR, appends a row (its variables
# are m_*: a POSIX shell has no local ones).
measure() {
  m_label=$1 m_cells=$2 m_tmp=$3
  shift 3
  rm -rf "$m_tmp" && mkdir -p "$m_tmp"
  peak=0
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/last.out" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    size=$(du -sb "$m_tmp" 2>/dev/null | cut -f1)
    [ "${size:-0}" -gt "$peak" ] && peak=$size
    sleep 0.1
  done
  if ! wait "$pid"; then
    echo "$m_label failed:" >&2
    tail -5 "$work/last.out" >&2
  fi
  read -r wall user sys rss < "$work/time.txt"
  echo "$m_cells|$m_label|$wall|$user|$sys|$rss|$peak" >> "$rows"
  rm -rf "$m_tmp"
  echo "$m_label ($m_cells): $wall s wall, $user + $sys s CPU, $rss KB" >&2
}

peer_ready() {
  modules=${PEER_MODULES:-$work/peer}
  if [ ! -d "$modules/node_modules/@duckdb/node-api" ]; then
    mkdir -p "$modules"
    (cd "$modules" && npm init -y > /dev/null && npm install @duckdb/node-api > /dev/null)
  fi
}

for cells in $cells_list; do
  name=s$cells
  cube=$work/$name
  if [ ! -f "$cube/par_$name" ]; then
    mkdir -p "$cube"
    "$gencube" --dir "$cube" --name "$name" --cells "$cells" \
      --fanouts 5x10x20,5x10x20,5x10x20,5x10x20 --deviations 20 > /dev/null
  fi
  n=$(wc -l < "$cube/dat_$name")
  mem=${MEM:-$([ "$n" -le 1000000 ] && echo 64 || echo 512)}
  sift="$siftcore -par $cube/par_$name -space $work/space/ -logfile $work/log_$name"
  for t in $threads_list; do
    targ=""
    [ $has_threads = yes ] && targ="-threads $t"
    [ $has_threads = no ] && [ "$t" != 1 ] && continue
    measure "aggs, $t thread(s)" "$n" "$work/space" $sift -alg aggs -resFile /dev/null $targ
  done
  t=$(echo "$threads_list" | awk '{print $NF}')
  targ=""
  [ $has_threads = yes ] && targ="-threads $t"
  measure "aggs text, $t thread(s)" "$n" "$work/space" $sift -alg aggs -resFile "$work/aggs.txt" $targ
  echo "  aggregate text: $(du -b "$work/aggs.txt" | cut -f1) bytes" >&2
  rm -f "$work/aggs.txt"
  measure "detection -mem $mem, $t thread(s)" "$n" "$work/space" $sift -mem "$mem" \
    -resFile "$work/res_$name" $targ
  case " $peer_cells " in
    *" $cells "*)
      peer_ready
      for t in $threads_list; do
        measure "duckdb, $t thread(s)" "$n" "$work/peer_tmp" env PEER_MODULES="$modules" \
          node "$here/grouping_sets_peer.mjs" "$cube" "$name" "$t" /dev/null "$work/peer_tmp"
        echo "  $(tail -1 "$work/last.out")" >&2
      done
      ;;
  esac
done

awk -F'|' '
  { c[NR] = $1; l[NR] = $2; w[NR] = $3; cpu[NR] = $4 + $5; m[NR] = $6; t[NR] = $7
    if ($2 ~ /^duckdb, 1 /) { dw[$1] = $3; dc[$1] = $4 + $5 } }
  END {
    printf "| cells | run | wall s | CPU s | peak RSS MB | temp MB | wall / duckdb 1t | CPU / duckdb 1t |\n"
    printf "|---|---|---|---|---|---|---|---|\n"
    for (i = 1; i <= NR; ++i) {
      rw = c[i] in dw ? sprintf("%.2f", w[i] / dw[c[i]]) : "-"
      rc = c[i] in dc ? sprintf("%.2f", cpu[i] / dc[c[i]]) : "-"
      printf "| %d | %s | %.1f | %.1f | %.1f | %.1f | %s | %s |\n", c[i], l[i], w[i], cpu[i],
             m[i] / 1024, t[i] / 1048576, rw, rc
    }
  }' "$rows"
