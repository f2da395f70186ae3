// The certificate of own-certificate mode: the chain and key of the PEM files
// "--cert" and "--key", served to every handshake, read again from the files
// when the server is told to reload, and watched for its end of validity.
//
//   auto own = OwnCertificate::Load(cfg);     // reads the files, logs
//   tls_config.get_certificate = (*own)->Callback();
//   std::thread([o = *own, ctx] { o->Run(ctx); }).detach();  // daily check
//   (*own)->Reload();                         // on SIGHUP
//
// Records: INFO "certificate from files" (cert, key, subject, dns_names,
// not_after) at start and after each reload; WARN "certificate expires soon"
// when less than kExpiryWarning is left and ERROR "certificate expired" once
// it has passed (domain, cert, not_after), at start, after each reload and
// daily; WARN "certificate does not name the domain" (domain, cert,
// dns_names) at start and after each reload. None of them stops the server:
// the operator may be replacing the files. ERROR "certificate not reloaded"
// (cert, key, err) when a reload fails; the old pair stays in service.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "tls/certificate.h"
#include "tls/keypair.h"

namespace tarvelo {

// How long before its end of validity a certificate is reported as expiring.
inline constexpr base::Duration kExpiryWarning = 14 * 24 * base::kHour;
// How often the running server checks the end of validity.
inline constexpr base::Duration kExpiryCheckPeriod = 24 * base::kHour;

class OwnCertificate : public std::enable_shared_from_this<OwnCertificate> {
 public:
  struct Config {
    std::string cert_file;
    std::string key_file;
    std::string domain;  // the normalised domain
    base::LoggerPtr logger;
    base::Clock now;  // the system clock when empty
  };

  // Reads the pair, logs its facts and checks it. Errors are those of
  // tls::LoadX509KeyPair, or of a pair that TLS cannot use.
  static base::Result<std::shared_ptr<OwnCertificate>> Load(Config cfg);

  OwnCertificate(const OwnCertificate&) = delete;
  OwnCertificate& operator=(const OwnCertificate&) = delete;

  // The pair in service.
  tls::CertificatePtr Current() const;
  // A certificate callback that answers every handshake at once with the pair
  // in service; it holds a reference to this object.
  tls::GetCertificateFunc Callback() const;

  // Reads the files again. On success the new pair serves every handshake
  // from now on, its facts are logged and it is checked; on failure the old
  // pair stays, ERROR "certificate not reloaded" is logged and the error
  // returned.
  base::Error Reload();

  // Logs the expiry records that apply now.
  void CheckExpiry() const;

  // Checks the expiry every kExpiryCheckPeriod until ctx ends.
  void Run(const base::ContextPtr& ctx) const;

 private:
  explicit OwnCertificate(Config cfg);
  // Reads and validates the pair.
  base::Result<tls::CertificatePtr> read() const;
  // Installs a pair read by read(), logs its facts and checks it.
  void install(tls::CertificatePtr cert);
  void checkExpiry(const tls::CertificateFacts& facts) const;

  const Config cfg_;
  mutable std::mutex mu_;
  tls::CertificatePtr current_;  // guarded by mu_
  tls::CertificateFacts facts_;  // guarded by mu_
};

// Whether a certificate with these DNS names is valid for host, as browsers
// judge it: a name matches exactly, or a wildcard name "*.rest" matches one
// more label, not empty, in front of "rest" (which must have at least two
// labels); letter case and one trailing dot do not matter.
bool NamesHost(const std::vector<std::string>& dns_names, std::string_view host);

}  // namespace tarvelo
