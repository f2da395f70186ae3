#include "acme/manager.h"

#include <algorithm>
#include <set>

#include "acme/alpn_cert.h"
#include "acme/chain.h"
#include "acme/csr.h"
#include "acme/http_handler.h"
#include "base/text.h"
#include "build_config.h"

namespace acme {

namespace {

constexpr char kAccountKeyEntry[] = "acme_account.key";
constexpr char kTLSALPN01[] = "tls-alpn-01";
constexpr char kHTTP01[] = "http-01";
constexpr base::Duration kMaxRenewBefore = std::chrono::hours(24 * 30);

std::string certEntry(const std::string& name) { return name + ".pem"; }

// The server name as certificates are kept: ASCII lower case, one trailing
// dot removed.
std::string normalizeName(std::string_view sni) {
  std::string s(sni);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 bytes; the
// names certificates are issued for, and safe as file names.
bool validHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

base::Error stoppedError() { return base::Error::New("acme: certificate manager stopped"); }

}  // namespace

std::shared_ptr<Manager> Manager::New(Config cfg) {
  std::shared_ptr<Manager> m(new Manager(std::move(cfg)));
  m->start();
  return m;
}

Manager::Manager(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.cache_dir.empty()) cache_.emplace(cfg_.cache_dir);
  if (cfg_.client.timeout.count() == 0) cfg_.client.timeout = cfg_.request_timeout;
  ctx_ = cfg_.context ? base::Context::WithParent(cfg_.context) : base::Context::Background();
  user_agent_ = std::string("tarvelo/") + build_config::kVersion;
}

void Manager::start() {
  ctx_->OnStop([this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  });
  renewer_ = std::thread([this] { renewLoop(); });
}

Manager::~Manager() {
  ctx_->Stop();
  if (renewer_.joinable()) renewer_.join();
  std::list<std::pair<std::thread, std::shared_ptr<Flight>>> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.first.join();
}

base::Time Manager::now() const { return cfg_.now ? cfg_.now() : base::Time::Now(); }

void Manager::log(int level, std::string_view msg, std::initializer_list<base::Attr> attrs) const {
  if (cfg_.logger) cfg_.logger->Log(level, msg, attrs);
}

base::Duration Manager::renewBefore(const Held& held) const {
  if (cfg_.renew_before.count() > 0) return cfg_.renew_before;
  base::Duration lifetime = held.not_after.Sub(held.not_before);
  return std::min(lifetime / 3, kMaxRenewBefore);
}

tls::GetCertificateFunc Manager::CertificateFunc() {
  return [self = shared_from_this()](const tls::ClientHello& hello) {
    return self->GetCertificate(hello);
  };
}

TLSSettings Manager::TLSConfig() { return TLSSettings{CertificateFunc(), kALPNProtocols}; }

std::shared_ptr<http::Handler> Manager::HTTPHandler() {
  std::lock_guard<std::mutex> lock(mu_);
  http01_ = true;
  if (!handler_) {
    std::weak_ptr<Manager> weak = weak_from_this();
    handler_ = std::make_shared<ChallengeHandler>(
        cfg_.host_policy, [weak](std::string_view token) -> std::optional<std::string> {
          auto m = weak.lock();
          if (!m) return std::nullopt;
          std::lock_guard<std::mutex> lock(m->mu_);
          auto it = m->http_tokens_.find(std::string(token));
          if (it == m->http_tokens_.end()) return std::nullopt;
          return it->second;
        });
  }
  return handler_;
}

base::Result<tls::CertificatePtr> Manager::GetCertificate(const tls::ClientHello& hello) {
  std::string name = normalizeName(hello.server_name);
  if (name.empty()) return base::Error::New("acme: missing server name");
  if (!cfg_.host_policy) return base::Error::New("acme: no host policy");
  if (base::Error refused = cfg_.host_policy(name)) return refused;
  if (!validHostName(name)) {
    return base::Error::New("acme: server name " + base::Quote(name) + " is not a host name");
  }

  if (hello.alpn_protocols.size() == 1 && hello.alpn_protocols[0] == kACMETLSProtocol) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = alpn_certs_.find(name);
    if (it == alpn_certs_.end()) {
      return base::Error::New("acme: no TLS-ALPN-01 challenge in progress for " +
                              base::Quote(name));
    }
    return it->second;
  }

  base::Time t = now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = certs_.find(name);
    if (it != certs_.end() && t.Before(it->second.not_after)) return it->second.cert;
  }
  if (auto cached = loadCached(name); cached.ok()) return cached;

  std::shared_ptr<Flight> flight = startOrJoin(name);
  auto limit = std::chrono::steady_clock::now() + cfg_.order_timeout + cfg_.request_timeout;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, limit, [&] { return flight->done || stopped_; });
  if (flight->done) {
    if (flight->cert) return flight->cert;
    return flight->err;
  }
  if (stopped_) return stoppedError();
  return base::Error::New("acme: timed out waiting for the certificate of " + base::Quote(name));
}

base::Result<tls::CertificatePtr> Manager::loadCached(const std::string& name) {
  if (!cache_) return kCacheMiss;
  auto data = cache_->Get(certEntry(name));
  if (!data.ok()) {
    if (!base::Is(data.error(), kCacheMiss)) {
      log(base::kWarn, "certificate cache entry unusable",
          {{"domain", name}, {"err", data.error()}});
    }
    return data.error();
  }
  base::Error err;
  auto key = ParsePrivateKeyPEM(*data);
  auto chain = ParsePEMChain(*data);
  if (!key.ok()) {
    err = key.error();
  } else if (!chain.ok()) {
    err = chain.error();
  } else if (auto info = CheckLeaf(*chain, key->get(), name); !info.ok()) {
    err = info.error();
  } else if (!now().Before(info->not_after)) {
    return kCacheMiss;  // expired: obtain a new one
  } else {
    auto cert = std::make_shared<tls::Certificate>();
    cert->chain_der = std::move(*chain);
    cert->key = *key;
    cert->leaf_not_after = info->not_after;
    tls::CertificatePtr served;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Held& held = certs_[name];
      if (!held.cert || held.not_after.Before(info->not_after)) {
        held = Held{cert, info->not_before, info->not_after, {}, 0};
      }
      served = held.cert;
    }
    // The renewal task may be asleep until a later deadline than this
    // certificate's renewal point.
    cv_.notify_all();
    return served;
  }
  log(base::kWarn, "certificate cache entry unusable", {{"domain", name}, {"err", err}});
  return err;
}

std::shared_ptr<Manager::Flight> Manager::startOrJoin(const std::string& name) {
  std::vector<std::thread> finished;
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->second->done) {
        finished.push_back(std::move(it->first));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = flights_.find(name); it != flights_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      if (stopped_) {
        flight->done = true;
        flight->err = stoppedError();
      } else {
        flights_[name] = flight;
        workers_.emplace_back(std::thread([this, name, flight] { runFlight(name, flight); }),
                              flight);
      }
    }
  }
  for (auto& t : finished) t.join();
  return flight;
}

void Manager::runFlight(const std::string& name, const std::shared_ptr<Flight>& flight) {
  auto result = obtain(name);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (result.ok()) {
      flight->cert = *result;
    } else {
      flight->err = result.error();
    }
    flight->done = true;
    if (auto it = flights_.find(name); it != flights_.end() && it->second == flight) {
      flights_.erase(it);
    }
  }
  cv_.notify_all();
}

base::Result<tls::CertificatePtr> Manager::obtain(const std::string& name) {
  auto client = account();
  if (!client.ok()) return base::Wrap("acme: no certificate for " + name + ": ", client.error());
  Deadline deadline = std::chrono::steady_clock::now() + cfg_.order_timeout;
  std::vector<std::string> types = {kTLSALPN01};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (http01_) types.push_back(kHTTP01);
  }
  std::vector<base::Error> errs;
  std::string text;
  for (const std::string& type : types) {
    auto cert = orderWith(**client, name, type, deadline);
    if (cert.ok()) return cert;
    errs.push_back(cert.error());
    if (!text.empty()) text += "; ";
    text += cert.error().Text();
    if (ctx_->Stopped()) break;
  }
  return base::Error::WithCauses("acme: no certificate for " + name + ": " + text, errs);
}

base::Result<tls::CertificatePtr> Manager::orderWith(Client& client, const std::string& name,
                                                     const std::string& type, Deadline deadline) {
  auto fail = [&](const base::Error& err) { return base::Wrap(type + ": ", err); };
  auto order = client.NewOrder(ctx_, name);
  if (!order.ok()) return fail(order.error());
  std::set<std::string> settled;  // authorizations known not to be pending
  auto give_up = [&](const base::Error& err) {
    deactivatePending(client, *order, settled);
    return fail(err);
  };
  auto status_error = [](std::string_view what, const std::string& status,
                         const std::optional<Problem>& problem) {
    std::string text = std::string(what) + " is " + (status.empty() ? "unknown" : status);
    if (problem) text += ": " + ProblemText(*problem);
    return base::Error::New(text);
  };

  if (order->status == "pending") {
    for (const std::string& url : order->authorizations) {
      auto authz = client.GetAuthorization(ctx_, url);
      if (!authz.ok()) return give_up(authz.error());
      if (authz->status != "pending") settled.insert(url);
      if (authz->status == "valid") continue;
      if (authz->status != "pending") {
        return give_up(status_error("authorization", authz->status, std::nullopt));
      }
      auto ch = std::find_if(authz->challenges.begin(), authz->challenges.end(),
                             [&](const Challenge& c) { return c.type == type; });
      if (ch == authz->challenges.end()) {
        return give_up(base::Error::New("the CA offered no " + type + " challenge"));
      }
      auto key_auth = client.KeyAuthorization(ch->token);
      if (!key_auth.ok()) return give_up(key_auth.error());
      if (type == kTLSALPN01) {
        auto cert = TLSALPN01Certificate(name, *key_auth, now());
        if (!cert.ok()) return give_up(cert.error());
        std::lock_guard<std::mutex> lock(mu_);
        alpn_certs_[name] = *cert;
      } else {
        std::lock_guard<std::mutex> lock(mu_);
        http_tokens_[ch->token] = *key_auth;
      }
      auto accepted = client.Accept(ctx_, *ch);
      base::Result<Authorization> done = accepted.ok()
                                             ? client.WaitAuthorization(ctx_, url, deadline)
                                             : base::Result<Authorization>(accepted.error());
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (type == kTLSALPN01) {
          alpn_certs_.erase(name);
        } else {
          http_tokens_.erase(ch->token);
        }
      }
      if (!done.ok()) return give_up(done.error());
      if (done->status != "pending") settled.insert(url);
      if (done->status != "valid") {
        for (const Challenge& c : done->challenges) {
          if (c.type == type && c.error) return give_up(base::Error::New(ProblemText(*c.error)));
        }
        return give_up(status_error("authorization", done->status, std::nullopt));
      }
    }
    order = client.WaitOrder(ctx_, order->url, deadline);
    if (!order.ok()) return fail(order.error());
  }
  if (order->status != "ready") return give_up(status_error("order", order->status, order->error));

  auto key = GenerateP256Key();
  if (!key.ok()) return fail(key.error());
  auto csr = CreateCSR(key->get(), name);
  if (!csr.ok()) return fail(csr.error());
  auto finalized = client.Finalize(ctx_, *order, *csr);
  if (!finalized.ok()) return fail(finalized.error());
  if (finalized->status != "valid") {
    finalized = client.WaitOrder(ctx_, order->url, deadline);
    if (!finalized.ok()) return fail(finalized.error());
  }
  if (finalized->status != "valid" || finalized->certificate.empty()) {
    return fail(status_error("order", finalized->status, finalized->error));
  }
  auto chain = client.FetchCertificate(ctx_, finalized->certificate);
  if (!chain.ok()) return fail(chain.error());
  auto info = CheckLeaf(*chain, key->get(), name);
  if (!info.ok()) return fail(base::Wrap("certificate: ", info.error()));

  auto cert = std::make_shared<tls::Certificate>();
  cert->chain_der = std::move(*chain);
  cert->key = *key;
  cert->leaf_not_after = info->not_after;
  store(name, cert, info->not_before, info->not_after);
  log(base::kInfo, "certificate obtained", {{"domain", name}, {"not_after", info->not_after}});
  return tls::CertificatePtr(cert);
}

void Manager::deactivatePending(Client& client, const Order& order,
                                const std::set<std::string>& settled) {
  for (const std::string& url : order.authorizations) {
    if (ctx_->Stopped()) return;
    if (settled.count(url) != 0) continue;
    auto authz = client.GetAuthorization(ctx_, url);
    if (authz.ok() && authz->status == "pending") {
      if (base::Error err = client.Deactivate(ctx_, url)) {
        log(base::kDebug, "authorization not deactivated", {{"url", url}, {"err", err}});
      }
    }
  }
}

void Manager::store(const std::string& name, const tls::CertificatePtr& cert, base::Time not_before,
                    base::Time not_after) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    certs_[name] = Held{cert, not_before, not_after, {}, 0};
  }
  if (!cache_) return;
  auto key_pem = MarshalPrivateKeyPEM(cert->key.get());
  base::Error err = key_pem.ok()
                        ? cache_->Put(certEntry(name), *key_pem + EncodePEMChain(cert->chain_der))
                        : key_pem.error();
  if (err) {
    log(base::kWarn, "certificate cache not writable",
        {{"cert_cache_dir", cache_->dir()}, {"err", err}});
  }
}

base::Result<KeyPtr> Manager::accountKey() {
  if (account_key_) return account_key_;
  if (cache_) {
    auto data = cache_->Get(kAccountKeyEntry);
    if (data.ok()) {
      auto key = ParsePrivateKeyPEM(*data);
      if (key.ok()) {
        account_key_ = *key;
        return account_key_;
      }
      log(base::kWarn, "account key in cache unusable, creating a new one", {{"err", key.error()}});
    } else if (!base::Is(data.error(), kCacheMiss)) {
      log(base::kWarn, "account key in cache unusable, creating a new one",
          {{"err", data.error()}});
    }
  }
  auto key = GenerateP256Key();
  if (!key.ok()) return key.error();
  if (cache_) {
    auto pem = MarshalPrivateKeyPEM(key->get());
    base::Error err = pem.ok() ? cache_->Put(kAccountKeyEntry, *pem) : pem.error();
    if (err) {
      log(base::kWarn, "certificate cache not writable",
          {{"cert_cache_dir", cache_->dir()}, {"err", err}});
    }
  }
  account_key_ = *key;
  return account_key_;
}

base::Result<std::shared_ptr<Client>> Manager::account() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !account_busy_ || stopped_; });
  if (stopped_) return stoppedError();
  if (client_) return client_;
  account_busy_ = true;
  lock.unlock();

  // Only the thread that set account_busy_ touches account_key_.
  std::shared_ptr<Client> registered;
  base::Error err;
  if (auto key = accountKey(); !key.ok()) {
    err = base::Wrap("account key: ", key.error());
  } else {
    ClientConfig cc;
    cc.http = cfg_.client;
    cc.directory_url = cfg_.directory_url;
    cc.account_key = *key;
    cc.user_agent = user_agent_;
    cc.poll_interval = cfg_.poll_interval;
    cc.max_poll_interval = cfg_.max_poll_interval;
    auto client = std::make_shared<Client>(std::move(cc));
    if (auto url = client->Register(ctx_, cfg_.accept_tos); url.ok()) {
      registered = std::move(client);
    } else {
      err = url.error();
    }
  }

  lock.lock();
  account_busy_ = false;
  if (registered) client_ = registered;
  lock.unlock();
  cv_.notify_all();
  if (!registered) return err;
  return registered;
}

void Manager::renewLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    base::Time t = now();
    std::vector<std::string> due;
    base::Duration sleep = cfg_.renew_check_interval;
    for (const auto& [name, held] : certs_) {
      base::Time at = held.not_after.Add(-renewBefore(held));
      if (!held.retry_at.IsZero() && held.retry_at.After(at)) at = held.retry_at;
      base::Duration left = at.Sub(t);
      if (left.count() <= 0) {
        due.push_back(name);
      } else {
        sleep = std::min(sleep, left);
      }
    }
    if (due.empty()) {
      cv_.wait_for(lock, sleep);
      continue;
    }
    lock.unlock();
    for (const std::string& name : due) renew(name);
    lock.lock();
  }
}

void Manager::renew(const std::string& name) {
  std::shared_ptr<Flight> flight = startOrJoin(name);
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return flight->done || stopped_; });
  if (!flight->done || flight->cert) return;
  auto it = certs_.find(name);
  if (it == certs_.end()) return;
  Held& held = it->second;
  held.failures = std::min(held.failures + 1, 30);
  base::Duration backoff = cfg_.renew_retry_min;
  for (int i = 1; i < held.failures && backoff < cfg_.renew_retry_max; ++i) backoff *= 2;
  backoff = std::min(backoff, cfg_.renew_retry_max);
  held.retry_at = now().Add(backoff);
  lock.unlock();
  log(base::kWarn, "certificate renewal failed",
      {{"domain", name}, {"err", flight->err}, {"retry_in", base::FormatDuration(backoff)}});
}

}  // namespace acme
