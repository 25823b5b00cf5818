# The libraries of the Windows build, made by scripts/build-windows.sh under
# KALVION_WINDOWS_PREFIX, as the targets the Linux build gets from pkg-config
# and CMake packages, so that the units link the same names on both systems.
if(NOT KALVION_WINDOWS_PREFIX)
  message(FATAL_ERROR "KALVION_WINDOWS_PREFIX is not set: build with scripts/build-windows.sh")
endif()
set(prefix ${KALVION_WINDOWS_PREFIX})

# Windows 10 and later.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

add_library(PkgConfig::SQLITE3 INTERFACE IMPORTED)
target_include_directories(PkgConfig::SQLITE3 INTERFACE ${prefix}/include)
target_link_libraries(PkgConfig::SQLITE3 INTERFACE ${prefix}/lib/libsqlite3.a)

add_library(PkgConfig::MARIADB INTERFACE IMPORTED)
target_include_directories(PkgConfig::MARIADB INTERFACE ${prefix}/include/mariadb)
target_link_libraries(PkgConfig::MARIADB INTERFACE ${prefix}/lib/libmariadbclient.a
  ws2_32 secur32 crypt32 bcrypt shlwapi advapi32)

add_library(OpenSSL::Crypto INTERFACE IMPORTED)
target_include_directories(OpenSSL::Crypto INTERFACE ${prefix}/include)
target_link_libraries(OpenSSL::Crypto INTERFACE ${prefix}/lib/libcrypto.a ws2_32 crypt32 bcrypt advapi32 user32)
add_library(OpenSSL::SSL INTERFACE IMPORTED)
target_link_libraries(OpenSSL::SSL INTERFACE ${prefix}/lib/libssl.a OpenSSL::Crypto)

# Its MD5 is OpenSSL's.
add_library(PkgConfig::XLSXWRITER INTERFACE IMPORTED)
target_include_directories(PkgConfig::XLSXWRITER INTERFACE ${prefix}/include)
target_link_libraries(PkgConfig::XLSXWRITER INTERFACE ${prefix}/lib/libxlsxwriter.a ${prefix}/lib/libz.a OpenSSL::Crypto)

# libcurl, static, with the system's TLS (Schannel).
add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_include_directories(PkgConfig::CURL INTERFACE ${prefix}/include)
target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
target_link_libraries(PkgConfig::CURL INTERFACE ${prefix}/lib/libcurl.a ws2_32 secur32 crypt32 bcrypt advapi32)

# No libsodium on Windows: the sealing there is the system's data protection.
add_library(PkgConfig::SODIUM INTERFACE IMPORTED)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${prefix}/include)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${prefix}/include)

# Boost 1.74's Asio uses std::exchange in awaitable.hpp without including
# <utility>, which this compiler's headers do not bring in by the way.
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers INTERFACE ${prefix}/include)
target_compile_options(Boost::headers INTERFACE -include utility)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

set(GTest_DIR ${prefix}/lib/cmake/GTest)
