#!/usr/bin/env bash
# Creates a suite database from the project's schema (and, with --demo, the demo rows).
#   scripts/create-db.sh DATABASE [--demo]
# DATABASE is "host/port:/path/file.fdb" for a server (ISC_USER / ISC_PASSWORD give the login)
# or a bare path, created in-process by the embedded engine.
set -euo pipefail
cd "$(dirname "$0")/.."
db=${1:?usage: scripts/create-db.sh DATABASE [--demo]}
demo=${2:-}
login=()
[ -n "${ISC_USER:-}" ] && login+=(-user "$ISC_USER")
[ -n "${ISC_PASSWORD:-}" ] && login+=(-password "$ISC_PASSWORD")
if [[ "$db" != *:* ]]; then
  mkdir -p "$(dirname "$db")"
  rm -f "$db"
fi
printf "create database '%s' page_size 8192 default character set WIN1252;\n" "$db" |
  isql-fb -q -bail "${login[@]}"
# The scripts are UTF-8; isql converts them to the database's WIN1252.
isql-fb -q -bail -ch UTF8 "${login[@]}" -i tests/fixtures/schema.sql "$db"
if [ "$demo" = "--demo" ]; then
  isql-fb -q -bail -ch UTF8 "${login[@]}" -i tests/fixtures/demo-data.sql "$db"
fi
echo "create-db: $db ready"
