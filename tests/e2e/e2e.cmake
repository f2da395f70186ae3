# Whole-process tests. The fixture (process.h) starts the built binary; every
# *_test.cc in this folder becomes a test binary of its own, linked with it.
# The clients (curl, raw sockets), token minting, the key set server and the
# Pebble CA come with it.
tarvelo_library(tarvelo_e2e
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/process.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/certificates.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/curl.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/raw_conn.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/instance.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/ports.cc
  DEPS tarvelo_base tarvelo_testing tarvelo_token_testing tarvelo_http_testing tarvelo_acme_testing Boost::json
    GTest::gtest)
target_include_directories(tarvelo_e2e PUBLIC ${PROJECT_SOURCE_DIR}/tests)

file(GLOB TARVELO_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
foreach(source ${TARVELO_E2E_TESTS})
  get_filename_component(stem ${source} NAME_WE)
  set(labels e2e)
  # Runs Pebble, a local ACME CA.
  if(stem MATCHES "^acme_")
    list(APPEND labels pebble)
  endif()
  # Thousands of connections or requests at once.
  if(stem MATCHES "^(load|flood)_test$")
    list(APPEND labels load)
  endif()
  tarvelo_test(e2e_${stem} SOURCES ${source} DEPS tarvelo_e2e LABELS ${labels} TIMEOUT 300)
  # The tests run the binary, so building them builds it.
  add_dependencies(e2e_${stem} tarvelo)
endforeach()
