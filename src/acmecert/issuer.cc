/*
 * Drives certificate attempts from one loop and answers handshakes from the outcome of the latest
 * one. Run calls attempt, which moves the state from issuing to ready or failed through setState;
 * after a failure waitForRetry sleeps until the delay is over, RetryNow is called or the context
 * ends. Both certificate callbacks ask refusal first, which copies state, error and retry time
 * under mu_, and they go on to the manager when it returns nothing. mu_ is not held during manager
 * calls or logging.
 */
#include "acmecert/issuer.h"

#include <utility>

#include "base/duration.h"
#include "base/unicode.h"
#include "tls/keypair.h"

namespace acmecert {

namespace {

constexpr uint16_t kECDSAWithP256AndSHA256 = 0x0403;
constexpr uint16_t kCurveP256 = 23;
constexpr uint16_t kECDHEECDSAWithAES128GCMSHA256 = 0xC02B;

// d rounded to the nearest whole second, halves away from zero.
base::Duration roundToSecond(base::Duration d) {
  const int64_t s = base::kSecond.count();
  int64_t v = d.count();
  // % keeps the sign of v, so the remainder is made positive before the comparison. 29m42.5s
  // leaves 0.5s, and 0.5 * 2 >= 1 lifts 29m42s to 29m43s; -2.5s is cut to -2s and then moved to
  // -3s.
  int64_t r = v % s;
  if (r < 0) r = -r;
  int64_t q = v - (v % s);  // truncated towards zero
  if (r * 2 >= s) q += v < 0 ? -s : s;
  return base::Duration(q);
}

}  // namespace

base::Result<base::Time> expiry(const tls::Certificate& cert) {
  if (cert.leaf_not_after) return *cert.leaf_not_after;
  if (cert.chain_der.empty()) return base::Error::New("empty certificate");
  return tls::NotAfter(cert.chain_der.front());
}

Issuer::Issuer(Config cfg)
    : cfg_([&] {
        // cfg_ is const, so the clock is filled in before the move; setState and refusal call it
        // unchecked.
        if (!cfg.Now) cfg.Now = base::SystemClock();
        return std::move(cfg);
      }()) {}

std::shared_ptr<Issuer> New(Config cfg) { return std::make_shared<Issuer>(std::move(cfg)); }

void Issuer::Run(const base::ContextPtr& ctx) {
  // The attempt comes before any look at ctx, so a context that has already ended still gets one.
  while (!attempt()) {
    if (waitForRetry(ctx, cfg_.RetryAfter)) return;
  }
}

bool Issuer::RetryNow() {
  {
    std::lock_guard lock(mu_);
    if (state_ != kFailed) return false;
    // Kept as a flag under mu_, so a request made after the failure but before the wait begins is
    // not lost: the wait's predicate sees it at once.
    retry_now_ = true;
  }
  retry_cv_.notify_all();
  return true;
}

bool Issuer::waitForRetry(const base::ContextPtr& ctx, base::Duration d) {
  // Registered before taking mu_: the callback runs at once, on this thread,
  // when ctx has already ended.
  uint64_t id = ctx->OnStop([this] {
    // Taking mu_ keeps the notification from falling between the predicate's check and the sleep,
    // where it would be missed.
    std::lock_guard lock(mu_);
    retry_cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    retry_cv_.wait_for(lock, d, [&] { return retry_now_ || ctx->Stopped(); });
    retry_now_ = false;
  }
  ctx->Remove(id);
  return ctx->Stopped();
}

Issuer::State Issuer::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Issuer::attempt() {
  setState(kIssuing, base::Error());
  TakeReasons(cfg_.CAErrors.get());  // reasons from before this attempt

  tls::ClientHello hello;
  hello.server_name = cfg_.Domain;
  hello.signature_schemes = {kECDSAWithP256AndSHA256};
  hello.supported_curves = {kCurveP256};
  hello.cipher_suites = {kECDHEECDSAWithAES128GCMSHA256};

  base::Error err;
  base::Result<tls::CertificatePtr> cert = cfg_.GetCertificate(hello);
  if (!cert.ok()) {
    err = cert.error();
  } else if (!*cert) {
    err = base::Error::New("empty certificate");
  } else {
    base::Result<base::Time> not_after = expiry(**cert);
    if (not_after.ok()) {
      setState(kReady, base::Error());
      if (cfg_.Logger) {
        cfg_.Logger->Info("certificate ready",
                          {{"domain", cfg_.Domain}, {"not_after", *not_after}});
      }
      return true;
    }
    err = not_after.error();
  }

  std::string reasons = TakeReasons(cfg_.CAErrors.get());
  if (!reasons.empty()) err = base::Error::New(std::move(reasons));
  // The state changes before the record is written, so whoever sees the record can already call
  // RetryNow with effect.
  setState(kFailed, err);
  if (cfg_.Logger) {
    cfg_.Logger->Error("certificate not issued",
                       {{"domain", cfg_.Domain},
                        {"err", err},
                        {"https_port", cfg_.HTTPSPort},
                        {"needs", needs()},
                        {"retry_in", base::FormatDuration(cfg_.RetryAfter)}});
  }
  return false;
}

void Issuer::setState(State s, base::Error err) {
  std::lock_guard lock(mu_);
  state_ = s;
  err_ = std::move(err);
  // Serves the refusal text only; the wait itself is timed by retry_cv_.
  if (s == kFailed) retry_at_ = cfg_.Now().Add(cfg_.RetryAfter);
}

std::string Issuer::needs() const {
  if (cfg_.HTTPSPort == 443) {
    return "port 80 or 443 of " + cfg_.Domain + " must reach this program from the internet";
  }
  return "port 80 of " + cfg_.Domain +
         " must reach this program from the internet: Let's Encrypt validates only on port 80 "
         "or 443, and HTTPS is on port " +
         std::to_string(cfg_.HTTPSPort);
}

bool Issuer::isOwnName(const tls::ClientHello& hello) const {
  // A TLS-ALPN-01 validation handshake offers this protocol alone and must reach the manager even
  // after a failure.
  if (hello.alpn_protocols.size() == 1 && hello.alpn_protocols[0] == "acme-tls/1") return false;
  std::string name = base::ToLower(hello.server_name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return !name.empty() && name == cfg_.Domain;
}

std::optional<base::Error> Issuer::refusal(const tls::ClientHello& hello) const {
  if (!isOwnName(hello)) return std::nullopt;
  State s;
  base::Error err;
  base::Time retry_at;
  {
    std::lock_guard lock(mu_);
    s = state_;
    err = err_;
    retry_at = retry_at_;
  }
  if (s != kFailed) return std::nullopt;
  base::Duration left = roundToSecond(retry_at.Sub(cfg_.Now()));
  return base::Wrap("certificate for " + cfg_.Domain + " not issued, next attempt in " +
                        base::FormatDuration(left) + ": ",
                    err);
}

base::Result<tls::CertificatePtr> Issuer::GetCertificate(const tls::ClientHello& hello) {
  if (auto refused = refusal(hello)) return *refused;
  return cfg_.GetCertificate(hello);
}

void Issuer::GetCertificateAsync(const tls::ClientHello& hello, tls::CertificateDone done) {
  if (auto refused = refusal(hello)) return done(*refused);
  if (cfg_.GetCertificateAsync) return cfg_.GetCertificateAsync(hello, std::move(done));
  done(cfg_.GetCertificate(hello));
}

}  // namespace acmecert
