// One request through the measurement API handler (api::Server::ServeHTTP),
// in memory: routing, the client address (clientIP with forwardedFor and
// "X-Real-IP"), the allow list, the limiter, the token, the "bytes" query of
// a download (bytesParam) and the body of an upload.
//
// Input, one flag byte and then lines ending in a line feed:
//   flags: bit 0 the proxy server (--behind-proxy, an allow list, an account)
//          instead of the direct one; bit 1 declare the body length; bit 2 end
//          the body with a broken connection instead of its normal end
//   METHOD TARGET       the word "TOKEN" in the target becomes a valid token
//   PEER                the peer address ("192.0.2.10:50000")
//   Name: value         header fields, up to an empty line
//   the rest            the body
// The answer must be a known status with the common header fields, an error
// body {"error":...} for failures, a body of the asked size for a download,
// and every log record one JSON object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/request_parts.h"
#include "api/server.h"
#include "fuzz_util.h"
#include "limit/limiter.h"
#include "testing/memory_http.h"
#include "token/testing.h"
#include "token/verifier.h"

namespace {

constexpr char kHost[] = "speed.example.com";
constexpr int64_t kMaxTransfer = 4096;
// Inputs between two rebuilds of the servers (the clock starts over).
constexpr int64_t kRebuildEvery = 50000;

// The clock moves one hour per request, so that every client is idle again
// (and pruned) by the next one and tokens are minted for the current time.
int64_t g_hours = 0;
base::Time now() { return base::Time::FromUnix(fuzz::kNowUnix + g_hours * 3600); }

struct World {
  token::testkit::SigningKey key =
      token::testkit::SigningKey::FromSeed("k1", token::testkit::Seed{42});
  std::shared_ptr<limit::Limiter> limiter;
  std::shared_ptr<api::Server> direct;
  std::shared_ptr<api::Server> proxy;

  World() {
    limit::Config lim;
    lim.MaxConcurrent = 4;
    lim.RequestsPerSec = 1;
    lim.RequestBurst = 100;
    lim.BytesPerHour = 1 << 20;
    lim.MaxClients = 1000;
    lim.Now = now;
    limiter = limit::New(lim);

    auto verifier = token::NewVerifier(kHost, now);
    verifier->SetKeys(token::testkit::KeyMapOf({key}));

    api::Config cfg;
    cfg.Verifier = verifier;
    cfg.KeyStatus = [] { return std::string("current"); };
    cfg.Limiter = limiter;
    cfg.MaxDownload = kMaxTransfer;
    cfg.MaxUpload = kMaxTransfer;
    cfg.StallTimeout = 10 * base::kSecond;
    cfg.Version = "0.7.0";
    cfg.Now = now;
    cfg.Logger = fuzz::CheckingLogger();
    direct = api::New(cfg);

    cfg.BehindProxy = true;
    cfg.Account = "acct-1";
    cfg.AllowCIDRs = {*base::ParsePrefix("192.0.2.0/24"), *base::ParsePrefix("2001:db8::/32")};
    proxy = api::New(cfg);
  }
};

World& world() {
  static World* w = new World();
  if (g_hours >= kRebuildEvery) {
    delete w;
    g_hours = 0;
    w = new World();
  }
  return *w;
}

std::string_view line(std::string_view* in) {
  size_t i = in->find('\n');
  std::string_view l = in->substr(0, i);
  in->remove_prefix(i == std::string_view::npos ? in->size() : i + 1);
  return l;
}

void checkResponse(const testkit::FakeRequest& r, const testkit::FakeResponseWriter& w) {
  const int status = w.status();
  FUZZ_CHECK(w.write_header_calls == 1);
  // clang-format off
  switch (status) {
    case 200: case 204: case 400: case 401: case 403: case 404: case 405: case 413: case 429:
      break;
    default:
      FUZZ_CHECK(false && "unexpected status");
  }
  // clang-format on
  const http::Header& h = w.sent();
  FUZZ_CHECK(h.Get("Access-Control-Allow-Origin") == "*");
  FUZZ_CHECK(h.Get("Cache-Control") == "no-store");
  FUZZ_CHECK(h.Get("Server-Timing").starts_with("cfRequestDuration;dur="));
  if (status >= 400) {
    FUZZ_CHECK(h.Get("Content-Type") == "application/json");
    FUZZ_CHECK(w.body.starts_with("{\"error\":\"") && fuzz::IsJSON(w.body));
  }
  if (status == 200 && r.method == "GET" && api::splitPath(r.path)) {
    std::optional<int64_t> n = api::bytesParam(r.raw_query);
    FUZZ_CHECK(n && *n <= kMaxTransfer);
    FUZZ_CHECK(w.body.size() == static_cast<size_t>(*n));
    FUZZ_CHECK(h.Get("Content-Length") == std::to_string(*n));
  }
  if (status == 200 && r.method == "POST") {
    FUZZ_CHECK(w.body.starts_with("{\"bytes\":") && fuzz::IsJSON(w.body));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);
  const uint8_t flags = fuzz::TakeByte(&in);
  World& wld = world();

  std::string_view request_line = line(&in);
  size_t sp = request_line.find(' ');
  std::string method(request_line.substr(0, sp));
  std::string target(sp == std::string_view::npos ? "" : request_line.substr(sp + 1));
  for (size_t i; (i = target.find("TOKEN")) != std::string::npos;) {
    token::Claims c{
        .V = 1, .Kid = "k1", .Host = kHost, .Exp = now().Unix() + 600, .Account = "acct-1"};
    target.replace(i, 5, wld.key.Mint(c));
  }
  size_t q = target.find('?');
  testkit::FakeRequest r(method, target.substr(0, q),
                         q == std::string::npos ? "" : target.substr(q + 1));
  r.remote_addr = std::string(line(&in));
  for (std::string_view field; !in.empty() && !(field = line(&in)).empty();) {
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.header.Add(field.substr(0, colon), value);
  }
  r.SetBody(std::string(in), flags & 2);
  if (flags & 4) r.end = base::Error::New("unexpected EOF");

  testkit::FakeResponseWriter w;
  testkit::Serve((flags & 1) ? *wld.proxy : *wld.direct, w, r);
  checkResponse(r, w);

  g_hours++;
  wld.limiter->Prune();
  return 0;
}
