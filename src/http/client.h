// The outbound HTTP client.
//
// Client{transport, timeout, check_redirect}.Do(ctx, request) sends a request
// and follows redirects itself, so check_redirect sees every hop with the
// requests made so far. The time limit covers connecting, every redirect, the
// response headers and the body together; ending ctx ends the exchange at
// once. The default transport is libcurl with the system trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/header.h"

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // Absolute deadline for the whole exchange (zero: none). Client::Do sets it.
  base::Time deadline;
  // Most body bytes kept; the transfer stops quietly once this many arrived
  // and the response is marked truncated.
  size_t body_limit = 16 << 20;
};

struct ClientResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  Header header;
  std::string body;
  bool truncated = false;  // body_limit reached
  // A failure after the header had arrived (reading the body).
  base::Error body_err;
  std::string url;  // the URL this response came from
};

// How a transport reports an exchange cut short: its deadline passed, or ctx
// ended. Client::Do keeps them recognisable (base::Is) in its errors.
const base::Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const base::Error& ErrCanceled();          // "context canceled"

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange, no redirects followed. Errors are transport failures
  // (connection, TLS, deadline, ctx ended).
  virtual base::Result<ClientResponse> RoundTrip(const base::ContextPtr& ctx,
                                                 const ClientRequest& req) = 0;
};

// The libcurl transport (shared; safe for concurrent use).
std::shared_ptr<Transport> DefaultTransport();

// Called before following a redirect to `next`; `via` holds the requests
// made so far, oldest first. A non-empty error stops the chain.
using CheckRedirect =
    std::function<base::Error(const ClientRequest& next, const std::vector<ClientRequest>& via)>;

struct Client {
  std::shared_ptr<Transport> transport;  // null: DefaultTransport()
  base::Duration timeout{0};             // zero: no limit
  CheckRedirect check_redirect;          // null: at most 10 redirects

  // Errors read "Get \"URL\": <cause>" (the method in Go-style capitalisation).
  // A refused redirect reads "Get \"LOCATION\": <check_redirect's error>";
  // the time limit reads "Get \"URL\": context deadline exceeded
  // (Client.Timeout exceeded while awaiting headers)". A failure while the
  // body is read is the response's body_err instead.
  base::Result<ClientResponse> Do(const base::ContextPtr& ctx, ClientRequest req) const;
};

}  // namespace http
