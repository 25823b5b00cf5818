# Sourced by every script that runs a Windows build under Wine: the
# environment Wine gets, and the check that a program starts in the folder its
# caller chose.
#
# Wine names the working folder in the locale's character set. Without a
# UTF-8 locale (a fresh Debian has none set) a folder with a non-ASCII name
# cannot be named, and Wine starts the program in C:\windows instead, where a
# relative path reaches nothing the caller prepared. C.UTF-8 exists on every
# Debian without extra packages.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset LANGUAGE
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# wine_check_folder FOLDER: returns when a program Wine starts in FOLDER runs
# there (a marker file made there is visible to it); otherwise says why and
# ends the calling script (or subshell) with status 1. Checked once per folder
# and shell.
declare -A wine_checked_folders=()
wine_check_folder() {
  local folder=$1
  [ -n "${wine_checked_folders[$folder]:-}" ] && return 0
  local marker=kalvion-wine-start-check-$$ said
  : >"$folder/$marker" || exit 1
  said=$(cd "$folder" && wine cmd /c "if exist $marker (exit 0) else (exit 3)" 2>&1 >/dev/null)
  local status=$?
  rm -f "$folder/$marker"
  if [ "$status" != 0 ]; then
    echo "Wine would start a program outside $folder (status $status, LC_ALL=${LC_ALL:-}, LANG=${LANG:-}): ${said:-no message}" >&2
    exit 1
  fi
  wine_checked_folders[$folder]=1
}

# wine_path PATH: the absolute Windows form of the absolute Unix PATH (drive
# Z: is the Unix root in a Wine prefix), with forward slashes, which Windows
# takes as separators, so that a message naming it reads as the Unix one
# after the "Z:".
wine_path() {
  [ "$(readlink "$WINEPREFIX/dosdevices/z:")" = / ] || {
    echo "drive Z: of $WINEPREFIX is not /" >&2
    exit 1
  }
  echo "Z:$1"
}
