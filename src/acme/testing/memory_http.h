// Serving an http::Handler in memory: a request without a body, a response
// writer that records status, fields and body.
#pragma once

#include <string>

#include "http/handler.h"
#include "http/header.h"

namespace acme::testing {

struct RecordedResponse {
  int status = 0;
  http::Header header;
  std::string body;
};

// Runs handler.ServeHTTP to completion for METHOD TARGET with the Host field
// host (and any extra fields).
RecordedResponse Serve(http::Handler& handler, const std::string& method, const std::string& target,
                       const std::string& host, const http::Header& extra = {});

}  // namespace acme::testing
