#!/usr/bin/env bash
# Runs build-windows/kalvion.exe under Wine with the given arguments, in place
# of build/kalvion, for test drivers that start the program by path. It runs
# in the current folder or not at all; there Unix absolute paths (those of the
# browser tests' configuration) name the same files, on Wine's drive Z:.
source "$(dirname "$0")/wine_env.sh"
wine_check_folder "$PWD"
exec wine "$(dirname "$0")/../../build-windows/kalvion.exe" "$@"
