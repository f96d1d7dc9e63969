#!/usr/bin/env bash
# Installs what is missing, builds, starts a private Firebird 3 server on loopback, creates the
# fixture database, runs the whole test suite with CTest, and stops the server again.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/install-deps.sh
scripts/build.sh

export QOR_TEST_FB_PORT=${QOR_TEST_FB_PORT:-3051}
export QOR_TEST_FB_PASSWORD=${QOR_TEST_FB_PASSWORD:-quillrope}
export QOR_TEST_FB_DIR="$ROOT/run/test-firebird"
export QOR_TEST_FB_HOST="localhost/$QOR_TEST_FB_PORT"
export QOR_TEST_FB_DATABASE="$QOR_TEST_FB_HOST:$QOR_TEST_FB_DIR/data/fixture.fdb"
export QOR_TEST_SOURCE_DIR="$ROOT"

scripts/fbserver.sh start "$QOR_TEST_FB_DIR" "$QOR_TEST_FB_PORT" "$QOR_TEST_FB_PASSWORD"
trap '"$ROOT/scripts/fbserver.sh" stop "$QOR_TEST_FB_DIR"' EXIT
rm -f "$QOR_TEST_FB_DIR"/data/*.fdb
# Every run starts from a fresh fixture database.
ISC_USER=SYSDBA ISC_PASSWORD="$QOR_TEST_FB_PASSWORD" scripts/create-db.sh "$QOR_TEST_FB_DATABASE" --force

cd build
ctest --output-on-failure --timeout 300 -j "${QOR_TEST_JOBS:-2}" "$@"
