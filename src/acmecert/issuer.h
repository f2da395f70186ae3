// Issuer: obtains the server's certificate at start-up and explains failures.
//
// The issuer sits in front of the ACME certificate manager's certificate
// callback. Run asks the manager for the certificate of the domain at once
// and again every RetryAfter until it succeeds, logging "certificate ready"
// or "certificate not issued" (with the certificate authority's reasons, when
// CAErrors recorded any, and the port that must be reachable). While the last
// attempt has failed, GetCertificate refuses handshakes for the domain at once
// with "certificate for DOMAIN not issued, next attempt in D: ERR", so that
// they do not start new orders; every other handshake, and every handshake
// once a certificate was obtained, goes to the manager unchanged.
// GetCertificateAsync does the same for handshakes that must not block their
// thread, in front of the manager's asynchronous callback; Run uses the
// manager's blocking callback on its own thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "acmecert/ca_errors.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "tls/certificate.h"

namespace acmecert {

struct Config {
  // The server's host name, normalised: trimmed, one trailing dot removed,
  // lower case.
  std::string Domain;
  // The port of the HTTPS listener.
  int HTTPSPort = 443;
  // The certificate manager's callbacks; without the asynchronous one,
  // GetCertificateAsync answers with the blocking one.
  tls::GetCertificateFunc GetCertificate;
  tls::GetCertificateAsyncFunc GetCertificateAsync;
  // The certificate authority's failure reasons; may be null.
  std::shared_ptr<::acmecert::CAErrors> CAErrors;
  // The wait after a failed attempt.
  base::Duration RetryAfter = base::Duration(30 * base::kMinute);
  base::LoggerPtr Logger;
  // The clock; the system clock when empty.
  base::Clock Now;
};

class Issuer {
 public:
  enum State : int { kIssuing = 0, kReady = 1, kFailed = 2 };

  explicit Issuer(Config cfg);
  Issuer(const Issuer&) = delete;
  Issuer& operator=(const Issuer&) = delete;

  // The attempt loop: returns once a certificate has been obtained or ctx has
  // ended (an attempt in progress is finished first).
  void Run(const base::ContextPtr& ctx);

  // In the failed state, makes Run start its next attempt now instead of
  // after the rest of RetryAfter (a reload) and returns true; in any other
  // state does nothing and returns false.
  bool RetryNow();

  // The TLS certificate callback; safe for concurrent use.
  base::Result<tls::CertificatePtr> GetCertificate(const tls::ClientHello& hello);
  // The same as an asynchronous callback: a refusal is given at once, any
  // other hello goes to the manager's asynchronous callback.
  void GetCertificateAsync(const tls::ClientHello& hello, tls::CertificateDone done);

  // The current state (for tests and diagnostics).
  State state() const;

 private:
  bool attempt();
  void setState(State s, base::Error err);
  std::string needs() const;
  bool isOwnName(const tls::ClientHello& hello) const;
  // The refusal of a handshake while the last attempt has failed.
  std::optional<base::Error> refusal(const tls::ClientHello& hello) const;
  // Waits for d, a RetryNow request or the end of ctx; true when ctx ended.
  bool waitForRetry(const base::ContextPtr& ctx, base::Duration d);

  const Config cfg_;
  mutable std::mutex mu_;
  State state_ = kIssuing;  // guarded by mu_
  base::Error err_;         // guarded by mu_
  base::Time retry_at_;     // guarded by mu_
  bool retry_now_ = false;  // guarded by mu_
  std::condition_variable retry_cv_;
};

std::shared_ptr<Issuer> New(Config cfg);

// The end of validity of a certificate's leaf: the parsed value when present,
// else parsed from the first DER certificate of the chain. Errors: "empty
// certificate", or the X.509 parser's error.
base::Result<base::Time> expiry(const tls::Certificate& cert);

}  // namespace acmecert
