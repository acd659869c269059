#!/usr/bin/env bash
# Mines a flat fact table in one command: imports it into a database of the embedded OLAP server,
# writes a job for it and runs cubesift, then shows the top of the ranked CSV of deviations.
#
#   scripts/mine.sh FILE [--dimension NAME=LEVEL,LEVEL,...]... [--measure COLUMN]...
#                   [--app APP] [--db DB] [--limit N] [--out DIR] [--store FILE]
#                   [--build-dir DIR] [other options of siftadmin import]
#
# FILE is a CSV or TSV file (or, with --sqlite DBFILE --table NAME, an SQLite table; then give
# no FILE). The first --measure is the one mined. Without --dimension every text column is a
# dimension and every numeric column a measure. The database (default: application Mine,
# database named after the file) is replaced on every run. The user "miner" gets read access; its
# password is made once and kept in ~/.varsift/miner.password (mode 600). The job, log, error,
# progress and CSV files go to DIR (default out/mine/DB/).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

build_dir="${VARSIFT_BUILD_DIR:-build}"
app=Mine
db=""
limit=50
out=""
file=""
measure=""
import_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --app) app="$2"; shift ;;
    --db) db="$2"; shift ;;
    --limit) limit="$2"; shift ;;
    --out) out="$(realpath -m "$2")"; shift ;;
    --build-dir) build_dir="$(realpath -m "$2")"; shift ;;
    --store) export VARSIFT_SERVER_STORE="$(realpath -m "$2")"; shift ;;
    --measure)
      [ -n "$measure" ] || measure="$2"
      import_args+=("$1" "$2"); shift ;;
    --sqlite) import_args+=("$1" "$(realpath -m "$2")"); [ -n "$db" ] || db="$(basename "$2")"; shift ;;
    --dimension|--encoding|--format|--table|--query|--description) import_args+=("$1" "$2"); shift ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "mine.sh: unknown option $1" >&2; exit 2 ;;
    *)
      [ -z "$file" ] || { echo "mine.sh: more than one file given" >&2; exit 2; }
      file="$(realpath -m "$1")" ;;
  esac
  shift
done
[ -n "$file" ] || [ -n "$db" ] || { echo "mine.sh: give the file to mine (--help tells more)" >&2; exit 2; }
if [ -z "$db" ]; then db="$(basename "$file")"; fi
# A database name has 1 to 8 letters, digits or underscores.
db="$(printf '%s' "${db%%.*}" | tr -c 'A-Za-z0-9_' '_' | cut -c1-8)"
[ -n "$db" ] || db=Data
# Paths are taken from where the script was called; from here on it works in the repository.
cd "$repo"
out="${out:-out/mine/$db}"

admin="$build_dir/server/siftadmin"
driver="$build_dir/devIF/cubesift"
kernel="$build_dir/kernel/siftcore"
if [ ! -x "$admin" ] || [ ! -x "$driver" ] || [ ! -x "$kernel" ]; then
  [ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" --target siftadmin cubesift siftcore -- -j2
fi

user=miner
password_file="$HOME/.varsift/miner.password"
if [ ! -s "$password_file" ]; then
  mkdir -p "$(dirname "$password_file")"
  chmod 700 "$(dirname "$password_file")"
  (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=\n' > "$password_file"; echo >> "$password_file")
fi

# 1. The flat table becomes database $app.$db (replacing an earlier import of it).
"$admin" import "$app" "$db" ${file:+"$file"} --replace "${import_args[@]}"
if "$admin" list | grep -qx "user $user\( .*\)\?"; then
  "$admin" set-password "$user" --password-file "$password_file"
else
  "$admin" add-user "$user" --password-file "$password_file"
fi
"$admin" grant "$user" "$app" "$db" read

# 2. The job: every dimension from its top, the measure to mine.
mkdir -p "$out"
out="$(realpath "$out")"
"$admin" job "$app" "$db" ${measure:+--measure "$measure"} --limit "$limit" --out "$out/job.xml"

# 3. The run. The arguments go on standard input, so the password never shows in the process list.
password="$(head -n 1 "$password_file")"
rm -f "$out/deviations.csv"
set +e
{
  printf '%s\t' -location localhost -userid "$user" -password "$password" \
      -parmfile "$out/job.xml" -resultfile "$out/deviations.csv" -cleanupfile "$out/cleanup" \
      -errfile "$out/errors.xml" -logfile "$out/run.log" -progfile "$out/progress"
  echo
} | "$driver" -stdin
status=$?
set -e
if [ $status -ne 0 ]; then
  echo "mine.sh: cubesift failed with status $status; see $out/errors.xml and $out/run.log" >&2
  exit 1
fi
echo
echo "Top deviations of $app.$db ($out/deviations.csv):"
head -n 12 "$out/deviations.csv"
