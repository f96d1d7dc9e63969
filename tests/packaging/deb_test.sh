#!/usr/bin/env bash
# The Debian package made by scripts/package.sh from the built tree (nothing is compiled): lintian
# reports no error, it holds what an installation needs with the right modes, its maintainer
# script makes the service user and enables the unit in a root of its own, its unit stays below
# 4.0 under systemd-analyze security, and the program it installs runs: --help, and a start
# against the test database with the packaged settings, serving a console login, ended by SIGTERM.
#   deb_test.sh SOURCE_DIR BUILD_DIR QORCLI      (QOR_TEST_FB_* name the test database)
set -uo pipefail
src=$1
build=$2
qorcli=$3
. "$(dirname "$0")/checks.sh"
for v in QOR_TEST_FB_DATABASE QOR_TEST_FB_PASSWORD; do
  [ -n "${!v:-}" ] || { echo "$v is not set: run the tests through scripts/test.sh" >&2; exit 1; }
done

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill -9 "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# cmake --install to a prefix of its own: the server (stripped unless Debug), the unit starting it
# from that prefix, the sysusers.d file, the documentation and examples; nothing outside the
# prefix (the distribution layout is the package's, prefix /usr).
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in sbin/servidorqor lib/systemd/system/servidorqor.service lib/sysusers.d/servidorqor.conf \
  share/doc/servidorqor/operations.md share/doc/servidorqor/configuration.md \
  share/doc/servidorqor/examples/ServidorQOR.ini share/doc/servidorqor/examples/servidorqor.ini \
  share/doc/servidorqor/examples/servidorqor-dropin.conf; do
  check "cmake --install: $f" test -f "$prefix/$f"
done
check "cmake --install: the unit starts $prefix/sbin/servidorqor" \
  test "$(unit_value "$prefix/lib/systemd/system/servidorqor.service" ExecStart)" = \
  "$prefix/sbin/servidorqor --home /var/lib/servidorqor"
check "cmake --install: a release server is stripped" bash -c "! readelf -S '$prefix/sbin/servidorqor' | grep -q '\.symtab'"
check "cmake --install: nothing in etc/ or var/" test ! -e "$prefix/etc" -a ! -e "$prefix/var"
cmake --install "$build" --prefix "$work/debug" --config Debug >/dev/null
check "cmake --install --config Debug keeps the symbols" \
  bash -c "readelf -S '$work/debug/sbin/servidorqor' | grep -q '\.symtab'"

# The package, checked by lintian inside the script.
if ! made=$(QOR_BUILD_DIR=$build "$src/scripts/package.sh" "$work/out" 2>&1); then
  echo "$made"
  check "scripts/package.sh makes a package lintian finds no error in" false
  finish
  exit
fi
deb=$(tail -n 1 <<<"$made")
echo "lintian: $(sed '$d' <<<"$made" | grep -c .) line(s)"
sed '$d' <<<"$made"
check "package made: $(basename "$deb")" test -f "$deb"

# Control data: dependencies, configuration files, maintainer scripts.
fields=$(dpkg-deb -f "$deb")
check "Depends names the Firebird client library" grep -q '^Depends:.*libfbclient2' <<<"$fields"
check "Depends names systemd-sysusers" grep -q '^Depends:.*systemd | systemd-sysusers' <<<"$fields"
dpkg-deb -e "$deb" "$work/control"
check "conffiles: the two settings files" \
  test "$(cat "$work/control/conffiles")" = $'/etc/servidorqor/ServidorQOR.ini\n/etc/servidorqor/servidorqor.ini'

# Contents and modes.
listing=$(dpkg-deb -c "$deb" | awk '{ line = $1 " " $2; for (i = 6; i <= NF; i++) line = line " " $i; print line }')
while read -r mode owner path; do
  check "$mode $owner $path" grep -qxF -- "$mode $owner $path" <<<"$listing"
done <<'CONTENTS'
-rwxr-xr-x root/root ./usr/sbin/servidorqor
-rw-r--r-- root/root ./usr/lib/systemd/system/servidorqor.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/servidorqor.conf
-rw-r----- root/root ./etc/servidorqor/ServidorQOR.ini
-rw-r----- root/root ./etc/servidorqor/servidorqor.ini
-rw-r--r-- root/root ./var/lib/servidorqor/bdcli/fb3.qor
-rw-r--r-- root/root ./usr/share/doc/servidorqor/operations.md
-rw-r--r-- root/root ./usr/share/doc/servidorqor/configuration.md
-rw-r--r-- root/root ./usr/share/doc/servidorqor/examples/ServidorQOR.ini
-rw-r--r-- root/root ./usr/share/doc/servidorqor/examples/servidorqor-dropin.conf
CONTENTS
for ini in ServidorQOR.ini servidorqor.ini; do
  check "link ./var/lib/servidorqor/$ini -> /etc/servidorqor/$ini" \
    grep -qxF -- "lrwxrwxrwx root/root ./var/lib/servidorqor/$ini -> /etc/servidorqor/$ini" <<<"$listing"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/sbin/servidorqor
check "the installed server is stripped" bash -c "! readelf -S '$bin' | grep -q '\.symtab'"
check "the installed unit starts the installed server on /var/lib/servidorqor" \
  test "$(unit_value "$root/usr/lib/systemd/system/servidorqor.service" ExecStart)" = \
  "/usr/sbin/servidorqor --home /var/lib/servidorqor"

# The maintainer script as dpkg runs it for another root (DPKG_ROOT): the service user from the
# sysusers.d file, the ownership overrides, the unit enabled (and not started: nothing runs in
# that root). The root's /etc is a copy of this machine's plus the package's, seen as /etc in a
# mount namespace of the script's own, so that the names it gives dpkg-statoverride resolve there.
cp -a /etc/. "$root/etc/"
mkdir -p "$root/var/lib/dpkg"
: >"$root/var/lib/dpkg/statoverride"
postinst() {
  unshare --mount --propagation private sh -c \
    'mount --bind "$1/etc" /etc && exec sh "$2" configure "$3"' - "$root" "$work/control/postinst" "$1" \
    >>"$work/postinst.log" 2>&1
}
export DPKG_ROOT=$root DPKG_ADMINDIR=$root/var/lib/dpkg DPKG_MAINTSCRIPT_PACKAGE=servidorqor DPKG_MAINTSCRIPT_NAME=postinst
# A first installation, then an upgrade over it: both succeed.
check "postinst configure (first installation)" postinst ''
check "postinst configure (upgrade from 0.0.9)" postinst 0.0.9
unset DPKG_ROOT DPKG_ADMINDIR DPKG_MAINTSCRIPT_PACKAGE DPKG_MAINTSCRIPT_NAME
[ "$failures" -eq 0 ] || cat "$work/postinst.log"
check "service user with the program folder as home and no login shell" \
  grep -qE '^servidorqor:x:[0-9]+:[0-9]+:Servidor QOR:/var/lib/servidorqor:/usr/sbin/nologin$' "$root/etc/passwd"
check "unit enabled for multi-user.target" \
  test "$(readlink "$root/etc/systemd/system/multi-user.target.wants/servidorqor.service")" = \
  /usr/lib/systemd/system/servidorqor.service
overrides=$(cat "$root/var/lib/dpkg/statoverride")
for entry in "root servidorqor 640 /etc/servidorqor/ServidorQOR.ini" \
  "root servidorqor 640 /etc/servidorqor/servidorqor.ini" "servidorqor servidorqor 750 /var/lib/servidorqor"; do
  check "statoverride $entry" grep -qxF "$entry" <<<"$overrides"
done
uid=$(awk -F: '$1 == "servidorqor" { print $3 }' "$root/etc/passwd")
gid=$(awk -F: '$1 == "servidorqor" { print $3 }' "$root/etc/group")
check "program folder: the service user's, mode 0750" \
  test "$(stat -c '%u %g %a' "$root/var/lib/servidorqor")" = "$uid $gid 750"
for ini in ServidorQOR.ini servidorqor.ini; do
  check "$ini: root's, readable by the service's group only" \
    test "$(stat -c '%u %g %a' "$root/etc/servidorqor/$ini")" = "0 $gid 640"
done

# The installed unit, with the installed program in that root.
printf '[Unit]\nDescription=sysinit stand-in\n' >"$root/usr/lib/systemd/system/sysinit.target"
verified=$(systemd-analyze verify --root="$root" servidorqor.service 2>&1)
check "installed unit: verify without complaint${verified:+ ($verified)}" test -z "$verified"
score=$(exposure_of "$(security_table --offline=true --root="$root" servidorqor.service)")
echo "systemd-analyze security --offline=true of the installed unit: exposure $score"
check "installed unit: exposure $score below 4.0" below "$score" 4.0

# The installed program.
help=$("$bin" --help 2>&1)
check "--help exits 0 and names --home" grep -q -- '--home' <<<"$help"

# A program folder with the packaged settings aimed at the test database and at free loopback
# ports; the client folder with its marker is the package's.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
home=$work/home
mkdir -p "$home"
password=pacote-$$
hash=$(printf '%s\n' "$password" | "$bin" hash-password)
sed -e "s|^IP_DNS=.*|IP_DNS=${QOR_TEST_FB_DATABASE%%:*}|" \
  -e "s|^DATABASE=.*|DATABASE=${QOR_TEST_FB_DATABASE#*:}|" \
  -e "s|^;DB_PASSWORD=.*|DB_PASSWORD=$QOR_TEST_FB_PASSWORD|" \
  -e "s|^MANAGER_PASSWORD=.*|MANAGER_PASSWORD=$hash|" \
  -e "/^\[SERVER\]/a BDCLI_FOLDER=$root/var/lib/servidorqor/bdcli" \
  "$root/etc/servidorqor/ServidorQOR.ini" >"$home/ServidorQOR.ini"
port=$(free_port)
http_port=$(free_port)
sed -e "s|^PORT=.*|PORT=$port|" -e "s|^HTTP_PORT=.*|HTTP_PORT=$http_port|" \
  -e '/^\[SERVER\]/a BIND_ADDRESS=127.0.0.1' "$root/etc/servidorqor/servidorqor.ini" >"$home/servidorqor.ini"

"$bin" --home "$home" 2>"$work/server.err" &
server=$!
for _ in $(seq 200); do
  grep -q 'started; TCP on' "$work/server.err" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
check "started against the test database on port $port" grep -qE "started; TCP on .*port $port," "$work/server.err"
answer=$(QOR_PASSWORD=$password "$qorcli" --user GerenciadorQOR --port "$port" --timeout 30 call DSAdmin GetPlatformName 2>&1)
check "console login and a call: $answer" test "$answer" = '["Linux"]'
kill -TERM "$server"
code=timeout
for _ in $(seq 200); do
  if ! kill -0 "$server" 2>/dev/null; then
    wait "$server"
    code=$?
    break
  fi
  sleep 0.1
done
[ "$code" = timeout ] || server=
check "SIGTERM ends it with exit code 0 (got $code)" test "$code" = 0
check "it said it stopped" grep -q 'SIGTERM received, stopping' "$work/server.err"
[ "$failures" -eq 0 ] || cat "$work/server.err"

finish
