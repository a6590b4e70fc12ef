# What `cmake --install` and `cpack` make of the build: the libraries and their public headers,
# the CMake package (find_package(zelq_quelmor)), the pkg-config file, the example host program
# and a Debian package of all of it. Included after every module folder.
if(NOT ZQ_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)
get_property(ZQ_LIBRARIES GLOBAL PROPERTY ZQ_LIBRARIES)
set(ZQ_EXPORT_NAMES)
foreach(lib ${ZQ_LIBRARIES})
  get_target_property(name ${lib} EXPORT_NAME)
  list(APPEND ZQ_EXPORT_NAMES ${name})
endforeach()
set(ZQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelq_quelmor)
install(EXPORT zelq_quelmorTargets NAMESPACE zelq_quelmor:: DESTINATION ${ZQ_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/zelq_quelmorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelq_quelmorConfig.cmake INSTALL_DESTINATION ${ZQ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelq_quelmorConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelq_quelmorConfig.cmake
  ${PROJECT_BINARY_DIR}/zelq_quelmorConfigVersion.cmake DESTINATION ${ZQ_INSTALL_CMAKEDIR})

# One pkg-config module for all the libraries, the top layer first as static linking orders
# them. Its prefix is found from the file's own place, so the same file serves every prefix the
# build is installed to (a scratch folder, /usr/local, the Debian package's /usr).
set(ZQ_PC_LIBS ${ZQ_LIBRARIES})
list(REVERSE ZQ_PC_LIBS)
list(TRANSFORM ZQ_PC_LIBS PREPEND -l)
list(JOIN ZQ_PC_LIBS " " ZQ_PC_LIBS)
file(RELATIVE_PATH ZQ_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZQ_PC_PREFIX "${ZQ_PC_PREFIX}")
configure_file(cmake/zelq_quelmor.pc.in ${PROJECT_BINARY_DIR}/zelq_quelmor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelq_quelmor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# For the test command: the headers that must never be installed.
get_property(internal GLOBAL PROPERTY ZQ_INTERNAL_HEADERS)
set(names)
foreach(h ${internal})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${h})
  list(APPEND names ${rel})
endforeach()
list(JOIN names "\n" names)
file(WRITE ${PROJECT_BINARY_DIR}/internal_headers.txt "${names}\n")

# The example host program, once examples/ defines it.
if(TARGET zelq-mission)
  set_target_properties(zelq-mission PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS zelq-mission RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# `cpack` in the build folder makes build/<preset>/zelq-quelmor_<version>_<arch>.deb: files under
# /usr, dependencies found by dpkg-shlibdeps from the libraries the shared objects link.
set(ZQ_PACKAGE_MAINTAINER "zelq_quelmor developers" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelq-quelmor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZQ_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
