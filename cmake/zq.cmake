# Helpers shared by the module folders.
find_package(PkgConfig REQUIRED)
include(GNUInstallDirs)

# Installed headers keep their folders under one project folder, so "value/value.hpp" never lands
# in a system include folder of its own.
set(ZQ_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zelq_quelmor)
# Releases that share major and minor version are compatible (the package version file says the
# same), so that pair is the libraries' SONAME version.
set(ZQ_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

# zq_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [HEADER_DIRS ...])
# One shared library per module; headers are included as "<folder>/<header>.hpp" from the top.
# Consumers see the same paths: in the tree from the source folder, once installed from
# <includedir>/zelq_quelmor. Every .hpp at the top of HEADER_DIRS is public and installed (under its
# folder's path from the top); the implementation's own headers (detail/) and the test helpers
# (testing/) stay in the tree.
# The exported name drops the "zelq_quelmor_" or "zelq_" prefix (zelq_quelmor::mission,
# zelq_quelmor::value); the same name is an alias here, so a parent project that adds this tree
# with add_subdirectory links the same names as one that uses find_package.
function(zq_library target)
  cmake_parse_arguments(ZQ "" "" "SOURCES;DEPS;PRIVATE_DEPS;HEADER_DIRS" ${ARGN})
  add_library(${target} SHARED ${ZQ_SOURCES})
  string(REGEX REPLACE "^zelq_(quelmor_)?" "" export_name ${target})
  add_library(zelq_quelmor::${export_name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${export_name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${ZQ_SOVERSION}
    # The libraries find each other beside themselves, wherever the tree is installed.
    INSTALL_RPATH "$ORIGIN")
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${ZQ_INSTALL_INCLUDEDIR}>)
  # The headers need C++20, so a consumer's code that includes them does too.
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${ZQ_DEPS} PRIVATE ${ZQ_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZQ_LIBRARIES ${target})

  foreach(d ${ZQ_HEADER_DIRS})
    file(GLOB_RECURSE internal CONFIGURE_DEPENDS ${d}/detail/*.hpp ${d}/testing/*.hpp)
    set_property(GLOBAL APPEND PROPERTY ZQ_INTERNAL_HEADERS ${internal})
  endforeach()
  if(NOT ZQ_INSTALL)
    return()
  endif()
  install(TARGETS ${target} EXPORT zelq_quelmorTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(d ${ZQ_HEADER_DIRS})
    get_filename_component(d ${d} ABSOLUTE)
    file(GLOB headers CONFIGURE_DEPENDS ${d}/*.hpp)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${d})
    install(FILES ${headers} DESTINATION ${ZQ_INSTALL_INCLUDEDIR}/${rel})
  endforeach()
endfunction()

# zq_test(<name> SOURCES ... DEPS ...): one GoogleTest program, one ctest entry.
function(zq_test name)
  if(NOT ZQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(ZQ "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ZQ_SOURCES})
  target_link_libraries(${name} PRIVATE ${ZQ_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ZQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ZQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Programs of threads_test.cpp files carry the label "threads"; the target thread_tests builds
  # them alone (the ThreadSanitizer run needs nothing else).
  if(name MATCHES "_threads_test$")
    set_tests_properties(${name} PROPERTIES LABELS threads)
    if(NOT TARGET thread_tests)
      add_custom_target(thread_tests)
    endif()
    add_dependencies(thread_tests ${name})
  endif()
endfunction()

# zq_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target, built only in the fuzz preset.
function(zq_fuzz name)
  if(NOT ZQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ZQ "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ZQ_SOURCES})
  target_link_libraries(${name} PRIVATE ${ZQ_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ZQ_FUZZ_TARGETS ${name})
endfunction()

# zq_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program.
function(zq_bench name)
  if(NOT ZQ_BENCH)
    return()
  endif()
  cmake_parse_arguments(ZQ "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ZQ_SOURCES})
  target_link_libraries(${name} PRIVATE ${ZQ_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE ZQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# zq_inline_room(<file> ...)
# Units made of many small inline steps (value copies and moves, lookups, frame reuse) run out
# of GCC's inlining budget part way at its default limits, and which small calls then stay
# calls shifts with any edit; these files get room for the growth.
function(zq_inline_room)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES
      COMPILE_OPTIONS "--param=inline-unit-growth=150;--param=large-function-growth=200")
  endif()
endfunction()

# zq_module(<target> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [DIRS ...])
# A module folder: every .cpp of the folder (and of DIRS) goes into the library, except
# *_test.cpp (one GoogleTest program each, named <target>_<stem>) and *_fuzz.cpp (one libFuzzer
# target each, named fuzz_<target>_<stem>). Headers as zq_library says.
function(zq_module target)
  cmake_parse_arguments(ZQ "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;DIRS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d ${ZQ_DIRS})
    list(APPEND dirs ${d})
  endforeach()
  set(all)
  foreach(d ${dirs})
    file(GLOB found CONFIGURE_DEPENDS ${d}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  zq_library(${target} SOURCES ${srcs} DEPS ${ZQ_DEPS} PRIVATE_DEPS ${ZQ_PRIVATE_DEPS}
    HEADER_DIRS ${dirs})
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    zq_test(${target}_${stem} SOURCES ${t} DEPS ${target} ${ZQ_TEST_DEPS})
  endforeach()
  set(fuzzers ${all})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    zq_fuzz(fuzz_${target}_${stem} SOURCES ${f} DEPS ${target} ${ZQ_TEST_DEPS})
  endforeach()
endfunction()
