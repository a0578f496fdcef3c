# Interface targets that carry the project's compile options. Our own targets link them PRIVATE,
# so warnings-as-errors never leak onto system headers or third-party code.
add_library(veridy_warnings INTERFACE)
target_compile_options(veridy_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 reports -Wrestrict inside std::string's operator+ and -Wmismatched-new-delete inside
# Asio's coroutine frames at -O2/-O3; both are false positives of that compiler (fixed in 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(veridy_warnings INTERFACE -Wno-restrict -Wno-mismatched-new-delete)
endif()

add_library(veridy_options INTERFACE)
target_compile_features(veridy_options INTERFACE cxx_std_20)

option(VERIDY_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VERIDY_SANITIZE)
  target_compile_options(veridy_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(veridy_options INTERFACE -fsanitize=address,undefined)
endif()

# make fuzz: the libraries the fuzz targets link (veridy_base) carry libFuzzer's coverage
# instrumentation and the sanitizers too, so that the fuzzer sees the branches taken in them.
option(VERIDY_FUZZ "Instrument for libFuzzer (clang only; make fuzz)" OFF)
if(VERIDY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VERIDY_FUZZ needs clang (CXX=clang++)")
  endif()
  # -O1: fast enough to run many inputs a second while the assertions in Boost stay on.
  target_compile_options(veridy_options INTERFACE -O1 -fsanitize=fuzzer-no-link,address,undefined
                                                  -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(veridy_options INTERFACE -fsanitize=address,undefined)
endif()

# One helper so every component is declared the same way: a static library with explicit sources.
function(veridy_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE veridy_warnings PUBLIC veridy_options ${ARG_PUBLIC_DEPS}
                        PRIVATE ${ARG_DEPS})
endfunction()

# One test executable per component, registered test by test with CTest.
# POSTGRES: the suite runs a second time against the test cluster (tests/support/postgres.h),
# its tests named "pg." and its own. The cluster is the fixture "postgres" (tests/CMakeLists.txt).
function(veridy_test name)
  cmake_parse_arguments(ARG "POSTGRES" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE veridy_warnings veridy_options ${ARG_DEPS} GTest::gtest
                        GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  if(ARG_POSTGRES AND VERIDY_POSTGRES_TESTS)
    gtest_discover_tests(${name} TEST_PREFIX "pg." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 180 FIXTURES_REQUIRED postgres
                 ENVIRONMENT "VERIDY_TEST_POSTGRES=${VERIDY_TEST_POSTGRES}")
  endif()
endfunction()

# A libFuzzer target from tests/fuzz/<name>.cpp. libFuzzer needs clang, so the g++ builds leave it
# out. The code under test is compiled into the target from its sources so that it carries the
# coverage instrumentation. Undefined behaviour ends the run like a crash, instead of a warning
# the fuzzer would not notice.
function(veridy_fuzz_target name)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}.cpp ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                                         -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE veridy_warnings veridy_options ${ARG_DEPS})
  # All in one place, where make fuzz runs them.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()
