#!/usr/bin/env bash
# Makes the README's pictures anew from the demo: builds the program, runs
# the browser test of the demo (which saves a picture of each tab as
# <build>/screenshots/demo-<name>.png) and copies them to docs/<name>.png.
# Usage: scripts/pictures.sh [build folder, default build; configured already]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shots="$build/screenshots"
cmake --build "$build" -j2 --target kalvion
rm -f "$shots"/demo-*.png
# The demo test needs its fixture (the browser modules), which ctest adds.
(cd "$build" && ctest -L browser -R '^browser\.demo$' --output-on-failure)
shopt -s nullglob
pictures=("$shots"/demo-*.png)
if [ ${#pictures[@]} -eq 0 ]; then
  echo "pictures.sh: the demo test saved no pictures in $shots" >&2
  exit 1
fi
for picture in "${pictures[@]}"; do
  name=$(basename "$picture")
  cp "$picture" "docs/${name#demo-}"
  echo "docs/${name#demo-}"
done
