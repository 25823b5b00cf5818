#!/usr/bin/env bash
# Cross-compiles the Windows sealing with MinGW-w64 and runs its round-trip
# program under Wine in a throw-away prefix. Usage: run_secret_roundtrip.sh SOURCE_DIR
# Exit 77 (skipped) when the cross compiler or Wine is missing.
set -uo pipefail
source_dir=$1
cxx=x86_64-w64-mingw32-g++-posix
for tool in "$cxx" wine wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found (scripts/setup.sh installs it): skipped"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvion-wine-XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  # Ends the Wine server of this prefix only, then removes everything.
  [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$cxx" -std=c++23 -O1 -Wall -Wextra -Wshadow -Werror -static -I "$source_dir/src" \
  "$source_dir/src/secret/secret.cpp" "$source_dir/src/secret/secret_windows.cpp" \
  "$source_dir/tests/windows/secret_roundtrip.cpp" -lcrypt32 -o "$work/secret_roundtrip.exe" || exit 1
wine "$work/secret_roundtrip.exe"
