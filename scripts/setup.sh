#!/usr/bin/env bash
# Installs what the project needs from Debian's packages, then configures and
# builds build/kalvion. Safe to run again: apt-get skips what is installed.
# Environment: KALVION_BUILD_DATE (YYYY-MM-DD) stamps the build; empty for a
# developer build. KALVION_CMAKE_ARGS adds CMake settings. KALVION_SKIP_APT=1
# skips the package step.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake make pkg-config iproute2 curl
  libfmt-dev libsqlite3-dev libmariadb-dev libboost-dev nlohmann-json3-dev
  libsodium-dev libgtest-dev libgmock-dev
  mariadb-server sqlite3 chromium g++-mingw-w64-x86-64 wine64 wine wrk
  tcl zip dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere (nodesource); Debian's packages only when there is none.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ "${KALVION_SKIP_APT:-0}" != 1 ] && [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBuildDate="${KALVION_BUILD_DATE:-}" \
  ${KALVION_CMAKE_ARGS:-} >/dev/null
cmake --build build -j"$(nproc)"
