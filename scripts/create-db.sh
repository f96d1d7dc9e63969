#!/usr/bin/env bash
# Creates a suite database from the project's schema (and, with --demo, the demo rows).
#   scripts/create-db.sh DATABASE [--demo] [--force]
# DATABASE is "host/port:/path/file.fdb" for a server (ISC_USER / ISC_PASSWORD give the login)
# or a bare path, created in-process by the embedded engine. A database that exists already is
# left alone and the script fails, unless --force: then it is dropped and created anew.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: scripts/create-db.sh DATABASE [--demo] [--force]"
db="" demo="" force=""
for arg in "$@"; do
  case $arg in
    --demo) demo=1 ;;
    --force) force=1 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) [ -z "$db" ] || { echo "$usage" >&2; exit 2; }; db=$arg ;;
  esac
done
[ -n "$db" ] || { echo "$usage" >&2; exit 2; }
login=()
[ -n "${ISC_USER:-}" ] && login+=(-user "$ISC_USER")
[ -n "${ISC_PASSWORD:-}" ] && login+=(-password "$ISC_PASSWORD")

refuse() {
  echo "create-db: $db exists; it is kept (--force drops it and creates it anew)" >&2
  exit 1
}
if [[ "$db" != *:* ]]; then
  if [ -e "$db" ]; then
    [ -n "$force" ] || refuse
    rm -f "$db"
  fi
  mkdir -p "$(dirname "$db")"
elif echo "quit;" | isql-fb -q -bail "${login[@]}" "$db" >/dev/null 2>&1; then
  # On a server the file cannot be looked at: a database that opens exists.
  [ -n "$force" ] || refuse
  echo "drop database;" | isql-fb -q -bail "${login[@]}" "$db"
fi
printf "create database '%s' page_size 8192 default character set WIN1252;\n" "$db" |
  isql-fb -q -bail "${login[@]}"
# The scripts are UTF-8; isql converts them to the database's WIN1252.
isql-fb -q -bail -ch UTF8 "${login[@]}" -i tests/fixtures/schema.sql "$db"
if [ -n "$demo" ]; then
  isql-fb -q -bail -ch UTF8 "${login[@]}" -i tests/fixtures/demo-data.sql "$db"
fi
echo "create-db: $db ready"
