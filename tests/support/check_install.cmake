cmake_minimum_required(VERSION 3.25)
# Installs the build into a scratch prefix and fails unless the prefix holds exactly the header,
# the documents (licence, README, changelog), the CMake package and, per deliverable, the
# shared library under its versioned names with the SONAME of the major version, and a
# pkg-config file naming that prefix. Anything else (a test, benchmark or fuzz program) is an
# error. Run as:
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -DCONFIG=<config> -DLIBDIR=<lib>
#         -DDELIVERABLES=d256,d384 -DVERSION=1.0.0 -P check_install.cmake

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  --config ${CONFIG} OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed")
endif()

string(REGEX MATCH "^[0-9]+" major ${VERSION})
if(CONFIG STREQUAL "")
  set(config_suffix noconfig)
else()
  string(TOLOWER ${CONFIG} config_suffix)
endif()
set(expected include/nembra.h share/doc/nembra/LICENSE share/doc/nembra/README.md
  share/doc/nembra/CHANGELOG.md
  ${LIBDIR}/cmake/nembra/nembraConfig.cmake ${LIBDIR}/cmake/nembra/nembraConfigVersion.cmake
  ${LIBDIR}/cmake/nembra/nembraTargets.cmake
  ${LIBDIR}/cmake/nembra/nembraTargets-${config_suffix}.cmake)
string(REPLACE "," ";" deliverables ${DELIVERABLES})
foreach(name IN LISTS deliverables)
  list(APPEND expected ${LIBDIR}/libnembra-${name}.so ${LIBDIR}/libnembra-${name}.so.${major}
    ${LIBDIR}/libnembra-${name}.so.${VERSION} ${LIBDIR}/pkgconfig/nembra-${name}.pc)
endforeach()

file(GLOB_RECURSE installed RELATIVE ${PREFIX} LIST_DIRECTORIES false ${PREFIX}/*)
set(extra ${installed})
list(REMOVE_ITEM extra ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${installed})
if(extra OR missing)
  message(FATAL_ERROR "install tree differs: not expected: ${extra}; missing: ${missing}")
endif()

foreach(name IN LISTS deliverables)
  # The program links the SONAME, found through the link name at build time; both are links to
  # the one real file.
  set(real ${PREFIX}/${LIBDIR}/libnembra-${name}.so.${VERSION})
  foreach(link IN ITEMS .so .so.${major})
    file(REAL_PATH ${PREFIX}/${LIBDIR}/libnembra-${name}${link} target)
    if(NOT IS_SYMLINK ${PREFIX}/${LIBDIR}/libnembra-${name}${link} OR NOT target STREQUAL real)
      message(FATAL_ERROR "libnembra-${name}${link} is not a link to ${real}")
    endif()
  endforeach()
  execute_process(COMMAND readelf -d ${real} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[libnembra-${name}\\.so\\.${major}\\]")
    message(FATAL_ERROR "${real} has no SONAME libnembra-${name}.so.${major}")
  endif()

  file(STRINGS ${PREFIX}/${LIBDIR}/pkgconfig/nembra-${name}.pc pc)
  foreach(line IN ITEMS "prefix=${PREFIX}" "Version: ${VERSION}" "Libs: -L\${libdir} -lnembra-${name}")
    if(NOT line IN_LIST pc)
      message(FATAL_ERROR "nembra-${name}.pc lacks the line '${line}'")
    endif()
  endforeach()
endforeach()
message(STATUS "${PREFIX} holds the header, the documents, the package and ${deliverables}")
