#!/usr/bin/env bash
# Sets up, builds (stamped with today's date, warnings as errors), checks the
# include graph of the units and runs every test: unit, integration (a
# private MariaDB on 127.0.0.1, the README's walk-through with the Debian
# package of scripts/package.sh installed in a throwaway root), browser
# (headless Chromium) and windows (build-windows/, built here with MinGW-w64,
# under Wine).
# Extra arguments go to ctest, e.g. scripts/test.sh -L unit
set -euo pipefail
cd "$(dirname "$0")/.."

KALVION_BUILD_DATE="$(date +%F)" KALVION_CMAKE_ARGS="-DKALVION_WERROR=ON" scripts/setup.sh test
python3 scripts/check-includes.py
scripts/check-format.sh
KALVION_BUILD_DATE="$(date +%F)" KALVION_CMAKE_ARGS="-DKALVION_WERROR=ON" scripts/build-windows.sh
cd build
ctest --output-on-failure --timeout 600 "$@"
