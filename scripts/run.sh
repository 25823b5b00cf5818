#!/usr/bin/env bash
# Sets up, builds and runs the service in the project folder, its run folder
# (config.json, data/, klapky.csv, pricelists/). Without a config.json there it
# runs the demo instead: a private demo PBX database and a configuration that
# points at it (scripts/demo.sh). Installs only what running needs and builds
# only build/kalvion, stamped with today's date (KALVION_BUILD_DATE overrides,
# empty for a developer build), as the test command stamps its build.
set -euo pipefail
cd "$(dirname "$0")/.."

KALVION_BUILD_DATE="${KALVION_BUILD_DATE-$(date +%F)}" scripts/setup.sh run
if [ -f config.json ]; then
  exec build/kalvion "$@"
fi
exec scripts/demo.sh
