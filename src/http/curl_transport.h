// The libcurl transport behind DefaultTransport().
//
// Each exchange uses its own easy handle and connection, speaks HTTP/1.1,
// follows no redirects (Client::Do does), and verifies the server's
// certificate and host name against the system trust store; SSL_CERT_FILE and
// SSL_CERT_DIR, when set, name the CA file and directory instead. The
// request's deadline bounds the whole exchange; ending ctx aborts it at once.
// The body is kept up to body_limit bytes: the transfer stops when that many
// have arrived and the response is marked truncated.
#pragma once

#include "http/client.h"

namespace http {

class CurlTransport final : public Transport {
 public:
  CurlTransport();  // initialises libcurl once per process
  base::Result<ClientResponse> RoundTrip(const base::ContextPtr& ctx,
                                         const ClientRequest& req) override;
};

}  // namespace http
