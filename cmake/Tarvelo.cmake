# Precompiled headers: the standard, Boost and OpenSSL headers that most
# packages include take longer to parse than the packages' own code, in every
# build tree (plain, sanitized). One header set is compiled once for the
# libraries and once, with GoogleTest, for the tests; every other target reuses
# it. GCC only: the fuzz tree is built with clang and its own flags.
option(TARVELO_PCH "Precompile the common headers" ON)
set(TARVELO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp> <boost/json.hpp> <openssl/evp.h> <openssl/ssl.h>
  <openssl/x509.h>)
set(TARVELO_PCH_TEST_HEADERS ${TARVELO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# tarvelo_pch(TARGET lib|test): the first target of a kind compiles the
# headers, the rest reuse them (same flags in one tree, so the same file).
function(tarvelo_pch target kind)
  if(NOT TARVELO_PCH OR TARVELO_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # With the library headers read from a precompiled header, GCC 12 no
  # longer treats their inlined code as system headers and reports its
  # known false positives in libstdc++'s char_traits.h for std::string
  # concatenations (-Warray-bounds, -Wstringop-overflow); the same code
  # compiles without a warning when the headers are parsed. Out-of-bounds
  # accesses are what the sanitized builds check for.
  target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
    -Wno-stringop-overread)
  get_property(owner GLOBAL PROPERTY TARVELO_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  elseif(kind STREQUAL "test")
    target_precompile_headers(${target} PRIVATE ${TARVELO_PCH_TEST_HEADERS})
    set_property(GLOBAL PROPERTY TARVELO_PCH_OWNER_${kind} ${target})
  else()
    target_precompile_headers(${target} PRIVATE ${TARVELO_PCH_HEADERS})
    set_property(GLOBAL PROPERTY TARVELO_PCH_OWNER_${kind} ${target})
  endif()
endfunction()

# tarvelo_library(NAME SOURCES ... DEPS ...): one static library per package.
function(tarvelo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tarvelo_pch(${name} lib)
endfunction()

# tarvelo_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with CTest.
function(tarvelo_test name)
  if(NOT TARVELO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  tarvelo_pch(${name} test)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Property values must not be empty or hold ";" (the discovery script
  # flattens them into one list): an empty value would swallow the next
  # property name, so each variable gets a property of its own, and a list of
  # labels would keep only its first; the labels are set by a script of
  # their own that CTest runs after the discovered tests are defined.
  set(props TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TARVELO_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ENVIRONMENT_MODIFICATION "TARVELO_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
  if(ARG_LABELS)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}" "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()
