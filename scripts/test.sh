#!/usr/bin/env bash
# Sets up, builds (stamped with today's date, warnings as errors), checks the
# include graph of the units and runs every test: unit, integration (a
# private MariaDB on 127.0.0.1, the README's walk-through with the Debian
# package of scripts/package.sh installed in a throwaway root), browser
# (headless Chromium), windows (build-windows/, built here with MinGW-w64,
# under Wine), asan (the unit and integration tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan) and fuzz
# (each fuzz target briefly, built with Clang in build-fuzz).
# Extra arguments go to ctest, e.g. scripts/test.sh -L unit
set -euo pipefail
cd "$(dirname "$0")/.."

KALVION_BUILD_DATE="$(date +%F)" KALVION_CMAKE_ARGS="-DKALVION_WERROR=ON" scripts/setup.sh test
python3 scripts/check-includes.py
scripts/check-format.sh
KALVION_BUILD_DATE="$(date +%F)" KALVION_CMAKE_ARGS="-DKALVION_WERROR=ON" scripts/build-windows.sh
cd build
status=0
ctest --output-on-failure --timeout 600 -LE windows "$@" || status=$?
# The Windows label as on a fresh Debian, where no locale is set, so that a
# step that needs one cannot pass only because this machine has one.
mapfile -t locale_variables < <(compgen -e | grep -E '^(LANG|LANGUAGE|LC_.*)$' || true)
env "${locale_variables[@]/#/--unset=}" ctest --output-on-failure --timeout 600 -L windows "$@" || status=$?
exit "$status"
