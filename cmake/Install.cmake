# Installation: headers, the shared libraries, a pkg-config file and a CMake
# package that gives morvix::morvix.
include(CMakePackageConfigHelpers)

# Components, one for each Debian package: runtime (libmorvix1: the shared
# libraries), development (libmorvix-dev: headers, unversioned links, the
# pkg-config file, the CMake package, morvix(3)) and tools (morvix-tools:
# the program, morvix(1), bash completion).

# The libraries find each other, and the program finds them, through a run
# path only when they are installed where the system does not look.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" morvix_system_libdir)
if(NOT WIN32 AND morvix_system_libdir EQUAL -1)
  set_target_properties(morvix tamrel PROPERTIES INSTALL_RPATH "$ORIGIN")
  file(RELATIVE_PATH morvix_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set_target_properties(morvix_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${morvix_bin_to_lib}")
endif()

install(TARGETS morvix tamrel
  EXPORT morvixTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/morvix.h include/tamrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)
install(TARGETS morvix_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

set(morvix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/morvix)
install(EXPORT morvixTargets NAMESPACE morvix:: DESTINATION ${morvix_cmake_dir}
        COMPONENT development)
configure_package_config_file(cmake/morvixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/morvixConfig.cmake INSTALL_DESTINATION ${morvix_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/morvixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/morvixConfig.cmake
              ${PROJECT_BINARY_DIR}/morvixConfigVersion.cmake
        DESTINATION ${morvix_cmake_dir} COMPONENT development)

# Outside the system's directories the prefix is found relative to the .pc
# file, so the installed tree may move; in them (the packages' /usr) it is
# the prefix itself, so that the headers' directory is the system's, which
# pkg-config leaves out of --cflags.
if(morvix_system_libdir EQUAL -1)
  file(RELATIVE_PATH morvix_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  set(morvix_pc_prefix "\${pcfiledir}/${morvix_pc_to_prefix}")
else()
  set(morvix_pc_prefix "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(cmake/morvix.pc.in ${PROJECT_BINARY_DIR}/morvix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/morvix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# The manual pages, bash completion and the hive's directory.
if(NOT WIN32)
  # Manual pages and changelogs compressed as Debian ships them: gzip -9n
  # keeps no name or time, so every build gives the same bytes.
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(morvix_compressed_files)
  function(morvix_compress source output)
    add_custom_command(OUTPUT ${output}
                       COMMAND sh -c "'${GZIP_PROGRAM}' -9nc '${source}' > '${output}'"
                       DEPENDS ${source} VERBATIM)
    set(morvix_compressed_files ${morvix_compressed_files} ${output} PARENT_SCOPE)
  endfunction()
  set(morvix_docs ${PROJECT_BINARY_DIR}/docs)
  file(MAKE_DIRECTORY ${morvix_docs})
  foreach(page morvix.1 morvix.3 tamrel.3 morvix-fleet.1)
    morvix_compress(${PROJECT_SOURCE_DIR}/man/${page} ${morvix_docs}/${page}.gz)
  endforeach()
  morvix_compress(${PROJECT_SOURCE_DIR}/packaging/changelog ${morvix_docs}/changelog.gz)
  add_custom_target(morvix_compressed_docs ALL DEPENDS ${morvix_compressed_files})
  install(FILES ${morvix_docs}/morvix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT tools)
  install(FILES ${morvix_docs}/morvix.3.gz ${morvix_docs}/tamrel.3.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  install(FILES tools/morvix.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME morvix COMPONENT tools)
  # tmpfiles.d lives under /usr/lib whatever the library directory is.
  install(FILES packaging/morvix.tmpfiles DESTINATION lib/tmpfiles.d RENAME morvix.conf
          COMPONENT runtime)
  # The fleet's program and agent service, when it is built.
  set(morvix_packages libmorvix1:runtime libmorvix-dev:development morvix-tools:tools)
  if(TARGET morvix_fleet)
    if(morvix_system_libdir EQUAL -1)
      set_target_properties(morvix_fleet PROPERTIES INSTALL_RPATH "$ORIGIN/${morvix_bin_to_lib}")
    endif()
    install(TARGETS morvix_fleet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT fleet)
    install(FILES ${morvix_docs}/morvix-fleet.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT fleet)
    install(FILES packaging/morvix-fleet/morvix-fleet.service DESTINATION lib/systemd/system
            COMPONENT fleet)
    install(FILES tools/fleet/morvix-fleet.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME morvix-fleet
            COMPONENT fleet)
    install(FILES packaging/morvix-fleet/fleet.conf.example packaging/morvix-fleet/README.Debian
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/morvix-fleet COMPONENT fleet)
    list(APPEND morvix_packages morvix-fleet:fleet)
  endif()
  foreach(package_component ${morvix_packages})
    string(REPLACE ":" ";" package_component ${package_component})
    list(GET package_component 0 package)
    list(GET package_component 1 component)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} RENAME copyright
            COMPONENT ${component})
    install(FILES ${morvix_docs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            COMPONENT ${component})
  endforeach()
  include(cmake/Packaging.cmake)
endif()
