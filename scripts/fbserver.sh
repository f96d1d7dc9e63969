#!/usr/bin/env bash
# Starts or stops a private Firebird 3 server for the tests: Debian's server binary, run from a
# folder of its own (configuration, security database, locks), listening on loopback only.
#   scripts/fbserver.sh start DIR PORT PASSWORD   (SYSDBA gets PASSWORD)
#   scripts/fbserver.sh stop DIR
set -euo pipefail

FB_SERVER=/usr/sbin/firebird

usage() { echo "usage: $0 start DIR PORT PASSWORD | stop DIR" >&2; exit 2; }

start() {
  local dir=$1 port=$2 password=$3
  [ -x "$FB_SERVER" ] || { echo "fbserver: $FB_SERVER missing; run scripts/install-deps.sh" >&2; exit 1; }
  stop "$dir" quiet
  mkdir -p "$dir/data"
  dir=$(cd "$dir" && pwd)
  rm -f "$dir/security3.fdb"
  "$(dirname "$0")/fbroot.sh" "$dir" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $dir/security3.fdb
ServerMode = Super
IpcName = qortest_$port
RemotePipeName = qortest_$port
CONF
  export FIREBIRD="$dir/root" FIREBIRD_LOCK="$dir/lock" FIREBIRD_TMP="$dir/lock"
  # Embedded access to the private security database sets the SYSDBA password.
  printf "create or alter user SYSDBA password '%s' using plugin Srp;\ncommit;\n" \
    "${password//\'/\'\'}" | isql-fb -q -user SYSDBA "$dir/security3.fdb" >/dev/null
  "$FB_SERVER" >"$dir/server.log" 2>&1 &
  echo $! >"$dir/server.pid"
  local i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "fbserver: Firebird listening on 127.0.0.1:$port (pid $(cat "$dir/server.pid"))"
      return 0
    fi
    kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "fbserver: server did not start; log follows" >&2
  cat "$dir/server.log" >&2 || true
  exit 1
}

stop() {
  local dir=$1 quiet=${2:-}
  [ -f "$dir/server.pid" ] || return 0
  local pid
  pid=$(cat "$dir/server.pid")
  if kill "$pid" 2>/dev/null; then
    local i
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    [ -n "$quiet" ] || echo "fbserver: stopped (pid $pid)"
  fi
  rm -f "$dir/server.pid"
}

case "${1:-}" in
  start) [ $# -eq 4 ] || usage; start "$2" "$3" "$4" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
