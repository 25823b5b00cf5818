#!/usr/bin/env bash
# The Windows tests' steps under Wine, in the prefix $WINEPREFIX.
#   wine.sh start                     make the prefix (once) and start its server
#   wine.sh stop                      end the server of that prefix
#   wine.sh unit-tests SOURCE_DIR     build-windows/tests/unit_tests.exe
#   wine.sh secret-roundtrip SOURCE_DIR
#                                     Windows data protection through the secret unit
#   wine.sh zone-table SOURCE_DIR     util/time's local-time answers around every
#                                     daylight-saving change of 2000-2037, built for
#                                     Linux and for Windows, equal in the zone $TZ
#   wine.sh refuses-outside-folder    a step whose folder Wine cannot start in (a
#                                     non-ASCII name under the C locale) fails
#                                     before its program runs
# Exit 77 (skipped) when Wine or the cross compiler is missing.
set -uo pipefail
for tool in wine wineserver x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh installs it): skipped"; exit 77; }
done
: "${WINEPREFIX:?}"
source "$(dirname "$0")/wine_env.sh"

case $1 in
  start)
    # A first run creates the prefix; wineboot leaves its server running.
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      rm -rf "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1
      # The registry files are written when the server ends; under load
      # wineboot returns before that.
      wineserver -w
    else
      wineboot >/dev/null 2>&1
    fi
    [ -f "$WINEPREFIX/system.reg" ] || { echo "no Wine prefix made in $WINEPREFIX"; exit 1; }
    ;;
  stop)
    # Only the server of this prefix.
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    exit 0
    ;;
  unit-tests)
    exe=$2/build-windows/tests/unit_tests.exe
    [ -f "$exe" ] || { echo "no $exe (scripts/build-windows.sh builds it)"; exit 1; }
    # Left out under Wine, each with its reason:
    excluded=(
      # The zone is the system's (Europe/Bratislava here), not the TZ of
      # the test; these set other zones. The Bratislava cases run.
      Time.FormatsLocalOffsetWithWholeSeconds
      CallJson.WritesEveryKeyInFieldOrder
      # POSIX file modes: Windows files take their folder's access rules.
      '*Mode*'
      '*Umask*'
      ExtNames.SaveWritesExactContentAndNoTempFile
      Departments.SaveReplacesTheFileWholeOrNotAtAll
      Config.MissingFileWritesTheSampleOnce
      # FIFOs and /dev/zero: Windows has neither.
      Pricelist.LoadsTheFileOrReturnsItsReadError
      ExtNames.LoadRejectsWholeFile
    )
    filter=$(IFS=:; echo "${excluded[*]}")
    work=$(mktemp -d "${TMPDIR:-/tmp}/kalvion-unit-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    wine_check_folder "$work"
    cd "$work" && wine "$exe" --gtest_brief=1 "--gtest_filter=-$filter"
    ;;
  secret-roundtrip)
    src=$2/src
    work=$(mktemp -d "${TMPDIR:-/tmp}/kalvion-secret-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -Wall -Wextra -Wshadow -Werror -static -I "$src" \
      "$src/secret/secret.cpp" "$src/secret/secret_windows.cpp" "$src/util/base64.cpp" \
      "$src/util/windows_text.cpp" "$2/tests/windows/secret_roundtrip.cpp" -lcrypt32 \
      -o "$work/secret_roundtrip.exe" || exit 1
    wine_check_folder "$work"
    cd "$work" && wine secret_roundtrip.exe
    ;;
  zone-table)
    src=$2/src
    work=$(mktemp -d "${TMPDIR:-/tmp}/kalvion-zone-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    sources=("$2/tests/windows/zone_table.cpp" "$src/util/time.cpp")
    flags=(-std=c++23 -O1 -Wall -Wextra -Wshadow -Werror -I "$src")
    g++ "${flags[@]}" "${sources[@]}" "$src/util/local_zone_posix.cpp" -lfmt -o "$work/zone_table" || exit 1
    x86_64-w64-mingw32-g++-posix "${flags[@]}" -static -DFMT_HEADER_ONLY -I "$2/build-windows/deps/prefix/include" \
      "${sources[@]}" "$src/util/local_zone_windows.cpp" -o "$work/zone_table.exe" || exit 1
    "$work/zone_table" >"$work/linux.txt" || exit 1
    wine_check_folder "$work"
    (cd "$work" && wine zone_table.exe) | tr -d '\r' >"$work/windows.txt" || exit 1
    if ! cmp -s "$work/linux.txt" "$work/windows.txt"; then
      echo "the tables differ (Linux, then Windows), zone $TZ:"
      diff "$work/linux.txt" "$work/windows.txt" | head -40
      exit 1
    fi
    echo "PASS: $(wc -l <"$work/linux.txt") lines equal, zone $TZ"
    ;;
  refuses-outside-folder)
    work=$(mktemp -d "${TMPDIR:-/tmp}/kalvion-folder-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    folder="$work/Účtovanie hovorov"
    mkdir "$folder"
    # A fresh machine's locale: Wine cannot name the folder.
    said=$(
      LC_ALL=C LANG=C
      wine_check_folder "$folder" 2>&1 && echo "started in $folder"
    )
    if [[ "$said" != "Wine would start a program outside $folder "* ]]; then
      echo "FAIL: under the C locale the check said: $said"
      exit 1
    fi
    # The tests' own locale.
    wine_check_folder "$folder"
    echo "PASS: refused under the C locale: $said"
    ;;
  *) echo "unknown step: $1"; exit 2 ;;
esac
