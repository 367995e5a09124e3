# What `cmake --install` puts under the prefix, in the GNU directories: the header, each built
# deliverable's shared library (a DLL goes to bin/ and its import library to lib/), a CMake
# package giving the imported targets nembra::d256 ... nembra::d3072, one pkg-config file per
# deliverable, and the licence, the README and the changelog. Test, benchmark and fuzz programs
# are never installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NEMBRA_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nembra)

# The header's version macros are what a consumer compiles against, and the project version is
# what the package, the pkg-config files and the SONAME announce: they must be one version.
function(nembra_check_header_version)
  file(STRINGS ${PROJECT_SOURCE_DIR}/include/nembra.h lines
    REGEX "^#define NEMBRA_VERSION_(MAJOR|MINOR|PATCH) ")
  foreach(part IN ITEMS MAJOR MINOR PATCH)
    set(found "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define NEMBRA_VERSION_${part} +([0-9]+)$")
        set(found ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(NOT found STREQUAL PROJECT_VERSION_${part})
      message(FATAL_ERROR "include/nembra.h gives NEMBRA_VERSION_${part} '${found}', "
        "project() gives ${PROJECT_VERSION_${part}}")
    endif()
  endforeach()
endfunction()
nembra_check_header_version()

# A path of the prefix as a pkg-config file writes it: relative to the variable `base`, unless
# the directory was configured as an absolute path.
function(nembra_pkg_config_dir out base dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${${base}}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Installs the shared library nembra-<name>, built from config/<name>.cmake's parameters
# (NEMBRA_DIM, NEMBRA_CPU_LEVEL in the caller's scope), with its pkg-config file.
function(nembra_install_deliverable name)
  set(library nembra-${name})
  # libnembra-d768.so.1.0.0, with the SONAME libnembra-d768.so.1 and the link name
  # libnembra-d768.so for development; the major version changes only with an incompatible
  # change of the C interface or the index file, so programs linked against .so.1 keep working
  # across 1.x.
  set_target_properties(${library} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME ${name})
  target_include_directories(${library} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${library} EXPORT nembraTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

  # The prefix is known only when installing (`cmake --install build --prefix P`), so the
  # pkg-config file is written in two steps: everything else now, the prefix at install time.
  set(pc_prefix "@NEMBRA_INSTALL_PREFIX@")
  nembra_pkg_config_dir(pc_libdir exec_prefix ${CMAKE_INSTALL_LIBDIR})
  nembra_pkg_config_dir(pc_includedir prefix ${CMAKE_INSTALL_INCLUDEDIR})
  set(pc_name ${library})
  set(pc_dim ${NEMBRA_DIM})
  set(pc_cpu_level ${NEMBRA_CPU_LEVEL})
  set(staged ${PROJECT_BINARY_DIR}/pkgconfig/${library}.pc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/nembra.pc.in ${staged}.in @ONLY)
  install(CODE "set(NEMBRA_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${staged}.in\" \"${staged}\" @ONLY)")
  install(FILES ${staged} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# The header, the documents and the CMake package of every deliverable installed above;
# called once, after the deliverables.
function(nembra_install_package)
  install(FILES ${PROJECT_SOURCE_DIR}/include/nembra.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

  install(EXPORT nembraTargets NAMESPACE nembra:: DESTINATION ${NEMBRA_PACKAGE_DIR})
  configure_package_config_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/nembraConfig.cmake.in
    ${PROJECT_BINARY_DIR}/nembraConfig.cmake INSTALL_DESTINATION ${NEMBRA_PACKAGE_DIR})
  # find_package(nembra 1.0) accepts any 1.x at or above 1.0: the same major version keeps the
  # C interface.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/nembraConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/nembraConfig.cmake
    ${PROJECT_BINARY_DIR}/nembraConfigVersion.cmake DESTINATION ${NEMBRA_PACKAGE_DIR})
endfunction()
