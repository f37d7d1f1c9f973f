# Small helpers shared by the subsystem folders.

# vorn_add_library(<target> DEPS <libs...> [FOLDERS <subfolders...>] [SOURCES <files...>])
# A static library made of every .cpp in the calling folder and in the
# named subfolders.
function(vorn_add_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;FOLDERS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(folder ${ARG_FOLDERS})
    file(GLOB folder_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND srcs ${folder_srcs})
  endforeach()
  add_library(${target} STATIC ${srcs} ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# vorn_install_program(<target>)
# Installs a program into <prefix>/bin with a run path relative to its own
# folder ($ORIGIN/../<libdir>), so that it finds the project's shared
# libraries (libVorn.so) under whatever prefix it was installed to.
function(vorn_install_program target)
  include(GNUInstallDirs)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# vorn_per_frame_code(<target>)
# The per-frame work (image toolkit, stereo processing, tracking): -O3's
# vectorised and unrolled loops, and inlining within a file that -fPIC alone
# forbids (these libraries go into no shared object). IEEE results stay the
# same: no floating-point contraction is enabled on these files.
# The sanitizer builds keep their -O1 here too.
function(vorn_per_frame_code target)
  if(NOT VORN_SANITIZER_BUILD)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O3>)
  endif()
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
endfunction()

# vorn_add_gtest(<subsystem> DEPS <libs...> [THREADED <paths...> | THREADED_ALL])
# One GoogleTest program per subsystem, made of tests/<subsystem>/*.cpp and
# the .cpp files of its subfolders (which mirror the subsystem's folders),
# except those under programs/ and plugins/.
# The ThreadSanitizer build (VORN_TSAN) makes the threaded tests only: of the
# sources THREADED names (paths below tests/<subsystem>/), or of all of them
# with THREADED_ALL, and no program for a subsystem with neither.
# Test suites whose name ends in "FixedPort" use the service's fixed TCP
# ports; CTest runs them one at a time under a shared resource lock.
# The headers nearly every test source includes are precompiled once per
# program.
function(vorn_add_gtest subsystem)
  cmake_parse_arguments(ARG "THREADED_ALL" "" "DEPS;THREADED" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${subsystem}/*.cpp)
  # Subfolders "programs/", "host/" and "plugins/" hold test-only
  # programs and plug-ins, built on their own.
  # (matched below the subsystem's folder, whatever the checkout's path).
  set(kept)
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/${subsystem} ${src})
    if(rel MATCHES "(^|/)(programs|host|plugins)/")
      continue()
    endif()
    if(VORN_TSAN AND NOT ARG_THREADED_ALL AND NOT rel IN_LIST ARG_THREADED)
      continue()
    endif()
    list(APPEND kept ${src})
  endforeach()
  if(VORN_TSAN)
    foreach(path ${ARG_THREADED})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${subsystem}/${path})
        message(FATAL_ERROR "vorn_add_gtest(${subsystem}): no threaded test source ${path}")
      endif()
    endforeach()
  endif()
  set(srcs ${kept})
  if(NOT srcs)
    return()
  endif()
  set(target ${subsystem}_tests)
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} vorn_test_fixtures GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdlib> <cstring> <filesystem> <fstream>
    <functional> <limits> <memory> <mutex> <random> <sstream> <string> <thread> <vector>)
  gtest_discover_tests(${target}
    TEST_PREFIX "${subsystem}."
    TEST_FILTER "-*FixedPort*"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  gtest_discover_tests(${target}
    TEST_PREFIX "${subsystem}.port."
    TEST_FILTER "*FixedPort*"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 RESOURCE_LOCK vorn_fixed_ports)
endfunction()

# vorn_test_timeout(<ctest name> <seconds>)
# A longer TIMEOUT for one test that vorn_add_gtest discovered (call it after
# that, in the same folder): set when ctest reads the discovered tests. The
# caller says why the test's waits need it.
function(vorn_test_timeout name seconds)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/timeout-${name}.cmake)
  file(WRITE ${file} "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${seconds})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
