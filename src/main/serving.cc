#include "main/serving.h"

#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <utility>

#include "acme/host_policy.h"
#include "acme/manager.h"
#include "acmecert/ca_errors.h"
#include "base/file.h"
#include "http/client.h"
#include "http/io_pool.h"
#include "main/listen.h"
#include "tls/keypair.h"

namespace tarvelo {

namespace {

// The wait after a failed attempt to obtain the certificate.
constexpr base::Duration kCertificateRetry = 30 * base::kMinute;

// Creates dir and every missing parent with mode (umask applied); an
// existing directory is accepted as it is.
base::Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::New("mkdir " + dir + ": " + base::ErrnoText(ENOTDIR));
  }
  size_t end = dir.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = mkdirAll(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else, or a trailing "/." form: fine if it is
    // a directory now.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Error::New("mkdir " + dir + ": " + base::ErrnoText(e));
  }
  return {};
}

// Whether a handshake is the certificate authority's TLS-ALPN-01 validation,
// which gets a challenge certificate rather than the served one.
bool isChallenge(const tls::ClientHello& hello) {
  for (const std::string& p : hello.alpn_protocols) {
    if (p == "acme-tls/1") return true;
  }
  return false;
}

base::Result<Serving> behindProxy(const Options& o, std::shared_ptr<http::Handler> api,
                                  const base::LoggerPtr& logger,
                                  const std::shared_ptr<http::IoPool>& io) {
  auto ln = listen("--listen", o.listen, kListenHint);
  if (!ln.ok()) return ln.error();
  Serving s;
  s.runs.push_back({newServer(std::move(api), logger, nullptr, io), std::move(*ln), servePlain});
  return s;
}

base::Result<Serving> ownCertificate(const Options& o, const std::string& domain,
                                     std::shared_ptr<http::Handler> api,
                                     const base::LoggerPtr& logger,
                                     const std::shared_ptr<http::IoPool>& io) {
  // Both files are read before any port is opened. Every handshake gets the
  // pair in service at that moment, which a reload may replace.
  auto own = OwnCertificate::Load(
      {.cert_file = o.cert, .key_file = o.key, .domain = domain, .logger = logger, .now = {}});
  if (!own.ok()) return base::Wrap("--cert and --key: ", own.error());
  tls::ServerConfig tc;
  tc.get_certificate = (*own)->Callback();  // no protocol list: "http/1.1" alone
  auto tls_ctx = tls::ServerContext::New(tc);
  if (!tls_ctx.ok()) return base::Wrap("--cert and --key: ", tls_ctx.error());

  auto ln = listen("--https-listen", o.https_listen, kHTTPSListenHint);
  if (!ln.ok()) return ln.error();
  Serving s;
  s.runs.push_back({newServer(std::move(api), logger, *tls_ctx, io), std::move(*ln), serveTLS});
  s.certificate = std::move(own).value();
  s.cert_not_after = [certificate = s.certificate]() -> std::optional<base::Time> {
    tls::CertificatePtr cert = certificate->Current();
    if (!cert || cert->chain_der.empty()) return std::nullopt;
    auto not_after = tls::NotAfter(cert->chain_der.front());
    if (!not_after.ok()) return std::nullopt;
    return *not_after;
  };
  return s;
}

base::Result<Serving> automaticCertificate(const Options& o, const std::string& domain,
                                           std::shared_ptr<http::Handler> api,
                                           const base::LoggerPtr& logger,
                                           const base::ContextPtr& ctx,
                                           const std::shared_ptr<http::IoPool>& io) {
  auto port = listenPort(o.https_listen);
  if (!port.ok()) return base::Wrap("--https-listen: ", port.error());
  if (base::Error err = mkdirAll(o.cert_cache_dir, 0700)) {
    return base::Wrap("--cert-cache-dir: ", err);
  }
  logger->Info("certificates from Let's Encrypt",
               {{"cert_cache_dir", o.cert_cache_dir}, {"acme_directory", o.acme_dir}});

  // Every exchange with the certificate authority passes the recorder, so
  // that the issuer can tell why a validation failed.
  auto ca_errors = std::make_shared<acmecert::CAErrors>(http::DefaultTransport());

  acme::Config mc;
  mc.directory_url = o.acme_dir;
  mc.cache_dir = o.cert_cache_dir;
  mc.host_policy = acme::IgnorePort(acme::AllowHosts({domain}));
  mc.client.transport = ca_errors;
  mc.accept_tos = true;
  mc.now = base::SystemClock();
  mc.logger = logger;
  mc.context = ctx;
  std::shared_ptr<acme::Manager> manager = acme::Manager::New(std::move(mc));
  acme::TLSSettings manager_tls = manager->TLSConfig();

  acmecert::Config ic;
  ic.Domain = domain;
  ic.HTTPSPort = *port;
  ic.GetCertificate = manager_tls.get_certificate;
  ic.GetCertificateAsync = manager_tls.get_certificate_async;
  ic.CAErrors = ca_errors;
  ic.RetryAfter = kCertificateRetry;
  ic.Logger = logger;
  ic.Now = base::SystemClock();
  std::shared_ptr<acmecert::Issuer> issuer = acmecert::New(std::move(ic));

  auto https_ln = listen("--https-listen", o.https_listen, kHTTPSListenHint);
  if (!https_ln.ok()) return https_ln.error();
  auto http_ln = listen("--http-listen", o.http_listen, kHTTPListenHint);
  if (!http_ln.ok()) {
    https_ln->Close();
    return http_ln.error();
  }

  // The manager's settings with the issuer in front of its callback, which
  // answers handshakes without blocking their I/O thread. The server drops
  // "h2" from the protocol list: browsers get "http/1.1", the authority's
  // TLS-ALPN-01 validation "acme-tls/1".
  tls::ServerConfig tc;
  // The end of validity of the certificate handed out last, challenge
  // certificates aside (unix nanoseconds; 0 before the first).
  auto served_not_after = std::make_shared<std::atomic<int64_t>>(0);
  tc.get_certificate_async = [issuer, served_not_after](const tls::ClientHello& hello,
                                                        tls::CertificateDone done) {
    if (isChallenge(hello)) {
      issuer->GetCertificateAsync(hello, std::move(done));
      return;
    }
    issuer->GetCertificateAsync(
        hello, [served_not_after, done = std::move(done)](base::Result<tls::CertificatePtr> cert) {
          if (cert.ok() && (*cert)->leaf_not_after) {
            const int64_t t = (*cert)->leaf_not_after->UnixNanos();
            // Written only when it changes: handshakes share the line read-only.
            if (served_not_after->load(std::memory_order_relaxed) != t) {
              served_not_after->store(t, std::memory_order_relaxed);
            }
          }
          done(std::move(cert));
        });
  };
  tc.alpn_protocols = manager_tls.alpn_protocols;
  auto tls_ctx = tls::ServerContext::New(tc);
  if (!tls_ctx.ok()) {
    https_ln->Close();
    http_ln->Close();
    return tls_ctx.error();
  }

  Serving s;
  s.runs.push_back(
      {newServer(std::move(api), logger, *tls_ctx, io), std::move(*https_ln), serveTLS});
  s.runs.push_back(
      {newChallengeServer(manager->HTTPHandler(), logger, io), std::move(*http_ln), servePlain});
  s.issuer = std::move(issuer);
  s.cert_not_after = [served_not_after]() -> std::optional<base::Time> {
    const int64_t t = served_not_after->load(std::memory_order_relaxed);
    if (t == 0) return std::nullopt;
    return base::Time::FromUnixNanos(t);
  };
  return s;
}

}  // namespace

base::Result<Serving> setUpServing(const Options& o, const std::string& domain,
                                   std::shared_ptr<http::Handler> api,
                                   const base::LoggerPtr& logger, const base::ContextPtr& ctx) {
  // One pool of I/O threads runs the connections of every server.
  auto io = std::make_shared<http::IoPool>(0, logger->LineWriter());
  auto mode = [&]() -> base::Result<Serving> {
    if (o.behind_proxy) return behindProxy(o, std::move(api), logger, io);
    if (!o.cert.empty()) return ownCertificate(o, domain, std::move(api), logger, io);
    return automaticCertificate(o, domain, std::move(api), logger, ctx, io);
  };
  base::Result<Serving> s = mode();
  if (s.ok()) s->io = io;
  return s;
}

}  // namespace tarvelo
