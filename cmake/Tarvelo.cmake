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

# tarvelo_package(OUT): the package of the folder being read; empty outside
# src/ (a tool or whole-process tests, no package of their own).
function(tarvelo_package out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^\\.\\.")
    set(${out} "" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/.*" "" pkg "${rel}")
    set(${out} "${pkg}" PARENT_SCOPE)
  endif()
endfunction()

# Include paths. No target has src/ on its include path: a package's headers
# are reachable only through ${CMAKE_BINARY_DIR}/include/<package>, which holds
# one entry, <package>, a link to src/<package>. A library gives its package's
# directory to itself and to every target that links it (PUBLIC), so a target
# sees the packages it depends on, transitively, and no other; a test sees its
# own package too (PRIVATE). The compiler thus holds every target to the
# layering rule below, package by package: #include "http/server.h" in a
# target that links no http library fails to compile.
function(tarvelo_package_include name scope)
  tarvelo_package(pkg)
  if(NOT pkg)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/include/${pkg})
  set(target "")
  if(IS_SYMLINK ${dir}/${pkg})
    file(READ_SYMLINK ${dir}/${pkg} target)
  endif()
  if(NOT target STREQUAL "${PROJECT_SOURCE_DIR}/src/${pkg}")
    file(MAKE_DIRECTORY ${dir})
    file(REMOVE ${dir}/${pkg})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${pkg} ${dir}/${pkg} SYMBOLIC)
  endif()
  target_include_directories(${name} ${scope} ${dir})
endfunction()

# Layering. A package is a folder of src/ (base, http, acme, ...); each
# library or test a folder defines states in DEPS the libraries it uses. A
# source file may include headers of its own package and of the packages of
# the tarvelo libraries its target depends on, directly or transitively (what
# the linker also sees); a header of its own package that it includes is held
# to the same rule, and so on. tarvelo_layering_record keeps each target's package, its DEPS
# and its sources; tarvelo_layering_manifest, called once every folder is
# read, writes them for cmake/check_layering.cmake, which the "layering" test
# runs (scripts/test runs every test).
function(tarvelo_layering_record name)
  tarvelo_package(pkg)
  set(srcs "")
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND srcs ${abs})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TARVELO_LAYERING_TARGETS ${name})
  set_property(GLOBAL PROPERTY TARVELO_LAYERING_PKG_${name} "${pkg}")
  set_property(GLOBAL PROPERTY TARVELO_LAYERING_SRCS_${name} "${srcs}")
endfunction()

function(tarvelo_layering_deps name)
  set(deps "")
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^tarvelo_")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY TARVELO_LAYERING_DEPS_${name} "${deps}")
endfunction()

# The packages a target may include: its own and those of every tarvelo
# library it depends on, transitively.
function(tarvelo_layering_allowed name out)
  get_property(pkg GLOBAL PROPERTY TARVELO_LAYERING_PKG_${name})
  set(allowed ${pkg})
  set(seen "")
  get_property(todo GLOBAL PROPERTY TARVELO_LAYERING_DEPS_${name})
  while(todo)
    list(POP_FRONT todo dep)
    if(dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${dep})
    get_property(dep_pkg GLOBAL PROPERTY TARVELO_LAYERING_PKG_${dep})
    get_property(more GLOBAL PROPERTY TARVELO_LAYERING_DEPS_${dep})
    list(APPEND allowed ${dep_pkg})
    list(APPEND todo ${more})
  endwhile()
  list(REMOVE_ITEM allowed "")
  list(REMOVE_DUPLICATES allowed)
  set(${out} "${allowed}" PARENT_SCOPE)
endfunction()

function(tarvelo_layering_manifest)
  set(manifest ${CMAKE_BINARY_DIR}/layering_manifest.cmake)
  file(GLOB pkgs LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*)
  set(packages "")
  foreach(p IN LISTS pkgs)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${p})
      list(APPEND packages ${p})
    endif()
  endforeach()
  set(text "set(PACKAGES \"${packages}\")\n")
  get_property(targets GLOBAL PROPERTY TARVELO_LAYERING_TARGETS)
  foreach(t IN LISTS targets)
    tarvelo_layering_allowed(${t} allowed)
    get_property(pkg GLOBAL PROPERTY TARVELO_LAYERING_PKG_${t})
    get_property(srcs GLOBAL PROPERTY TARVELO_LAYERING_SRCS_${t})
    string(APPEND text "list(APPEND TARGETS ${t})\n"
      "set(PKG_${t} \"${pkg}\")\n"
      "set(ALLOWED_${t} \"${allowed}\")\n"
      "set(SRCS_${t} \"${srcs}\")\n")
  endforeach()
  file(WRITE ${manifest} "${text}")
  if(TARVELO_BUILD_TESTS)
    add_test(NAME layering COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest}
      -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake)
  endif()
endfunction()

# tarvelo_library(NAME SOURCES ... DEPS ...): one static library per package
# (or part of one); DEPS names every library it uses (see Layering above).
function(tarvelo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tarvelo_package_include(${name} PUBLIC)
  target_include_directories(${name} PUBLIC ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tarvelo_pch(${name} lib)
  tarvelo_layering_record(${name} ${ARG_SOURCES})
  tarvelo_layering_deps(${name} ${ARG_DEPS})
endfunction()

# tarvelo_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with CTest.
function(tarvelo_test name)
  if(NOT TARVELO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  tarvelo_package_include(${name} PRIVATE)
  tarvelo_layering_record(${name} ${ARG_SOURCES})
  tarvelo_layering_deps(${name} ${ARG_DEPS})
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
