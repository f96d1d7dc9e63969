#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the server needs.
# Idempotent: packages already present are skipped, and apt is not touched when nothing is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libboost1.81-dev libboost-json1.81-dev
  firebird-dev libfbclient2
  libcurl4-openssl-dev libpugixml-dev libssl-dev libzip-dev zlib1g-dev
  libinih-dev libfmt-dev libcli11-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libgif-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3-aiosmtpd openssl python3-pyftpdlib tinyproxy-bin python3-brotli
  systemd  # systemd-analyze and systemd-sysusers: the unit and package tests
  # packaging (scripts/package.sh): CPack's library dependency scan, lintian
  dpkg-dev lintian
  # the status console in a real browser, and the metrics parsed as Prometheus reads them
  chromium chromium-driver python3-selenium python3-prometheus-client
  # Firebird server (tests) and engine plugin (embedded demo), isql/gbak
  firebird3.0-server firebird3.0-server-core firebird3.0-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# The server package would start a system-wide Firebird from its maintainer scripts; policy-rc.d
# keeps it down (the tests start their own server on their own port and folder).
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  created_policy=1
fi
trap '[ $created_policy -eq 1 ] && $SUDO rm -f "$policy"' EXIT
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
