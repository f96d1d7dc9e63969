#!/usr/bin/env bash
# Runs qorbench against the demo server that scripts/demo.sh runs (start that first, in another
# terminal): same logins, same embedded database, opened here through the demo's Firebird root.
#   scripts/bench.sh [qorbench options...]      e.g. --steps roundtrip,key --seconds 2
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
HOME_DIR="$ROOT/run/demo"
FB_DIR="$HOME_DIR/firebird"
[ -d "$FB_DIR/root" ] ||
  { echo "bench: run scripts/demo.sh first (it makes the demo database and runs the server)" >&2; exit 1; }
# The demo builds only what it runs; the load generator is built here.
scripts/build.sh qorbench
port=$(sed -n 's/^PORT=//p' "$HOME_DIR/servidorqor.ini" | tr -d '\r')
http_port=$(sed -n 's/^HTTP_PORT=//p' "$HOME_DIR/servidorqor.ini" | tr -d '\r')
export FIREBIRD="$FB_DIR/root" FIREBIRD_LOCK="$FB_DIR/lock" FIREBIRD_TMP="$FB_DIR/lock"
export QOR_PASSWORD=${QOR_PASSWORD:-${QOR_DEMO_PASSWORD:-demo}}
exec build/bench/qorbench --port "${port:-211}" --http-port "${http_port:-8080}" \
  --database "$HOME_DIR/qor-demo.fdb" "$@"
