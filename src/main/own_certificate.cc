/*
 * Keeps one certificate pair in service and replaces it as a whole. Load and Reload both call
 * read, which builds and checks a pair without touching shared state, and then install, which
 * publishes it. The pair and its facts change together under mu_; handshakes fetch the pair
 * through Current, and the periodic check works on a copy of the facts. A pair that fails in read
 * does not reach install, so a failed reload leaves the served one alone.
 */
#include "main/own_certificate.h"

#include <utility>

#include "base/unicode.h"
#include "tls/context.h"

namespace tarvelo {

namespace {

// Drops a single trailing dot: "Speed.Example.COM." becomes "speed.example.com", but "a.." keeps
// one dot.
std::string canonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::ToLower(name);
}

// For "*.example.com" and "speed.example.com", rest is "example.com" and so is the host after its
// first dot: a match. "a.speed.example.com" leaves "speed.example.com", which differs. A star
// elsewhere, as in "s*.example.com", is compared literally.
bool nameMatches(std::string_view pattern_text, std::string_view host_text) {
  const std::string pattern = canonicalName(pattern_text);
  const std::string host = canonicalName(host_text);
  if (pattern.empty() || host.empty()) return false;
  if (!pattern.starts_with("*.")) return pattern == host;
  const std::string_view rest = std::string_view(pattern).substr(2);
  if (rest.find('.') == std::string_view::npos || rest.find('*') != std::string_view::npos) {
    return false;
  }
  const size_t dot = host.find('.');
  // Without the zero check, ".example.com" would match "*.example.com" with an empty label.
  if (dot == 0 || dot == std::string::npos) return false;
  return std::string_view(host).substr(dot + 1) == rest;
}

}  // namespace

bool NamesHost(const std::vector<std::string>& dns_names, std::string_view host) {
  for (const auto& name : dns_names) {
    if (nameMatches(name, host)) return true;
  }
  return false;
}

OwnCertificate::OwnCertificate(Config cfg)
    : cfg_([&] {
        // The clock is filled in before the move because cfg_ is const afterwards.
        if (!cfg.now) cfg.now = base::SystemClock();
        return std::move(cfg);
      }()) {}

base::Result<std::shared_ptr<OwnCertificate>> OwnCertificate::Load(Config cfg) {
  // The constructor is private, which rules out std::make_shared; shared ownership is required for
  // shared_from_this in Callback.
  std::shared_ptr<OwnCertificate> own(new OwnCertificate(std::move(cfg)));
  auto cert = own->read();
  if (!cert.ok()) return cert.error();
  own->install(std::move(cert).value());
  return own;
}

base::Result<tls::CertificatePtr> OwnCertificate::read() const {
  auto cert = tls::LoadX509KeyPair(cfg_.cert_file, cfg_.key_file);
  if (!cert.ok()) return cert.error();
  // What the TLS stack would refuse is refused here, before the pair serves.
  tls::ServerConfig probe;
  probe.certificate = *cert;
  auto ctx = tls::ServerContext::New(probe);
  if (!ctx.ok()) return ctx.error();
  return cert;
}

tls::CertificatePtr OwnCertificate::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

tls::GetCertificateFunc OwnCertificate::Callback() const {
  // Asking Current on each call lets a callback handed out earlier serve a reloaded pair.
  return [self = shared_from_this()](const tls::ClientHello&) -> base::Result<tls::CertificatePtr> {
    return self->Current();
  };
}

void OwnCertificate::install(tls::CertificatePtr cert) {
  tls::CertificateFacts facts;
  if (auto f = tls::Facts(cert->chain_der.front()); f.ok()) facts = std::move(f).value();
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = std::move(cert);
    // Copied, not moved, since the facts are still needed below, where logging runs without
    // holding up handshakes on the lock.
    facts_ = facts;
  }
  const base::LoggerPtr& log = cfg_.logger;
  log->Info("certificate from files", {{"cert", cfg_.cert_file},
                                       {"key", cfg_.key_file},
                                       {"subject", facts.subject},
                                       {"dns_names", facts.dns_names},
                                       {"not_after", facts.not_after}});
  checkExpiry(facts);
  if (!NamesHost(facts.dns_names, cfg_.domain)) {
    log->Warn("certificate does not name the domain",
              {{"domain", cfg_.domain}, {"cert", cfg_.cert_file}, {"dns_names", facts.dns_names}});
  }
}

base::Error OwnCertificate::Reload() {
  auto cert = read();
  if (!cert.ok()) {
    cfg_.logger->Error("certificate not reloaded",
                       {{"cert", cfg_.cert_file}, {"key", cfg_.key_file}, {"err", cert.error()}});
    return cert.error();
  }
  install(std::move(cert).value());
  return {};
}

void OwnCertificate::CheckExpiry() const {
  tls::CertificateFacts facts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    facts = facts_;
  }
  checkExpiry(facts);
}

void OwnCertificate::checkExpiry(const tls::CertificateFacts& facts) const {
  const base::Duration left = facts.not_after.Sub(cfg_.now());
  const std::initializer_list<base::Attr> attrs = {
      {"domain", cfg_.domain}, {"cert", cfg_.cert_file}, {"not_after", facts.not_after}};
  // Zero time left already counts as expired; exactly kExpiryWarning left logs nothing.
  if (left.count() <= 0) {
    cfg_.logger->Error("certificate expired", attrs);
  } else if (left < kExpiryWarning) {
    cfg_.logger->Warn("certificate expires soon", attrs);
  }
}

// The first check comes one full period after the start, as Load has already made one.
void OwnCertificate::Run(const base::ContextPtr& ctx) const {
  while (!ctx->SleepFor(kExpiryCheckPeriod)) CheckExpiry();
}

}  // namespace tarvelo
