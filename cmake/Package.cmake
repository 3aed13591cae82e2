# `cpack -G DEB` in a build folder: one Debian package per role, installed under /usr.
#   dravik         the tool, its page, its bash and zsh completion, the Wireshark dissector
#   registryd      the registry daemon, its page and its systemd units
#   servicehost    the example service host and its page
#   libdravik-dev  the headers, archives, CMake package and pkg-config file for writing services
#   python3-dravik the Python module
# Each also carries what Debian asks of every package and a plain install has no use for: its
# copyright file and changelog under /usr/share/doc/PACKAGE, and its lintian overrides. Those
# rules are EXCLUDE_FROM_ALL, so only a package (or an install of one component) has them.
find_program(DRAVIK_GZIP gzip REQUIRED)

set(DRAVIK_MAINTAINER "dravik developers <dravik-devel@example.org>" CACHE STRING
    "The Maintainer of the Debian packages, \"Name <address>\"")

set(CPACK_PACKAGE_NAME dravik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The dravik developers")
set(CPACK_PACKAGE_CONTACT "${DRAVIK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DRAVIK_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool daemon host dev)
if(TARGET dravik_native)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The programs are linked statically and need nothing at run time; shlibdeps finds that for a
# dynamic build (-DDRAVIK_STATIC=OFF) and adds the C and C++ libraries it then needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every file of a package is written with this time (see cmake/PackageTime.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/PackageTime.cmake)
configure_file(${PROJECT_SOURCE_DIR}/cmake/PackageTime.cmake.in ${PROJECT_BINARY_DIR}/PackageTime.cmake @ONLY)

# Debian's description: the summary, then lines under 80 columns; an empty one separates
# paragraphs (CPack writes it as " ."). Each line is taken as its own argument, ARGV2 on: in
# ARGN, a ";" in a line would be a list separator and cut it in two.
function(dravik_description variable summary)
  set(text "${summary}")
  math(EXPR last "${ARGC} - 1")
  foreach(index RANGE 2 ${last})
    string(APPEND text "\n${ARGV${index}}")
  endforeach()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME dravik)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "registryd, bash-completion")
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "servicehost, wireshark | tshark")
dravik_description(CPACK_DEBIAN_TOOL_DESCRIPTION "list, check and call the services of an IPC registry"
  "dravik looks into the registry of a device's IPC services and calls them"
  "by hand. Its list command shows every registered service with the"
  "interface it reports, check tells whether a name is registered, and call"
  "sends one hand-built transaction and prints the reply with the type of"
  "every value."
  ""
  "It reaches the registry daemon (package registryd) over a Unix domain"
  "socket. Completion for bash and zsh is included, and a Wireshark dissector"
  "for the traces that any program of the platform writes with IPC_TRACE.")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME registryd)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SUGGESTS "dravik, servicehost")
dravik_description(CPACK_DEBIAN_DAEMON_DESCRIPTION "registry of named IPC services over Unix domain sockets"
  "registryd keeps the names under which service processes offer their"
  "objects, and hands a reference to whoever looks a name up. A name belongs"
  "to the process that registered it and is dropped when that process ends."
  ""
  "The package carries a systemd socket unit on /run/registry.sock, owner"
  "only, and the service unit it starts at the first connection, and"
  "dravik-bridge, which a workstation runs over ssh to reach the registry.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME servicehost)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS registryd)
set(CPACK_DEBIAN_HOST_PACKAGE_SUGGESTS dravik)
dravik_description(CPACK_DEBIAN_HOST_DESCRIPTION "example IPC services for trying out and testing dravik"
  "servicehost registers example services with the registry daemon and serves"
  "them until it is stopped: services that echo their request, fail, answer"
  "slowly, crash or throw, services that call each other back, and many at"
  "once. Scripts and tests use it to see what dravik shows for each case.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdravik-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "registryd, dravik")
dravik_description(CPACK_DEBIAN_DEV_DESCRIPTION "library and headers for writing dravik IPC services"
  "The servicekit library reaches the registry, registers objects under names"
  "and serves them until the process is stopped; the platform underneath it"
  "holds the parcels, objects and the Unix-socket transport."
  ""
  "This package holds their headers and static archives, a CMake package"
  "(find_package(dravik), target dravik::servicekit) and a pkg-config file"
  "(dravik-servicekit).")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-dravik)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is built for one Python's ABI (its file name says which).
math(EXPR dravik_python_next "${Python3_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${dravik_python_next})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS registryd)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "dravik, python3-pytest")
dravik_description(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for dravik IPC services and calls"
  "The dravik module writes services and calls them from Python: parcels"
  "with typed values, the registry, handles on objects in other processes,"
  "and objects written in Python that answer transactions."
  ""
  "It carries pytest fixtures that give each test a private registry daemon"
  "(package registryd), for tests of services and of their clients.")

include(CPack)

# What Debian asks of every package. Man pages and changelogs are compressed with -9n: no name
# and no time in the gzip header, so the bytes depend on the text alone.
set(DRAVIK_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${DRAVIK_PACKAGE_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${DRAVIK_PACKAGE_DIR}/changelog.gz
  COMMAND ${DRAVIK_GZIP} -9nc ${DRAVIK_PACKAGE_DIR}/changelog > ${DRAVIK_PACKAGE_DIR}/changelog.gz
  DEPENDS ${DRAVIK_PACKAGE_DIR}/changelog)
add_custom_target(dravik_changelog ALL DEPENDS ${DRAVIK_PACKAGE_DIR}/changelog.gz)

set(DRAVIK_PACKAGES tool:dravik daemon:registryd host:servicehost dev:libdravik-dev)
if(TARGET dravik_native)
  list(APPEND DRAVIK_PACKAGES python:python3-dravik)
endif()
foreach(package IN LISTS DRAVIK_PACKAGES)
  string(REPLACE ":" ";" package "${package}")
  list(GET package 0 component)
  list(GET package 1 name)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${name})
  install(FILES ${DRAVIK_PACKAGE_DIR}/changelog.gz DESTINATION ${docdir}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  # The plain install already puts the tool's copyright there.
  if(NOT name STREQUAL "dravik")
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright DESTINATION ${docdir}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/cmake/debian/${name}.lintian-overrides)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/${name}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${name}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
