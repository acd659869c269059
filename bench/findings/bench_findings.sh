#!/bin/sh
# The default fit against the robust fit on a gencube cube with planted deviations: cost (wall,
# CPU, peak resident memory) and quality of the findings (findings_eval), side by side.
#
#   bench_findings.sh BUILD_DIR WORK_DIR FANOUTS CELLS [DEVIATIONS] [FACTOR] [LIMIT]
#
# FANOUTS as gencube takes them (4x5,3x4,6). ORDER=level ranks the findings by level alone
# (default: by worth, findings/rank.h). REALISTIC=yes generates real-looking values (gencube
# --realistic: heavy tails, trend and season along the last dimension, noise per series, planted
# factors of at least exp(4 sigma) of the cell's series); CELLS below the leaf product is sparse.
# Runs siftcore with "-mem 64": the default fit (one sweep), the robust fit with one sweep and
# with three sweeps.
set -eu
build=$1 work=$2 fanouts=$3 cells=$4
devs=${5:-20} factor=${6:-4} limit=${7:-200}
real=${REALISTIC:-no}
name=f$(echo "$fanouts" | tr ',x' '_-')_${cells}_$real
mkdir -p "$work"
[ -f "$work/par_$name" ] || "$build/bench/kernel/gencube" --dir "$work" --name "$name" \
  --fanouts "$fanouts" --cells "$cells" --deviations "$devs" --factor "$factor" --seed 3 --realistic "$real" >/dev/null
hiers=""
for h in "$work"/hier_"$name"_*; do hiers="$hiers --hier $h"; done
echo "| run | rows kept | findings | planted in top 10 / 20 / 25 findings | not planted among top 10 / 20 | planted in kept rows | expected-value error median / max (planted cells listed) | wall | CPU | peak RSS |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for run in default "robust -maxIter 1" "robust -maxIter 3"; do
  case $run in default) args="" ;; *) args="-$run" ;; esac
  space=$work/space/
  rm -rf "$space" && mkdir -p "$space"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$build/kernel/siftcore" -par "$work/par_$name" \
    -space "$space" -resFile "$work/res" -mem 64 $args -logfile "$work/log" >/dev/null 2>&1
  read -r wall user sys rss < "$work/time.txt"
  row=$("$build/bench/findings/findings_eval" --result "$work/res" --planted "$work/planted_$name" \
    $hiers --limit "$limit" --label "$run" --order "${ORDER:-worth}")
  awk -v row="$row" -v wall="$wall" -v cpu="$(echo "$user $sys" | awk '{print $1 + $2}')" \
    -v rss="$rss" 'BEGIN { printf "%s %.2f s | %.2f s | %.1f MB |\n", row, wall, cpu, rss / 1024 }'
done
