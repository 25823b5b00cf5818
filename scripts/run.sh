#!/usr/bin/env bash
# Sets up, builds and runs the service in the project folder, its run folder
# (config.json, data/, klapky.csv, pricelists/). Without a config.json there it
# runs the demo instead: a private demo PBX database and a configuration that
# points at it (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
if [ -f config.json ]; then
  exec build/kalvion "$@"
fi
exec scripts/demo.sh
