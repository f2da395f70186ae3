// The signing keys when things around them fail, against the running binary:
// a key set server that hangs, answers 500, sends too much, loops its
// redirects, fails TLS or sends no key set; a cache directory that cannot be
// written; and a cache file left by a process killed while it refreshed.
// Serving goes on with the keys in use, /health tells the status, and no
// damaged cache is ever trusted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rfc3339.h"
#include "base/time.h"
#include "e2e/curl.h"
#include "e2e/instance.h"
#include "e2e/process.h"
#include "e2e/stress.h"
#include "http/testing/server.h"
#include "testing/ca.h"
#include "token/testing.h"

namespace {

using e2e::Curl;
using e2e::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kDomain[] = "speed.test";

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string token(const token::testkit::SigningKey& key) {
  return key.Mint(
      {.V = 1, .Kid = key.Kid(), .Host = kDomain, .Exp = std::time(nullptr) + 600, .Account = ""});
}

// The cache file the program writes, for a key set document and URL.
std::string cacheText(const std::string& url, const std::string& document, base::Time at) {
  return R"({"url":")" + url + R"(","fetched_at":")" + base::FormatRFC3339Utc(at) + R"(","jwks":)" +
         document + "}";
}

class KeyFaultTest : public ::testing::Test {
 protected:
  KeyFaultTest()
      : published_(token::testkit::SigningKey::Generate("published")),
        extra_(token::testkit::SigningKey::Generate("extra")),
        stranger_(token::testkit::SigningKey::Generate("stranger")) {}

  std::unique_ptr<e2e::Instance> start(const std::string& url, const std::string& cache_dir,
                                       e2e::Env env = {}) {
    env["HOME"] = home_.path();
    return e2e::Instance::Start(
        {"--domain", kDomain, "--behind-proxy", "--listen", "127.0.0.1:0", "--keys-url", url,
         "--cert-cache-dir", cache_dir, "--public-key", extra_.KeyLine()},
        env);
  }

  static int status(const e2e::Instance& t, const token::testkit::SigningKey& key) {
    return Curl({t.URL() + "/v1/" + token(key) + "/__down?bytes=10"}).status;
  }
  static std::string health(const e2e::Instance& t) {
    Reply r = Curl({t.URL() + "/health"});
    if (r.status != 200) return "status " + std::to_string(r.status);
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("keys_status")) return r.body;
    return std::string(v.at("keys_status").as_string());
  }

  std::unique_ptr<http::testing::TestServer> goodKeyServer(const std::string& document) {
    return http::testing::TestServer::Start(
        [document](const http::testing::TestRequest&, http::testing::TestConn& c) {
          http::Header h;
          h.Set("Content-Type", "application/json");
          c.Respond(200, document, h);
        });
  }

  e2e::TempDir home_;
  token::testkit::SigningKey published_, extra_, stranger_;
};

// Every way the key set server can fail, each with its own running server
// that starts from a cache of the published key: the published key keeps
// working, a stranger's does not, /health says "unreachable", and the WARN
// record names the failure.
TEST_F(KeyFaultTest, KeySetServerMisbehaves) {
  testkit::TestCA untrusted;
  const testkit::KeyPair pair = untrusted.Issue({"127.0.0.1"});
  const std::string document = token::testkit::KeySetDocument({published_});
  struct Case {
    std::string name;
    http::testing::TestHandler handler;
    bool tls;
    std::string err;  // a part of the WARN record's err
  };
  // The redirect loop's own URL, known once its server runs; the server's
  // thread reads it.
  struct SelfURL {
    std::mutex mu;
    std::string url;
  };
  auto self_url = std::make_shared<SelfURL>();
  const std::vector<Case> cases = {
      {"hangs",
       [](const http::testing::TestRequest&, http::testing::TestConn& c) {
         c.WaitClosed(std::chrono::seconds(60));
       },
       false, "deadline exceeded"},
      {"answers 500",
       [](const http::testing::TestRequest&, http::testing::TestConn& c) {
         c.Respond(500, "trouble");
       },
       false, "answered 500 Internal Server Error"},
      {"sends ten megabytes",
       [](const http::testing::TestRequest&, http::testing::TestConn& c) {
         c.Respond(200, std::string(10000000, '{'));
       },
       false, "key set over 65536 bytes"},
      {"redirects to itself",
       [self_url](const http::testing::TestRequest&, http::testing::TestConn& c) {
         http::Header h;
         {
           std::lock_guard<std::mutex> lock(self_url->mu);
           h.Set("Location", self_url->url);
         }
         c.Respond(302, "", h);
       },
       false, "stopped after 5 redirects"},
      {"sends no key set",
       [](const http::testing::TestRequest&, http::testing::TestConn& c) {
         c.Respond(200, "<html>maintenance</html>");
       },
       false, "/jwks.json: "},
      {"presents an untrusted certificate",
       [document](const http::testing::TestRequest&, http::testing::TestConn& c) {
         c.Respond(200, document);
       },
       true, "certificate"},
  };

  struct Running {
    std::unique_ptr<http::testing::TestServer> keys;
    std::unique_ptr<e2e::Instance> t;
    std::string url;
  };
  std::vector<Running> running;
  const base::Time an_hour_ago = base::Time::Now().Add(-base::kHour);
  for (const auto& c : cases) {
    Running r;
    r.keys = http::testing::TestServer::Start(c.handler, c.tls ? &pair : nullptr);
    r.url = r.keys->URL() + "/jwks.json";
    if (c.name == "redirects to itself") {
      std::lock_guard<std::mutex> lock(self_url->mu);
      self_url->url = r.url;
    }
    const std::string dir = home_.path() + "/" + std::to_string(running.size());
    std::filesystem::create_directories(dir);
    writeFile(dir + "/signing_keys.json", cacheText(r.url, document, an_hour_ago));
    r.t = start(r.url, dir);
    ASSERT_TRUE(r.t) << c.name;
    running.push_back(std::move(r));
  }

  size_t faults = 0, served = 0;
  boost::json::object errs;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    e2e::Instance& t = *running[i].t;
    // While the fetch is failing (or still hanging): served from the cache.
    EXPECT_EQ(status(t, published_), 200);
    EXPECT_EQ(status(t, stranger_), 401);
    EXPECT_EQ(health(t), "unreachable");
    auto warn = t.process().WaitForLog("signing keys not fetched", seconds(40));
    ASSERT_TRUE(warn) << t.process().Stdout();
    const std::string err = e2e::Str(*warn, "err");
    errs[cases[i].name] = err;
    EXPECT_NE(err.find(cases[i].err), std::string::npos) << err;
    EXPECT_EQ(e2e::Str(*warn, "using"), "last fetched");
    EXPECT_EQ(e2e::Str(*warn, "level"), "WARN");
    // And after it failed.
    int a = status(t, published_), b = status(t, stranger_), c = status(t, extra_);
    EXPECT_EQ(a, 200);
    EXPECT_EQ(b, 401);
    EXPECT_EQ(c, 200);
    EXPECT_EQ(health(t), "unreachable");
    faults++;
    served += a == 200 && b == 401 && c == 200;
  }
  // A SIGTERM is not held up by a fetch in progress.
  size_t clean_exits = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    auto st = running[i].t->Stop();
    EXPECT_EQ(st, e2e::Exited(0)) << cases[i].name;
    clean_exits += st == e2e::Exited(0);
  }

  e2e::Figures("key set server misbehaving")
      .Add("faults", faults)
      .Add("served_with_cached_keys", served)
      .Add("clean_exits", clean_exits)
      .Add("errors", errs)
      .Write();
}

// A tmpfs mounted at a fresh directory, unmounted when the object goes; the
// test is skipped where mounting is refused.
class Mount {
 public:
  Mount(const std::string& path, const std::string& options) : path_(path) {
    std::filesystem::create_directories(path);
    ok_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    err_ = ok_ ? "" : std::strerror(errno);
  }
  ~Mount() {
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }
  bool ReadOnly() {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string path_;
  bool ok_ = false;
  std::string err_;
};

// The cache directory cannot be written: serving goes on with the fetched
// keys and says so once; a restart without the key set server then has
// only the built-in keys, as the record warns.
TEST_F(KeyFaultTest, CacheDirectoryNotWritable) {
  const std::string document = token::testkit::KeySetDocument({published_});
  auto keys = goodKeyServer(document);
  const std::string url = keys->URL() + "/jwks.json";

  const std::string blocker = home_.path() + "/blocker";
  writeFile(blocker, "a regular file");
  Mount full(home_.path() + "/full", "size=64k");
  Mount ro(home_.path() + "/ro", "size=64k");
  if (!full.ok() || !ro.ok()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << full.err() << "); the file system cases "
                 << "need it";
  }
  // The full one: its directory exists, and a file takes every block.
  std::filesystem::create_directories(home_.path() + "/full/cache");
  {
    std::ofstream fill(home_.path() + "/full/filler", std::ios::binary);
    std::string block(4096, 'f');
    for (int i = 0; i < 64 && fill.write(block.data(), block.size()); i++) {
    }
  }
  std::filesystem::create_directories(home_.path() + "/ro/cache");
  ASSERT_TRUE(ro.ReadOnly());

  struct Case {
    std::string name;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {"under a regular file", blocker + "/cache"},
      {"on a full file system", home_.path() + "/full/cache"},
      {"on a read-only file system", home_.path() + "/ro/cache"},
  };
  boost::json::object errs;
  size_t served = 0, fell_back = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = start(url, c.dir);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->process().WaitForLog("signing keys fetched"));
    auto warn = t->process().WaitForLog("signing keys kept in memory only");
    ASSERT_TRUE(warn);
    errs[c.name] = e2e::Str(*warn, "err");
    EXPECT_EQ(e2e::Str(*warn, "level"), "WARN");
    EXPECT_NE(e2e::Str(*warn, "err"), "");
    int a = status(*t, published_);
    EXPECT_EQ(a, 200);
    EXPECT_EQ(health(*t), "current");
    EXPECT_FALSE(std::filesystem::exists(c.dir + "/signing_keys.json"));
    EXPECT_EQ(t->Stop(), e2e::Exited(0));
    served += a == 200;
  }
  keys->Stop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ", restarted without the key set server");
    auto t = start(url, c.dir);
    ASSERT_TRUE(t);
    auto rec = e2e::Records(t->process(), "signing keys");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(e2e::Str(rec[0], "source"), "built-in");
    int a = status(*t, published_), b = status(*t, extra_);
    EXPECT_EQ(a, 401);
    EXPECT_EQ(b, 200);
    EXPECT_EQ(health(*t), "unreachable");
    EXPECT_EQ(t->Stop(), e2e::Exited(0));
    fell_back += a == 401 && b == 200;
  }

  e2e::Figures("cache directory not writable")
      .Add("cases", cases.size())
      .Add("served_from_memory", served)
      .Add("restarts_on_built_in_keys", fell_back)
      .Add("errors", errs)
      .Write();
}

// The process is killed (SIGKILL) again and again while it fetches and
// writes its cache, with the key set changing between runs; the cache file
// is always absent or whole. Then damaged caches of every kind are refused
// at start: only valid keys are trusted.
TEST_F(KeyFaultTest, KilledWhileWritingTheCache) {
  // Two key sets of many keys (about 50 KB each), so that a write takes a
  // while.
  std::vector<token::testkit::SigningKey> set_a{published_}, set_b{stranger_};
  for (int i = 0; i < 300; i++) {
    set_a.push_back(token::testkit::SigningKey::Generate("a-" + std::to_string(i)));
    set_b.push_back(token::testkit::SigningKey::Generate("b-" + std::to_string(i)));
  }
  const std::string doc_a = token::testkit::KeySetDocument(set_a);
  const std::string doc_b = token::testkit::KeySetDocument(set_b);
  ASSERT_LT(doc_a.size(), 65536u);
  auto flip = std::make_shared<std::atomic<int>>(0);
  auto keys = http::testing::TestServer::Start(
      [flip, doc_a, doc_b](const http::testing::TestRequest&, http::testing::TestConn& c) {
        c.Respond(200, flip->load() % 2 == 0 ? doc_a : doc_b);
      });
  const std::string url = keys->URL() + "/jwks.json";
  const std::string dir = home_.path() + "/cache";
  const std::string file = dir + "/signing_keys.json";

  // Checks the cache file as the program would read it: absent, or a whole
  // document of one of the two sets.
  auto cacheState = [&]() -> std::string {
    if (!std::filesystem::exists(file)) return "absent";
    boost::system::error_code ec;
    auto v = boost::json::parse(e2e::ReadFile(file), ec);
    if (ec || !v.is_object()) return "damaged";
    const auto* jwks = v.as_object().if_contains("jwks");
    if (jwks == nullptr) return "damaged";
    const std::string text = boost::json::serialize(*jwks);
    auto compact = [](const std::string& doc) {
      return boost::json::serialize(boost::json::parse(doc));
    };
    if (text == compact(doc_a)) return "set a";
    if (text == compact(doc_b)) return "set b";
    return "damaged";
  };

  constexpr int kKills = 30;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  std::map<std::string, int> states;
  int tmp_left = 0, kills = 0;
  for (int i = 0; i < kKills; i++) {
    flip->store(i);
    e2e::Process p = e2e::Process::Start(
        {"--domain", kDomain, "--behind-proxy", "--listen", "127.0.0.1:0", "--keys-url", url,
         "--cert-cache-dir", dir, "--public-key", extra_.KeyLine()},
        {{"HOME", home_.path()}});
    ASSERT_TRUE(e2e::WaitForLogs(p, "listening", 1));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    p.Signal(SIGKILL);
    auto st = p.Wait();
    ASSERT_TRUE(st);
    if (st->signal == SIGKILL) kills++;
    tmp_left += std::filesystem::exists(file + ".tmp");
    const std::string state = cacheState();
    states[state]++;
    EXPECT_NE(state, "damaged") << "after kill " << i;
  }
  EXPECT_GT(states["set a"] + states["set b"], 0);

  // A start from whatever the kills left, without the key set server.
  keys->Stop();
  {
    const std::string state = cacheState();
    auto t = start(url, dir);
    ASSERT_TRUE(t);
    auto rec = e2e::Records(t->process(), "signing keys");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(e2e::Str(rec[0], "source"), state == "absent" ? "built-in" : "cache");
    EXPECT_EQ(status(*t, published_), state == "set a" ? 200 : 401);
    EXPECT_EQ(status(*t, stranger_), state == "set b" ? 200 : 401);
    EXPECT_EQ(status(*t, extra_), 200);
    EXPECT_EQ(t->Stop(), e2e::Exited(0));
  }

  // Damaged caches: each refused with a WARN; the built-in keys and the
  // extra key are trusted, the keys of the damaged file are not.
  const std::string whole = cacheText(url, doc_a, base::Time::Now().Add(-base::kHour));
  struct Case {
    std::string name;
    std::string content;
    std::string tmp;  // a left-over .tmp beside it
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"empty", "", "", false},
      {"one byte", whole.substr(0, 1), "", false},
      {"cut in the middle", whole.substr(0, whole.size() / 2), "", false},
      {"last byte missing", whole.substr(0, whole.size() - 1), "", false},
      {"cut inside the fetch time", whole.substr(0, whole.find("fetched_at") + 20), "", false},
      {"zeros", std::string(4096, '\0'), "", false},
      {"whole, with a cut .tmp beside it", whole, whole.substr(0, 100), true},
  };
  size_t refused = 0, trusted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    writeFile(file, c.content);
    if (!c.tmp.empty()) writeFile(file + ".tmp", c.tmp);
    auto t = start(url, dir);
    ASSERT_TRUE(t);
    auto rec = e2e::Records(t->process(), "signing keys");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(e2e::Str(rec[0], "source"), c.trusted ? "cache" : "built-in");
    EXPECT_EQ(e2e::Records(t->process(), "cached signing keys ignored").size(),
              c.trusted ? 0u : 1u);
    int a = status(*t, published_);
    EXPECT_EQ(a, c.trusted ? 200 : 401);
    EXPECT_EQ(status(*t, extra_), 200);
    EXPECT_EQ(health(*t), "unreachable");
    EXPECT_EQ(t->Stop(), e2e::Exited(0));
    if (c.trusted) {
      trusted += a == 200;
    } else {
      refused += a == 401;
    }
  }

  boost::json::object st;
  for (const auto& [k, v] : states) st[k] = v;
  e2e::Figures("killed while writing the key cache; damaged caches")
      .Add("kills", kills)
      .Add("cache_states_after_kills", st)
      .Add("tmp_left_over", tmp_left)
      .Add("damaged_caches_refused", refused)
      .Add("damaged_cases", cases.size() - 1)
      .Add("valid_cache_trusted", trusted)
      .Write();
}

}  // namespace
