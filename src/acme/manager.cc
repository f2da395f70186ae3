#include "acme/manager.h"

#include <algorithm>
#include <set>

#include "acme/alpn_cert.h"
#include "acme/chain.h"
#include "acme/csr.h"
#include "acme/http_handler.h"
#include "base/duration.h"
#include "base/quote.h"
#include "build_config.h"

namespace acme {

namespace {

constexpr char kAccountKeyEntry[] = "acme_account.key";
constexpr char kTLSALPN01[] = "tls-alpn-01";
constexpr char kHTTP01[] = "http-01";
constexpr char kAccountDoesNotExist[] = "urn:ietf:params:acme:error:accountDoesNotExist";
constexpr char kUnauthorized[] = "urn:ietf:params:acme:error:unauthorized";
constexpr base::Duration kExpiredLogInterval = std::chrono::hours(1);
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

tls::GetCertificateAsyncFunc Manager::CertificateAsyncFunc() {
  return [self = shared_from_this()](const tls::ClientHello& hello, tls::CertificateDone done) {
    self->GetCertificateAsync(hello, std::move(done));
  };
}

TLSSettings Manager::TLSConfig() {
  return TLSSettings{CertificateFunc(), CertificateAsyncFunc(), kALPNProtocols};
}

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

void Manager::GetCertificateAsync(const tls::ClientHello& hello, tls::CertificateDone done) {
  request(hello, /*handshake=*/true, std::move(done));
}

base::Result<tls::CertificatePtr> Manager::GetCertificate(const tls::ClientHello& hello) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<tls::CertificatePtr>> answer;
  };
  auto wait = std::make_shared<Wait>();
  request(hello, /*handshake=*/false, [wait](base::Result<tls::CertificatePtr> answer) {
    std::lock_guard<std::mutex> lock(wait->mu);
    wait->answer = std::move(answer);
    wait->cv.notify_all();
  });
  auto limit = std::chrono::steady_clock::now() + cfg_.order_timeout + cfg_.request_timeout;
  std::unique_lock<std::mutex> lock(wait->mu);
  if (wait->cv.wait_until(lock, limit, [&] { return wait->answer.has_value(); })) {
    return std::move(*wait->answer);
  }
  return base::Error::New("acme: timed out waiting for the certificate of " +
                          base::Quote(normalizeName(hello.server_name)));
}

void Manager::request(const tls::ClientHello& hello, bool handshake, tls::CertificateDone done) {
  std::string name = normalizeName(hello.server_name);
  if (name.empty()) return done(base::Error::New("acme: missing server name"));
  if (!cfg_.host_policy) return done(base::Error::New("acme: no host policy"));
  if (base::Error refused = cfg_.host_policy(name)) return done(refused);
  if (!validHostName(name)) {
    return done(base::Error::New("acme: server name " + base::Quote(name) + " is not a host name"));
  }

  if (hello.alpn_protocols.size() == 1 && hello.alpn_protocols[0] == kACMETLSProtocol) {
    std::optional<tls::CertificatePtr> challenge;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = alpn_certs_.find(name);
      if (it != alpn_certs_.end()) challenge = it->second;
    }
    if (!challenge) {
      return done(
          base::Error::New("acme: no TLS-ALPN-01 challenge in progress for " + base::Quote(name)));
    }
    return done(std::move(*challenge));
  }

  base::Time t = now();
  // Unset when the request joined a flight, whose end answers it.
  std::optional<base::Result<tls::CertificatePtr>> answer;
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reapWorkers(&finished);
    auto held = certs_.find(name);
    auto backoff = backoff_.find(name);
    if (held != certs_.end() && t.Before(held->second.not_after)) {
      answer = held->second.cert;
    } else if (handshake && flights_.count(name) == 0 && backoff != backoff_.end() &&
               t.Before(backoff->second.until)) {
      answer = backoff->second.err;
    } else {
      base::Error err;
      std::shared_ptr<Flight> flight = startOrJoinLocked(name, /*try_cache=*/true, &err);
      if (flight) {
        flight->waiters.push_back(std::move(done));
      } else {
        answer = err;
      }
    }
  }
  for (auto& th : finished) th.join();
  if (answer) done(std::move(*answer));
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
        held = Held{cert, info->not_before, info->not_after, {}, 0, {}, {}};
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

void Manager::reapWorkers(std::vector<std::thread>* finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // A flight's own thread may get here from one of its waiters.
    if (it->second->done && it->first.get_id() != std::this_thread::get_id()) {
      finished->push_back(std::move(it->first));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<Manager::Flight> Manager::startOrJoinLocked(const std::string& name, bool try_cache,
                                                            base::Error* err) {
  if (auto it = flights_.find(name); it != flights_.end()) return it->second;
  if (stopped_) {
    *err = stoppedError();
    return nullptr;
  }
  auto flight = std::make_shared<Flight>();
  std::function<void()> run = [this, name, flight, try_cache] {
    runFlight(name, flight, try_cache);
  };
  // The flight is published only once its thread runs: a thread that cannot
  // be started leaves no flight behind for others to wait on forever. (The
  // thread finishes under mu_, which is held here.)
  std::thread th;
  try {
    th = cfg_.start_thread ? cfg_.start_thread(std::move(run)) : std::thread(std::move(run));
  } catch (const std::exception& e) {
    *err = base::Error::New(std::string("acme: cannot start obtaining the certificate of ") +
                            base::Quote(name) + ": " + e.what());
    return nullptr;
  }
  flights_[name] = flight;
  workers_.emplace_back(std::move(th), flight);
  return flight;
}

void Manager::runFlight(const std::string& name, const std::shared_ptr<Flight>& flight,
                        bool try_cache) {
  base::Result<tls::CertificatePtr> result = kCacheMiss;
  if (try_cache) result = loadCached(name);
  if (!result.ok()) result = obtain(name);
  std::vector<tls::CertificateDone> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (result.ok()) {
      flight->cert = *result;
      backoff_.erase(name);
    } else {
      flight->err = result.error();
      Backoff& b = backoff_[name];
      b.failures = std::min(b.failures + 1, 30);
      base::Duration wait = cfg_.order_retry_min;
      for (int i = 1; i < b.failures && wait < cfg_.order_retry_max; ++i) wait *= 2;
      b.until = now().Add(std::min(wait, cfg_.order_retry_max));
      b.err = result.error();
    }
    flight->done = true;
    waiters.swap(flight->waiters);
    if (auto it = flights_.find(name); it != flights_.end() && it->second == flight) {
      flights_.erase(it);
    }
  }
  cv_.notify_all();
  for (auto& done : waiters) {
    if (flight->cert) {
      done(flight->cert);
    } else {
      done(flight->err);
    }
  }
}

base::Result<tls::CertificatePtr> Manager::obtain(const std::string& name) {
  auto client = account();
  if (!client.ok()) return base::Wrap("acme: no certificate for " + name + ": ", client.error());
  OrderDeadline deadline = std::chrono::steady_clock::now() + cfg_.order_timeout;
  std::vector<std::string> types = {kTLSALPN01};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (http01_) types.push_back(kHTTP01);
  }
  std::vector<base::Error> errs;
  std::string text;
  bool registered_again = false;
  for (size_t i = 0; i < types.size(); ++i) {
    bool account_refused = false;
    auto cert = orderWith(**client, name, types[i], deadline, &account_refused);
    if (cert.ok()) return cert;
    if (account_refused && !registered_again && !ctx_->Stopped()) {
      // The CA no longer knows the account (it forgot it, or deactivated
      // it): the same key is registered again, once, and the attempt starts
      // over.
      registered_again = true;
      auto url = (*client)->Register(ctx_, cfg_.accept_tos);
      if (url.ok()) {
        log(base::kInfo, "account registered again", {{"account", *url}, {"err", cert.error()}});
        errs.clear();
        text.clear();
        i = static_cast<size_t>(-1);
        continue;
      }
      errs.push_back(cert.error());
      text += cert.error().Text() + "; registering the account again: " + url.error().Text();
      errs.push_back(url.error());
      break;
    }
    errs.push_back(cert.error());
    if (!text.empty()) text += "; ";
    text += cert.error().Text();
    if (ctx_->Stopped() || account_refused) break;
  }
  return base::Error::WithCauses("acme: no certificate for " + name + ": " + text, errs);
}

base::Result<tls::CertificatePtr> Manager::orderWith(Client& client, const std::string& name,
                                                     const std::string& type,
                                                     OrderDeadline deadline,
                                                     bool* account_refused) {
  auto fail = [&](const base::Error& err) { return base::Wrap(type + ": ", err); };
  auto order = client.NewOrder(ctx_, name);
  if (!order.ok()) {
    // Nothing but the account can be unauthorized for a new order.
    const std::string text = order.error().Text();
    *account_refused = text.find(kAccountDoesNotExist) != std::string::npos ||
                       text.find(kUnauthorized) != std::string::npos;
    return fail(order.error());
  }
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
    certs_[name] = Held{cert, not_before, not_after, {}, 0, {}, {}};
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
    cc.max_bad_nonce_retries = cfg_.max_bad_nonce_retries;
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

std::vector<Manager::Expired> Manager::expiredToLog(base::Time t, base::Duration* sleep) {
  std::vector<Expired> out;
  for (auto& [name, held] : certs_) {
    base::Duration left = held.not_after.Sub(t);
    if (left.count() > 0) {
      *sleep = std::min(*sleep, left);
      continue;
    }
    if (!held.expired_logged.IsZero()) {
      base::Duration next = held.expired_logged.Add(kExpiredLogInterval).Sub(t);
      if (next.count() > 0) {
        *sleep = std::min(*sleep, next);
        continue;
      }
    }
    held.expired_logged = t;
    *sleep = std::min(*sleep, kExpiredLogInterval);
    base::Error err = held.renew_err;
    if (!err) {
      if (auto b = backoff_.find(name); b != backoff_.end()) err = b->second.err;
    }
    out.push_back(Expired{name, held.not_after, err});
  }
  return out;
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
    if (!due.empty()) {
      lock.unlock();
      for (const std::string& name : due) renew(name);
      lock.lock();
    }
    // After the renewals, so that a record names their error; written
    // without the lock, which handshakes take.
    std::vector<Expired> expired = expiredToLog(now(), &sleep);
    if (!expired.empty()) {
      lock.unlock();
      for (const Expired& e : expired) {
        log(base::kError, "certificate expired",
            {{"domain", e.name}, {"not_after", e.not_after}, {"err", e.err}});
      }
      lock.lock();
      continue;
    }
    if (due.empty()) cv_.wait_for(lock, sleep);
  }
}

void Manager::renew(const std::string& name) {
  std::unique_lock<std::mutex> lock(mu_);
  base::Error start_err;
  std::shared_ptr<Flight> flight = startOrJoinLocked(name, /*try_cache=*/false, &start_err);
  if (flight) {
    cv_.wait(lock, [&] { return flight->done || stopped_; });
    if (!flight->done || flight->cert) return;
  } else if (stopped_) {
    return;
  }
  base::Error err = flight ? flight->err : start_err;
  auto it = certs_.find(name);
  if (it == certs_.end()) return;
  Held& held = it->second;
  held.failures = std::min(held.failures + 1, 30);
  held.renew_err = err;
  base::Duration backoff = cfg_.renew_retry_min;
  for (int i = 1; i < held.failures && backoff < cfg_.renew_retry_max; ++i) backoff *= 2;
  backoff = std::min(backoff, cfg_.renew_retry_max);
  held.retry_at = now().Add(backoff);
  lock.unlock();
  log(base::kWarn, "certificate renewal failed",
      {{"domain", name}, {"err", err}, {"retry_in", base::FormatDuration(backoff)}});
}

}  // namespace acme
