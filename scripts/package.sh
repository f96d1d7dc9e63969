#!/usr/bin/env bash
# Makes the Debian package of servidorqor with CPack from a built tree (scripts/build.sh first;
# nothing is compiled here) and checks it with lintian, which must report no error.
#   scripts/package.sh [OUTPUT_DIR]     (default: <build>/package; QOR_BUILD_DIR picks the build)
# Prints the package's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath "${QOR_BUILD_DIR:-build}")
OUT=$(realpath -m "${1:-$BUILD_DIR/package}")
[ -f "$BUILD_DIR/CPackConfig.cmake" ] && [ -x "$BUILD_DIR/src/servidorqor" ] ||
  { echo "package: no built server in $BUILD_DIR; run scripts/build.sh first" >&2; exit 1; }
for tool in cpack dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done

mkdir -p "$OUT"
rm -f "$OUT"/servidorqor_*.deb
# CPack's staging tree stays in OUT, away from the build tree.
cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$OUT" >"$OUT/cpack.log" 2>&1 ||
  { cat "$OUT/cpack.log" >&2; echo "package: cpack failed" >&2; exit 1; }
rm -rf "$OUT/_CPack_Packages"
deb=$(ls "$OUT"/servidorqor_*.deb)

# Errors fail the package; warnings and notes are shown.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$OUT/lintian.log" 2>&1; then
  cat "$OUT/lintian.log" >&2
  echo "package: lintian found errors in $deb" >&2
  exit 1
fi
cat "$OUT/lintian.log"
echo "$deb"
