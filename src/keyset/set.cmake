# The key set: fetching, the cache file, refresh, trust and status.
tarvelo_library(tarvelo_keyset
  SOURCES set.cc fetch.cc cache.cc
  DEPS tarvelo_keyset_document tarvelo_token tarvelo_http_client tarvelo_base)

tarvelo_test(keyset_test
  SOURCES fetch_test.cc cache_test.cc set_test.cc
  DEPS tarvelo_keyset tarvelo_http_testing tarvelo_token_testing tarvelo_testing
  TIMEOUT 120)
