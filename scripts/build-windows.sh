#!/usr/bin/env bash
# Cross-compiles the program for 64-bit Windows with MinGW-w64 into one static
# build-windows/kalvion.exe (no DLLs beside it) and packs
# build-windows/kalvion-windows-x64.zip (the exe, pricelists/, a quick start).
#
# Libraries come from Debian alone: Boost, fmt (header-only) and nlohmann
# headers as installed; SQLite, MariaDB Connector/C, zlib, libxlsxwriter,
# OpenSSL (libssl and libcrypto, for HTTPS) and curl (for the mail) built from Debian's
# source packages, fetched through a private apt folder (the system's package
# lists stay as they are) and kept under build-windows/deps, so that a second
# build fetches and builds nothing again; GoogleTest from /usr/src/googletest.
#
# Usage: scripts/build-windows.sh [--deps-only] [--no-tests]
#   --deps-only  only fetch and build the libraries
#   --no-tests   skip the unit tests (build-windows/tests/unit_tests.exe)
# Environment: KALVION_BUILD_DATE (YYYY-MM-DD) stamps the build;
# KALVION_CMAKE_ARGS adds CMake settings; KALVION_WINDOWS_OPTIONAL lists
# optional libraries to build as well (none is optional today).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
deps=$out/deps
prefix=$deps/prefix
jobs=$(nproc)
triple=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake

deps_only=0
tests=ON
for arg in "$@"; do
  case $arg in
    --deps-only) deps_only=1 ;;
    --no-tests) tests=OFF ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done

for tool in $triple-gcc-posix $triple-g++-posix cmake apt-get dpkg-source tclsh zip perl make; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done

# The libraries: Debian source package, then the function that builds it.
# Another library is one line here (with optional=1 unless the program needs
# it) and one build_<name> function below.
#        name           source package   optional
libraries=(
  "sqlite3        sqlite3          0"
  "mariadb        mariadb          0"
  "googletest     -                0"
  "zlib           zlib             0"
  "openssl        openssl          0"
  "libxlsxwriter  libxlsxwriter    0"
  "curl           curl             0"
)

log() { echo "build-windows: $*" >&2; }

# --- Fetching Debian source packages ------------------------------------------

apt_dir=$deps/apt
apt_options=(
  -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
  -o Debug::NoLocking=1 -o APT::Sandbox::User=root
)

# The system's Debian sources as deb-src entries, in a folder of our own.
apt_lists() {
  [ -f "$apt_dir/updated" ] && return
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local list
  for list in /etc/apt/sources.list.d/*.sources; do
    sed 's/^Types:.*$/Types: deb-src/' "$list" >"$apt_dir/sources.list.d/$(basename "$list")"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$apt_dir/sources.list.d/main.list" || true
  fi
  log "updating the private source lists"
  apt-get "${apt_options[@]}" update -qq
  touch "$apt_dir/updated"
}

# Downloads source package $1 once; prints the folder holding its files.
fetch() {
  local name=$1 folder=$deps/download/$1
  if [ ! -f "$folder/done" ]; then
    apt_lists
    rm -rf "$folder"
    mkdir -p "$folder"
    log "downloading the source of $name"
    # Newest version first; a mirror may lack one (a security update), so
    # the next is tried.
    local version fetched=0
    for version in $(apt-cache "${apt_options[@]}" showsrc "$name" | sed -n 's/^Version: //p' |
      sort -u | sort -rV); do
      if (cd "$folder" && apt-get "${apt_options[@]}" source --download-only -qq "$name=$version" \
        >/dev/null 2>"$folder/apt.log"); then
        fetched=1
        break
      fi
      rm -f "$folder"/*.dsc "$folder"/*.tar.* "$folder"/*.asc
    done
    [ "$fetched" = 1 ] || { cat "$folder/apt.log" >&2; echo "could not download $name" >&2; exit 1; }
    touch "$folder/done"
  fi
  echo "$folder"
}

# Unpacks source package $1 (the Debian patches applied) into
# build-windows/deps/src/$1 once; prints that folder.
unpack() {
  local name=$1 folder=$deps/src/$1
  if [ ! -f "$folder.done" ]; then
    local download
    download=$(fetch "$name")
    rm -rf "$folder"
    mkdir -p "$deps/src"
    log "unpacking $name"
    dpkg-source --no-copy -x "$(ls "$download"/*.dsc)" "$folder" >/dev/null
    touch "$folder.done"
  fi
  echo "$folder"
}

# --- Building them ------------------------------------------------------------

cmake_cross() {
  cmake -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKALVION_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

# SQLite: the amalgamation made by its own build (host tools), compiled
# with the options the Debian package uses that matter to a library user.
build_sqlite3() {
  local src bld=$deps/build/sqlite3
  src=$(unpack sqlite3)
  rm -rf "$bld"
  mkdir -p "$bld" "$prefix/include" "$prefix/lib"
  (cd "$bld" && "$src/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
  $triple-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_RTREE -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_UNLOCK_NOTIFY \
    -DSQLITE_DQS=0 -c "$bld/sqlite3.c" -o "$bld/sqlite3.o"
  rm -f "$prefix/lib/libsqlite3.a"
  $triple-ar rcs "$prefix/lib/libsqlite3.a" "$bld/sqlite3.o"
  cp "$bld/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/" 2>/dev/null ||
    cp "$bld/sqlite3.h" "$prefix/include/"
}

# MariaDB Connector/C: the libmariadb/ folder of the server's source, as a
# static library with its client plugins built in. Unpacks only that folder.
build_mariadb() {
  local download src=$deps/src/libmariadb bld=$deps/build/libmariadb
  download=$(fetch mariadb)
  if [ ! -f "$src.done" ]; then
    rm -rf "$src"
    mkdir -p "$src"
    log "unpacking libmariadb/ of mariadb"
    tar -xf "$(ls "$download"/mariadb_*.orig.tar.*[!c])" -C "$src" --strip-components=2 \
      --wildcards '*/libmariadb/*'
    touch "$src.done"
  fi
  rm -rf "$bld"
  cmake_cross -S "$src" -B "$bld" -DWITH_SSL=SCHANNEL -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF \
    -DWITH_EXTERNAL_ZLIB=OFF -DCLIENT_PLUGIN_DIALOG=STATIC -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC \
    -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=STATIC -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF \
    -DCLIENT_PLUGIN_REMOTE_IO=OFF -DCLIENT_PLUGIN_PVIO_NPIPE=STATIC -DCLIENT_PLUGIN_PVIO_SHMEM=STATIC
  cmake --build "$bld" -j"$jobs" --target mariadbclient >/dev/null
  mkdir -p "$prefix/include/mariadb" "$prefix/lib"
  cp "$bld"/libmariadb/libmariadbclient.a "$prefix/lib/"
  cp "$src"/include/*.h "$bld"/include/*.h "$prefix/include/mariadb/"
  cp -r "$src/include/mariadb" "$prefix/include/mariadb/" 2>/dev/null || true
}

build_googletest() {
  local bld=$deps/build/googletest
  rm -rf "$bld"
  cmake_cross -S /usr/src/googletest -B "$bld" -Dgtest_disable_pthreads=OFF
  cmake --build "$bld" -j"$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

build_zlib() {
  local src bld=$deps/build/zlib
  src=$(unpack zlib)
  rm -rf "$bld"
  cmake_cross -S "$src" -B "$bld"
  cmake --build "$bld" -j"$jobs" --target zlibstatic >/dev/null
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$bld/libzlibstatic.a" "$prefix/lib/libz.a"
  cp "$src/zlib.h" "$bld/zconf.h" "$prefix/include/"
}

# After zlib and OpenSSL in the list above, which it needs: its MD5 is
# OpenSSL's, as one program cannot hold its bundled copy beside libcrypto.
build_libxlsxwriter() {
  local src bld=$deps/build/libxlsxwriter
  src=$(unpack libxlsxwriter)
  rm -rf "$bld"
  cmake_cross -S "$src" -B "$bld" -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DUSE_STATIC_MSVC_RUNTIME=OFF \
    -DZLIB_ROOT="$prefix" -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
    -DUSE_OPENSSL_MD5=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
  cmake --build "$bld" -j"$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

# OpenSSL: only its two libraries, static, for the server's HTTPS (this
# version has no switch for the manuals: build_libs makes none).
build_openssl() {
  local src bld=$deps/build/openssl
  src=$(unpack openssl)
  rm -rf "$bld"
  mkdir -p "$bld"
  (cd "$bld" && "$src/Configure" mingw64 no-shared no-tests \
    --prefix="$prefix" --libdir=lib CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib \
    RC=$triple-windres >/dev/null)
  make -C "$bld" -s -j"$jobs" build_libs >/dev/null
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$bld/libssl.a" "$bld/libcrypto.a" "$prefix/lib/"
  rm -rf "$prefix/include/openssl"
  cp -r "$src/include/openssl" "$prefix/include/"
  cp "$bld"/include/openssl/*.h "$prefix/include/openssl/"
}

# libcurl for the mail: static, TLS through Schannel (the system's own, with
# its certificate store), no other library; the protocols but SMTP and SMTPS
# left out, except HTTP, whose header counting Debian's patched pingpong.c
# (shared by SMTP) calls.
build_curl() {
  local src bld=$deps/build/curl
  src=$(unpack curl)
  rm -rf "$bld"
  cmake_cross -S "$src" -B "$bld" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_FTP=ON \
    -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_TFTP=ON \
    -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_GOPHER=ON \
    -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_WEBSOCKETS=ON -DCURL_DISABLE_IPFS=ON \
    -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_PROXY=ON \
    -DENABLE_UNIX_SOCKETS=OFF
  cmake --build "$bld" -j"$jobs" --target libcurl_static >/dev/null 2>&1 ||
    cmake --build "$bld" -j"$jobs" --target libcurl >/dev/null
  mkdir -p "$prefix/include/curl" "$prefix/lib"
  cp "$(find "$bld/lib" -name 'libcurl*.a' | head -n 1)" "$prefix/lib/libcurl.a"
  cp "$src"/include/curl/*.h "$prefix/include/curl/"
}

# Boost, fmt and nlohmann as Debian installs them, through a folder of links so
# that no other host header is found by the cross compiler.
link_headers() {
  mkdir -p "$prefix/include"
  local name
  for name in boost fmt nlohmann; do
    [ -d "/usr/include/$name" ] || { echo "/usr/include/$name missing (scripts/setup.sh installs it)" >&2; exit 1; }
    ln -sfn "/usr/include/$name" "$prefix/include/$name"
  done
}

mkdir -p "$deps"
link_headers
for line in "${libraries[@]}"; do
  read -r name package optional <<<"$line"
  [ "$optional" = 1 ] && [[ " ${KALVION_WINDOWS_OPTIONAL:-} " != *" $name "* ]] && continue
  # The marker holds the recipe it was built by: a changed recipe builds again.
  recipe=$(declare -f "build_$name" | sha256sum | cut -d' ' -f1)
  [ "$(cat "$deps/$name.built" 2>/dev/null)" = "$recipe" ] && continue
  log "building $name for Windows (log: build-windows/deps/$name.log)"
  # Not in a condition, where bash would ignore errexit inside the function.
  set +e
  (set -e; "build_$name") 2>"$deps/$name.log"
  status=$?
  set -e
  if [ "$status" != 0 ]; then
    tail -n 30 "$deps/$name.log" >&2
    echo "building $name failed" >&2
    exit 1
  fi
  echo "$recipe" >"$deps/$name.built"
done
[ "$deps_only" = 1 ] && exit 0

# --- The program --------------------------------------------------------------

log "building kalvion.exe"
cmake -S . -B "$out/cmake" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKALVION_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBuildDate="${KALVION_BUILD_DATE:-}" -DKALVION_TESTS="$tests" \
  ${KALVION_CMAKE_ARGS:-} >/dev/null
targets=(kalvion)
[ "$tests" = ON ] && targets+=(unit_tests)
cmake --build "$out/cmake" -j"$jobs" --target "${targets[@]}"
$triple-strip -o "$out/kalvion.exe" "$out/cmake/kalvion.exe"
if [ "$tests" = ON ]; then
  mkdir -p "$out/tests"
  cp "$out/cmake/tests/unit_tests.exe" "$out/tests/"
fi

# One program, nothing beside it: only the system's own DLLs may be imported.
imports=$($triple-objdump -p "$out/kalvion.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
for dll in $imports; do
  case $dll in
    kernel32.dll | user32.dll | advapi32.dll | crypt32.dll | ws2_32.dll | mswsock.dll | secur32.dll | \
      shlwapi.dll | bcrypt.dll | msvcrt.dll | ole32.dll | shell32.dll | api-ms-win-*) ;;
    *) echo "kalvion.exe needs $dll, which Windows does not have" >&2; exit 1 ;;
  esac
done

log "packing kalvion-windows-x64.zip"
stage=$out/zip/kalvion
rm -rf "$out/zip" "$out/kalvion-windows-x64.zip"
mkdir -p "$stage"
cp "$out/kalvion.exe" "$stage/"
cp -r pricelists "$stage/"
cp docs/windows/CITAJMA.txt "$stage/"
(cd "$out/zip" && zip -qr -X "$out/kalvion-windows-x64.zip" kalvion)
log "done: $out/kalvion.exe, $out/kalvion-windows-x64.zip"
