#!/usr/bin/env bash
# Mines a flat fact table in one command: imports it into a database of the embedded OLAP server,
# writes a job for it and runs cubesift, then shows the top of the ranked CSV of deviations and
# writes the HTML page beside it.
#
#   scripts/mine.sh FILE [--dimension NAME=LEVEL,LEVEL,...]... [--date COLUMN[=LEVELS]]...
#                   [--measure COLUMN]... [--fit default|robust] [--sweeps N] [--limit N]
#                   [--app APP] [--db DB] [--out DIR] [--store FILE] [--build-dir DIR]
#                   [other options of siftadmin import: --date-format, --qualify, --names-file,
#                   --encoding, --format, --sqlite, --table, --query, --description]
#
# FILE is a CSV or TSV file (or, with --sqlite DBFILE --table NAME, an SQLite table; then give
# no FILE). The first --measure is the one mined. Without --dimension or --date every text column
# is a dimension and every numeric column a measure. The fit is the robust one with three sweeps
# unless --fit default (one sweep) or --sweeps says otherwise. The database (default: application
# Mine, database named after the file: its letters, digits and underscores, at most 8; a longer
# or changed name becomes its first 4 characters and 4 hexadecimal digits of a hash of the whole
# name, so that two files never share a database; an SQLite source is named after the file and
# the table, like sales_orders, or the file and the query) is replaced on every run. The user "miner"
# gets read access; its password is made once and kept in ~/.varsift/miner.password (mode 600).
# The job, log, error, progress, CSV and HTML files go to DIR (default ./varsift-out/DB/ in the
# current folder). Every argument is checked before anything is replaced.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

fail() { echo "mine.sh: $*" >&2; exit 2; }
build_dir="${VARSIFT_BUILD_DIR:-build}"
app=Mine
db=""
limit=50
fit=robust
sweeps=""
out=""
file=""
measure=""
import_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --app|--db|--limit|--out|--build-dir|--store|--measure|--sqlite|--dimension|--date|\
    --date-format|--qualify|--names-file|--encoding|--format|--table|--query|--description|\
    --fit|--sweeps)
      [ $# -ge 2 ] || fail "$1 needs a value (--help tells more)" ;;
  esac
  case "$1" in
    --app) app="$2"; shift ;;
    --db) db="$2"; shift ;;
    --limit) limit="$2"; shift ;;
    --fit) fit="$2"; shift ;;
    --sweeps) sweeps="$2"; shift ;;
    --out) out="$(realpath -m "$2")"; shift ;;
    --build-dir) build_dir="$(realpath -m "$2")"; shift ;;
    --store) export VARSIFT_SERVER_STORE="$(realpath -m "$2")"; shift ;;
    --measure)
      [ -n "$measure" ] || measure="$2"
      import_args+=("$1" "$2"); shift ;;
    --sqlite) import_args+=("$1" "$(realpath -m "$2")"); db_source="$(basename "$2")"; shift ;;
    --table) import_args+=("$1" "$2"); db_table="$2"; shift ;;
    --query) import_args+=("$1" "$2"); db_query="$2"; shift ;;
    --names-file) import_args+=("$1" "$(realpath -m "$2")"); shift ;;
    --dimension|--date|--date-format|--qualify|--encoding|--format|--description)
      import_args+=("$1" "$2"); shift ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) fail "unknown option $1" ;;
    *)
      [ -z "$file" ] || fail "more than one file given"
      file="$(realpath -m "$1")" ;;
  esac
  shift
done
[ -n "$file" ] || [ -n "${db_source:-}" ] || fail "give the file to mine (--help tells more)"
[ -z "$file" ] || [ -f "$file" ] || fail "$file is not a regular file"
[[ "$limit" =~ ^[0-9]+$ ]] && [ "$limit" -ge 1 ] || fail "--limit takes a number of rows above 0, not \"$limit\""
case "$fit" in
  robust) sweeps="${sweeps:-3}" ;;
  default) ;;
  *) fail "--fit takes default or robust, not \"$fit\"" ;;
esac
if [ -n "$sweeps" ]; then
  [[ "$sweeps" =~ ^[0-9]+$ ]] && [ "$sweeps" -ge 1 ] && [ "$sweeps" -le 50 ] ||
    fail "--sweeps takes a number from 1 to 50, not \"$sweeps\""
fi
[[ "$app" =~ ^[A-Za-z0-9_]{1,8}$ ]] || fail "--app takes 1 to 8 letters, digits or underscores"
note=""
if [ -z "$db" ]; then
  # A database name has 1 to 8 letters, digits or underscores.
  source_name="${db_source:-$(basename "$file")}"
  source_name="${source_name%.*}"
  # One SQLite file holds many tables: its table (or query) is part of the name.
  if [ -n "${db_source:-}" ]; then
    source_name="${source_name}_${db_table:-query}"
  fi
  db="$(printf '%s' "$source_name" | tr -c 'A-Za-z0-9_' '_')"
  if [ -z "$db" ]; then
    db=Data
  fi
  if [ "$db" != "$source_name" ] || [ ${#db} -gt 8 ]; then
    hash="$(printf '%s%s' "$source_name" "${db_query:+ $db_query}" | cksum |
        awk '{printf "%04x", $1 % 65536}')"
    db="${db:0:4}$hash"
    note=" (the name of $source_name made safe and unique: 1 to 8 letters, digits or underscores)"
  fi
fi
[[ "$db" =~ ^[A-Za-z0-9_]{1,8}$ ]] || fail "--db takes 1 to 8 letters, digits or underscores"
# Output goes below the folder the script was called from.
out="${out:-$(pwd)/varsift-out/$db}"
# From here on the script works in the repository.
cd "$repo"

admin="$build_dir/server/siftadmin"
driver="$build_dir/devIF/cubesift"
kernel="$build_dir/kernel/siftcore"
report="$build_dir/report/siftreport"
if [ ! -x "$admin" ] || [ ! -x "$driver" ] || [ ! -x "$kernel" ] || [ ! -x "$report" ]; then
  [ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" --target siftadmin cubesift siftcore siftreport -- -j2
fi

user=miner
password_file="$HOME/.varsift/miner.password"
if [ ! -s "$password_file" ]; then
  mkdir -p "$(dirname "$password_file")"
  chmod 700 "$(dirname "$password_file")"
  (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=\n' > "$password_file"; echo >> "$password_file")
fi

# 1. The flat table becomes database $app.$db (replacing an earlier import of it).
echo "database $app.$db$note"
"$admin" import "$app" "$db" ${file:+"$file"} --replace "${import_args[@]}"
if "$admin" list | grep -qx "user $user\( .*\)\?"; then
  "$admin" set-password "$user" --password-file "$password_file"
else
  "$admin" add-user "$user" --password-file "$password_file"
fi
"$admin" grant "$user" "$app" "$db" read

# 2. The job: every dimension from its top, the measure to mine, the fit.
mkdir -p "$out"
out="$(realpath "$out")"
"$admin" job "$app" "$db" ${measure:+--measure "$measure"} --limit "$limit" --fit "$fit" \
    ${sweeps:+--sweeps "$sweeps"} --out "$out/job.xml"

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

# 4. The page beside the CSV.
"$report" --app "$app" --db "$db" --user "$user" --password-file "$password_file" \
    --out "$out/deviations.html" "$out/deviations.csv" >/dev/null
echo
echo "The page: $out/deviations.html"
