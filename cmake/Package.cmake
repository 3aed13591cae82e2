# `cpack -G DEB` in a build folder: one Debian package with everything `cmake --install` puts in
# place (programs, service library, units, man pages, completion), installed under /usr.
set(CPACK_PACKAGE_NAME dravik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The dravik developers")
set(CPACK_PACKAGE_CONTACT "The dravik developers <dravik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list, check and call services registered with a service registry")
set(CPACK_PACKAGE_DESCRIPTION
  "dravik lists the services registered with the registry daemon registryd, checks for one by name and sends hand-built transactions to them. servicehost hosts example services; the servicekit library, with its headers, CMake package and pkg-config file, is for writing more.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The programs are linked statically and need nothing at run time; shlibdeps finds that for
# a dynamic build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
