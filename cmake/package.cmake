# The Debian package (scripts/package.sh runs cpack): the program in /usr/bin,
# the sample pricelist in /usr/share/kalvion, a systemd unit running it as the
# system user `kalvion` in /var/lib/kalvion (made by the maintainer scripts).
# Only `cmake --install` for packaging uses these rules; paths are relative to
# the root of the package.

# The version is the program's own.
file(GLOB_RECURSE kalvion_build_info_header ${PROJECT_SOURCE_DIR}/src/*/build_info.h)
file(STRINGS ${kalvion_build_info_header} kalvion_version_line REGEX "kVersion = \"[^\"]+\"")
string(REGEX MATCH "[0-9][0-9A-Za-z.+~]*" KALVION_VERSION "${kalvion_version_line}")
if(NOT KALVION_VERSION)
  message(FATAL_ERROR "no version found in ${kalvion_build_info_header}")
endif()

set(KALVION_PACKAGE_MAINTAINER "Kalvion developers <kalvion@example.org>" CACHE STRING
  "Maintainer field of the Debian package, \"Name <address>\"")

set(package_dir ${PROJECT_SOURCE_DIR}/packaging)
set(doc_dir usr/share/doc/kalvion)
string(TIMESTAMP KALVION_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${package_dir}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog COMMAND_ERROR_IS_FATAL ANY)

install(TARGETS kalvion RUNTIME DESTINATION usr/bin)
install(FILES ${PROJECT_SOURCE_DIR}/pricelists/sk_vzor.csv DESTINATION usr/share/kalvion/pricelists)
install(FILES ${package_dir}/kalvion.service DESTINATION lib/systemd/system)
install(FILES ${package_dir}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${doc_dir})
# `cpack` installs only the program, not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalvion)
set(CPACK_PACKAGE_VERSION ${KALVION_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KALVION_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "call accounting for a FreePBX/Asterisk PBX")
# The synopsis is the summary above; CPack indents each line of this text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kalvion reads the call records of a FreePBX/Asterisk telephone exchange from
its MySQL database, prices outgoing calls by prefix pricelists, keeps every
call in a local SQLite file and serves a Slovak web page with the calls,
totals per extension, trunk, destination and day, names of extensions and
CSV and Excel exports.
.
The service runs as the system user kalvion in /var/lib/kalvion; its first
start writes config.json there.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_dir}/postinst ${package_dir}/prerm ${package_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
