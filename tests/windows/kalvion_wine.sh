#!/usr/bin/env bash
# Runs build-windows/kalvion.exe under Wine with the given arguments, in place
# of build/kalvion, for test drivers that start the program by path.
exec wine "$(dirname "$0")/../../build-windows/kalvion.exe" "$@"
