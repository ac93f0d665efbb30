# Debian packages with CPack, one for each install component:
#   libmorvix1     runtime: libmorvix.so.1, libtamrel.so.1, the tmpfiles.d entry
#   libmorvix-dev  development: headers, unversioned links, morvix.pc, the
#                  CMake package, morvix(3)
#   morvix-tools   tools: the program, morvix(1), bash completion
#   morvix-fleet   fleet (when built): morvix-fleet, morvix-fleet(1), the
#                  agent's systemd service, an example configuration
# Configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then run `cpack -G DEB`.
# Dependencies on other packages are computed by dpkg-shlibdeps; those
# between our own three are pinned to this version. Each package has a
# description of its own, whose first line is its summary.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "morvix developers")
set(CPACK_PACKAGE_CONTACT "morvix developers <maintainers@morvix.dev>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
if(TARGET morvix_fleet)
  list(APPEND CPACK_COMPONENTS_ALL fleet)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Our own libraries, which the tools link, are found in the package being
# made; their dependency is the pinned one below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(morvix_exact "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libmorvix1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/libmorvix1/postinst
    ${PROJECT_SOURCE_DIR}/packaging/libmorvix1/postrm
    ${PROJECT_SOURCE_DIR}/packaging/libmorvix1/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "machine-wide registry hive for program settings - shared libraries\nlibmorvix reads and writes 32-bit numbers, texts and byte blocks below\nHKEY_LOCAL_MACHINE\\\\Software\\\\Quillmar in a crash-safe hive shared by every\nprocess of the machine: root writes, everyone reads.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libmorvix-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libmorvix1 ${morvix_exact}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "machine-wide registry hive for program settings - development files\nWhat C and C++ programs need to keep their settings with libmorvix: the\nheaders morvix.h and tamrel.h, the unversioned links, the pkg-config file\nand the CMake package (morvix::morvix), and the manual pages morvix(3),\nthe entry points and why each fails, and tamrel(3), how to make an Item.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME morvix-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libmorvix1 ${morvix_exact}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_FLEET_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "machine-wide registry hive for program settings - command-line program\nmorvix reads, writes, lists, watches, exports and imports the settings,\nwith its manual page and bash completion.")

set(CPACK_DEBIAN_FLEET_PACKAGE_NAME morvix-fleet)
set(CPACK_DEBIAN_FLEET_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FLEET_PACKAGE_DEPENDS "libmorvix1 ${morvix_exact}")
set(CPACK_DEBIAN_FLEET_DESCRIPTION
    "machine-wide registry hive for program settings - fleet agent over etcd\nmorvix-fleet keeps the settings of many machines in etcd, by scope (all,\ngroup, host), and its agent applies them to each machine's hive, where\nprograms read them locally, also while the network is down.")

include(CPack)
