#!/bin/sh
# Scale of the cube computation on sparse cubes, side by side with DuckDB GROUPING SETS.
#
#   bench_scale.sh BUILD_DIR WORK_DIR [CELLS...]        (default CELLS: 1M)
#
# Per cell count, gencube writes (once) a cube of four dimensions with fan-outs 5, 10 and 20
# (1,000 leaves each), cells drawn uniformly from the leaf product. SHAPE picks the hierarchy:
#   256   (default) the three levels directly under "All": four levels per dimension counting
#         "All", 256 group-bys
#   625   the three levels under one top member, which the kernel counts as a level of its own:
#         five levels per dimension, 625 group-bys
# Then, per cell count:
#   aggs        siftcore -alg aggs -mem MEM, result to /dev/null, once per thread count in THREADS
#   aggs text   the same with the aggregate text written to WORK_DIR (removed afterwards), with
#               the last thread count, for the cell counts in TEXT_CELLS (default: 1M)
#   detection   the default detection under -mem MEM, with the last thread count
#   duckdb      DuckDB computing the same grouping sets, result to /dev/null, per thread count,
#               for the cell counts in PEER_CELLS (default: 1M; it needs several GB per 1M cells)
# Environment: THREADS (default "1 2"; passed as "-threads" when siftcore has it), MEM (default:
# 64 up to 1M cells, else 512), RUNS (which of "aggs text detection duckdb" to run; default all),
# KEEP_ROWS=yes (add to the rows of earlier calls in WORK_DIR instead of starting afresh, so one
# table can cover several calls; with RUNS= it only prints the tables),
# PEER_MODULES (folder holding node_modules/@duckdb/node-api; default WORK_DIR/peer, installed
# there with npm on first use: a benchmark-only dependency). Run it under `nice` on a shared
# machine.
#
# Per run: wall and CPU time, peak resident memory and how far it lies above -mem, the largest
# size the temporary folder reached (sampled every 0.1 s) and that per input cell, and the load
# average during the run (mean and largest of the 1-minute figure, sampled every 5 s; the run's
# own threads count in it). `uptime` before and after each run goes to WORK_DIR/uptime.log.
# The text run and the peer also give the number of group-bys and group-by cells, which must
# agree. A second table gives the figures the scale targets are stated in, each judged in wall
# and in CPU time where it is a ratio of times (on a loaded machine CPU time is the steadier).

# $sift and $(threads_arg ...) are word lists, split on purpose.
# shellcheck disable=SC2086,SC2046
set -eu
build=$(cd "$1" && pwd)
work=$2
shift 2
cells_list=${*:-1M}
threads_list=${THREADS:-"1 2"}
last_t=$(echo "$threads_list" | awk '{print $NF}')
runs=${RUNS-"aggs text detection duckdb"}
[ -n "$runs" ] || cells_list=""
shape=${SHAPE:-256}
text_cells=${TEXT_CELLS-1M}
peer_cells=${PEER_CELLS-1M}
here=$(cd "$(dirname "$0")" && pwd)
gencube=$build/bench/kernel/gencube
siftcore=$build/kernel/siftcore
case $shape in
  256) top=no ;;
  625) top=yes ;;
  *) echo "SHAPE must be 256 or 625" >&2; exit 2 ;;
esac
mkdir -p "$work"
work=$(cd "$work" && pwd)
rows=$work/rows.txt
[ "${KEEP_ROWS:-no}" = yes ] || : > "$rows"

has_threads=no
grep -aq -- "-threads <" "$siftcore" && has_threads=yes

# wanted RUN [LIST CELLS]: whether RUN is in RUNS (and CELLS in LIST).
wanted() {
  case " $runs " in *" $1 "*) ;; *) return 1 ;; esac
  [ $# -eq 1 ] && return 0
  case " $2 " in *" $3 "*) return 0 ;; esac
  return 1
}

# measure CELLS RUN THREADS MEM TEMP_DIR CMD...: runs CMD, samples TEMP_DIR and the load, appends
# a row to rows.txt (its variables are m_*: a POSIX shell has no local ones). MEM is "-" where
# there is no budget.
measure() {
  m_cells=$1 m_run=$2 m_t=$3 m_mem=$4 m_tmp=$5
  shift 5
  rm -rf "$m_tmp" && mkdir -p "$m_tmp"
  echo "$m_run, $m_t thread(s), $m_cells cells: start $(uptime)" >> "$work/uptime.log"
  m_peak=0 m_i=0 m_loads=""
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/last.out" 2>&1 &
  m_pid=$!
  while kill -0 "$m_pid" 2>/dev/null; do
    m_size=$(du -sb "$m_tmp" 2>/dev/null | cut -f1)
    [ "${m_size:-0}" -gt "$m_peak" ] && m_peak=$m_size
    if [ $((m_i % 50)) -eq 0 ]; then
      read -r m_load _ < /proc/loadavg
      m_loads="$m_loads $m_load"
    fi
    m_i=$((m_i + 1))
    sleep 0.1
  done
  if ! wait "$m_pid"; then
    echo "$m_run failed:" >&2
    tail -5 "$work/last.out" >&2
  fi
  echo "$m_run, $m_t thread(s), $m_cells cells: end   $(uptime)" >> "$work/uptime.log"
  read -r m_wall m_user m_sys m_rss < "$work/time.txt"
  m_load=$(echo "$m_loads" | awk '{ for (i = 1; i <= NF; ++i) { s += $i; if ($i > m) m = $i }
                                    printf "%.1f/%.1f", s / NF, m }')
  echo "$m_cells|$m_run|$m_t|$m_mem|$m_wall|$m_user|$m_sys|$m_rss|$m_peak|$m_load" >> "$rows"
  rm -rf "$m_tmp"
  echo "$m_run, $m_t thread(s), $m_cells cells: $m_wall s wall, $m_user + $m_sys s CPU," \
    "$m_rss KB, $m_peak temporary bytes, load $m_load" >&2
}

# threads_arg T: the "-threads" option for T threads, if siftcore has it.
threads_arg() {
  [ $has_threads = yes ] && echo "-threads $1"
  return 0
}

peer_ready() {
  modules=${PEER_MODULES:-$work/peer}
  if [ ! -d "$modules/node_modules/@duckdb/node-api" ]; then
    mkdir -p "$modules"
    (cd "$modules" && npm init -y > /dev/null && npm install @duckdb/node-api > /dev/null)
  fi
}

for cells in $cells_list; do
  name=g${shape}_$cells
  cube=$work/$name
  if [ ! -f "$cube/par_$name" ]; then
    mkdir -p "$cube"
    "$gencube" --dir "$cube" --name "$name" --cells "$cells" --top-member $top \
      --fanouts 5x10x20,5x10x20,5x10x20,5x10x20 --deviations 20 > /dev/null
  fi
  n=$(wc -l < "$cube/dat_$name")
  mem=${MEM:-$([ "$n" -le 1000000 ] && echo 64 || echo 512)}
  sift="$siftcore -par $cube/par_$name -space $work/space/ -logfile $work/log_$name -mem $mem"
  if wanted aggs; then
    for t in $threads_list; do
      [ $has_threads = no ] && [ "$t" != 1 ] && continue
      measure "$n" aggs "$t" "$mem" "$work/space" $sift -alg aggs -resFile /dev/null \
        $(threads_arg "$t")
    done
  fi
  if wanted text "$text_cells" "$cells"; then
    measure "$n" text "$last_t" "$mem" "$work/space" $sift -alg aggs -resFile "$work/aggs.txt" \
      $(threads_arg "$last_t")
    echo "  aggregate text: $(du -b "$work/aggs.txt" | cut -f1) bytes," \
      "$(cut -f1 "$work/aggs.txt" | sed 1d | uniq | sort -u | wc -l) group-bys," \
      "$(($(wc -l < "$work/aggs.txt") - 1)) group-by cells" >&2
    rm -f "$work/aggs.txt"
  fi
  if wanted detection; then
    measure "$n" detection "$last_t" "$mem" "$work/space" $sift -resFile "$work/res_$name" \
      $(threads_arg "$last_t")
  fi
  if wanted duckdb "$peer_cells" "$cells"; then
    peer_ready
    for t in $threads_list; do
      measure "$n" duckdb "$t" - "$work/peer_tmp" env PEER_MODULES="$modules" \
        node "$here/grouping_sets_peer.mjs" "$cube" "$name" "$t" /dev/null "$work/peer_tmp"
      echo "  $(tail -1 "$work/last.out")" >&2
    done
  fi
done

# Rows: cells|run|threads|mem|wall|user|sys|rss KB|temp bytes|load mean/max
awk -F'|' '
  function mb(kb) { return kb / 1024 }
  function q(a, b) { return b > 0 ? a / b : 0 }
  function verdict(v, limit) { return v <= limit ? "met" : "not met" }
  # ratios NAME A B LIMIT: run A against run B in wall and in CPU time, each met when at most LIMIT.
  function ratios(name, a, b, limit) {
    printf "| %d | %s | %.3f | %.3f | <= %s | %s / %s |\n", c, name, q(w[a], w[b]),
           q(cpu[a], cpu[b]), limit, verdict(q(w[a], w[b]), limit), verdict(q(cpu[a], cpu[b]), limit)
  }
  # bound NAME VALUE TEXT LIMIT LABEL: one figure (shown as TEXT), met when at most LIMIT.
  function bound(name, value, text, limit, label) {
    printf "| %d | %s | %s | | <= %s | %s |\n", c, name, text, label, verdict(value, limit)
  }
  { k = $1 SUBSEP $2 SUBSEP $3
    cells[$1] = 1; run[NR] = $0
    w[k] = $5; cpu[k] = $6 + $7; rss[k] = $8; tmp[k] = $9; mem[k] = $4 }
  END {
    print "| cells | run | threads | -mem MB | wall s | CPU s (user + sys) | peak RSS MB" \
          " | RSS - mem MB | temp peak MB | temp B / cell | load mean/max |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= NR; ++i) {
      split(run[i], f, "|")
      over = f[4] == "-" ? "-" : sprintf("%+.1f", mb(f[8]) - f[4])
      printf "| %d | %s | %d | %s | %.1f | %.1f (%.1f + %.1f) | %.1f | %s | %.1f | %.0f | %s |\n",
             f[1], f[2], f[3], f[4], f[5], f[6] + f[7], f[6], f[7], mb(f[8]), over,
             f[9] / 1048576, f[9] / f[1], f[10]
    }
    print ""
    print "| cells | target | wall | CPU | limit | met (wall / CPU) |"
    print "|---|---|---|---|---|---|"
    for (c in cells) {
      for (t = 1; t <= 2; ++t) {
        a = c SUBSEP "aggs" SUBSEP t; d = c SUBSEP "duckdb" SUBSEP t
        if (!(a in w) || !(d in w)) continue
        ratios("aggs " t "t / duckdb " t "t", a, d, t == 1 ? 0.3 : 0.5)
        bound("aggs " t "t peak RSS / duckdb " t "t", q(rss[a], rss[d]),
              sprintf("1/%.0f", q(rss[d], rss[a])), 0.02, "1/50")
      }
      for (k in w) {
        split(k, f, SUBSEP)
        a = c SUBSEP "aggs" SUBSEP f[3]
        if (f[1] != c || (f[2] != "text" && f[2] != "detection")) continue
        if (a in w) ratios(f[2] " " f[3] "t / aggs " f[3] "t", k, a, f[2] == "text" ? 1.3 : 2)
        if (f[2] != "detection") continue
        if (c >= 10000000 && mem[k] == 512) {
          bound("detection " f[3] "t wall", w[k], sprintf("%.0f s", w[k]), 240, "240 s")
          bound("detection " f[3] "t temp peak", tmp[k] / 1e9, sprintf("%.2f GB", tmp[k] / 1e9), 8,
                "8 GB")
        }
        bound("detection " f[3] "t peak RSS - mem", mb(rss[k]) - mem[k],
              sprintf("%+.1f MB", mb(rss[k]) - mem[k]), 32, "32 MB")
      }
    }
  }' "$rows"
