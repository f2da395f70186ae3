// The ACME certificate manager: obtains, caches, serves and renews the TLS
// certificates of the names its host policy allows, from an ACME certificate
// authority (RFC 8555), validating control of each name with TLS-ALPN-01
// (RFC 8737) and, when that fails, HTTP-01.
//
// Use:
//   acme::Config cfg;
//   cfg.directory_url = "https://acme-v02.api.letsencrypt.org/directory";
//   cfg.cache_dir = "/var/cache/tarvelo";
//   cfg.host_policy = acme::IgnorePort(acme::AllowHosts({"speed.example.com"}));
//   cfg.client = http::Client{ca_errors_transport};   // sees every exchange
//   cfg.accept_tos = true;
//   cfg.context = signal_context;                      // ends renewal and orders
//   auto mgr = acme::Manager::New(std::move(cfg));
//   tls_settings = mgr->TLSConfig();        // callback + {"h2","http/1.1","acme-tls/1"}
//   http_server.handler = mgr->HTTPHandler();   // port 80: HTTP-01 + redirects
//
// Certificates. GetCertificateAsync answers a handshake and never blocks its
// caller: the host policy is asked about the server name first (lower-cased,
// one trailing dot removed) and its error given at once when it refuses. A
// hello whose ALPN list is exactly "acme-tls/1" gets at once the TLS-ALPN-01
// validation certificate of a challenge in progress for that name, or an
// error, whatever else is waiting. Any other hello gets the name's
// certificate: from memory at once, else from the cache directory, else
// obtained from the CA now; the cache and the CA are used on a thread of the
// manager's own, and the answer comes from it when that work ends. GetCertificate
// is the same, blocking its caller until the answer (at most order_timeout
// plus request_timeout), for callers off the I/O threads.
//
// Orders are single-flight per name: handshakes, GetCertificate and renewal
// share one attempt at the CA, which goes on (and its certificate is kept)
// even when every waiter gives up. After a failed attempt, handshakes that
// would start another are refused at once with that attempt's error until a
// back-off has passed (order_retry_min, doubling up to order_retry_max);
// GetCertificate and renewal are not held back by it. A certificate is an
// ECDSA P-256 key with its chain, leaf first, and the leaf's end of validity.
//
// Obtaining. One attempt registers the account (the cached account key, its
// existing account found again; the terms of service agreed when accept_tos),
// then orders the name and answers TLS-ALPN-01; if that validation fails, a
// fresh order is answered with HTTP-01, provided HTTPHandler() has been
// called (creating the handler turns HTTP-01 on). Authorizations left pending
// by a failed order are deactivated. The order is finalised with a CSR for a
// fresh ECDSA P-256 key and the chain downloaded. A failed attempt's error
// names each validation's failure as the CA reported it ("TYPE: DETAIL").
// Every exchange with the CA goes through `client`. When the CA answers that
// the account does not exist (accountDoesNotExist, or unauthorized for a new
// order), the account key is registered again once (the terms agreed as
// before) and the attempt starts over once; the account's URL is not cached,
// so nothing else is stored.
//
// Cache. In cache_dir (created 0700 when missing): "acme_account.key" (the
// account key) and "<name>.pem" (the certificate's key and chain), files of
// mode 0600, each replaced atomically. An entry that cannot be read or does
// not hold a usable certificate for the name counts as missing. Keys are
// never logged.
//
// Renewal. A background task, started by New and ended by `context` or the
// manager's destruction, renews each certificate in memory renew_before
// ahead of its end (by default a third of its lifetime, at most 30 days: 30
// days for a 90-day certificate). The old certificate is served until the new
// one is there; a failed renewal is retried after 1 minute, doubling up to 1
// hour, logged at WARN as "certificate renewal failed" with `domain`, `err`
// and `retry_in`. A certificate obtained is logged at INFO as "certificate
// obtained" with `domain` and `not_after`. Once a certificate in memory has
// expired, ERROR "certificate expired" is logged with `domain`, `not_after`
// and `err` (the last failed renewal's error), again at most hourly while it
// stays expired.
//
// The manager is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acme/client.h"
#include "acme/dir_cache.h"
#include "acme/host_policy.h"
#include "acme/key.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "http/client.h"
#include "http/handler.h"
#include "tls/certificate.h"

namespace acme {

// The application protocols of the manager's TLS settings, in order. A server
// without HTTP/2 drops "h2"; "acme-tls/1" must be selected when a client
// offers exactly that protocol.
inline const std::vector<std::string> kALPNProtocols = {"h2", "http/1.1", "acme-tls/1"};

// The manager's TLS settings template.
struct TLSSettings {
  tls::GetCertificateFunc get_certificate;  // blocks: not for I/O threads
  tls::GetCertificateAsyncFunc get_certificate_async;
  std::vector<std::string> alpn_protocols;
};

struct Config {
  std::string directory_url;
  std::string cache_dir;    // empty: certificates and the account key live in memory only
  HostPolicy host_policy;   // required; without one every name is refused
  http::Client client;      // every exchange with the CA
  bool accept_tos = false;  // agree to the CA's terms of service
  // How long before a certificate's end it is renewed; zero: a third of its
  // lifetime, at most 30 days.
  base::Duration renew_before{0};
  base::Clock now;           // null: the system clock
  base::LoggerPtr logger;    // null: no records
  base::ContextPtr context;  // null: renewal ends with the manager only
  // Bound for one attempt to obtain a certificate (every order in it).
  base::Duration order_timeout = std::chrono::minutes(3);
  // Time limit of one exchange with the CA when client.timeout is zero.
  base::Duration request_timeout = std::chrono::seconds(30);
  // The renewal task looks at the certificates at least this often, so a
  // jump of the wall clock is noticed.
  base::Duration renew_check_interval = std::chrono::minutes(10);
  // Back-off of failed renewals: the first wait, doubled up to the last.
  base::Duration renew_retry_min = std::chrono::minutes(1);
  base::Duration renew_retry_max = std::chrono::hours(1);
  // Back-off of handshake-triggered orders after a failed attempt: the
  // first wait, doubled up to the last.
  base::Duration order_retry_min = std::chrono::minutes(1);
  base::Duration order_retry_max = std::chrono::minutes(30);
  // Starts the thread of one attempt; null: std::thread. May throw (as
  // std::thread does when no thread can be had).
  std::function<std::thread(std::function<void()>)> start_thread;
  // First and longest wait between polls of an authorization or order.
  base::Duration poll_interval = std::chrono::milliseconds(100);
  base::Duration max_poll_interval = std::chrono::seconds(5);
  // How often one request that the CA refuses with badNonce is signed again.
  int max_bad_nonce_retries = 15;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // A manager; starts its renewal task.
  static std::shared_ptr<Manager> New(Config cfg);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate callback for handshakes (see above): answers through
  // done, at once or later from a thread of the manager.
  void GetCertificateAsync(const tls::ClientHello& hello, tls::CertificateDone done);
  // The same, waiting for the answer (see above).
  base::Result<tls::CertificatePtr> GetCertificate(const tls::ClientHello& hello);
  // The callbacks as tls types (they hold the manager).
  tls::GetCertificateFunc CertificateFunc();
  tls::GetCertificateAsyncFunc CertificateAsyncFunc();
  // The callbacks with kALPNProtocols.
  TLSSettings TLSConfig();
  // The plain-HTTP handler (ChallengeHandler) answering HTTP-01 and
  // redirecting to HTTPS; the first call turns HTTP-01 on.
  std::shared_ptr<http::Handler> HTTPHandler();

 private:
  // A certificate in memory, with its renewal state.
  struct Held {
    tls::CertificatePtr cert;
    base::Time not_before;
    base::Time not_after;
    base::Time retry_at;  // zero: no failed renewal pending
    int failures = 0;
    base::Error renew_err;      // the last failed renewal's error
    base::Time expired_logged;  // zero: "certificate expired" not yet logged
  };
  // One attempt at the CA for a name, shared by everyone waiting for it.
  struct Flight {
    bool done = false;
    tls::CertificatePtr cert;
    base::Error err;
    std::vector<tls::CertificateDone> waiters;  // answered when done
  };
  // The back-off of handshake-triggered orders for a name after failures.
  struct Backoff {
    int failures = 0;
    base::Time until;
    base::Error err;  // the last attempt's
  };

  explicit Manager(Config cfg);
  void start();

  base::Time now() const;
  void log(int level, std::string_view msg, std::initializer_list<base::Attr> attrs) const;
  base::Duration renewBefore(const Held& held) const;

  void request(const tls::ClientHello& hello, bool handshake, tls::CertificateDone done);
  base::Result<tls::CertificatePtr> loadCached(const std::string& name);
  // The flight of name, joined or started (mu_ held); a new one loads the
  // cache first when try_cache. Null with *err set when none can start.
  std::shared_ptr<Flight> startOrJoinLocked(const std::string& name, bool try_cache,
                                            base::Error* err);
  void reapWorkers(std::vector<std::thread>* finished);  // mu_ held
  void runFlight(const std::string& name, const std::shared_ptr<Flight>& flight, bool try_cache);
  base::Result<tls::CertificatePtr> obtain(const std::string& name);
  base::Result<tls::CertificatePtr> orderWith(Client& client, const std::string& name,
                                              const std::string& type, OrderDeadline deadline,
                                              bool* account_refused);
  // A "certificate expired" record due.
  struct Expired {
    std::string name;
    base::Time not_after;
    base::Error err;
  };
  // The records due at t (mu_ held), marked as written; *sleep is cut to
  // the next one.
  std::vector<Expired> expiredToLog(base::Time t, base::Duration* sleep);
  void deactivatePending(Client& client, const Order& order, const std::set<std::string>& settled);
  base::Result<std::shared_ptr<Client>> account();
  base::Result<KeyPtr> accountKey();
  void store(const std::string& name, const tls::CertificatePtr& cert, base::Time not_before,
             base::Time not_after);
  void renewLoop();
  void renew(const std::string& name);

  Config cfg_;
  std::optional<DirCache> cache_;
  base::ContextPtr ctx_;  // ends with cfg_.context or the destructor
  std::string user_agent_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopped_ = false;
  bool http01_ = false;
  std::shared_ptr<http::Handler> handler_;
  std::map<std::string, Held> certs_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::map<std::string, Backoff> backoff_;
  std::map<std::string, tls::CertificatePtr> alpn_certs_;  // by name
  std::map<std::string, std::string> http_tokens_;         // token -> key authorization
  std::shared_ptr<Client> client_;                         // the registered account's client
  KeyPtr account_key_;
  bool account_busy_ = false;
  std::list<std::pair<std::thread, std::shared_ptr<Flight>>> workers_;
  std::thread renewer_;
};

}  // namespace acme
