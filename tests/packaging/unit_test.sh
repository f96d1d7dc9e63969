#!/usr/bin/env bash
# The systemd unit packaging/servidorqor.service: the settings the service needs, an exposure
# below 4.0 under systemd-analyze security, and a unit that systemd-analyze verify loads without a
# complaint, alone and with the example drop-in (whose settings systemd must apply).
#   unit_test.sh SOURCE_DIR SERVIDORQOR_BINARY
set -uo pipefail
src=$1
binary=$2
. "$(dirname "$0")/checks.sh"
unit=$src/packaging/servidorqor.service
dropin=$src/packaging/servidorqor-dropin.conf

# What the service needs, value by value.
while read -r key value; do
  check "$key=$value" test "$(unit_value "$unit" "$key")" = "$value"
done <<'SETTINGS'
Type notify
User servidorqor
Group servidorqor
ExecStart /usr/sbin/servidorqor --home /var/lib/servidorqor
StateDirectory servidorqor
StateDirectoryMode 0750
Restart on-failure
AmbientCapabilities CAP_NET_BIND_SERVICE
CapabilityBoundingSet CAP_NET_BIND_SERVICE
NoNewPrivileges yes
ProtectSystem strict
PrivateTmp yes
UMask 0027
SETTINGS
# The local Firebird server is wanted, never required: a remote database needs none.
check "Wants= and After= name firebird3.0.service" \
  bash -c "grep -q '^Wants=.*firebird3.0.service' '$unit' && grep -q '^After=.*firebird3.0.service' '$unit'"
check "no Requires=" bash -c "! grep -q '^Requires=' '$unit'"

table=$(security_table --offline=true "$unit")
score=$(exposure_of "$table")
echo "systemd-analyze security --offline=true packaging/servidorqor.service: exposure $score"
check "exposure $score below 4.0" below "$score" 4.0
# systemd reads the hardening as meant...
for name in NoNewPrivileges= ProtectSystem= PrivateTmp= ProtectHome= PrivateDevices= User=/DynamicUser= \
  CapabilityBoundingSet=~CAP_SYS_ADMIN 'CapabilityBoundingSet=~CAP_(DAC_*|FOWNER|IPC_OWNER)' RestrictSUIDSGID= \
  ProtectKernelTunables= ProtectKernelModules= ProtectControlGroups= RestrictAddressFamilies=~AF_PACKET \
  SystemCallFilter=~@privileged SystemCallFilter=~@mount RestrictRealtime=; do
  check "$name set" row_is "$table" "$name" +
done
# ...and leaves alone what the service needs: the network, the other users' processes that the
# start-up checks count, the priority the web workers lower, and what a robot program may need
# (a JIT, 32-bit code, namespaces).
for name in PrivateNetwork= ProtectProc= SystemCallFilter=~@resources MemoryDenyWriteExecute= \
  SystemCallArchitectures= RestrictNamespaces=~user; do
  check "$name not set" row_is "$table" "$name" -
done

# A root holding the unit and the program it starts, for systemd-analyze verify; sysinit.target
# (every service's default dependency) and firebird3.0.service (the drop-in's Requires=) are
# stand-ins.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/lib/systemd/system" "$root/usr/sbin" "$root/etc/systemd/system"
cp "$unit" "$root/usr/lib/systemd/system/"
cp "$binary" "$root/usr/sbin/servidorqor"
printf '[Unit]\nDescription=Firebird stand-in\n[Service]\nExecStart=/usr/sbin/servidorqor --version\n' \
  >"$root/usr/lib/systemd/system/firebird3.0.service"
printf '[Unit]\nDescription=sysinit stand-in\n' >"$root/usr/lib/systemd/system/sysinit.target"
verified=$(systemd-analyze verify --root="$root" servidorqor.service 2>&1)
check "verify: no complaint${verified:+ ($verified)}" test -z "$verified"

mkdir -p "$root/etc/systemd/system/servidorqor.service.d"
cp "$dropin" "$root/etc/systemd/system/servidorqor.service.d/local.conf"
verified=$(systemd-analyze verify --root="$root" servidorqor.service 2>&1)
check "verify with the example drop-in: no complaint${verified:+ ($verified)}" test -z "$verified"
with=$(security_table --offline=true --root="$root" servidorqor.service)
score_with=$(exposure_of "$with")
echo "with the example drop-in: exposure $score_with"
check "the drop-in's settings apply (MemoryDenyWriteExecute= set)" row_is "$with" MemoryDenyWriteExecute= +
check "exposure with the drop-in $score_with below $score" below "$score_with" "$score"

finish
