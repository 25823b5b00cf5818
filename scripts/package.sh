#!/usr/bin/env bash
# Builds the Debian package BUILD_DIR/kalvion_<version>_amd64.deb with CPack
# (cmake/package.cmake, packaging/) and checks it with lintian, which must
# report no errors.
#   scripts/package.sh             sets up first (scripts/setup.sh package, the
#                                  build stamped with today's date), into build/
#   scripts/package.sh BUILD_DIR   packages an existing build as it is
# The package is named on standard output; CPack's and lintian's output goes
# to BUILD_DIR/package.log, shown on a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
  KALVION_BUILD_DATE="${KALVION_BUILD_DATE-$(date +%F)}" scripts/setup.sh package
  build="$PWD/build"
else
  build="$(cd "$1" && pwd)"
fi
source scripts/quietly.sh
start_log "$build/package.log"

grep -q '^BuildDate:STRING=....-..-..$' "$build/CMakeCache.txt" ||
  echo "UPOZORNENIE: $build je vyvojarske zostavenie (bez BuildDate): balik bude varovat pri kazdom starte" >&2
quietly cmake --build "$build" --target kalvion
rm -rf "$build/package"
quietly cpack -G DEB -B "$build/package" --config "$build/CPackConfig.cmake"
debs=("$build"/package/kalvion_*_amd64.deb)
[ -f "${debs[0]}" ] || { echo "Chyba: cpack nevytvoril balik (zaznam $log)" >&2; exit 1; }
deb="$build/$(basename "${debs[0]}")"
mv "${debs[0]}" "$deb"
# Errors fail the package; warnings stay in the log.
quietly lintian --fail-on error --tag-display-limit 0 "$deb"
echo "$deb"
