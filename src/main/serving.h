// The serving modes: which listeners the process opens, which HTTP servers it
// runs on them, and where its certificates come from.
//
//   behind proxy ("--behind-proxy"): plain HTTP on "--listen";
//   own certificate ("--cert", "--key"): HTTPS on "--https-listen" with the
//     certificate and key of the two PEM files (an OwnCertificate, which a
//     reload reads again);
//   automatic certificate (otherwise): HTTPS on "--https-listen" with a
//     certificate obtained and renewed from the ACME certificate authority at
//     "--acme-directory", plus plain HTTP on "--http-listen" that answers the
//     authority's HTTP-01 challenges and redirects everything else to HTTPS.
//
// Every mode serves the one API handler, HTTP/1 only. The files, directories
// and ports that a mode needs are checked here, before anything is served; a
// failing step closes every listener that it had opened.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acmecert/issuer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/handler.h"
#include "http/io_pool.h"
#include "main/http_servers.h"
#include "main/options.h"
#include "main/own_certificate.h"

namespace tarvelo {

// Hints for an address that is already in use.
inline constexpr const char* kListenHint = "choose another address with --listen";
inline constexpr const char* kHTTPSListenHint =
    "free the port, or choose another one with --https-listen";
inline constexpr const char* kHTTPListenHint =
    "the automatic Let's Encrypt certificate needs it: free the port, or use your own "
    "certificate with --cert and --key, which leaves it unused";

// What a serving mode hands to the run loop.
struct Serving {
  // The servers, each with its open listener, in the order they are
  // announced, served and stopped: the API server first.
  std::vector<ServerRun> runs;
  // The certificate issuer whose Run start-up starts; automatic-certificate
  // mode only.
  std::shared_ptr<acmecert::Issuer> issuer;
  // The certificate of the PEM files; own-certificate mode only.
  std::shared_ptr<OwnCertificate> certificate;
  // The I/O threads that run every server's connections.
  std::shared_ptr<http::IoPool> io;
  // The end of validity of the certificate served last; nothing before the
  // first handshake in automatic-certificate mode. Empty behind a proxy.
  std::function<std::optional<base::Time>()> cert_not_after;
};

// Sets up the mode that the options select (see above). domain is the
// normalised domain; api the API handler; ctx the signal context, which ends
// the certificate manager's own background work. Errors:
//   "--listen ADDR: ERR[; HINT]", "--https-listen ADDR: ERR[; HINT]",
//   "--http-listen ADDR: ERR[; HINT]" (the hint for an address in use),
//   "--cert and --key: ERR" (the PEM files, read before any port is opened),
//   "--https-listen: ERR" (automatic mode: no port, or an unknown service),
//   "--cert-cache-dir: ERR" (automatic mode: the directory cannot be made).
base::Result<Serving> setUpServing(const Options& o, const std::string& domain,
                                   std::shared_ptr<http::Handler> api,
                                   const base::LoggerPtr& logger, const base::ContextPtr& ctx);

}  // namespace tarvelo
