/*
 * Checks the traffic counts at two levels: the classes alone, with hand-made counts and several
 * threads, and a whole API server fed with scripted in-memory requests. The server tests set lim
 * and cfg first, because the fixture builds the server on the first request and keeps it for the
 * rest of the test. They then compare the accumulated totals, or the "request" log record that
 * each call leaves, with values worked out by hand from the script.
 */
#include "api/traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/server_test_fixture.h"

namespace api {

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TrafficTotals. The refused counts print in the order of Refusal.
void PrintTo(const TrafficTotals& t, std::ostream* os) {
  *os << "{requests " << t.requests << ", downloads " << t.downloads << ", uploads " << t.uploads
      << ", sent " << t.bytes_sent << ", received " << t.bytes_received << ", refused";
  for (int64_t n : t.refused) *os << " " << n;
  *os << "}";
}

namespace testing {
namespace {

TEST(RefusalOf, TheClientVisibleMessages) {
  struct Case {
    std::string message;
    Refusal want;
  };
  // The two messages with a limit match by prefix, whatever number follows. The others must be
  // equal in full, and "rate" fails because it is shorter than its row's text.
  const std::vector<Case> cases = {
      {"invalid token", Refusal::kInvalidToken},
      {"token is for another account", Refusal::kOtherAccount},
      {"rate limited", Refusal::kRateLimited},
      {"client address not allowed", Refusal::kNotAllowed},
      {"signing keys expired", Refusal::kKeysExpired},
      {"bytes above limit of 100000000", Refusal::kBytesAboveLimit},
      {"body above limit of 0", Refusal::kBodyAboveLimit},
      {"incomplete body", Refusal::kIncompleteBody},
      {"transfer budget exhausted", Refusal::kOther},
      {"unknown client address", Refusal::kOther},
      {"bytes must be a non-negative integer", Refusal::kOther},
      {"invalid token ", Refusal::kOther},  // whole messages only
      {"rate", Refusal::kOther},
      {"", Refusal::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefusalOf(c.message), c.want) << c.message;
  }
  // The text comes back without the number, so a message with a limit does not survive a round
  // trip through RefusalOf and RefusalText.
  EXPECT_EQ(RefusalText(Refusal::kBytesAboveLimit), "bytes above limit");
  EXPECT_EQ(RefusalText(Refusal::kOther), "other");
}

TEST(Traffic, SumsTheSlotsOfEveryThreadWhileTheyCount) {
  constexpr int kThreads = 4, kEach = 20000;
  Traffic traffic;
  std::atomic<bool> done{false};
  // Reads while the others write, as the reporter does.
  std::thread reader([&] {
    int64_t last = 0;
    while (!done.load()) {
      TrafficTotals t = traffic.Totals();
      // This holds without a lock around the counters: each slot has one writer that only adds,
      // slots are not removed, and one reader never sees an atomic go back to an older value.
      EXPECT_GE(t.requests, last);  // totals only grow
      last = t.requests;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; i++) {
    writers.emplace_back([&] {
      for (int j = 0; j < kEach; j++) {
        // Even values of j are complete, so half of the downloads count as downloads while all of
        // them count as requests and bytes.
        traffic.Download(10, j % 2 == 0);
        traffic.Upload(3, true);
        traffic.Refused(Refusal::kRateLimited, 0);
        traffic.Refused(Refusal::kIncompleteBody, 7);
      }
    });
  }
  // Joining the writers before setting done keeps the reader running through all of the writing,
  // and makes the final Totals exact, since no store is still under way.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  TrafficTotals want;
  // Four calls per round over 4 threads and 20000 rounds give 320000 requests. The received bytes
  // are 3 from the upload and 7 from the incomplete body, so 10 a round, or 800000.
  want.requests = 4 * kThreads * kEach;
  want.downloads = kThreads * kEach / 2;
  want.uploads = kThreads * kEach;
  want.bytes_sent = 10 * kThreads * kEach;
  want.bytes_received = 10 * kThreads * kEach;
  want.refused[static_cast<size_t>(Refusal::kRateLimited)] = kThreads * kEach;
  want.refused[static_cast<size_t>(Refusal::kIncompleteBody)] = kThreads * kEach;
  EXPECT_EQ(traffic.Totals(), want);
}

TEST(Traffic, InstancesOnOneThreadKeepTheirOwnCounts) {
  // A thread's cached slot belongs to one instance; switching back and forth,
  // and a new instance at a freed address, must not mix the counts.
  auto a = std::make_unique<Traffic>();
  Traffic b;
  // The cache holds one instance per thread, so every call here misses it and finds its slot again
  // through by_thread_. A fresh slot per miss would still sum correctly, but the slot list would
  // grow with each switch.
  for (int i = 0; i < 3; i++) {
    a->Download(1, true);
    b.Upload(2, true);
  }
  EXPECT_EQ(a->Totals().downloads, 3);
  EXPECT_EQ(a->Totals().uploads, 0);
  EXPECT_EQ(b.Totals().uploads, 3);
  a.reset();
  auto c = std::make_unique<Traffic>();
  c->Download(5, false);
  EXPECT_EQ(c->Totals().requests, 1);
  EXPECT_EQ(c->Totals().bytes_sent, 5);
  EXPECT_EQ(b.Totals().requests, 3);
}

TEST(TrafficTotals, DifferenceAndEmpty) {
  // Fields left unset are 0 on both sides and stay 0 in the difference; refused[2] goes from 1 to
  // 4 and so yields 3.
  TrafficTotals earlier, later;
  earlier.requests = 5;
  earlier.refused[2] = 1;
  later.requests = 9;
  later.bytes_sent = 100;
  later.refused[2] = 4;
  TrafficTotals d = later - earlier;
  EXPECT_EQ(d.requests, 4);
  EXPECT_EQ(d.bytes_sent, 100);
  EXPECT_EQ(d.refused[2], 3);
  EXPECT_FALSE(d.Empty());
  EXPECT_TRUE((later - later).Empty());
}

// One server takes the whole script, so the totals at the end are the sum of every step, and a
// step added or removed changes the expected numbers below.
TEST_F(ServerTest, TrafficCountsEveryOutcomeOfAScriptedMix) {
  cfg.Account = "Prov7";
  cfg.AllowCIDRs = {*base::ParsePrefix("192.0.2.0/24"), *base::ParsePrefix("198.51.100.0/24")};
  // These limits must be set before the first get(), which builds the limiter; a later change
  // would need rebuild(). The key status differs: it is read through a callback, so changing it
  // below takes effect on the running server.
  lim.MaxClients = 1;  // a second client finds the table full
  lim.BytesPerHour = 10000000;
  const std::string tok = token("Prov7");
  auto from = [](FakeRequest r, const char* addr) {
    r.remote_addr = addr;
    return r;
  };
  // The last argument is the error that ends the body: kEOF for a normal end, anything else for a
  // transfer that fails after the given bytes.
  auto upload = [&](std::string body, bool declare, base::Error end = http::kEOF) {
    FakeRequest r("POST", up(tok));
    r.SetBody(std::move(body), declare);
    r.end = end;
    return r;
  };

  // Answered.
  EXPECT_EQ(get(down(tok), "bytes=1000").status(), 200);
  EXPECT_EQ(get(down(tok), "bytes=0").status(), 200);
  EXPECT_EQ(serve(upload("abc", true)).status(), 200);
  {
    // Uses its own writer instead of serve(), because accept_bytes has to be set before the
    // request runs. The status is still 200, yet the request counts as bytes sent and not as a
    // download.
    FakeRequest r("GET", down(tok), "bytes=600000");
    FakeResponseWriter w;
    w.accept_bytes = 300000;  // broken off after 300000 bytes
    Serve(server(), w, r);
    EXPECT_EQ(w.status(), 200);
  }
  // Each refusal.
  expectError(get(down("not-a-token")), 401, "invalid token");
  expectError(get(down(token("Prov8")), "bytes=1"), 403, "token is for another account");
  // This address is inside the second allowed prefix, so it passes the address check and is
  // refused by the limiter, whose single client entry is already taken. The next address is in
  // neither prefix.
  expectError(serve(from(FakeRequest("GET", down(tok), "bytes=1"), "198.51.100.7:1")), 429,
              "rate limited");
  expectError(serve(from(FakeRequest("GET", down(tok), "bytes=1"), "203.0.113.5:1")), 403,
              "client address not allowed");
  key_status = "expired";
  expectError(get(down(tok), "bytes=1"), 503, "signing keys expired");
  key_status = "current";
  expectError(get(down(tok), "bytes=200000000"), 400, "bytes above limit of 100000000");
  // One byte above MaxUpload and with no declared length, so the excess shows only by reading; all
  // 1000001 bytes count as received.
  expectError(serve(upload(std::string(1000001, 'b'), false)), 413, "body above limit of 1000000");
  expectError(serve(upload("ab", true, base::Error::New("unexpected EOF"))), 400,
              "incomplete body");
  expectError(get(down(tok), "bytes=x"), 400, "bytes must be a non-negative integer");
  expectError(serve(from(FakeRequest("GET", down(tok), "bytes=1"), "nowhere")), 400,
              "unknown client address");
  // Abandoned in the middle of its body.
  {
    // poll() runs what is ready and returns with the handler still waiting for the body. As io is
    // declared last it is destroyed first, while the r and w that the coroutine refers to still
    // exist.
    HangingRequest r("POST", up(tok));
    FakeResponseWriter w;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, server().ServeHTTP(w, r), boost::asio::detached);
    io.poll();
    EXPECT_EQ(r.reads, 1);
  }
  // Not measurement requests: not counted.
  EXPECT_EQ(get("/health").status(), 200);
  EXPECT_EQ(get("/nowhere").status(), 404);
  EXPECT_EQ(get(up(tok)).status(), 405);
  EXPECT_EQ(serve(FakeRequest("OPTIONS", down(tok))).status(), 204);

  TrafficTotals want;
  // 4 answered, 10 refused and 1 abandoned make 15. The broken-off download and the abandoned
  // upload count as requests only, which leaves 2 downloads (one of them of 0 bytes) and 1 upload.
  want.requests = 15;
  want.downloads = 2;
  want.uploads = 1;
  want.bytes_sent = 1000 + 300000;
  want.bytes_received = 3 + 1000001 + 2;
  auto refused = [&](Refusal r) -> int64_t& { return want.refused[static_cast<size_t>(r)]; };
  refused(Refusal::kInvalidToken) = 1;
  refused(Refusal::kOtherAccount) = 1;
  refused(Refusal::kRateLimited) = 1;
  refused(Refusal::kNotAllowed) = 1;
  refused(Refusal::kKeysExpired) = 1;
  refused(Refusal::kBytesAboveLimit) = 1;
  refused(Refusal::kBodyAboveLimit) = 1;
  refused(Refusal::kIncompleteBody) = 1;
  // The malformed bytes value and the unreadable client address have no kind of their own.
  refused(Refusal::kOther) = 2;
  EXPECT_EQ(server().traffic().Totals(), want);
}

TEST_F(ServerTest, RequestRecordsAtDebug) {
  // The fixture's verifier knows only the "test-1" key, so this well-formed token is refused,
  // though its claims can still be read for the record.
  const auto other = token::testkit::SigningKey::Generate("stranger");
  token::Claims foreign;
  foreign.V = 1;
  foreign.Kid = "stranger";
  foreign.Host = "elsewhere.example.net";
  foreign.Exp = clock.Now().Unix() + 600;
  const std::string foreign_token = other.Mint(foreign);
  const std::string tok = token();

  struct Case {
    const char* name;
    std::function<FakeResponseWriter()> run;
    std::string client, method;
    int status;
    int64_t bytes;
    int64_t duration_ms;
    std::string reason, kid, host;  // empty: no such attribute
  };
  const std::vector<Case> cases = {
      {"download",
       [&] {
         FakeRequest r("GET", down(tok), "bytes=700");
         return serve(r);
       },
       "192.0.2.10/32", "GET", 200, 700, 0, "", "test-1", kHost},
      {"upload, timed by the clock",
       [&] {
         FakeRequest r("POST", up(tok));
         r.SetBody("12345");
         // The clock moves only here, 40 ms for each read; two reads give the expected 80 ms. The
         // other cases leave it alone and expect 0.
         r.on_read = [&] { clock.Advance(40 * base::kMillisecond); };
         return serve(r);
       },
       "192.0.2.10/32", "POST", 200, 5, 80, "", "test-1", kHost},
      {"token of an unknown key, claims readable",
       [&] { return get(down(foreign_token), "bytes=1"); }, "192.0.2.10/32", "GET", 401, 0, 0,
       "invalid token", "stranger", "elsewhere.example.net"},
      {"unreadable token", [&] { return get(down("abc.def"), "bytes=1"); }, "192.0.2.10/32", "GET",
       401, 0, 0, "invalid token", "", ""},
      {"refused before the address is known",
       [&] {
         // Put back before returning, because the cases share one server and the next one needs a
         // current key.
         key_status = "expired";
         FakeResponseWriter w = get(down(tok), "bytes=1");
         key_status = "current";
         return w;
       },
       "", "GET", 503, 0, 0, "signing keys expired", "", ""},
      {"bytes above the limit", [&] { return get(down(tok), "bytes=100000001"); }, "192.0.2.10/32",
       "GET", 400, 0, 0, "bytes above limit of 100000000", "test-1", kHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    c.run();
    auto recs = records("request");
    ASSERT_EQ(recs.size(), 1u);
    const bj::object& rec = recs[0];
    // The comparison covers the order of the attributes as well as their presence: reason follows
    // duration, and kid and host come last, as a pair.
    std::vector<std::string> want_keys = {"time",   "level",  "msg",   "client",
                                          "method", "status", "bytes", "duration"};
    if (!c.reason.empty()) want_keys.push_back("reason");
    if (!c.kid.empty()) {
      want_keys.push_back("kid");
      want_keys.push_back("host");
    }
    EXPECT_EQ(keys(rec), want_keys);
    EXPECT_EQ(str(rec, "level"), "DEBUG");
    EXPECT_EQ(str(rec, "client"), c.client);
    EXPECT_EQ(str(rec, "method"), c.method);
    EXPECT_EQ(rec.at("status").as_int64(), c.status);
    EXPECT_EQ(rec.at("bytes").as_int64(), c.bytes);
    // The record holds nanoseconds, so 80 ms is expected as 80000000.
    EXPECT_EQ(rec.at("duration").as_int64(), c.duration_ms * 1000000);
    if (!c.reason.empty()) {
      EXPECT_EQ(str(rec, "reason"), c.reason);
    }
    if (!c.kid.empty()) {
      EXPECT_EQ(str(rec, "kid"), c.kid);
      EXPECT_EQ(str(rec, "host"), c.host);
    }
  }
  // No record, of any message, holds a token or its signed part.
  for (const auto& rec : logs.All()) {
    const std::string text = bj::serialize(rec);
    for (const std::string& t : {tok, foreign_token}) {
      EXPECT_EQ(text.find(t.substr(0, t.find('.'))), std::string::npos) << text;
      EXPECT_EQ(text.find(t.substr(t.find('.') + 1)), std::string::npos) << text;
    }
  }
}

TEST_F(ServerTest, NoRequestRecordsAboveDebugButTheCountsGoOn) {
  // Has to precede the first get(), since the server takes its logger from cfg when it is built.
  cfg.Logger = logs.Logger(base::kInfo);
  EXPECT_EQ(get(down(token()), "bytes=10").status(), 200);
  EXPECT_EQ(get(down("bad"), "bytes=10").status(), 401);
  EXPECT_TRUE(logs.All().empty());
  // Both the answered and the refused request count, so counting does not depend on the log level.
  EXPECT_EQ(server().traffic().Totals().requests, 2);
}

}  // namespace
}  // namespace testing
}  // namespace api
