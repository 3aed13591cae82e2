# Everything `cmake --install` puts in place for the programs, the service library and its
# headers, and the CMake and pkg-config files that let another project build a service against
# them. Other folders (man pages, completion) carry their own install rules.
#
# Every rule names the component of the Debian package it belongs to (cmake/Package.cmake):
#   tool    dravik, its page, its completion with the
#           program it takes names from, and the
#           Wireshark dissector of IPC_TRACE's traces (package dravik)
#   daemon  registryd, its page and its units          (package registryd)
#   host    servicehost and its page                   (package servicehost)
#   dev     headers, archives, CMake package and .pc   (package libdravik-dev)
# A plain `cmake --install` installs them all.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The platform's archives a service links after servicekit, in link order (a library before the
# ones it uses). The one list to change when the platform's libraries change.
set(DRAVIK_PLATFORM_ARCHIVES platform_unix platform_core platform_base)

# Headers land under include/dravik so that their own include lines ("platform/ipc/Parcel.h",
# "servicekit/ServiceHost.h") resolve with -I<prefix>/include/dravik.
set(DRAVIK_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/dravik)
set(DRAVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dravik)
set(DRAVIK_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd units go, relative to the install prefix")

install(TARGETS dravik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS servicehost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
install(TARGETS registryd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
# Run by ssh from a workstation as the user who logs in, so on the PATH of every user.
install(TARGETS dravik-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
# Run by the completion only, which finds it from the dravik it completes: bin/../libexec/dravik.
install(TARGETS dravik_service_names RUNTIME DESTINATION libexec/dravik COMPONENT tool)
# A stripped install (`cmake --install --strip`, and every package) also drops the compilers'
# .comment notes, which the static C library brings along in every program.
foreach(program tool:bin/dravik tool:libexec/dravik/service-names host:bin/servicehost daemon:sbin/registryd daemon:bin/dravik-bridge)
  string(REPLACE ":" ";" program "${program}")
  list(GET program 0 component)
  list(GET program 1 path)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endforeach()

# Where Debian's Wireshark loads Lua plugins by itself (`tshark -G folders`: Global Lua Plugins),
# under the multiarch library folder whatever CMAKE_INSTALL_LIBDIR says for this prefix.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(DRAVIK_WIRESHARK_DEFAULT lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
else()
  set(DRAVIK_WIRESHARK_DEFAULT lib/wireshark/plugins)
endif()
set(DRAVIK_WIRESHARK_PLUGIN_DIR ${DRAVIK_WIRESHARK_DEFAULT} CACHE STRING
    "Where the Wireshark dissector goes, relative to the install prefix")
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/dravik.lua DESTINATION ${DRAVIK_WIRESHARK_PLUGIN_DIR}
  COMPONENT tool)

install(TARGETS servicekit platform ${DRAVIK_PLATFORM_ARCHIVES}
  EXPORT dravikTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${DRAVIK_INCLUDE_SUBDIR})
# Archives are not stripped, so the notes are kept out of their objects in the first place.
foreach(archive servicekit ${DRAVIK_PLATFORM_ARCHIVES})
  target_compile_options(${archive} PRIVATE -fno-ident)
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/ApiHeaders.cmake)
foreach(header IN LISTS DRAVIK_API_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${DRAVIK_INCLUDE_SUBDIR}/${folder} COMPONENT dev)
endforeach()

install(EXPORT dravikTargets NAMESPACE dravik:: DESTINATION ${DRAVIK_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dravikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dravikConfig.cmake
  INSTALL_DESTINATION ${DRAVIK_CMAKE_DIR})
# 0.x: a new minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dravikConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dravikConfig.cmake ${PROJECT_BINARY_DIR}/dravikConfigVersion.cmake
  DESTINATION ${DRAVIK_CMAKE_DIR} COMPONENT dev)

# The .pc file names the prefix of the install it belongs to, which is known only once the
# install runs (`cmake --install --prefix ELSEWHERE`, or /usr inside a package), so that
# pkg-config hands the compiler plain paths. A staged tree (DESTDIR) is read through
# PKG_CONFIG_SYSROOT_DIR, as any other .pc file there.
set(DRAVIK_PC_LIBS "-lservicekit")
foreach(archive IN LISTS DRAVIK_PLATFORM_ARCHIVES)
  string(APPEND DRAVIK_PC_LIBS " -l${archive}")
endforeach()
set(DRAVIK_PC_PREFIX "@DRAVIK_PC_PREFIX@")  # left for the install to fill in
set(DRAVIK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
set(DRAVIK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(DRAVIK_PC_DIR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(DRAVIK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(DRAVIK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  set(DRAVIK_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/dravik-servicekit.pc.in
  ${PROJECT_BINARY_DIR}/dravik-servicekit.pc.in @ONLY)
# Made in a folder of its own for each install, so that installs from one build at once (cpack
# beside `cmake --install`) never write one file.
install(CODE "
  set(DRAVIK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(RANDOM LENGTH 16 dravik_pc_folder)
  set(dravik_pc_folder \"${PROJECT_BINARY_DIR}/pc-install/\${dravik_pc_folder}\")
  configure_file(\"${PROJECT_BINARY_DIR}/dravik-servicekit.pc.in\" \"\${dravik_pc_folder}/dravik-servicekit.pc\" @ONLY)
  file(INSTALL DESTINATION \"${DRAVIK_PC_DIR}\" TYPE FILE FILES \"\${dravik_pc_folder}/dravik-servicekit.pc\")
  file(REMOVE_RECURSE \"\${dravik_pc_folder}\")"
  COMPONENT dev)

# The service unit names the daemon by its path, which is known only once the prefix of this
# install is (a package installs under /usr whatever the build was configured with).
if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
  set(DRAVIK_UNIT_SBINDIR "${CMAKE_INSTALL_SBINDIR}")
else()
  set(DRAVIK_UNIT_SBINDIR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}")
endif()
if(IS_ABSOLUTE "${DRAVIK_SYSTEMD_UNIT_DIR}")
  set(DRAVIK_UNIT_DESTINATION "${DRAVIK_SYSTEMD_UNIT_DIR}")
else()
  set(DRAVIK_UNIT_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${DRAVIK_SYSTEMD_UNIT_DIR}")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/systemd/registryd.socket DESTINATION ${DRAVIK_SYSTEMD_UNIT_DIR}
  COMPONENT daemon)
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/systemd/registryd.service\" unit)
  string(REPLACE \"ExecStart=/usr/sbin/registryd\" \"ExecStart=${DRAVIK_UNIT_SBINDIR}/registryd\" unit \"\${unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/install/registryd.service\" \"\${unit}\")
  file(INSTALL \"${PROJECT_BINARY_DIR}/install/registryd.service\"
       DESTINATION \"${DRAVIK_UNIT_DESTINATION}\")
" COMPONENT daemon)

# Debian's machine-readable form; it points at the licence text every Debian system carries.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)

# Packaging is for this project built on its own, not for one that adds it as a folder.
if(PROJECT_IS_TOP_LEVEL)
  include(${PROJECT_SOURCE_DIR}/cmake/Package.cmake)
endif()
