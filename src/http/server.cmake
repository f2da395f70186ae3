# The HTTP/1.1 server (plain and TLS) and TCP listeners.
tarvelo_library(tarvelo_http_server
  SOURCES
    deadline.cc
    drop_buffer.cc
    io_pool.cc
    listener.cc
    netaddr.cc
    request_head.cc
    request_target.cc
    response_head.cc
    server.cc
    server_conn.cc
    server_request.cc
    server_response.cc
    socket_stream.cc
    tls_stream.cc
    wire.cc
  DEPS tarvelo_http_core tarvelo_tls tarvelo_base Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# The server tests; their fixture (a server with a handler whose paths exercise
# it) and raw-socket client are the headers testing/server_fixture.h and
# testing/raw_client.h.
tarvelo_test(http_server_test
  SOURCES server_test.cc server_tls_test.cc listener_test.cc io_pool_test.cc
          server_fairness_test.cc server_park_test.cc request_head_test.cc request_target_test.cc
          draining_buffer_test.cc tls_stream_test.cc
          response_head_test.cc header_test.cc
  DEPS tarvelo_http_server tarvelo_testing
  TIMEOUT 120)
