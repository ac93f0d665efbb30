# Installation: headers, the shared libraries, a pkg-config file and a CMake
# package that gives morvix::morvix.
include(CMakePackageConfigHelpers)

set(morvix_installed_libraries morvix tamrel)
if(NOT WIN32)
  list(APPEND morvix_installed_libraries morvixhive)
endif()

install(TARGETS ${morvix_installed_libraries}
  EXPORT morvixTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/morvix.h include/tamrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(morvix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/morvix)
install(EXPORT morvixTargets NAMESPACE morvix:: DESTINATION ${morvix_cmake_dir})
configure_package_config_file(cmake/morvixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/morvixConfig.cmake INSTALL_DESTINATION ${morvix_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/morvixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/morvixConfig.cmake
              ${PROJECT_BINARY_DIR}/morvixConfigVersion.cmake
        DESTINATION ${morvix_cmake_dir})

# The prefix is found relative to the .pc file, so the installed tree may move.
file(RELATIVE_PATH morvix_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(cmake/morvix.pc.in ${PROJECT_BINARY_DIR}/morvix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/morvix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
