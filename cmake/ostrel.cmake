# Helpers every package folder uses.
#
#   ostrel_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [EXCLUDE <files>...]
#                  [SUBDIRS <folders>...])
#     Library ostrel_<name> from the folder's *.cpp files and those of the sub-folders named by
#     SUBDIRS (parts of the same package, kept apart by topic), tests, test helpers, fuzz targets
#     and the files named by EXCLUDE, which the folder builds otherwise, left out; and, when those
#     folders hold *_test.cpp files, the test binary ostrel_<name>_test from them and the test
#     helpers' *_testing.cpp, registered with ctest. The tests run with the package folder as
#     their working directory, so testdata/ is at hand as a relative path. With OSTREL_TESTS off,
#     no test binary is made.
#
#   ostrel_tool(<binary> SOURCES <files>... [DEPS <targets>...])
#     A program in build/bin.

set(OSTREL_WARNINGS -Wall -Wextra -Werror)
# OSTREL_TEST_OPTIONS (set by the top CMakeLists.txt for some builds) are the extra compile
# options of the test binaries' own files.
# g++ 12 reports false -Wrestrict and -Wmaybe-uninitialized findings inside libstdc++'s
# std::string and std::optional once inlining is on (-O2/-O3), so optimised builds can't treat
# them as errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND OSTREL_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()
# clang (the fuzz builds) flags libstdc++ 12's own use of std::get_temporary_buffer as deprecated.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND OSTREL_WARNINGS -Wno-deprecated-declarations)
  # The lock rules written in base/mutex.h's attributes (GUARDED_BY, REQUIRES, ACQUIRED_AFTER...):
  # the beta set adds the check of the lock order.
  list(APPEND OSTREL_WARNINGS -Wthread-safety -Wthread-safety-beta)
endif()

function(ostrel_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;EXCLUDE;SUBDIRS" ${ARGN})
  list(TRANSFORM P_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set(_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_sub IN LISTS P_SUBDIRS)
    list(APPEND _globs ${CMAKE_CURRENT_SOURCE_DIR}/${_sub}/*.cpp)
  endforeach()
  file(GLOB _all CONFIGURE_DEPENDS ${_globs})
  set(_lib_sources)
  set(_test_sources)
  foreach(_f IN LISTS _all)
    if(_f MATCHES "_test\\.cpp$|_testing\\.cpp$")
      list(APPEND _test_sources ${_f})
    elseif(_f MATCHES "_fuzz\\.cpp$")
      # built by ostrel_fuzz
    elseif(_f IN_LIST P_EXCLUDE)
      # built by the folder itself
    else()
      list(APPEND _lib_sources ${_f})
    endif()
  endforeach()
  set(_target ostrel_${name})
  if(_lib_sources)
    add_library(${_target} STATIC ${_lib_sources})
    set(_vis PUBLIC)
  else()
    add_library(${_target} INTERFACE)
    set(_vis INTERFACE)
  endif()
  target_include_directories(${_target} ${_vis} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${_target} ${_vis} ${P_DEPS})
  if(_lib_sources)
    target_compile_options(${_target} PRIVATE ${OSTREL_WARNINGS})
  endif()
  if(_test_sources AND OSTREL_TESTS)
    add_executable(${_target}_test ${_test_sources})
    target_compile_options(${_target}_test PRIVATE ${OSTREL_WARNINGS} ${OSTREL_TEST_OPTIONS})
    target_link_libraries(${_target}_test PRIVATE ${_target} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    set_target_properties(${_target}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${_target}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "OSTREL_BIN=${CMAKE_BINARY_DIR}/bin")
  endif()
endfunction()

function(ostrel_tool name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS})
endfunction()

# ostrel_fuzz(<name> SOURCES <files>... DEPS <targets>...): a libFuzzer target, only with OSTREL_FUZZ.
function(ostrel_fuzz name)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
