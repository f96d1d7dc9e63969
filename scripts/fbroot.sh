#!/usr/bin/env bash
# Makes a private Firebird 3 root from Debian's installation: the shared pieces linked, the
# character-set library copied, an empty databases.conf and the firebird.conf read from stdin.
# Processes run with FIREBIRD=DIR/root and FIREBIRD_LOCK=DIR/lock use it (server or embedded).
#   scripts/fbroot.sh DIR < firebird.conf
set -euo pipefail
FB_ROOT=/usr/lib/x86_64-linux-gnu/firebird/3.0
FB_SECURITY=/var/lib/firebird/3.0/system/security3.fdb
dir=${1:?usage: scripts/fbroot.sh DIR < firebird.conf}
[ -d "$FB_ROOT/plugins" ] || { echo "fbroot: $FB_ROOT missing; run scripts/install-deps.sh" >&2; exit 1; }
rm -rf "$dir/root" "$dir/lock"
mkdir -p "$dir/root" "$dir/lock"
for f in UDF lib plugins firebird.msg plugins.conf fbtrace.conf; do
  ln -s "$FB_ROOT/$f" "$dir/root/$f"
done
# Character sets: the library must sit at the path fbintl.conf names under this root, not
# behind a link, or Firebird cannot match it and WIN1252 is "not installed".
mkdir -p "$dir/root/intl"
cp -L "$FB_ROOT/intl/libfbintl.so" "$FB_ROOT/intl/fbintl.conf" "$dir/root/intl/"
: > "$dir/root/databases.conf"
cat > "$dir/root/firebird.conf"
[ -f "$dir/security3.fdb" ] || cp "$FB_SECURITY" "$dir/security3.fdb"
