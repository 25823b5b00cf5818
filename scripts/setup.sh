#!/usr/bin/env bash
# Installs what the project needs from Debian's packages, then configures and
# builds. Safe to run again: apt-get skips what is installed.
#   scripts/setup.sh          what running needs; builds build/kalvion only
#   scripts/setup.sh package  also the package tools (scripts/package.sh)
#   scripts/setup.sh test     also what testing adds; builds every test and benchmark
# Package and build output goes to build/setup.log; a failure shows its last
# lines. Environment: KALVION_BUILD_DATE (YYYY-MM-DD) stamps the build, empty
# for a developer build; KALVION_CMAKE_ARGS adds CMake settings;
# KALVION_SKIP_APT=1 skips the package step.
set -euo pipefail
cd "$(dirname "$0")/.."

purpose="${1:-run}"
case "$purpose" in
  run | package | test) ;;
  *) echo "usage: $0 [run|package|test]" >&2; exit 2 ;;
esac

# Running: the compiler, the libraries, and MariaDB for the demo PBX.
run_packages=(
  g++ cmake make pkg-config iproute2
  libfmt-dev libsqlite3-dev libmariadb-dev libboost-dev nlohmann-json3-dev libsodium-dev libxlsxwriter-dev
  libssl-dev libcurl4-openssl-dev
  mariadb-server
)
# Packaging adds what CPack and lintian use.
package_packages=(dpkg-dev file lintian)
# Testing adds the test frameworks, the browser, Windows cross-building, load
# generation, the maker of the walk-through's throwaway root and Clang's
# libFuzzer for the fuzz targets.
test_packages=(
  libgtest-dev libgmock-dev sqlite3 curl openssl python3 clang-format python3-openpyxl python3-aiosmtpd
  chromium g++-mingw-w64-x86-64 wine64 wine wrk
  tcl zip
  debootstrap
  clang-16 libclang-rt-16-dev
)

packages=("${run_packages[@]}")
[ "$purpose" != run ] && packages+=("${package_packages[@]}")
[ "$purpose" = test ] && packages+=("${test_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
if [ "$purpose" = test ]; then
  # Node.js may come from elsewhere (nodesource); Debian's packages only when there is none.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

mkdir -p build
source scripts/quietly.sh
start_log "$PWD/build/setup.log"

if [ "${KALVION_SKIP_APT:-0}" != 1 ] && [ ${#missing[@]} -gt 0 ]; then
  # Sizes on a fresh minimal Debian 12, with the packages they pull in.
  case "$purpose" in
    run) what="na beh (na novom systeme asi 120 balikov, 135 MB stiahnut, 770 MB na disku, asi 5-10 minut)" ;;
    package) what="na beh a balenie (na novom systeme asi 270 balikov, 155 MB stiahnut, 850 MB na disku, asi 5-10 minut)" ;;
    test) what="na beh a testy (na novom systeme asi 840 balikov, 610 MB stiahnut, 3,1 GB na disku, do pol hodiny)" ;;
  esac
  echo "Instalujem balicky Debianu $what; zaznam: build/setup.log" >&2
  export DEBIAN_FRONTEND=noninteractive
  quietly apt-get update -q
  quietly apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

quietly cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBuildDate="${KALVION_BUILD_DATE:-}" \
  ${KALVION_CMAKE_ARGS:-}
if [ "$purpose" = test ]; then
  echo "Prekladam program, testy a benchmarky (prvy raz asi 15 minut na 2 volnych jadrach, na vytazenom stroji aj hodinu; potom len zmeny); zaznam: build/setup.log" >&2
  quietly cmake --build build -j"$(nproc)"
else
  echo "Prekladam build/kalvion (prvy raz asi 5 minut na 2 volnych jadrach, na vytazenom stroji aj 40; potom len zmeny); zaznam: build/setup.log" >&2
  quietly cmake --build build -j"$(nproc)" --target kalvion
fi
