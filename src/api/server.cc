#include "api/server.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "api/payload.h"
#include "api/request_parts.h"
#include "base/unicode.h"

namespace api {

namespace {

// Releases a limiter admission when the request ends, on every path out of
// the handler, including an abandoned coroutine; a transfer takes it over.
class admission {
 public:
  admission(limit::Limiter* limiter, const base::Prefix& key) : limiter_(limiter), key_(key) {}
  admission(admission&& other) noexcept
      : limiter_(std::exchange(other.limiter_, nullptr)), key_(other.key_) {}
  admission(const admission&) = delete;
  admission& operator=(const admission&) = delete;
  admission& operator=(admission&&) = delete;
  ~admission() {
    if (limiter_ != nullptr) limiter_->End(key_);
  }

 private:
  limit::Limiter* limiter_;  // null once taken over
  const base::Prefix key_;
};

// The fields of every answer, made once.
const http::FixedFields& everyAnswer() {
  static const http::FixedFields fields{
      {"Access-Control-Allow-Origin", "*"},
      {"Timing-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "Server-Timing"},
      {"Cache-Control", "no-store"},
  };
  return fields;
}

}  // namespace

// Counts one measurement request in the traffic when it ends, however it
// ends, and writes its DEBUG "request" record.
class Server::requestRecord {
 public:
  requestRecord(Server& s, const http::Request& r, const requestTiming& t, bool upload)
      : s_(s), r_(r), t_(&t), upload_(upload) {}
  // Takes other over, for the request whose timing is now t (a transfer's).
  requestRecord(requestRecord&& other, const requestTiming& t)
      : key(other.key),
        kid(std::move(other.kid)),
        host(std::move(other.host)),
        s_(other.s_),
        r_(other.r_),
        t_(&t),
        upload_(other.upload_) {
    other.t_ = nullptr;
  }
  requestRecord(const requestRecord&) = delete;
  requestRecord& operator=(const requestRecord&) = delete;

  ~requestRecord() {
    if (t_ == nullptr) return;  // taken over
    const requestTiming& t = *t_;
    Traffic& traffic = *s_.traffic_;
    if (t.refusal) {
      traffic.Refused(*t.refusal, t.moved);
    } else if (upload_) {
      traffic.Upload(t.moved, t.complete);
    } else {
      traffic.Download(t.moved, t.complete);
    }
    if (s_.debug_) log(t);
  }

  bool upload() const { return upload_; }

  // The client key, once the client address is known.
  base::Prefix key;
  // From the token's claims, with DEBUG enabled, when they were readable.
  std::string kid, host;

 private:
  void log(const requestTiming& t) {
    std::vector<base::Attr> attrs;
    attrs.reserve(8);
    attrs.push_back({"client", key.IsValid() ? key.String() : std::string()});
    attrs.push_back({"method", r_.method});
    attrs.push_back({"status", t.status});
    attrs.push_back({"bytes", t.moved});
    attrs.push_back({"duration", s_.cfg_.Now().Sub(t.start)});
    if (t.refusal) attrs.push_back({"reason", t.reason});
    if (!kid.empty() || !host.empty()) {
      attrs.push_back({"kid", kid});
      attrs.push_back({"host", host});
    }
    s_.cfg_.Logger->Log(base::kDebug, "request", attrs);
  }

  Server& s_;
  const http::Request& r_;
  const requestTiming* t_;  // null once taken over
  const bool upload_;
};

struct Server::transferState {
  transferState(requestTiming&& timing, requestRecord&& rec, admission&& adm)
      : t(std::move(timing)), record(std::move(rec), t), held(std::move(adm)) {}

  requestTiming t;
  requestRecord record;  // of t
  admission held;        // released first, as in Start
};

Server::Server(Config cfg)
    : cfg_([&] {
        if (!cfg.Now) cfg.Now = base::SystemClock();
        return std::move(cfg);
      }()),
      debug_(cfg_.Logger && cfg_.Logger->Enabled(base::kDebug)),
      payload_(NewPayload()),
      traffic_(std::make_unique<Traffic>()),
      above_download_limit_("bytes above limit of " + std::to_string(cfg_.MaxDownload)),
      above_upload_limit_("body above limit of " + std::to_string(cfg_.MaxUpload)),
      health_bodies_{healthBody(kHealthStatuses[0]), healthBody(kHealthStatuses[1]),
                     healthBody(kHealthStatuses[2]), healthBody(kHealthStatuses[3])} {}

std::shared_ptr<Server> New(Config cfg) { return std::make_shared<Server>(std::move(cfg)); }

void Server::log(int level, std::string_view msg, std::initializer_list<base::Attr> attrs) {
  if (cfg_.Logger) cfg_.Logger->Log(level, msg, attrs);
}

boost::asio::awaitable<void> Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (std::optional<boost::asio::awaitable<void>> rest = Start(w, r)) co_await std::move(*rest);
}

std::optional<boost::asio::awaitable<void>> Server::Start(http::ResponseWriter& w,
                                                          http::Request& r) {
  requestTiming t;
  t.start = cfg_.Now();

  // Every answer takes these, then adds each of its own fields once: with
  // Add, which does not look for an earlier line of the name as Set does.
  http::Header& h = w.header();
  h.AddFixed(everyAnswer());

  if (r.method == "OPTIONS") {
    preflight(w, r, t);
    return std::nullopt;
  }

  if (r.path == "/health") {
    if (r.method == "GET" || r.method == "HEAD") return health(w, t);
    return refuse(w, t, 405, "method not allowed");
  }

  std::optional<PathParts> parts = splitPath(r.path);
  if (!parts) return refuse(w, t, 404, "not found");
  const bool is_upload = parts->action == "__up";
  const std::string_view want = is_upload ? "POST" : "GET";
  if (r.method != want) {
    h.Add("Allow", is_upload ? "POST, OPTIONS" : "GET, OPTIONS");
    return refuse(w, t, 405, "method not allowed");
  }
  // Counted, and the admission released, when this returns, or when the
  // transfer that takes them over ends.
  requestRecord record(*this, r, t, is_upload);
  std::optional<rejection> no = admit(r, record);
  std::optional<admission> held;
  if (!no) {
    held.emplace(cfg_.Limiter.get(), record.key);
    no = checkToken(parts->token, record);
  }
  int64_t count = 0;
  if (!no && !is_upload) no = startDownload(w, r, t, record.key, &count);
  if (no) return refuse(w, t, no->status, no->message);
  if (!is_upload && count == 0) return std::nullopt;
  return transfer(
      w, r, std::make_unique<transferState>(std::move(t), std::move(record), std::move(*held)),
      count);
}

boost::asio::awaitable<void> Server::transfer(http::ResponseWriter& w, http::Request& r,
                                              std::unique_ptr<transferState> x, int64_t count) {
  if (x->record.upload()) {
    co_await upload(w, r, x->t, x->record.key);
  } else {
    co_await download(w, x->t, count);
  }
}

std::optional<Server::rejection> Server::admit(const http::Request& r, requestRecord& record) {
  if (cfg_.KeyStatus && cfg_.KeyStatus() == "expired") {
    return rejection{503, "signing keys expired"};
  }
  std::optional<base::Addr> addr = clientIP(r);
  if (!addr) return rejection{400, "unknown client address"};
  if (!allowed(*addr)) {
    if (debug_) record.key = limit::Key(*addr);
    return rejection{403, "client address not allowed"};
  }
  record.key = limit::Key(*addr);
  const limit::Verdict verdict = cfg_.Limiter->Begin(record.key);
  if (verdict != limit::Verdict::Admitted) {
    if (verdict == limit::Verdict::TableFull) {
      log(base::kWarn, "client table full, rejecting new client",
          {{"client", record.key.String()}});
    }
    return rejection{429, "rate limited"};
  }
  return std::nullopt;
}

// Out of ServeHTTP, so that the claims take no room in its frame.
std::optional<Server::rejection> Server::checkToken(std::string_view tok, requestRecord& record) {
  // The claims of this thread's last token: their strings keep their storage,
  // so a real host name or account costs no allocation per request.
  thread_local token::Claims claims;
  if (base::Error err = cfg_.Verifier->VerifyInto(tok, &claims)) {
    log(base::kDebug, "token rejected", {{"client", record.key.String()}, {"reason", err.Text()}});
    if (debug_) {
      if (std::optional<token::Claims> read = unverifiedClaims(tok)) {
        record.kid = std::move(read->Kid);
        record.host = std::move(read->Host);
      }
    }
    return rejection{401, "invalid token"};
  }
  if (debug_) {
    record.kid = claims.Kid;
    record.host = claims.Host;
  }
  if (!cfg_.Account.empty() && !base::EqualFold(claims.Account, cfg_.Account)) {
    log(base::kDebug, "token rejected",
        {{"client", record.key.String()}, {"reason", "token for another account"}});
    return rejection{403, "token is for another account"};
  }
  return std::nullopt;
}

void Server::writeHeader(http::ResponseWriter& w, requestTiming& t, int status) {
  t.status = status;
  base::Duration elapsed = cfg_.Now().Sub(t.start) - t.excluded;
  // Milliseconds with three decimals, rounded to the nearest microsecond,
  // written with integer arithmetic.
  const int64_t ns = std::clamp<int64_t>(elapsed.count(), 0, INT64_MAX - 500);
  const int64_t us = (ns + 500) / 1000;
  static constexpr std::string_view kPrefix = "cfRequestDuration;dur=";
  char value[64];
  kPrefix.copy(value, kPrefix.size());
  char* end = std::to_chars(value + kPrefix.size(), value + sizeof value - 4, us / 1000).ptr;
  const int frac = static_cast<int>(us % 1000);
  *end++ = '.';
  *end++ = static_cast<char>('0' + frac / 100);
  *end++ = static_cast<char>('0' + frac / 10 % 10);
  *end++ = static_cast<char>('0' + frac % 10);
  w.header().Add("Server-Timing", std::string_view(value, static_cast<size_t>(end - value)));
  w.WriteHeader(status);
}

std::string Server::refusal(http::ResponseWriter& w, requestTiming& t, int status,
                            std::string_view message) {
  t.refusal = RefusalOf(message);
  if (debug_) t.reason = message;
  w.header().Add("Content-Type", "application/json");
  writeHeader(w, t, status);
  std::string body = "{\"error\":";
  base::AppendJSONString(&body, message);
  body += '}';
  return body;
}

std::optional<boost::asio::awaitable<void>> Server::refuse(http::ResponseWriter& w,
                                                           requestTiming& t, int status,
                                                           std::string_view message) {
  return answerBody(w, refusal(w, t, status, message));
}

std::optional<boost::asio::awaitable<void>> Server::answerBody(http::ResponseWriter& w,
                                                               std::string_view body) {
  if (w.WriteNow(body)) return std::nullopt;
  return writeBody(w, std::string(body));
}

boost::asio::awaitable<void> Server::writeBody(http::ResponseWriter& w, std::string body) {
  co_await w.Write(body);
}

}  // namespace api
