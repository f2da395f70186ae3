# The outbound HTTP client (Client::Do, redirects, time limit) and its libcurl
# transport; a loopback HTTP/HTTPS test server for client tests.
tarvelo_library(tarvelo_http_client
  SOURCES client.cc curl_transport.cc url.cc
  DEPS tarvelo_http_core CURL::libcurl)

tarvelo_library(tarvelo_http_testing
  SOURCES testing/server.cc
  DEPS tarvelo_http_client tarvelo_testing OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

tarvelo_test(http_client_test
  SOURCES client_test.cc url_test.cc
  DEPS tarvelo_http_client tarvelo_http_testing
  TIMEOUT 120)
