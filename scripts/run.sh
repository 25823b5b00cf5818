#!/usr/bin/env bash
# Sets up, builds and runs the service in the project folder, which is its
# run folder (config.json, data/, klapky.csv, pricelists/).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
exec build/kalvion "$@"
