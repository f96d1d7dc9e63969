#!/usr/bin/env bash
# Installs what is missing, builds the server and qorcli (the tests and benchmarks are built by
# scripts/test.sh and scripts/bench.sh), creates the embedded demo database with a few rows, writes
# the demo settings (readable by their owner only) and runs servidorqor in the foreground on them,
# listening on 127.0.0.1 only (Ctrl+C stops it).
#   scripts/demo.sh [--fresh]     --fresh recreates the demo database
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
HOME_DIR="$ROOT/run/demo"
DB="$HOME_DIR/qor-demo.fdb"

scripts/install-deps.sh
scripts/build.sh servidorqor qorcli

mkdir -p "$HOME_DIR"
# The embedded engine runs from a private root in SuperClassic mode, so other programs of this
# machine given the same root (isql-fb, qorbench through scripts/bench.sh) can open the demo
# database while the server has it open; in the default Super mode the server holds it alone.
FB_DIR="$HOME_DIR/firebird"
scripts/fbroot.sh "$FB_DIR" <<CONF
ServerMode = SuperClassic
SecurityDatabase = $FB_DIR/security3.fdb
IpcName = qordemo
CONF
export FIREBIRD="$FB_DIR/root" FIREBIRD_LOCK="$FB_DIR/lock" FIREBIRD_TMP="$FB_DIR/lock"

if [ "${1:-}" = "--fresh" ] || [ ! -f "$DB" ]; then
  # The embedded engine opens the file in-process: no server, no password check.
  ISC_USER=SYSDBA scripts/create-db.sh "$DB" --demo --force
else
  echo "demo: keeping the existing database $DB (--fresh recreates it)"
fi

# The suite's client folder with its Firebird 3 marker: what the start-up checks look for.
mkdir -p "$HOME_DIR/bdcli"
touch "$HOME_DIR/bdcli/fb3.qor"

# Demo settings: an empty IP_DNS makes the server open DATABASE with the embedded engine. They hold
# the login hashes: only their owner reads them.
umask_before=$(umask)
umask 077
cat > "$HOME_DIR/ServidorQOR.ini" <<INI
[SERVER]
IP_DNS=
DATABASE=$DB
BDCLI_FOLDER=$HOME_DIR/bdcli
INI
# Demo logins: the console and the clients both use the password "demo" (QOR_DEMO_PASSWORD).
hash=$(printf '%s\n' "${QOR_DEMO_PASSWORD:-demo}" | "$ROOT/build/src/servidorqor" hash-password)
cat >> "$HOME_DIR/ServidorQOR.ini" <<INI

[AUTH]
MANAGER_PASSWORD=$hash
CLIENT_PASSWORD=$hash
INI
# Kept when it exists (the ports may have been changed there); the demo listens on this machine only.
[ -f "$HOME_DIR/servidorqor.ini" ] || cat > "$HOME_DIR/servidorqor.ini" <<INI
[SERVER]
PORT=211
HTTP_PORT=8080
BIND_ADDRESS=127.0.0.1
INI
grep -qi '^[[:space:]]*BIND_ADDRESS[[:space:]]*=' "$HOME_DIR/servidorqor.ini" ||
  sed -i '0,/^\[SERVER\]/s//[SERVER]\nBIND_ADDRESS=127.0.0.1/' "$HOME_DIR/servidorqor.ini"
chmod 600 "$HOME_DIR/ServidorQOR.ini" "$HOME_DIR/servidorqor.ini"
umask "$umask_before"

exec "$ROOT/build/src/servidorqor" --home "$HOME_DIR"
