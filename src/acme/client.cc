/*
 * Talks to an ACME certificate authority: finds its endpoints, registers the account, then
 * creates, polls and finalizes orders and downloads the chain. Signed requests go through post(),
 * which takes a nonce, signs the payload, sends it and turns error statuses into errors; the
 * callers parse the JSON that comes back. Register must succeed before the other signed calls,
 * because they sign with the account URL it stores. The directory, the spare nonces and that URL
 * are shared under mu_, which is not held during a request.
 */
#include "acme/client.h"

#include <ctime>

#include "acme/chain.h"
#include "acme/jws.h"
#include "base/json.h"
#include "base/text.h"
#include "http/url.h"

namespace acme {

namespace bj = boost::json;

namespace {

// Bounds the store of unused nonces; a 17th pushes out the oldest.
constexpr size_t kMaxNonces = 16;

// False for empty text and for a sign, so what passes can go to std::stoll as it is, provided it
// is short enough.
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<bj::object> parseObject(const http::ClientResponse& resp, std::string_view what) {
  auto v = base::json::Parse(resp.body);
  if (!v.ok() || !v->is_object()) {
    return base::Error::New(std::string(what) + ": malformed answer from the CA");
  }
  return std::move(v->get_object());
}

// Starts from an empty string, which the callers take to mean that the member is missing.
std::string str(const bj::object& obj, std::string_view name) {
  std::string s;
  base::json::GetString(obj, name, &s);
  return s;
}

std::optional<Problem> problemMember(const bj::object& obj) {
  const bj::value* v = base::json::Find(obj, "error");
  if (v == nullptr) return std::nullopt;
  return ProblemFromJSON(*v);
}

Challenge challengeFrom(const bj::object& obj) {
  Challenge c;
  c.type = str(obj, "type");
  c.url = str(obj, "url");
  c.token = str(obj, "token");
  c.status = str(obj, "status");
  c.error = problemMember(obj);
  return c;
}

// The url comes from the caller because the JSON object is not asked for it. Entries of
// "challenges" that are not objects are skipped rather than failing the whole authorization.
Authorization authorizationFrom(const bj::object& obj, const std::string& url) {
  Authorization a;
  a.url = url;
  a.status = str(obj, "status");
  if (const bj::value* id = base::json::Find(obj, "identifier"); id && id->is_object()) {
    a.identifier = str(id->get_object(), "value");
  }
  if (const bj::value* chs = base::json::Find(obj, "challenges"); chs && chs->is_array()) {
    for (const bj::value& ch : chs->get_array()) {
      if (ch.is_object()) a.challenges.push_back(challengeFrom(ch.get_object()));
    }
  }
  return a;
}

Order orderFrom(const bj::object& obj, const std::string& url) {
  Order o;
  o.url = url;
  o.status = str(obj, "status");
  o.finalize = str(obj, "finalize");
  o.certificate = str(obj, "certificate");
  o.error = problemMember(obj);
  if (const bj::value* authz = base::json::Find(obj, "authorizations");
      authz && authz->is_array()) {
    for (const bj::value& u : authz->get_array()) {
      if (u.is_string()) o.authorizations.emplace_back(u.get_string());
    }
  }
  return o;
}

// A Location field resolved against the request's URL.
std::string location(const http::ClientResponse& resp, const std::string& request_url) {
  std::string loc(resp.header.Get("Location"));
  if (loc.empty()) return loc;
  // An absent Location gives an empty string, which the callers report as an error. If either URL
  // does not parse, the field is returned as it was received.
  auto base = http::ParseURL(request_url);
  if (!base.ok()) return loc;
  auto resolved = base->Parse(loc);
  if (!resolved.ok()) return loc;
  return resolved->String();
}

}  // namespace

// Reads both forms of Retry-After, delay-seconds and an HTTP date. Empty or unreadable text gives
// nullopt, while a date already past gives zero, which pollWait treats like no hint.
std::optional<base::Duration> ParseRetryAfter(std::string_view value, base::Time now) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (isDigits(value)) {
    // Ten digits or more are taken as a year without being converted, since a long enough run
    // would make std::stoll throw. Up to nine digits, at most 999999999, are converted.
    if (value.size() > 9)
      return std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * 365));
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  struct tm tm {};
  std::string text(value);
  // strptime stops where the format ends, so the text counts as a date only if end reached the
  // terminator; trailing characters give nullopt. timegm then reads the fields as UTC, where
  // mktime would apply the local zone.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const int64_t at_unix = static_cast<int64_t>(timegm(&tm));
  // Dates far off (years 1 to 9999 parse) lie beyond the nanosecond time; a
  // year's wait is as good as a longer one, as with delay-seconds.
  const int64_t ahead = at_unix - now.Unix();
  if (ahead < 0) return base::Duration(0);
  if (ahead > 365 * 24 * 3600) {
    return std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * 365));
  }
  base::Time at = base::Time::FromUnix(at_unix);
  base::Duration d = at.Sub(now.StripMono());
  // ahead compares whole seconds, so it can be 0 while now is a fraction of a second past the
  // date; the finer difference is then negative.
  if (d.count() < 0) d = base::Duration(0);
  return d;
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}

// Fetches the directory once and answers from dir_ afterwards. The lock is dropped for the
// request, so two early callers may both fetch, and the later store wins. A failure stores
// nothing, so the next call tries again.
base::Result<Directory> Client::GetDirectory(const base::ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dir_) return *dir_;
  }
  http::ClientRequest req;
  req.method = "GET";
  req.url = cfg_.directory_url;
  req.header.Set("Accept", "application/json");
  if (!cfg_.user_agent.empty()) req.header.Set("User-Agent", cfg_.user_agent);
  auto resp = cfg_.http.Do(ctx, std::move(req));
  if (!resp.ok()) return base::Wrap("directory: ", resp.error());
  if (resp->body_err) return base::Wrap("directory: ", resp->body_err);
  if (resp->status != 200) {
    return base::Error::New("directory: " + ProblemText(ParseProblem(*resp)));
  }
  // Kept before the body is parsed: the nonce is usable even when the directory is not.
  keepNonce(*resp);
  auto obj = parseObject(*resp, "directory");
  if (!obj.ok()) return obj.error();
  Directory d;
  d.new_nonce = str(*obj, "newNonce");
  d.new_account = str(*obj, "newAccount");
  d.new_order = str(*obj, "newOrder");
  if (const bj::value* meta = base::json::Find(*obj, "meta"); meta && meta->is_object()) {
    d.terms_of_service = str(meta->get_object(), "termsOfService");
  }
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    return base::Error::New("directory: newNonce, newAccount or newOrder missing");
  }
  std::lock_guard<std::mutex> lock(mu_);
  dir_ = d;
  return d;
}

// Adds at the back, where nonce() also takes from, so the freshest nonce is used first and the
// oldest is the one dropped.
void Client::keepNonce(const http::ClientResponse& resp) {
  std::string_view n = resp.header.Get("Replay-Nonce");
  if (n.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  nonces_.emplace_back(n);
  while (nonces_.size() > kMaxNonces) nonces_.pop_front();
}

// Hands out a nonce for one use: a stored one is removed as it is taken, and a newly fetched one
// goes straight to the caller without being stored. GetDirectory locks mu_ itself, so the lock
// above has to be released before that call.
base::Result<std::string> Client::nonce(const base::ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  auto dir = GetDirectory(ctx);
  if (!dir.ok()) return dir.error();
  http::ClientRequest req;
  req.method = "HEAD";
  req.url = dir->new_nonce;
  if (!cfg_.user_agent.empty()) req.header.Set("User-Agent", cfg_.user_agent);
  auto resp = cfg_.http.Do(ctx, std::move(req));
  if (!resp.ok()) return base::Wrap("new nonce: ", resp.error());
  std::string n(resp->header.Get("Replay-Nonce"));
  // The header alone decides; the status only serves the error text.
  if (n.empty()) {
    return base::Error::New("new nonce: no Replay-Nonce in the answer (status " +
                            std::to_string(resp->status) + ")");
  }
  return n;
}

std::string Client::kid() {
  std::lock_guard<std::mutex> lock(mu_);
  return kid_;
}

// Sends one signed request. With use_jwk the account is left empty, as registration has no account
// URL yet; otherwise an empty kid() is refused before anything is sent. An empty payload is ACME's
// POST-as-GET, a plain read, and differs from "{}".
base::Result<Client::Response> Client::post(const base::ContextPtr& ctx, const std::string& url,
                                            std::string_view payload, bool use_jwk,
                                            std::string_view accept) {
  std::string account;
  if (!use_jwk) {
    account = kid();
    if (account.empty()) return base::Error::New("account not registered");
  }
  // Each round takes another nonce and signs again, because the signature covers the nonce. Only a
  // badNonce problem repeats: with max_bad_nonce_retries at 2, attempts 0 and 1 may repeat and
  // attempt 2 returns the error, three sends in all.
  for (int attempt = 0;; ++attempt) {
    auto n = nonce(ctx);
    if (!n.ok()) return n.error();
    auto body = SignJWS(cfg_.account_key.get(), account, *n, url, payload);
    if (!body.ok()) return body.error();
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = std::move(*body);
    req.header.Set("Content-Type", "application/jose+json");
    if (!accept.empty()) req.header.Set("Accept", accept);
    if (!cfg_.user_agent.empty()) req.header.Set("User-Agent", cfg_.user_agent);
    auto resp = cfg_.http.Do(ctx, std::move(req));
    if (!resp.ok()) return resp.error();
    // Must come before the error checks: the answer that rejects a nonce normally brings a fresh
    // one, and the retry picks it from the back of the store.
    keepNonce(*resp);
    if (resp->body_err) return resp->body_err;
    if (resp->truncated) return base::Error::New("answer from the CA too large");
    if (resp->status >= 400) {
      Problem p = ParseProblem(*resp);
      if (p.type == kBadNonce && attempt < cfg_.max_bad_nonce_retries) continue;
      return base::Error::New(ProblemText(p));
    }
    Response out;
    if (auto ra = ParseRetryAfter(resp->header.Get("Retry-After"), base::Time::Now())) {
      out.retry_after = *ra;
    }
    // Moved only after Retry-After has been read from resp.
    out.http = std::move(*resp);
    return out;
  }
}

// Signs with the key itself and stores the account URL from Location as kid_, which the other
// signed calls need. kid_ is set only after the checks, so a refused account leaves the earlier
// value.
base::Result<std::string> Client::Register(const base::ContextPtr& ctx, bool agree_tos) {
  auto dir = GetDirectory(ctx);
  if (!dir.ok()) return dir.error();
  std::string payload = agree_tos ? R"({"termsOfServiceAgreed":true})" : "{}";
  auto resp = post(ctx, dir->new_account, payload, /*use_jwk=*/true);
  if (!resp.ok()) return base::Wrap("new account: ", resp.error());
  std::string url = location(resp->http, dir->new_account);
  if (url.empty()) return base::Error::New("new account: no account URL in the answer");
  auto obj = parseObject(resp->http, "new account");
  // A body that does not parse is tolerated, since the URL is what matters; only a status that is
  // present and not "valid" fails.
  if (obj.ok()) {
    std::string status = str(*obj, "status");
    if (!status.empty() && status != "valid") {
      return base::Error::New("new account: account is " + status);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  kid_ = url;
  return url;
}

// Orders a certificate for one DNS name. The order's URL comes from the Location field, and
// without it the order could not be polled, so its absence is an error.
base::Result<Order> Client::NewOrder(const base::ContextPtr& ctx, std::string_view domain) {
  auto dir = GetDirectory(ctx);
  if (!dir.ok()) return dir.error();
  bj::object id;
  id["type"] = "dns";
  id["value"] = domain;
  bj::object body;
  body["identifiers"] = bj::array{id};
  auto resp = post(ctx, dir->new_order, base::json::Serialize(body), false);
  if (!resp.ok()) return base::Wrap("new order: ", resp.error());
  std::string url = location(resp->http, dir->new_order);
  if (url.empty()) return base::Error::New("new order: no order URL in the answer");
  auto obj = parseObject(resp->http, "new order");
  if (!obj.ok()) return obj.error();
  return orderFrom(*obj, url);
}

base::Result<Order> Client::GetOrder(const base::ContextPtr& ctx, const std::string& url) {
  auto resp = post(ctx, url, "", false);
  if (!resp.ok()) return base::Wrap("order: ", resp.error());
  auto obj = parseObject(resp->http, "order");
  if (!obj.ok()) return obj.error();
  return orderFrom(*obj, url);
}

base::Result<Authorization> Client::GetAuthorization(const base::ContextPtr& ctx,
                                                     const std::string& url) {
  auto resp = post(ctx, url, "", false);
  if (!resp.ok()) return base::Wrap("authorization: ", resp.error());
  auto obj = parseObject(resp->http, "authorization");
  if (!obj.ok()) return obj.error();
  return authorizationFrom(*obj, url);
}

// The "{}" payload tells the CA that the challenge is ready to be validated; an empty payload
// would merely read it. The response to the challenge must therefore be in place before this call.
base::Result<Challenge> Client::Accept(const base::ContextPtr& ctx, const Challenge& challenge) {
  auto resp = post(ctx, challenge.url, "{}", false);
  if (!resp.ok()) return base::Wrap("challenge: ", resp.error());
  auto obj = parseObject(resp->http, "challenge");
  if (!obj.ok()) return obj.error();
  return challengeFrom(*obj);
}

base::Error Client::Deactivate(const base::ContextPtr& ctx, const std::string& authz_url) {
  auto resp = post(ctx, authz_url, R"({"status":"deactivated"})", false);
  if (!resp.ok()) return base::Wrap("deactivate authorization: ", resp.error());
  return {};
}

// Sleeps between two polls. *wait doubles on each call up to max_poll_interval: from 1 s with a
// cap of 10 s the waits are 1, 2, 4, 8, 10. A positive retry_after, under the same cap, replaces
// the current wait only; the doubling goes on regardless.
base::Error Client::pollWait(const base::ContextPtr& ctx, base::Duration retry_after,
                             base::Duration* wait, OrderDeadline deadline, std::string_view what) {
  base::Duration d = *wait;
  if (retry_after.count() > 0) d = std::min(retry_after, cfg_.max_poll_interval);
  *wait = std::min(*wait * 2, cfg_.max_poll_interval);
  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) {
    return base::Error::New(std::string(what) + ": timed out waiting for the CA");
  }
  // Cut to the time left, so 8 s with 3 s remaining sleeps 3 s. The caller then polls once more,
  // and the timeout is reported only if that poll is still undecided.
  d = std::min<base::Duration>(d, deadline - now);
  if (ctx->SleepFor(d)) return http::ErrCanceled();
  return {};
}

// Polls until the status is no longer "pending". That includes "invalid", so success here means
// only that the CA has decided; the caller must look at the status.
base::Result<Authorization> Client::WaitAuthorization(const base::ContextPtr& ctx,
                                                      const std::string& url,
                                                      OrderDeadline deadline) {
  base::Duration wait = cfg_.poll_interval;
  for (;;) {
    auto resp = post(ctx, url, "", false);
    if (!resp.ok()) return base::Wrap("authorization: ", resp.error());
    auto obj = parseObject(resp->http, "authorization");
    if (!obj.ok()) return obj.error();
    Authorization a = authorizationFrom(*obj, url);
    if (a.status != "pending") return a;
    if (base::Error err = pollWait(ctx, resp->retry_after, &wait, deadline, "authorization")) {
      return err;
    }
  }
}

// Waits through "pending" and "processing" and returns the order in any other state. "ready"
// therefore ends the wait before finalizing and "valid" after it, and a failed order comes back as
// a value, not an error.
base::Result<Order> Client::WaitOrder(const base::ContextPtr& ctx, const std::string& url,
                                      OrderDeadline deadline) {
  base::Duration wait = cfg_.poll_interval;
  for (;;) {
    auto resp = post(ctx, url, "", false);
    if (!resp.ok()) return base::Wrap("order: ", resp.error());
    auto obj = parseObject(resp->http, "order");
    if (!obj.ok()) return obj.error();
    Order o = orderFrom(*obj, url);
    if (o.status != "pending" && o.status != "processing") return o;
    if (base::Error err = pollWait(ctx, resp->retry_after, &wait, deadline, "order")) {
      return err;
    }
  }
}

// The CSR can be pasted into the JSON text because the base64url alphabet has no character that
// needs escaping. The request goes to order.finalize, but the result keeps order.url, the address
// to poll next.
base::Result<Order> Client::Finalize(const base::ContextPtr& ctx, const Order& order,
                                     std::string_view csr_der) {
  std::string payload = R"({"csr":")" + Base64URL(csr_der) + R"("})";
  auto resp = post(ctx, order.finalize, payload, false);
  if (!resp.ok()) return base::Wrap("finalize: ", resp.error());
  auto obj = parseObject(resp->http, "finalize");
  if (!obj.ok()) return obj.error();
  return orderFrom(*obj, order.url);
}

base::Result<std::vector<std::string>> Client::FetchCertificate(const base::ContextPtr& ctx,
                                                                const std::string& url) {
  // Asks for the PEM chain format by name, as ParsePEMChain reads nothing else.
  auto resp = post(ctx, url, "", false, "application/pem-certificate-chain");
  if (!resp.ok()) return base::Wrap("certificate: ", resp.error());
  auto chain = ParsePEMChain(resp->http.body);
  if (!chain.ok()) return base::Wrap("certificate: ", chain.error());
  return chain;
}

base::Result<std::string> Client::KeyAuthorization(std::string_view token) const {
  // The acme:: prefix is needed: unqualified, the name would find this member instead of the free
  // function.
  return acme::KeyAuthorization(cfg_.account_key.get(), token);
}

}  // namespace acme
