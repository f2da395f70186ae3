// Behind-proxy mode against the running binary: one plain-HTTP listener that
// serves the measurement API to real clients (curl, and raw sockets for the
// clients that misbehave), with the client address taken from the proxy's
// forwarding header fields.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "e2e/curl.h"
#include "e2e/instance.h"
#include "e2e/process.h"
#include "e2e/raw_conn.h"
#include "token/testing.h"

namespace {

using e2e::Curl;
using e2e::Reply;

// The server is started for this domain and a token must name it: one minted for "other.test" is
// answered with 401.
constexpr char kDomain[] = "speed.test";
// The account the server is bound to. The comparison ignores letter case, so a token for "PROV7"
// is accepted, while "Prov8" or an empty account gets 403.
constexpr char kAccount[] = "Prov7";
// One download of this size fits into kBytesPerHour and two do not, which ClientLimits relies on.
constexpr int64_t kMaxDownload = 25000000;
constexpr int64_t kMaxUpload = 1000000;
// Client limits: every case that meets the limiter uses a client address
// of its own, so the cases do not share limits.
constexpr int kBurst = 5;
// Also has to exceed the 20,000,000 byte downloads of ClientsThatMisbehave by some margin, since
// the same client must be served once more after each of them.
constexpr int64_t kBytesPerHour = 30000000;

const token::testkit::SigningKey& signingKey() { return e2e::TestKey("e2e-proxy"); }

// Signs a token that expires ttl seconds from now, so a negative ttl gives one that has already
// expired. The default kid repeats the name passed to TestKey. Passing another kid changes only
// the id in the token, as the signature still comes from the same key.
std::string mint(const std::string& host = kDomain, const std::string& account = kAccount,
                 int64_t ttl = 600, const std::string& kid = "e2e-proxy") {
  return signingKey().Mint(
      {.V = 1, .Kid = kid, .Host = host, .Exp = std::time(nullptr) + ttl, .Account = account});
}

// Carries no line end, because curl adds its own. The raw requests append "\r\n" themselves.
std::string xff(const std::string& client) { return "X-Forwarded-For: " + client; }

// Writes n bytes to a file in dir and returns "@path" for curl's --data-binary.
std::string bodyFile(const e2e::TempDir& dir, size_t n) {
  std::string path = dir.path() + "/body-" + std::to_string(n);
  std::ofstream(path, std::ios::binary) << std::string(n, 'u');
  return "@" + path;
}

// The fields that every answer of the API carries.
void expectCommonFields(const Reply& r) {
  EXPECT_EQ(r.Field("Access-Control-Allow-Origin"), "*") << r.Describe();
  EXPECT_EQ(r.Field("Timing-Allow-Origin"), "*");
  EXPECT_EQ(r.Field("Access-Control-Expose-Headers"), "Server-Timing");
  EXPECT_EQ(r.Field("Cache-Control"), "no-store");
  std::string timing = r.Field("Server-Timing").value_or("");
  EXPECT_TRUE(std::regex_match(timing, std::regex(R"(cfRequestDuration;dur=\d+\.\d{3})")))
      << timing;
}

// The message is inserted without JSON escaping, so it must hold no quote or backslash. The result
// is compared byte for byte, without spaces: "not found" gives {"error":"not found"}.
std::string errorBody(const std::string& message) { return R"({"error":")" + message + R"("})"; }

// Starts a process of its own for every test, so budgets, log records and the download payload
// never carry over from one test to the next. Within a test they do, which is why the cases there
// use different client addresses.
class ProxyModeTest : public ::testing::Test {
 protected:
  // HOME points into the temporary directory, so files the server puts under it stay inside the
  // test. When the assertion fails, the test body is skipped but TearDown still runs, hence the
  // null check there.
  void SetUp() override {
    server_ = e2e::Instance::Start(args(), {{"HOME", home_.path()}});
    ASSERT_TRUE(server_);
  }
  // A clean exit is part of every test: a server that served correctly but ends with another
  // status still fails, with its standard error in the message.
  void TearDown() override {
    if (server_) {
      auto status = server_->Stop();
      EXPECT_EQ(status, e2e::Exited(0)) << server_->process().Stderr();
    }
  }

  // The values depend on each other. The rate is so low that a spent burst does not come back
  // during a test. The stall timeout of 1s is what the sleeps of 1.5 and 3 seconds must exceed.
  // The debug level is needed because "token rejected" and "upload aborted" are DEBUG records.
  std::vector<std::string> args() const {
    return e2e::ProxyArgs(home_, kDomain, signingKey(),
                          {"--account",
                           kAccount,
                           "--allow-cidr",
                           "10.0.0.0/8",
                           "--ip-concurrency",
                           "1",
                           "--ip-burst",
                           std::to_string(kBurst),
                           "--ip-rate",
                           "0.001",
                           "--ip-bytes-per-hour",
                           std::to_string(kBytesPerHour),
                           "--max-download-bytes",
                           std::to_string(kMaxDownload),
                           "--max-upload-bytes",
                           std::to_string(kMaxUpload),
                           "--stall-timeout",
                           "1s",
                           "--log-level",
                           "debug"});
  }

  std::string url(const std::string& path) const { return server_->URL() + path; }

  // Waits until the server's log has caught up with every request answered
  // so far: a refused token from a client of its own leaves a record, and
  // records come in order.
  void syncLog() {
    std::string client = "10.255.0." + std::to_string(++syncs_);
    Reply r = Curl({"-H", xff(client), url("/v1/sync/__down?bytes=1")});
    ASSERT_EQ(r.status, 401) << r.Describe();
    ASSERT_TRUE(server_->process().WaitForLine([&](std::string_view line) {
      return line.find("\"client\":\"" + client + "/32\"") != std::string_view::npos;
    }));
  }

  // Declared before server_ and so destroyed after it: the directory outlives the object that runs
  // in it.
  e2e::TempDir home_;
  std::unique_ptr<e2e::Instance> server_;
  int syncs_ = 0;
};

TEST_F(ProxyModeTest, OneListenerAndTheStartRecords) {
  EXPECT_EQ(server_->addrs().size(), 1u);
  EXPECT_TRUE(server_->addrs()[0].starts_with("127.0.0.1:")) << server_->addrs()[0];
  EXPECT_NE(server_->port(), 0);
  std::vector<std::string> want = {"starting", "signing keys", "listening"};
  // Compares the complete list, so it has to come before the first request, whose records could
  // extend it.
  EXPECT_EQ(e2e::Messages(server_->process()), want);
  // The certificate directory belongs to the other modes.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/cache"));

  Reply health = Curl({url("/health")});
  EXPECT_EQ(health.status, 200) << health.Describe();
  EXPECT_EQ(health.version, "HTTP/1.1");
  EXPECT_EQ(health.body, std::string(R"({"service":"tarvelo","version":")") +
                             build_config::kVersion +
                             R"(","account_bound":true,"keys_status":"current"})");
  EXPECT_EQ(health.Field("Content-Type"), "application/json");
  expectCommonFields(health);
}

// Every answer of request handling over the wire, each case from a client
// address of its own.
TEST_F(ProxyModeTest, Answers) {
  // An empty allow is a demand too: the field must then be absent, as for the 405 to a POST on
  // /health. For application/octet-stream only the length of body counts.
  struct Case {
    std::string name;
    std::vector<std::string> curl;  // method, fields, body
    std::string path;
    int status;
    std::string body;                                 // exact
    std::optional<std::string> allow = std::nullopt;  // the "Allow" field
    std::string content_type = "application/json";
  };
  // One token serves many cases from different addresses, so the cases also show that a token is
  // neither used up by a request nor tied to a client.
  const std::string t = mint();
  const std::string health = std::string(R"({"service":"tarvelo","version":")") +
                             build_config::kVersion +
                             R"(","account_bound":true,"keys_status":"current"})";
  const std::string not_found = errorBody("not found");
  const std::string bad_method = errorBody("method not allowed");
  const std::string bad_bytes = errorBody("bytes must be a non-negative integer");
  const std::vector<Case> cases = {
      {"health", {}, "/health", 200, health},
      {"health without its body", {"--head"}, "/health", 200, ""},
      {"health by POST", {"-X", "POST"}, "/health", 405, bad_method},
      {"health with a trailing slash", {}, "/health/", 404, not_found},
      {"empty token", {}, "/v1//__down?bytes=1", 404, not_found},
      {"segment after the action", {}, "/v1/abc/__down/", 404, not_found},
      {"action in capitals", {}, "/v1/abc/__DOWN", 404, not_found},
      {"other version", {}, "/v2/abc/__down", 404, not_found},
      {"PUT elsewhere", {"-X", "PUT"}, "/elsewhere", 404, not_found},
      {"POST to a download", {"-X", "POST"}, "/v1/abc/__down", 405, bad_method, "GET, OPTIONS"},
      {"HEAD to a download", {"--head"}, "/v1/abc/__down", 405, "", "GET, OPTIONS"},
      {"GET to an upload", {}, "/v1/abc/__up", 405, bad_method, "POST, OPTIONS"},
      {"garbage token", {}, "/v1/garbage/__down?bytes=1", 401, errorBody("invalid token")},
      {"token for another host",
       {},
       "/v1/" + mint("other.test") + "/__down?bytes=1",
       401,
       errorBody("invalid token")},
      {"expired token",
       {},
       "/v1/" + mint(kDomain, kAccount, -120) + "/__down?bytes=1",
       401,
       errorBody("invalid token")},
      {"unknown key id",
       {},
       "/v1/" + mint(kDomain, kAccount, 600, "nosuchkey") + "/__down?bytes=1",
       401,
       errorBody("invalid token")},
      {"token for another account",
       {},
       "/v1/" + mint(kDomain, "Prov8") + "/__down?bytes=1",
       403,
       errorBody("token is for another account")},
      {"token without an account",
       {},
       "/v1/" + mint(kDomain, "") + "/__down?bytes=1",
       403,
       errorBody("token is for another account")},
      {"account in other letter case",
       {},
       "/v1/" + mint(kDomain, "PROV7") + "/__down?bytes=3",
       200,
       "uuu",
       std::nullopt,
       "application/octet-stream"},
      {"no bytes parameter", {}, "/v1/" + t + "/__down", 400, bad_bytes},
      {"negative bytes", {}, "/v1/" + t + "/__down?bytes=-1", 400, bad_bytes},
      {"bytes in exponent form", {}, "/v1/" + t + "/__down?bytes=1e3", 400, bad_bytes},
      {"bytes above the limit",
       {},
       "/v1/" + t + "/__down?bytes=" + std::to_string(kMaxDownload + 1),
       400,
       errorBody("bytes above limit of " + std::to_string(kMaxDownload))},
      {"zero bytes",
       {},
       "/v1/" + t + "/__down?bytes=0",
       200,
       "",
       std::nullopt,
       "application/octet-stream"},
      {"first bytes parameter wins",
       {},
       "/v1/" + t + "/__down?bytes=10&bytes=20",
       200,
       std::string(10, 'x'),
       std::nullopt,
       "application/octet-stream"},
      {"upload",
       {"--data-binary", bodyFile(home_, 1000), "-H", "Content-Type: application/octet-stream"},
       "/v1/" + t + "/__up",
       200,
       R"({"bytes":1000})"},
      {"empty upload", {"-X", "POST"}, "/v1/" + t + "/__up", 200, R"({"bytes":0})"},
      {"upload of exactly the limit",
       {"--data-binary", bodyFile(home_, kMaxUpload)},
       "/v1/" + t + "/__up",
       200,
       R"({"bytes":)" + std::to_string(kMaxUpload) + "}"},
      {"declared upload above the limit",
       {"--data-binary", bodyFile(home_, kMaxUpload + 1)},
       "/v1/" + t + "/__up",
       413,
       errorBody("body above limit of " + std::to_string(kMaxUpload))},
      {"chunked upload above the limit",
       {"--data-binary", bodyFile(home_, kMaxUpload + 300000), "-H", "Transfer-Encoding: chunked"},
       "/v1/" + t + "/__up",
       413,
       errorBody("body above limit of " + std::to_string(kMaxUpload))},
      {"chunked upload",
       {"--data-binary", bodyFile(home_, 70000), "-H", "Transfer-Encoding: chunked"},
       "/v1/" + t + "/__up",
       200,
       R"({"bytes":70000})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.curl;
    args.insert(args.end(), {"-H", xff("10.1." + std::to_string(++n) + ".1"), url(c.path)});
    Reply r = Curl(args);
    // For the uploads above the limit this also demands that curl receives the 413 in good order,
    // although the server does not accept the whole body.
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.status, c.status) << r.Describe();
    // The test does not know the payload's bytes, so "uuu" and the ten 'x' only express lengths of
    // 3 and 10.
    if (c.content_type == "application/octet-stream") {
      EXPECT_EQ(r.body.size(), c.body.size());
      EXPECT_EQ(r.Field("Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Field("Allow"), c.allow);
    EXPECT_EQ(r.Field("Content-Type"), c.content_type);
    expectCommonFields(r);
  }
  // Rejected tokens leave DEBUG records naming the client key, never the
  // token.
  syncLog();
  auto rejected = e2e::Records(server_->process(), "token rejected");
  ASSERT_FALSE(rejected.empty());
  EXPECT_EQ(e2e::Str(rejected[0], "level"), "DEBUG");
  // "garbage token" is the thirteenth case and the first to fail token verification; the paths
  // before it end in 404 or 405 or concern /health. Adding or removing a case ahead of it changes
  // this address.
  EXPECT_EQ(e2e::Str(rejected[0], "client"), "10.1.13.1/32");
  EXPECT_NE(e2e::Str(rejected[0], "reason"), "");
}

TEST_F(ProxyModeTest, ClientAddressFromTheForwardingFields) {
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    int status;
  };
  // The allow list holds 10.0.0.0/8 only, so the answer tells which address
  // was taken; the peer (127.0.0.1, the "proxy") is outside it.
  const std::vector<Case> cases = {
      {"the last entry of the line", {xff("198.51.100.1, 10.2.0.1")}, 200},
      {"not an earlier entry", {xff("10.2.0.2, 198.51.100.1")}, 403},
      {"the last line", {xff("10.2.0.3"), xff("198.51.100.9")}, 403},
      {"an empty last entry skips to the line before",
       {xff("10.2.0.4"), xff("198.51.100.9,")},
       200},
      {"IPv4-mapped IPv6", {xff("::ffff:10.2.0.5")}, 200},
      {"X-Real-IP after a last entry that is no address",
       {xff("10.2.0.9, unknown"), "X-Real-IP:  10.2.0.6 "},
       200},
      {"X-Real-IP alone", {"X-Real-IP: 10.2.0.7"}, 200},
      {"outside the allow list", {xff("203.0.113.9")}, 403},
  };
  const std::string path = "/v1/" + mint() + "/__down?bytes=1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    // A separate -H for each field makes two X-Forwarded-For values travel as two lines, which is
    // the difference between "the last line" and "the last entry".
    for (const auto& f : c.fields) args.insert(args.end(), {"-H", f});
    args.push_back(url(path));
    Reply r = Curl(args);
    EXPECT_EQ(r.status, c.status) << r.Describe();
    if (c.status == 403) {
      EXPECT_EQ(r.body, errorBody("client address not allowed"));
    }
  }
  syncLog();
  EXPECT_TRUE(e2e::Records(server_->process(), "client address header missing").empty());

  // Without usable forwarding fields the peer address counts, with one
  // warning for the whole run.
  for (const std::string& f : {xff("[2001:db8::1]"), xff("203.0.113.9:443"), std::string()}) {
    std::vector<std::string> args;
    if (!f.empty()) args = {"-H", f};
    args.push_back(url(path));
    Reply r = Curl(args);
    EXPECT_EQ(r.status, 403) << r.Describe();
  }
  syncLog();
  auto warned = e2e::Records(server_->process(), "client address header missing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(e2e::Str(warned[0], "level"), "WARN");
  EXPECT_EQ(e2e::Str(warned[0], "header"), "X-Forwarded-For");
  EXPECT_EQ(e2e::Str(warned[0], "using"), "127.0.0.1");
  // The warning quotes the fields of the request that first caused it, so this value depends on
  // the bracketed address being first in the loop.
  EXPECT_EQ(e2e::Str(warned[0], "x_forwarded_for"), "[2001:db8::1]");
  EXPECT_EQ(e2e::Str(warned[0], "x_real_ip"), "");
  EXPECT_EQ(e2e::Str(warned[0], "effect"),
            "every client counts as this address for the per-client limits and --allow-cidr; "
            "make the proxy send X-Forwarded-For with the client address");
}

TEST_F(ProxyModeTest, ClientLimits) {
  const std::string t = mint();
  // The request rate: a burst, then refusals whatever the request.
  std::vector<int> statuses;
  // Six requests with indexes 0 to 5: the first five use up the burst and only the last, at i ==
  // kBurst, carries the refusal's body.
  for (int i = 0; i < kBurst + 1; i++) {
    Reply r = Curl({"-H", xff("10.3.0.1"), url("/v1/" + t + "/__down?bytes=1")});
    statuses.push_back(r.status);
    if (i == kBurst) {
      EXPECT_EQ(r.body, errorBody("rate limited"));
      EXPECT_EQ(r.Field("Content-Type"), "application/json");
    }
  }
  // Written out for a burst of 5, so it has to change together with kBurst.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429}));
  // A bad token spends a request too.
  Reply bad = Curl({"-H", xff("10.3.0.2"), url("/v1/bad/__down?bytes=1")});
  EXPECT_EQ(bad.status, 401);

  // The byte budget: charged in full up front, so the balance goes below
  // zero; an empty download is still served.
  std::vector<std::pair<int64_t, int>> downloads = {
      {kMaxDownload, 200}, {kMaxDownload, 200}, {1, 429}, {0, 200}};
  for (const auto& [bytes, status] : downloads) {
    SCOPED_TRACE(bytes);
    // The body goes to /dev/null; standard output gets the status and the
    // count of body bytes that arrived.
    Reply r = Curl({"-H", xff("10.3.0.3"), "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                    url("/v1/" + t + "/__down?bytes=" + std::to_string(bytes))});
    size_t size =
        status == 200 ? static_cast<size_t>(bytes) : errorBody("transfer budget exhausted").size();
    // With the body discarded, r.body holds only what -w printed: "200 25000000" for a full
    // download, and "429 37" for the refusal, whose JSON body is 37 bytes long.
    EXPECT_EQ(r.body, std::to_string(status) + " " + std::to_string(size)) << r.Describe();
  }
  Reply up = Curl({"-H", xff("10.3.0.3"), "--data-binary", "x", url("/v1/" + t + "/__up")});
  // Uploads draw on the same byte budget as downloads: this client has only downloaded so far, and
  // a body of one byte is refused.
  EXPECT_EQ(up.status, 429);
  EXPECT_EQ(up.body, errorBody("transfer budget exhausted"));
}

TEST_F(ProxyModeTest, DownloadAndUploadContent) {
  const std::string t = mint();
  // 5,000,000 bytes: the 4 MiB payload and then its beginning again.
  Reply down = Curl({"-H", xff("10.4.0.1"), url("/v1/" + t + "/__down?bytes=5000000")});
  ASSERT_EQ(down.status, 200) << down.Describe();
  // Has to stop the test on failure, because the compare below throws when the body is shorter
  // than its start offset.
  ASSERT_EQ(down.body.size(), 5000000u);
  EXPECT_EQ(down.Field("Content-Length"), "5000000");
  EXPECT_EQ(down.Field("Content-Type"), "application/octet-stream");
  // 4194304 is 4 MiB and 805696 is what remains of 5000000. The tail must equal the same number of
  // bytes from the start, which shows that the payload repeats without a gap.
  EXPECT_EQ(down.body.compare(4194304, 805696, down.body, 0, 805696), 0);
  // Rules out a payload made of one repeated byte, by comparing the first 64 KiB with that many
  // copies of its first byte.
  EXPECT_NE(down.body.substr(0, 65536), std::string(65536, down.body[0]));

  // A new process fills its payload anew.
  Reply again = Curl({"-H", xff("10.4.0.2"), url("/v1/" + t + "/__down?bytes=4096")});
  ASSERT_EQ(again.status, 200);
  // The same process answers another client here, so the payload is shared between clients and
  // this download starts at its beginning again.
  EXPECT_EQ(again.body, down.body.substr(0, 4096));
}

// Clients that misbehave: each case uses a raw connection of its own and
// must leave the server serving, with the client's admission released
// (the concurrency limit is one request per client).
TEST_F(ProxyModeTest, ClientsThatMisbehave) {
  const std::string t = mint();
  const uint16_t port = server_->port();
  // Builds a complete head. Anything in extra must be whole lines that each end in "\r\n", since
  // the last "\r\n" added here is the empty line that closes the head. A body is appended by the
  // caller.
  auto request = [&](const std::string& method, const std::string& path, const std::string& client,
                     const std::string& extra = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: " + kDomain + "\r\n" + xff(client) + "\r\n" +
           extra + "\r\n";
  };
  // A 200 needs the earlier request's concurrency slot to be free again, so the client must be the
  // one that misbehaved. It also spends one more request of that client's burst.
  auto stillServes = [&](const std::string& client) {
    Reply r = Curl({"-H", xff(client), url("/v1/" + t + "/__down?bytes=1")});
    EXPECT_EQ(r.status, 200) << r.Describe();
  };

  {
    SCOPED_TRACE("stops reading a download");
    // The small receive buffer fills quickly, so the server's writes block long before 20,000,000
    // bytes are out. With a large one the kernel would absorb more of the stream while nobody
    // reads.
    auto c = e2e::RawConn::Dial(port, 4096);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(request("GET", "/v1/" + t + "/__down?bytes=20000000", "10.5.0.1")));
    auto head = c->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(e2e::StatusOf(*head), 200);
    // Longer than the stall timeout without reading: the server gives up and
    // the stream ends short of the declared length.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    size_t got = 0;
    // Drains what the kernel had already buffered and then expects the end of the connection, so
    // got counts all body bytes that arrived, including any that came along with the head.
    EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(20), &got));
    EXPECT_LT(got, 20000000u);
    stillServes("10.5.0.1");
  }
  {
    SCOPED_TRACE("vanishes during a download");
    auto c = e2e::RawConn::Dial(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(request("GET", "/v1/" + t + "/__down?bytes=20000000", "10.5.0.2")));
    ASSERT_TRUE(c->ReadHead());
    // Reading part of the body first makes sure that the transfer is under way when the client
    // goes.
    EXPECT_EQ(c->ReadBody(100000), 100000u);
    // The destructor closes the socket with most of the body still unread.
    c.reset();
    // The server notices at its next write; the admission follows.
    bool served = false;
    // The slot stays taken until the server notices, so an early try may be refused. The loop
    // pauses 100 ms after each failed try and gives up after 50.
    for (int i = 0; i < 50 && !served; i++) {
      Reply r = Curl({"-H", xff("10.5.0.2"), url("/v1/" + t + "/__down?bytes=1")});
      served = r.status == 200;
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served);
  }
  {
    SCOPED_TRACE("stops sending an upload");
    auto c = e2e::RawConn::Dial(port);
    ASSERT_TRUE(c);
    // Sends 1,000 of the declared 100,000 bytes and then stays silent with the connection open, so
    // only the stall timeout can end the wait for the rest.
    ASSERT_TRUE(
        c->Send(request("POST", "/v1/" + t + "/__up", "10.5.0.3", "Content-Length: 100000\r\n") +
                std::string(1000, 'u')));
    auto head = c->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(e2e::StatusOf(*head), 400);
    EXPECT_NE(head->find("Content-Type: application/json"), std::string::npos) << *head;
    syncLog();
    auto aborted = e2e::Records(server_->process(), "upload aborted");
    // Exactly one record is right only because the blocks before this one are downloads. An upload
    // that aborts earlier in the test could add another.
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(e2e::Str(aborted[0], "level"), "DEBUG");
    EXPECT_EQ(e2e::Str(aborted[0], "client"), "10.5.0.3/32");
    EXPECT_EQ(aborted[0].at("received").to_number<int64_t>(), 1000);
    EXPECT_NE(e2e::Str(aborted[0], "err"), "");
    stillServes("10.5.0.3");
  }
  {
    SCOPED_TRACE("body shorter than declared");
    auto c = e2e::RawConn::Dial(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(
        request("POST", "/v1/" + t + "/__up", "10.5.0.4", "Content-Length: 5000\r\n") + "short"));
    // Closes only the sending direction: the server sees the body end after 5 of 5000 bytes, while
    // the client can still read the answer.
    c->CloseWrite();
    auto head = c->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(e2e::StatusOf(*head), 400);
    EXPECT_EQ(c->ReadBytes(errorBody("incomplete body").size()), errorBody("incomplete body"));
    stillServes("10.5.0.4");
  }
  {
    SCOPED_TRACE("malformed chunked body");
    auto c = e2e::RawConn::Dial(port);
    ASSERT_TRUE(c);
    // The first chunk is well formed, five bytes of "hello"; the next size line, "zz", is not
    // hexadecimal. The error therefore appears after part of the body has been accepted.
    ASSERT_TRUE(c->Send(
        request("POST", "/v1/" + t + "/__up", "10.5.0.5", "Transfer-Encoding: chunked\r\n") +
        "5\r\nhello\r\nzz\r\n"));
    auto head = c->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(e2e::StatusOf(*head), 400);
    stillServes("10.5.0.5");
  }
  {
    SCOPED_TRACE("header of 40000 bytes");
    auto c = e2e::RawConn::Dial(port);
    ASSERT_TRUE(c);
    // The result is ignored because the server may answer and close before it has taken all 40000
    // bytes, which can make the send fail. What counts is that the 431 can still be read.
    c->Send(
        request("GET", "/health", "10.5.0.6", "X-Padding: " + std::string(40000, 'p') + "\r\n"));
    auto head = c->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(e2e::StatusOf(*head), 431);
    EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(20)));
    stillServes("10.5.0.6");
  }
  {
    SCOPED_TRACE("sends nothing after connecting");
    auto c = e2e::RawConn::Dial(port);
    ASSERT_TRUE(c);
    // The header read limit (10 s) ends the connection.
    size_t got = 0;
    // The wait of 40 seconds leaves ample room beyond the server's limit. The connection has to
    // end without a single byte, not even an error answer.
    EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(40), &got));
    EXPECT_EQ(got, 0u);
    // The silent connection never named a client, so this uses a fresh address and shows only that
    // the server goes on serving.
    stillServes("10.5.0.7");
  }
}

// A transfer's deadlines end with it: a connection kept alive past the stall
// timeout serves its next transfers in full.
TEST_F(ProxyModeTest, KeptAliveConnectionCarriesNoDeadline) {
  const std::string t = mint();
  auto c = e2e::RawConn::Dial(server_->port());
  ASSERT_TRUE(c);
  const std::string fields = "Host: speed.test\r\n" + xff("10.7.0.1") + "\r\n";
  // Alternates download, upload and download on one connection, so that a deadline left over from
  // either direction would hit the transfer that follows.
  const std::vector<std::pair<std::string, size_t>> requests = {
      {"GET /v1/" + t + "/__down?bytes=300000 HTTP/1.1\r\n" + fields + "\r\n", 300000},
      {"POST /v1/" + t + "/__up HTTP/1.1\r\n" + fields + "Content-Length: 300000\r\n\r\n" +
           std::string(300000, 'u'),
       std::string(R"({"bytes":300000})").size()},
      {"GET /v1/" + t + "/__down?bytes=300000 HTTP/1.1\r\n" + fields + "\r\n", 300000},
  };
  for (const auto& [req, body_size] : requests) {
    // Longer than the stall timeout (1 s) between transfers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(c->Send(req));
    auto head = c->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(e2e::StatusOf(*head), 200) << *head;
    // The body must be consumed exactly, because the next ReadHead continues at the following byte
    // and would take leftovers for the start of a head.
    EXPECT_EQ(c->ReadBody(body_size), body_size);
  }
}

TEST_F(ProxyModeTest, HTTP1Only) {
  // An upgrade offer is ignored; HTTP/2 without TLS is refused.
  Reply upgrade = Curl({"--http2", url("/health")});
  EXPECT_EQ(upgrade.status, 200) << upgrade.Describe();
  EXPECT_EQ(upgrade.version, "HTTP/1.1");
  Reply prior = Curl({"--http2-prior-knowledge", url("/health")});
  // Accepts any outcome except a 200, whether an error status or no HTTP answer at all.
  EXPECT_NE(prior.status, 200) << prior.Describe();
  // A persistent connection serves several requests.
  Reply two = Curl({"-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} ", url("/health"),
                    url("/health")});
  // The first transfer opens one connection and the second opens none, so it reused the first. The
  // trailing space comes from the -w format, which is printed once for each transfer.
  EXPECT_EQ(two.body, "1 0 ") << two.Describe();
}

// What a web page of another origin does: a preflight (with the Private
// Network Access field), a download and an upload, reading "Server-Timing".
TEST_F(ProxyModeTest, CrossOriginExchange) {
  const std::string t = mint();
  const std::string origin = "Origin: https://app.provider.example";
  Reply pre = Curl({"-X", "OPTIONS", "-H", origin, "-H", "Access-Control-Request-Method: POST",
                    "-H", "Access-Control-Request-Headers: content-type, x-trace", "-H",
                    "Access-Control-Request-Private-Network: true", url("/v1/" + t + "/__up")});
  EXPECT_EQ(pre.status, 204) << pre.Describe();
  EXPECT_EQ(pre.Field("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  // The requested names come back as they were sent. Without the request field the answer field is
  // absent too, as the bare preflight below shows.
  EXPECT_EQ(pre.Field("Access-Control-Allow-Headers"), "content-type, x-trace");
  EXPECT_EQ(pre.Field("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(pre.Field("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(pre.Field("Content-Type"), std::nullopt);
  EXPECT_EQ(pre.body, "");
  expectCommonFields(pre);

  // A preflight needs neither a token nor an allowed client.
  Reply bare = Curl({"-X", "OPTIONS", "-H", origin, url("/v1/x/__down")});
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(bare.Field("Access-Control-Allow-Headers"), std::nullopt);
  EXPECT_EQ(bare.Field("Access-Control-Allow-Private-Network"), std::nullopt);

  Reply down =
      Curl({"-H", origin, "-H", xff("10.6.0.1"), url("/v1/" + t + "/__down?bytes=100000")});
  EXPECT_EQ(down.status, 200) << down.Describe();
  EXPECT_EQ(down.body.size(), 100000u);
  expectCommonFields(down);

  Reply up =
      Curl({"-H", origin, "-H", "Content-Type: application/octet-stream", "-H", xff("10.6.0.2"),
            "--data-binary", bodyFile(home_, 200000), url("/v1/" + t + "/__up")});
  EXPECT_EQ(up.status, 200) << up.Describe();
  EXPECT_EQ(up.body, R"({"bytes":200000})");
  expectCommonFields(up);
}

}  // namespace
