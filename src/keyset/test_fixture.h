// Test fixture of the key set: a driven clock, captured log records, a temp
// directory, and a loopback key set server whose answer the test sets.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "http/testing/server.h"
#include "keyset/internal.h"
#include "keyset/set.h"
#include "testing/ca.h"
#include "testing/temp_dir.h"
#include "token/testing.h"

namespace keyset {

// 2026-03-01T12:00:00Z
inline constexpr int64_t kStartUnix = 1772366400;

// A key set server: GET /keys answers with the status and document the test
// set; other paths are handled by `extra` when given, else 404.
class KeyServer {
 public:
  using Extra = std::function<bool(const http::testing::TestRequest&, http::testing::TestConn&)>;

  // The handler captures this and uses the other members. srv_ is declared last, so it is started
  // after they exist and destroyed before them.
  explicit KeyServer(const testkit::KeyPair* tls = nullptr, Extra extra = nullptr)
      : extra_(std::move(extra)) {
    srv_ = http::testing::TestServer::Start(
        [this](const http::testing::TestRequest& r, http::testing::TestConn& c) {
          // The extra handler runs before mu_ is taken, so it may call Serve itself without
          // deadlock. Returning true means it has answered; false passes the request on to the
          // normal paths.
          if (extra_ && extra_(r, c)) return;
          if (r.target != "/keys") {
            c.Respond(404, "");
            return;
          }
          // Status and document are read under one lock, so a request never sees the status of one
          // Serve call with the document of another.
          std::lock_guard<std::mutex> lock(mu_);
          c.Respond(status_, doc_);
        },
        tls);
  }
  void Serve(int status, std::string doc) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    doc_ = std::move(doc);
  }
  std::string URL(std::string_view path = "/keys") const { return srv_->URL() + std::string(path); }
  http::testing::TestServer& server() { return *srv_; }

 private:
  Extra extra_;
  std::mutex mu_;
  // Until the first Serve call the server answers 500, so a test that sets nothing sees failing
  // fetches.
  int status_ = 500;
  std::string doc_;
  std::unique_ptr<http::testing::TestServer> srv_;
};

class KeysetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ns_ = kStartUnix * int64_t{1000000000};
    // The sink only appends text. Records may come from a background thread, hence the lock;
    // TakeRecords splits them into lines later.
    logger_ = std::make_shared<base::Logger>(
        base::kDebug,
        [this](std::string_view r) {
          std::lock_guard<std::mutex> lock(log_mu_);
          log_ += r;
        },
        clock());
    bootstrap_ = token::testkit::SigningKey::Generate("boot-1");
    extra_ = token::testkit::SigningKey::Generate("extra-1");
    pub_a_ = token::testkit::SigningKey::Generate("pub-a");
    pub_b_ = token::testkit::SigningKey::Generate("pub-b");
    knobs_.fetch_timeout = std::chrono::seconds(2);  // short, yet ample on a busy machine
    // Each handover of keys is copied into installs_, so a test can check both the number of
    // installs and their contents without a verifier.
    knobs_.on_set_keys = [this](const token::KeyMap& keys) {
      std::lock_guard<std::mutex> lock(log_mu_);
      installs_.push_back(keys);
    };
  }

  // The closure holds a bare this pointer, so whatever keeps the clock must not be used after the
  // fixture is gone. The time is atomic because other threads read it while a test advances it.
  base::Clock clock() {
    return [this] { return base::Time::FromUnixNanos(now_ns_.load()); };
  }
  base::Time Now() const { return base::Time::FromUnixNanos(now_ns_.load()); }
  void Advance(base::Duration d) { now_ns_ += d.count(); }

  Config MakeConfig(std::string url) {
    Config cfg;
    cfg.URL = std::move(url);
    cfg.Bootstrap = token::testkit::KeyMapOf({bootstrap_});
    cfg.Extra = token::testkit::KeyMapOf({extra_});
    cfg.CacheFile = CachePath();
    cfg.UserAgent = "tarvelo/0.7.0 (+speed.example.com)";
    cfg.Now = clock();
    cfg.Logger = logger_;
    return cfg;
  }
  std::shared_ptr<Set> MakeSet(Config cfg) {
    // Building through knobs_ is what applies the short timeout and the install hook; a set made
    // by New directly would have neither.
    auto s = knobs_.NewSet(std::move(cfg));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    // A failed construction marks the test as failed but does not stop it, and the caller then
    // holds a null pointer.
    return s.ok() ? *s : nullptr;
  }

  std::string CachePath() const { return dir_ + "/cache/signing_keys.json"; }

  // The cache file for url, written through writeCache.
  void WriteCache(std::string_view url, base::Time fetched_at, std::string_view doc) {
    ASSERT_TRUE(writeCache(CachePath(), url, fetched_at, doc).ok());
  }

  // The records logged since the last call, each without its time member.
  std::vector<std::string> TakeRecords() {
    std::string log;
    {
      std::lock_guard<std::mutex> lock(log_mu_);
      // Swapping empties the log in the same step that takes it, so each record is returned once,
      // and parsing then happens without blocking the logger.
      log.swap(log_);
    }
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::Parse(line);
      EXPECT_TRUE(v.ok()) << line;
      if (!v.ok()) continue;
      base::json::bj::object rest;
      for (const auto& m : v->as_object()) {
        // The members are copied in their logged order, which the string comparisons in the tests
        // depend on.
        if (m.key() != "time") rest.emplace(m.key(), m.value());
      }
      out.push_back(base::json::Serialize(rest));
    }
    return out;
  }

  std::vector<token::KeyMap> TakeInstalls() {
    std::lock_guard<std::mutex> lock(log_mu_);
    std::vector<token::KeyMap> out;
    out.swap(installs_);
    return out;
  }

  static std::string Doc(const std::vector<token::testkit::SigningKey>& keys) {
    return token::testkit::KeySetDocument(keys);
  }
  static std::string Q(std::string_view s) {
    std::string out;
    base::AppendJSONString(&out, s);
    return out;
  }
  static std::string Utc(base::Time t) { return Q(base::FormatRFC3339Utc(t)); }

  testkit::TempDir tmp_{"tarvelo-keyset-"};
  // This is initialized from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
  std::atomic<int64_t> now_ns_{0};
  base::LoggerPtr logger_;
  Internals knobs_;
  // All four keys begin as this one placeholder and receive distinct ids and keys in SetUp, so
  // code that runs earlier, such as a derived constructor, must not use them.
  token::testkit::SigningKey bootstrap_ = token::testkit::SigningKey::Generate("unused");
  token::testkit::SigningKey extra_ = bootstrap_;
  token::testkit::SigningKey pub_a_ = bootstrap_;
  token::testkit::SigningKey pub_b_ = bootstrap_;

 private:
  // Guards both log_ and installs_.
  std::mutex log_mu_;
  std::string log_;
  std::vector<token::KeyMap> installs_;
};

}  // namespace keyset
