/*
 * Drives the API server with in-memory requests and compares statuses, headers, bodies, budget use
 * and log records with what each route should give. Tests set the fixture's lim and cfg first,
 * because server() builds the server and its limiter from them on the first request and keeps
 * both; a later change takes effect only after rebuild(). The key status is different: it is asked
 * through a callback and can change between requests. The fake clock moves only when a test
 * advances it, so budgets don't refill by themselves. Overlapping requests are made by serving one
 * from inside another's on_read hook.
 */
#include "api/server.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "api/payload.h"
#include "api/server_test_fixture.h"

namespace api::testing {
namespace {

namespace bj = boost::json;

// The table pins the order of the routing checks. An unknown path is 404 whatever the method, as
// with PUT /other. A known path with a wrong method is 405 even though "abc" is no valid token, so
// the method is judged before the token. Methods and paths match by exact case.
TEST_F(ServerTest, Routing) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string message;  // "" for a success
    // A 405 on a measurement path lists the methods it takes, while a 405 on /health carries no
    // such field.
    std::string allow;    // "" for no "Allow" field
  };
  const std::string tok = token();
  const std::vector<Case> cases = {
      {"OPTIONS", "/health", 204, "", ""},
      {"OPTIONS", "/anything/else", 204, "", ""},
      {"OPTIONS", "/v1/not-a-token/__down", 204, "", ""},
      {"GET", "/health", 200, "", ""},
      {"HEAD", "/health", 200, "", ""},
      {"POST", "/health", 405, "method not allowed", ""},
      {"DELETE", "/health", 405, "method not allowed", ""},
      {"get", "/health", 405, "method not allowed", ""},
      {"POST", "/v1/abc/__down", 405, "method not allowed", "GET, OPTIONS"},
      {"HEAD", "/v1/abc/__down", 405, "method not allowed", "GET, OPTIONS"},
      {"GET", "/v1/abc/__up", 405, "method not allowed", "POST, OPTIONS"},
      {"PUT", "/v1/abc/__up", 405, "method not allowed", "POST, OPTIONS"},
      {"GET", "/health/", 404, "not found", ""},
      {"GET", "/v1//__down", 404, "not found", ""},
      {"GET", "/v1/abc/__down/", 404, "not found", ""},
      {"GET", "/v1/a/b/__down", 404, "not found", ""},
      {"GET", "/v1/abc/__DOWN", 404, "not found", ""},
      {"GET", "/v2/abc/__down", 404, "not found", ""},
      {"GET", "/", 404, "not found", ""},
      {"PUT", "/other", 404, "not found", ""},
      {"GET", down(tok), 200, "", ""},
      {"POST", up(tok), 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Every row gets both a byte count and a body, so the same request works for the download and
    // the upload row; the others are answered without regard to either.
    FakeRequest r(c.method, c.path, "bytes=10");
    r.SetBody("hello");
    FakeResponseWriter w = serve(r);
    expectCommonHeaders(w);
    EXPECT_EQ(w.status(), c.status);
    if (!c.message.empty()) expectError(w, c.status, c.message);
    EXPECT_EQ(w.sent().Get("Allow"), c.allow);
    // Presence is checked apart from the value, since an empty string from Get alone can't tell a
    // missing field from an empty one.
    EXPECT_EQ(w.sent().Has("Allow"), !c.allow.empty());
  }
  // Routing errors, preflights and successes must leave no diagnostic record; the fixture hides
  // the per-request "request" records.
  EXPECT_TRUE(logs.Records().empty());
}

// Going down the table, each row repairs the check that answered the row before and leaves later
// ones broken. For example, the 403 row still has a refusing limiter and a bad token, so a 429 or
// 401 there would mean that two checks had changed places.
TEST_F(ServerTest, AdmissionOrder) {
  // Each case breaks one or more checks; the earliest broken one answers.
  struct Case {
    const char* name;
    std::string status_text = "current";
    std::string peer = "192.0.2.10:50000";
    bool outside_allow_list = false;
    bool limiter_refuses = false;
    std::string tok;  // "" for a valid token
    int want;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"expired keys first", "expired", "garbage", true, true, "bad", 503, "signing keys expired"},
      {"unreachable keys pass", "unreachable", "garbage", true, true, "bad", 400,
       "unknown client address"},
      {"address before allow list", "current", "192.0.2.10", true, true, "bad", 400,
       "unknown client address"},
      {"allow list before limiter", "current", "198.51.100.1:1", true, true, "bad", 403,
       "client address not allowed"},
      {"limiter before token", "current", "192.0.2.10:1", false, true, "bad", 429, "rate limited"},
      {"token", "current", "192.0.2.10:1", false, false, "bad", 401, "invalid token"},
      {"all passed", "current", "192.0.2.10:1", false, false, "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    key_status = c.status_text;
    // The list is emptied for each row because cfg outlives the iteration; an empty list admits
    // every client address used here.
    cfg.AllowCIDRs.clear();
    if (c.outside_allow_list) cfg.AllowCIDRs = {*base::ParsePrefix("203.0.113.0/24")};
    // With room for zero clients the limiter refuses even the first request of a new client, so no
    // earlier traffic is needed to provoke the 429.
    lim.MaxClients = c.limiter_refuses ? 0 : 1000;
    // The allow list and client limit reach the server only when it is built, so this must follow
    // both assignments and precede the request.
    rebuild();
    FakeRequest r("GET", down(c.tok.empty() ? token() : c.tok), "bytes=0");
    r.remote_addr = c.peer;
    FakeResponseWriter w = serve(r);
    expectCommonHeaders(w);
    EXPECT_EQ(w.status(), c.want);
    if (!c.message.empty()) expectError(w, c.want, c.message);
  }
}

// Health answers while measurements are stopped, and a request stopped by expired keys must cost
// the client nothing.
TEST_F(ServerTest, ExpiredKeysStopMeasurementsNotHealth) {
  key_status = "expired";
  lim.RequestBurst = 1;  // one request token: would be spent by a limiter call
  expectError(get(down(token()), "bytes=1"), 503, "signing keys expired");
  FakeResponseWriter h = get("/health");
  EXPECT_EQ(h.status(), 200);
  EXPECT_EQ(h.body, R"({"service":"tarvelo","version":"0.7.0","account_bound":false,)"
                    R"("keys_status":"expired"})");
  // No rebuild here: a new limiter would come with a full burst and hide whether the refused
  // request had spent the single token.
  key_status = "current";
  EXPECT_EQ(get(down(token()), "bytes=1").status(), 200);  // the token was not spent
}

// Two different refusals must look the same to the client: one has used up its request burst, the
// other finds no place in the client table. Only the log tells them apart.
TEST_F(ServerTest, RateLimitedAnswersAlikeAndOnlyTableFullLogs) {
  lim.RequestBurst = 1;
  lim.MaxClients = 1;
  // This request takes both the client's single request token and the only place in the client
  // table, which sets up the two refusals below.
  EXPECT_EQ(get(down(token()), "bytes=0").status(), 200);
  FakeResponseWriter no_token = get(down(token()), "bytes=0");  // same client, no token left
  FakeRequest other("GET", down(token()), "bytes=0");
  other.remote_addr = "198.51.100.7:443";
  FakeResponseWriter table_full = serve(other);
  for (const FakeResponseWriter* w : {&no_token, &table_full}) {
    EXPECT_EQ(w->status(), 429);
    EXPECT_EQ(w->body, R"({"error":"rate limited"})");
    EXPECT_EQ(w->sent().Get("Content-Type"), "application/json");
  }
  auto full = records("client table full, rejecting new client");
  // The total is checked as well as the match, which proves that the refusal for lack of a request
  // token logged nothing.
  ASSERT_EQ(logs.Records().size(), 1u);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(str(full[0], "level"), "WARN");
  EXPECT_EQ(keys(full[0]), (std::vector<std::string>{"time", "level", "msg", "client"}));
  EXPECT_EQ(str(full[0], "client"), "198.51.100.7/32");
}

// The second request is served from within the first one's body read, when the first has been
// admitted and still holds the only concurrent slot. No threads are needed, so the overlap happens
// the same way on each run.
TEST_F(ServerTest, TooManyInFlight) {
  lim.MaxConcurrent = 1;
  FakeResponseWriter second;
  FakeRequest first("POST", up(token()));
  first.SetBody("x");
  first.on_read = [&] {
    // The hook can run again for a later read of the same body. A status other than 0 means the
    // second request has been answered, and its writer must not be used twice.
    if (second.status() != 0) return;
    FakeRequest r("GET", down(token()), "bytes=0");
    Serve(server(), second, r);
  };
  EXPECT_EQ(serve(first).status(), 200);
  expectError(second, 429, "rate limited");
  EXPECT_TRUE(logs.Records().empty());
}

// With a single concurrent slot, the closing valid request succeeds only if the rejected one gave
// its slot back; a leaked slot would turn the 200 into a 429.
TEST_F(ServerTest, RejectedTokenIsLoggedAndReleasesItsAdmission) {
  lim.MaxConcurrent = 1;
  expectError(get(down("not.a-token"), "bytes=0"), 401, "invalid token");
  auto rejected = records("token rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(keys(rejected[0]),
            (std::vector<std::string>{"time", "level", "msg", "client", "reason"}));
  EXPECT_EQ(str(rejected[0], "level"), "DEBUG");
  EXPECT_EQ(str(rejected[0], "client"), "192.0.2.10/32");
  EXPECT_EQ(str(rejected[0], "reason"), "malformed token");
  EXPECT_EQ(get(down(token()), "bytes=0").status(), 200);
}

// A configured account is compared without regard to case, and a token that names no account
// doesn't match it. With no account configured, tokens are accepted whatever account they claim.
TEST_F(ServerTest, AccountBinding) {
  struct Case {
    std::string configured;
    std::string claim;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Prov7", "PROV7", true}, {"Prov7", "prov7", true}, {"Prov7", "Prov8", false},
      {"Prov7", "", false},     {"", "PROV7", true},      {"", "Prov8", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " vs " + c.claim);
    cfg.Account = c.configured;
    rebuild();
    // Captured records survive a rebuild, so they are cleared to keep a rejection in one row from
    // being counted in the next.
    logs.Clear();
    FakeResponseWriter w = get(down(token(c.claim)), "bytes=0");
    if (c.accepted) {
      EXPECT_EQ(w.status(), 200);
      EXPECT_TRUE(logs.Records().empty());
    } else {
      expectError(w, 403, "token is for another account");
      auto rejected = records("token rejected");
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(str(rejected[0], "reason"), "token for another account");
      EXPECT_EQ(str(rejected[0], "client"), "192.0.2.10/32");
    }
  }
}

TEST_F(ServerTest, ServerTimingIsTheHandlersOwnTime) {
  // The clock moves while the key status is asked, before the token is checked,
  // and while an upload body is read; only the former counts.
  on_key_status = [this] { clock.Advance(1250 * base::kMicrosecond); };
  // The hook adds 1250 microseconds, shown as 1.250 milliseconds. It also shows that the status is
  // asked once per download, as a second call would give 2.500.
  FakeResponseWriter d = get(down(token()), "bytes=300000");
  EXPECT_EQ(d.sent().Get("Server-Timing"), "cfRequestDuration;dur=1.250");

  FakeRequest u("POST", up(token()));
  u.SetBody(std::string(600000, 'u'));
  // Each body read takes 5 seconds on the fake clock. If that were counted, the duration would be
  // over 5000 instead of the same 1.250.
  u.on_read = [this] { clock.Advance(5 * base::kSecond); };
  FakeResponseWriter w = serve(u);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent().Get("Server-Timing"), "cfRequestDuration;dur=1.250");

  // A clock that steps back during the request gives a negative difference, which must be reported
  // as zero.
  on_key_status = [this] { clock.Advance(-3 * base::kMillisecond); };
  EXPECT_EQ(get(down(token()), "bytes=0").sent().Get("Server-Timing"),
            "cfRequestDuration;dur=0.000");
  // 1234567 nanoseconds are 1.234567 milliseconds, so the expected 1.235 proves rounding to three
  // decimals; cutting off would give 1.234. The token "x" is not valid, so the field is checked on
  // a refusal too.
  on_key_status = [this] { clock.Advance(base::Duration(1234567)); };
  EXPECT_EQ(get("/v1/x/__down").sent().Get("Server-Timing"), "cfRequestDuration;dur=1.235");
}

TEST_F(ServerTest, DownloadBodyIsThePayloadRepeated) {
  // The count lies between one and two payload sizes, so the body wraps round exactly once and the
  // two comparisons below cover all of it.
  const int64_t n = 5000000;
  FakeResponseWriter w = get(down(token()), "bytes=" + std::to_string(n));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.sent().Get("Content-Length"), "5000000");
  const Payload& payload = server().payload();
  ASSERT_EQ(payload.size(), kPayloadSize);
  // This must stop the test on a mismatch, because the memcmp calls read a fixed number of bytes
  // from the body.
  ASSERT_EQ(w.body.size(), static_cast<size_t>(n));
  EXPECT_EQ(0, std::memcmp(w.body.data(), payload.data(), kPayloadSize));
  EXPECT_EQ(0, std::memcmp(w.body.data() + kPayloadSize, payload.data(), n - kPayloadSize));

  // Every write hands over a slice of the payload itself, 256 KiB at most.
  ASSERT_EQ(w.writes.size(), 20u);
  // The pointers are checked, not just the contents: a copy of the payload would have equal bytes
  // but lie outside its range.
  for (const auto& s : w.writes) {
    EXPECT_LE(s.size(), kDownloadWriteSize);
    EXPECT_GE(s.data(), payload.data());
    EXPECT_LE(s.data() + s.size(), payload.data() + payload.size());
  }
  // 5000000 is 19 full writes of 262144 bytes, together 4980736, and a last one of 19264. No write
  // is shortened where the payload starts over.
  EXPECT_EQ(w.writes.back().size(), static_cast<size_t>(n % kDownloadWriteSize));

  // The write deadline moves before every write and is removed at the end.
  ASSERT_EQ(w.deadlines.size(), w.writes.size() + 1);
  // The last entry is left out here, as it is the removal checked below. The clock stands still
  // during the download, so all the others carry the same time.
  for (size_t i = 0; i + 1 < w.deadlines.size(); i++) {
    EXPECT_EQ(w.deadlines[i].which, 'w');
    EXPECT_EQ(w.deadlines[i].t, clock.Now().Add(kStall));
  }
  EXPECT_EQ(w.deadlines.back().which, 'w');
  EXPECT_TRUE(w.deadlines.back().t.IsZero());
}

// The limit itself is allowed and one more is refused. Signs and leading zeros are accepted as
// long as the value isn't negative, the first of repeated parameters counts, and the parameter
// name is case-sensitive. 9223372036854775808 is one above the largest int64_t and is refused as
// not a valid integer rather than as above the limit.
TEST_F(ServerTest, DownloadSizes) {
  struct Case {
    std::string query;
    int status;
    std::string message;
    size_t body;
  };
  const std::vector<Case> cases = {
      {"bytes=0", 200, "", 0},
      {"bytes=+5", 200, "", 5},
      {"bytes=005", 200, "", 5},
      {"bytes=-0", 200, "", 0},
      {"bytes=10&bytes=20", 200, "", 10},
      {"x=1&bytes=7", 200, "", 7},
      {"bytes=100000000", 200, "", 100000000},
      {"bytes=100000001", 400, "bytes above limit of 100000000", 0},
      {"bytes=-1", 400, "bytes must be a non-negative integer", 0},
      {"bytes=", 400, "bytes must be a non-negative integer", 0},
      {"bytes=1e3", 400, "bytes must be a non-negative integer", 0},
      {"BYTES=5", 400, "bytes must be a non-negative integer", 0},
      {"bytes=9223372036854775808", 400, "bytes must be a non-negative integer", 0},
      {"", 400, "bytes must be a non-negative integer", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FakeResponseWriter w = get(down(token()), c.query);
    if (c.status == 200) {
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(c.body));
      EXPECT_EQ(w.body.size(), c.body);
    } else {
      expectError(w, c.status, c.message);
      // A refused count is answered before the transfer starts, so no write deadline may have been
      // set.
      EXPECT_TRUE(w.deadlines.empty());
    }
  }
}

TEST_F(ServerTest, DownloadChargesTheWholeAmountUpFront) {
  lim.BytesPerHour = 1000;  // the fake clock stands still: no refill
  // Some remaining budget is enough to be admitted, however large the request: 1000 bytes let
  // 5000000 through in full, and the overdraft then blocks the requests that follow.
  FakeResponseWriter big = get(down(token()), "bytes=5000000");
  EXPECT_EQ(big.status(), 200);
  EXPECT_EQ(big.body.size(), 5000000u);
  expectError(get(down(token()), "bytes=1"), 429, "transfer budget exhausted");
  FakeRequest u("POST", up(token()));
  u.SetBody("abc");
  expectError(serve(u), 429, "transfer budget exhausted");
  // An exhausted budget refuses an upload before any of its body is read.
  EXPECT_EQ(u.reads, 0);
  // A count of zero needs no budget.
  FakeResponseWriter zero = get(down(token()), "bytes=0");
  EXPECT_EQ(zero.status(), 200);
  EXPECT_EQ(zero.sent().Get("Content-Length"), "0");
  EXPECT_EQ(zero.body, "");
  EXPECT_TRUE(zero.deadlines.empty());
}

TEST_F(ServerTest, BrokenDownloadStopsQuietlyAndStaysCharged) {
  lim.BytesPerHour = 1000000;
  FakeRequest r("GET", down(token()), "bytes=900000");
  FakeResponseWriter w;
  // The first write of 262144 bytes fits. The second can place only 37856 more before the writer
  // reaches 300000 and fails, which explains the two writes and the body size expected below.
  w.accept_bytes = 300000;
  Serve(server(), w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body.size(), 300000u);
  EXPECT_EQ(w.writes.size(), 2u);  // nothing after the failed write
  // The deadline is removed on the failure path as well, not only after a complete body.
  EXPECT_TRUE(w.deadlines.back().t.IsZero());
  EXPECT_TRUE(logs.Records().empty());
  // 900000 charged of 1000000: 100000 left.
  EXPECT_EQ(get(down(token()), "bytes=100000").status(), 200);
  expectError(get(down(token()), "bytes=1"), 429, "transfer budget exhausted");
}

// Each row checks the answer, the number of reads, the deadlines, the bytes charged and the log
// for one way an upload can end. Unlike a download, an upload is charged for what was received:
// the row that declares 5000 bytes and delivers 1000 costs 1000.
TEST_F(ServerTest, Upload) {
  const int64_t max = 1000000;  // cfg.MaxUpload
  struct Case {
    const char* name;
    int64_t declared;  // -1: not declared
    std::vector<size_t> pieces;
    base::Error end;
    int status;
    std::string body;
    int64_t charged;
    // Compared for equality, despite its name: a body declared too large must cause 0 reads, and
    // an empty one exactly 1, which finds the end.
    int max_reads;  // -1: not checked
  };
  const base::Error cut = base::Error::New("unexpected EOF");
  const base::Error stalled = base::Error::New("read tcp: i/o timeout");
  const std::vector<Case> cases = {
      {"declared above the limit",
       max + 1,
       {10},
       http::kEOF,
       413,
       R"({"error":"body above limit of 1000000"})",
       0,
       0},
      {"exactly the limit", max, {size_t(max)}, http::kEOF, 200, R"({"bytes":1000000})", max, -1},
      {"undeclared above the limit",
       -1,
       {size_t(max), 300000},
       http::kEOF,
       413,
       R"({"error":"body above limit of 1000000"})",
       // The read that passes the limit takes at most kUploadReadSize.
       max + std::min<int64_t>(300000, kUploadReadSize),
       -1},
      {"empty", 0, {}, http::kEOF, 200, R"({"bytes":0})", 0, 1},
      {"small, undeclared", -1, {7, 5}, http::kEOF, 200, R"({"bytes":12})", 12, -1},
      {"cut short", 5000, {1000}, cut, 400, R"({"error":"incomplete body"})", 1000, -1},
      {"stalled", -1, {2000, 3000}, stalled, 400, R"({"error":"incomplete body"})", 5000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The spare byte also keeps the budget above zero during the upload, so it can't run out
    // before the row's own ending is reached.
    lim.BytesPerHour = c.charged + 1;  // exactly one byte left after the charge
    // The new limiter starts with a full budget, so what earlier rows spent doesn't count.
    rebuild();
    logs.Clear();

    FakeRequest r("POST", up(token()));
    r.content_length = c.declared;
    for (size_t n : c.pieces) r.pieces.push_back(std::string(n, 'b'));
    r.end = c.end;
    FakeResponseWriter w = serve(r);
    expectCommonHeaders(w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
    if (c.max_reads >= 0) {
      EXPECT_EQ(r.reads, c.max_reads);
    }

    // The read deadline moved before every read and is gone at the end.
    if (r.reads > 0) {
      // One deadline per read plus the final removal. The size is asserted first because front()
      // and back() need a non-empty list.
      ASSERT_EQ(w.deadlines.size(), static_cast<size_t>(r.reads) + 1);
      EXPECT_EQ(w.deadlines.front().which, 'r');
      EXPECT_EQ(w.deadlines.front().t, clock.Now().Add(kStall));
      EXPECT_TRUE(w.deadlines.back().t.IsZero());
    } else {
      EXPECT_TRUE(w.deadlines.empty());
    }

    // Exactly `charged` bytes were spent: one byte of budget is left.
    EXPECT_EQ(get(down(token()), "bytes=2").status(), 200);
    // The request for 2 bytes was admitted on the one byte left and overdrew the budget, so even a
    // single byte is refused now.
    EXPECT_EQ(get(down(token()), "bytes=1").status(), 429);

    auto aborted = records("upload aborted");
    // Only a body that broke off is logged as aborted; one that is too large gets its 413 without
    // such a record.
    if (c.status == 400) {
      ASSERT_EQ(aborted.size(), 1u);
      EXPECT_EQ(keys(aborted[0]),
                (std::vector<std::string>{"time", "level", "msg", "client", "received", "err"}));
      EXPECT_EQ(str(aborted[0], "level"), "DEBUG");
      EXPECT_EQ(str(aborted[0], "client"), "192.0.2.10/32");
      EXPECT_EQ(aborted[0].at("received").as_int64(), c.charged);
      // The reader's error text reaches the log, while the client sees just "incomplete body".
      EXPECT_EQ(str(aborted[0], "err"), c.end.Text());
    } else {
      EXPECT_TRUE(aborted.empty());
    }
  }
}

// A preflight is answered alike on every path tried, known or not. The requested header list is
// echoed, taking the first field when there are several, and an empty list leaves the response
// field out. Any non-empty private network value, even "no", is answered with "true".
TEST_F(ServerTest, Preflight) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> request;
    std::string allow_headers;  // "" for none
    bool private_network;
  };
  const std::vector<Case> cases = {
      {{}, "", false},
      {{{"Access-Control-Request-Headers", "content-type, x-trace"}},
       "content-type, x-trace",
       false},
      {{{"Access-Control-Request-Headers", ""}}, "", false},
      {{{"Access-Control-Request-Private-Network", "true"}}, "", true},
      {{{"Access-Control-Request-Private-Network", "no"}}, "", true},
      {{{"Access-Control-Request-Private-Network", ""}}, "", false},
      {{{"Origin", "https://evil.example"},
        {"Access-Control-Request-Method", "DELETE"},
        {"Access-Control-Request-Headers", "x-a"},
        {"Access-Control-Request-Headers", "x-b"}},
       "x-a",
       false},
  };
  // Not even a refusing limiter, an allow list or expired keys get in the way.
  key_status = "expired";
  // The limiter and the allow list must be set before the first request below, as the loop never
  // rebuilds the server.
  lim.MaxClients = 0;
  cfg.AllowCIDRs = {*base::ParsePrefix("203.0.113.0/24")};
  for (const Case& c : cases) {
    for (const char* path : {"/v1/bad/__down", "/health", "/x"}) {
      SCOPED_TRACE(path);
      FakeRequest r("OPTIONS", path);
      for (const auto& [k, v] : c.request) r.header.Add(k, v);
      FakeResponseWriter w = serve(r);
      expectCommonHeaders(w);
      EXPECT_EQ(w.status(), 204);
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.sent().Has("Content-Type"));
      EXPECT_EQ(w.sent().Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(w.sent().Get("Access-Control-Max-Age"), "86400");
      EXPECT_EQ(w.sent().Has("Access-Control-Allow-Headers"), !c.allow_headers.empty());
      EXPECT_EQ(w.sent().Get("Access-Control-Allow-Headers"), c.allow_headers);
      EXPECT_EQ(w.sent().Has("Access-Control-Allow-Private-Network"), c.private_network);
      if (c.private_network) {
        EXPECT_EQ(w.sent().Get("Access-Control-Allow-Private-Network"), "true");
      }
    }
  }
  EXPECT_TRUE(logs.Records().empty());
}

// The body tells only whether an account is bound, not which one, and the status stays 200 even
// with expired keys.
TEST_F(ServerTest, Health) {
  for (std::string account : {"", "Prov7"}) {
    for (std::string status : {"current", "unreachable", "expired"}) {
      SCOPED_TRACE(account + " " + status);
      cfg.Account = account;
      key_status = status;
      rebuild();
      const std::string want = R"({"service":"tarvelo","version":"0.7.0","account_bound":)" +
                               std::string(account.empty() ? "false" : "true") +
                               R"(,"keys_status":")" + status + "\"}";
      for (const char* method : {"GET", "HEAD"}) {
        FakeResponseWriter w = serve(FakeRequest(method, "/health"));
        expectCommonHeaders(w);
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
        EXPECT_EQ(w.body, want);  // the server drops it for HEAD
      }
    }
  }
}

TEST_F(ServerTest, HealthFollowsTheKeyStatusOfEachRequest) {
  // One server, its key status changing between requests; a status the key
  // set never reports, and no status at all, are answered all the same.
  auto body = [](std::string_view status) {
    return R"({"service":"tarvelo","version":"0.7.0","account_bound":false,"keys_status":")" +
           std::string(status) + "\"}";
  };
  struct {
    const char* status;
    const char* shown;  // as a JSON string's contents
  } cases[] = {{"current", "current"},
               {"expired", "expired"},
               {"current", "current"},
               {"unreachable", "unreachable"},
               {"odd \"one\"", R"(odd \"one\")"}};
  for (const auto& c : cases) {
    key_status = c.status;
    EXPECT_EQ(get("/health").body, body(c.shown)) << c.status;
  }
  // The callback is part of cfg, so removing it needs a rebuild, unlike the changes of key_status
  // above. The status is then shown as an empty string, and the field stays.
  cfg.KeyStatus = nullptr;
  rebuild();
  EXPECT_EQ(get("/health").body, body(""));
}

// Counting the slots in use: A makes 1, P makes 2 and its release brings it back to 1, C makes 2,
// and D finds none free. A double release by P would leave 0, so C and D would both fit.
TEST_F(ServerTest, EveryAdmissionIsReleasedExactlyOnce) {
  // With a concurrency limit of 2, a request P runs while request A is held
  // in flight. Afterwards C is held and D must be refused: had P released
  // twice, D would be admitted; had P never released, C would be refused.
  lim.MaxConcurrent = 2;
  struct Path {
    const char* name;
    // Takes the fixture as an argument so that the table's functions need no captures; they can
    // use its members because those are public.
    std::function<void(ServerTest&)> run;
  };
  const std::vector<Path> paths = {
      {"invalid token", [](ServerTest& t) { t.get(t.down("bad"), "bytes=0"); }},
      {"other account",
       [](ServerTest& t) {
         // cfg.Account is "Prov7" for the whole test.
         t.get(t.down(t.token("Prov8")), "bytes=0");
       }},
      {"download", [](ServerTest& t) { t.get(t.down(t.token("Prov7")), "bytes=10"); }},
      {"bad bytes", [](ServerTest& t) { t.get(t.down(t.token("Prov7")), "bytes=x"); }},
      {"upload",
       [](ServerTest& t) {
         FakeRequest r("POST", t.up(t.token("Prov7")));
         r.SetBody("abc");
         t.serve(r);
       }},
      {"upload too large",
       [](ServerTest& t) {
         FakeRequest r("POST", t.up(t.token("Prov7")));
         // Twice cfg.MaxUpload, so the upload is refused by its declared size after it has been
         // admitted.
         r.content_length = 2000000;
         t.serve(r);
       }},
      {"abandoned upload",
       [](ServerTest& t) {
         // The request and its writer are declared outside the inner block because the handler
         // refers to both until the io_context is gone.
         HangingRequest r("POST", t.up(t.token("Prov7")));
         FakeResponseWriter w;
         {
           boost::asio::io_context io;
           boost::asio::co_spawn(io, t.server().ServeHTTP(w, r), boost::asio::detached);
           // Runs the handler until it is suspended in its first read, and returns instead of
           // waiting for a read that doesn't complete.
           io.poll();
           EXPECT_EQ(r.reads, 1);
         }  // destroyed while reading
         // No answer was sent. The slot and the read deadline can only have been given back by
         // destructors, run when the suspended coroutine was destroyed with its io_context.
         EXPECT_EQ(w.status(), 0);
         EXPECT_TRUE(w.deadlines.back().t.IsZero());
       }},
  };
  cfg.Account = "Prov7";
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    // A fresh limiter for each path, so a slot lost or released twice by one can't change the
    // result of the next.
    rebuild();
    FakeResponseWriter c_w, d_w;
    FakeRequest a("POST", up(token("Prov7")));
    a.SetBody("a");
    bool ran = false;
    a.on_read = [&] {
      // Set before the nested requests start, so that a further read of A's body doesn't run the
      // whole sequence again.
      if (ran) return;
      ran = true;
      p.run(*this);
      FakeRequest c("POST", up(token("Prov7")));
      c.SetBody("c");
      c.on_read = [&] {
        // D runs once, while C holds its slot. If C were refused, its body would not be read, D
        // would never run and d_w would keep status 0, failing the check at the end.
        if (d_w.status() != 0) return;
        FakeRequest d("GET", down(token("Prov7")), "bytes=0");
        Serve(server(), d_w, d);
      };
      Serve(server(), c_w, c);
    };
    FakeResponseWriter a_w = serve(a);
    EXPECT_EQ(a_w.status(), 200);
    EXPECT_EQ(c_w.status(), 200);
    EXPECT_EQ(d_w.status(), 429);
  }
}

}  // namespace
}  // namespace api::testing
