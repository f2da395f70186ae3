// The fixture of the api tests: one API server over a real verifier and
// limiter, driven by a fake clock, with in-memory requests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "limit/limiter.h"
#include "testing/clock.h"
#include "testing/log_capture.h"
#include "testing/memory_http.h"
#include "token/testing.h"
#include "token/verifier.h"

namespace api::testing {

namespace bj = boost::json;

using testkit::FakeClock;
using testkit::FakeRequest;
using testkit::FakeResponseWriter;
using testkit::HangingRequest;
using testkit::LogCapture;
using testkit::Serve;

inline constexpr char kHost[] = "speed.example.com";
inline constexpr base::Duration kStall = 10 * base::kSecond;

// One API server over a real verifier and limiter, driven by a fake clock.
class ServerTest : public ::testing::Test {
 public:
  ServerTest() {
    lim.MaxConcurrent = 8;
    lim.RequestsPerSec = 1;
    lim.RequestBurst = 1000;
    lim.BytesPerHour = int64_t{1} << 40;
    lim.MaxClients = 1000;
    lim.Now = clock.Fn();

    cfg.KeyStatus = [this] {
      if (on_key_status) on_key_status();
      return key_status;
    };
    cfg.MaxDownload = 100000000;
    cfg.MaxUpload = 1000000;
    cfg.StallTimeout = kStall;
    cfg.Version = "0.7.0";
    cfg.Now = clock.Fn();
    cfg.Logger = logs.Logger();
    // Every measurement request leaves a DEBUG "request" record; the tests
    // that are about them read All(), the others see the diagnostics alone.
    logs.Hide("request");
  }

  // Makes server() build a new server (and limiter) from lim and cfg.
  void rebuild() { server_.reset(); }

  // The server, built on first use from lim and cfg.
  Server& server() {
    if (!server_) {
      auto verifier = token::NewVerifier(kHost, clock.Fn());
      verifier->SetKeys(token::testkit::KeyMapOf({key}));
      cfg.Verifier = verifier;
      limiter = limit::New(lim);
      cfg.Limiter = limiter;
      server_ = New(cfg);
    }
    return *server_;
  }

  std::string token(std::string account = "") {
    token::Claims c;
    c.V = 1;
    c.Kid = key.Kid();
    c.Host = kHost;
    c.Exp = clock.Now().Unix() + 600;
    c.Account = std::move(account);
    return key.Mint(c);
  }
  std::string down(const std::string& tok) { return "/v1/" + tok + "/__down"; }
  std::string up(const std::string& tok) { return "/v1/" + tok + "/__up"; }

  FakeResponseWriter serve(FakeRequest& r) {
    FakeResponseWriter w;
    Serve(server(), w, r);
    EXPECT_EQ(w.write_header_calls, 1) << r.method << " " << r.path;
    return w;
  }
  FakeResponseWriter serve(FakeRequest&& r) { return serve(r); }
  FakeResponseWriter get(const std::string& path, const std::string& query = "") {
    return serve(FakeRequest("GET", path, query));
  }

  std::vector<bj::object> records(std::string_view msg) {
    std::vector<bj::object> out;
    for (auto& r : logs.All()) {
      if (r.at("msg").as_string() == msg) out.push_back(r);
    }
    return out;
  }

  FakeClock clock;
  LogCapture logs;
  token::testkit::SigningKey key = token::testkit::SigningKey::Generate("test-1");
  limit::Config lim;
  Config cfg;
  std::string key_status = "current";
  std::function<void()> on_key_status;
  std::shared_ptr<limit::Limiter> limiter;

 private:
  std::shared_ptr<Server> server_;
};

inline std::vector<std::string> keys(const bj::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

inline std::string str(const bj::object& o, const char* k) {
  return std::string(o.at(k).as_string());
}

// The fields that every response carries, as sent with the status.
inline void expectCommonHeaders(const FakeResponseWriter& w) {
  const http::Header& h = w.sent();
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(h.Get("Timing-Allow-Origin"), "*");
  EXPECT_EQ(h.Get("Access-Control-Expose-Headers"), "Server-Timing");
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");
  std::string_view timing = h.Get("Server-Timing");
  ASSERT_TRUE(timing.starts_with("cfRequestDuration;dur=")) << timing;
  std::string_view num = timing.substr(22);
  size_t dot = num.find('.');
  ASSERT_NE(dot, std::string_view::npos) << timing;
  EXPECT_EQ(num.size() - dot - 1, 3u) << timing;
  EXPECT_EQ(h.Values("Server-Timing").size(), 1u);
}

inline void expectError(const FakeResponseWriter& w, int status, const std::string& message) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"" + message + "\"}");
}

}  // namespace api::testing
