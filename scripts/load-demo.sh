#!/usr/bin/env bash
# Loads the demo sales cube (application Outlet, database Sales) into the default store of the
# embedded OLAP server, or into the store given with --store. Builds siftadmin and siftdemo when
# they are missing. Run again, it replaces the Outlet application and keeps everything else.
#
#   scripts/load-demo.sh [--store FILE] [--build-dir DIR] [--user NAME] [--password-file FILE]
#
# The demo user (default "outlet") gets write access to Outlet.Sales. Its password is read from
# --password-file; without it a random password is made once and kept in
# ~/.varsift/outlet.password (mode 600), which the script names at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${VARSIFT_BUILD_DIR:-build}"
store_args=()
user=outlet
password_file=""
while [ $# -gt 0 ]; do
  case "$1" in
    --store) store_args=(--store "$2"); shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --user) user="$2"; shift ;;
    --password-file) password_file="$2"; shift ;;
    *) echo "load-demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

admin="$build_dir/server/siftadmin"
generator="$build_dir/server/siftdemo"
if [ ! -x "$admin" ] || [ ! -x "$generator" ]; then
  [ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" --target siftadmin siftdemo -- -j2
fi

if [ -z "$password_file" ]; then
  password_file="$HOME/.varsift/outlet.password"
  if [ ! -s "$password_file" ]; then
    mkdir -p "$(dirname "$password_file")"
    chmod 700 "$(dirname "$password_file")"
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=\n' > "$password_file"; echo >> "$password_file")
  fi
fi
[ -r "$password_file" ] || { echo "load-demo.sh: cannot read $password_file" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$generator" "$work"

run() { "$admin" "${store_args[@]}" "$@"; }
# Start from a clean Outlet application; a store that does not exist yet is created.
run delete-app Outlet >/dev/null 2>&1 || true
run create-app Outlet --description "Outlet sales cube"
run create-db Outlet Sales --description "Monthly sales by market, product and channel"
run load-outline Outlet Sales "$work/sales_outline.csv"
run load-data Outlet Sales "$work/sales_data.csv"
if run list | grep -qx "user $user\( .*\)\?"; then
  run set-password "$user" --password-file "$password_file"
else
  run add-user "$user" --password-file "$password_file"
fi
run grant "$user" Outlet Sales write
echo "Outlet.Sales loaded; log in as \"$user\" with the password in $password_file"
