/*
 * Checks the records by parsing the logger's JSON lines. The fixture supplies the totals, the
 * clock and a real limiter; a test sets the callbacks in cfg, builds the report with the first
 * call of report(), changes the totals or moves the clock, and then calls Report or Final by hand.
 * The helpers for memory, status line and advice are tested directly from tables of cases. The
 * last test leaves the fixture and runs the loop on a thread of its own, with several writers
 * counting at the same time.
 */
#include "main/traffic_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/rfc3339.h"

namespace tarvelo {
namespace {

namespace bj = boost::json;
using api::Refusal;

constexpr int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z

// The refused array is indexed by the enum's numeric value.
size_t index(Refusal r) { return static_cast<size_t>(r); }

// A report over counters, a limiter and a clock that the test sets.
class TrafficReportTest : public ::testing::Test {
 protected:
  // The callbacks hold this, so they are good only while the fixture lives; the report that uses
  // them is a member of it.
  TrafficReportTest() {
    limit::Config lc;
    // Limits far above the one or two requests that a test begins, so that Begin admits them.
    lc.MaxConcurrent = 100;
    lc.RequestsPerSec = 1;
    lc.RequestBurst = 100;
    lc.BytesPerHour = 1000;
    lc.MaxClients = 100;
    lc.Now = [this] { return now(); };
    limiter = limit::New(lc);

    // Totals and the log sink both lock the fixture's mu_. That does not deadlock, because the
    // report has its snapshot back before it logs.
    cfg.Totals = [this] {
      std::lock_guard lock(mu_);
      return totals;
    };
    cfg.Limiter = limiter;
    cfg.Now = [this] { return now(); };
    cfg.Logger = std::make_shared<base::Logger>(base::kDebug, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }

  // Time stands still between calls of advance, so starts and ages can be compared exactly.
  base::Time now() { return base::Time::FromUnixNanos(now_ns_.load()); }
  void advance(base::Duration d) { now_ns_ += d.count(); }
  void count(const std::function<void(api::TrafficTotals&)>& fn) {
    std::lock_guard lock(mu_);
    fn(totals);
  }
  // Parses a copy of all lines so far, so a test that calls Report again has to fetch the records
  // again.
  std::vector<bj::object> records() {
    std::lock_guard lock(mu_);
    std::vector<bj::object> out;
    for (const auto& l : lines_) out.push_back(bj::parse(l).as_object());
    return out;
  }
  // Builds the report at the first call, with a copy of cfg. That call fixes the baseline of
  // totals and time, which is why tests call report() alone before they count anything; changes to
  // cfg after it have no effect.
  TrafficReport& report() {
    if (!report_) report_ = NewTrafficReport(cfg);
    return *report_;
  }

  TrafficReportConfig cfg;
  std::shared_ptr<limit::Limiter> limiter;
  api::TrafficTotals totals;  // guarded by mu_

 private:
  // Nanoseconds since the Unix epoch, the unit that now() expects.
  std::atomic<int64_t> now_ns_{kStart * 1000000000};
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::shared_ptr<TrafficReport> report_;
};

// A Boost.JSON object iterates in the order of insertion, so the result shows the order in which
// the attributes were written.
std::vector<std::string> keysOf(const bj::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

// Sets every optional callback and follows two intervals in a row, to show that counts are
// differences while the other values describe the present.
TEST_F(TrafficReportTest, TheCountsOfEachIntervalAndTheState) {
  cfg.KeyStatus = [] { return std::string("unreachable"); };
  cfg.KeysFetched = [] { return base::Time::FromUnix(kStart - 3 * 3600 - 125); };
  cfg.CertNotAfter = [] { return base::Time::FromUnix(kStart + 86400); };
  cfg.Connections = [] { return http::Server::ConnectionCounts{.open = 40, .peak = 256}; };
  cfg.ResidentBytes = [] { return std::optional<int64_t>(52428800); };
  count([](api::TrafficTotals& t) { t.requests = 1; });
  report();  // the first interval starts with the counts as they are now
  advance(10 * base::kMinute);
  count([](api::TrafficTotals& t) {
    // The baseline holds 1 request, so 21 in total must be logged as 20.
    t.requests = 1 + 20;
    t.downloads = 7;
    t.uploads = 4;
    t.bytes_sent = 7000000;
    t.bytes_received = 4000;
    // Each kind gets its own index as its count, so two keys swapped in the table would show up.
    // The counts stay below kAdviceMinimum, which keeps the advice out of the key list below.
    for (size_t i = 0; i < api::kRefusalKinds; i++) t.refused[i] = static_cast<int64_t>(i);
  });
  // Two clients begin and one of them ends: the peak is 2, one request stays in flight, and the
  // ended client is still in the limiter's table.
  ASSERT_EQ(limiter->Begin(limit::Key(*base::ParseAddr("192.0.2.1"))), limit::Verdict::Admitted);
  ASSERT_EQ(limiter->Begin(limit::Key(*base::ParseAddr("192.0.2.2"))), limit::Verdict::Admitted);
  limiter->End(limit::Key(*base::ParseAddr("192.0.2.2")));

  ASSERT_TRUE(report().Report());
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const bj::object& r = recs[0];
  // Compares the whole list, so a missing, extra or moved attribute fails. The first three keys
  // come from the logger itself.
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"time",
                                                 "level",
                                                 "msg",
                                                 "since",
                                                 "final",
                                                 "requests",
                                                 "downloads",
                                                 "uploads",
                                                 "bytes_sent",
                                                 "bytes_received",
                                                 "refused_invalid_token",
                                                 "refused_other_account",
                                                 "refused_rate_limited",
                                                 "refused_not_allowed",
                                                 "refused_keys_expired",
                                                 "refused_bytes_above_limit",
                                                 "refused_body_above_limit",
                                                 "refused_incomplete_body",
                                                 "refused_other",
                                                 "max_in_flight",
                                                 "clients",
                                                 "connections",
                                                 "max_connections",
                                                 "rss_bytes",
                                                 "keys_status",
                                                 "keys_age",
                                                 "cert_not_after"}));
  EXPECT_EQ(r.at("level").as_string(), "INFO");
  EXPECT_EQ(r.at("msg").as_string(), "traffic");
  auto since = base::ParseRFC3339(std::string(r.at("since").as_string()));
  ASSERT_TRUE(since.ok());
  EXPECT_EQ(since->Unix(), kStart);
  EXPECT_FALSE(r.at("final").as_bool());
  EXPECT_EQ(r.at("requests").as_int64(), 20);  // since the start of the interval
  EXPECT_EQ(r.at("downloads").as_int64(), 7);
  EXPECT_EQ(r.at("uploads").as_int64(), 4);
  EXPECT_EQ(r.at("bytes_sent").as_int64(), 7000000);
  EXPECT_EQ(r.at("bytes_received").as_int64(), 4000);
  EXPECT_EQ(r.at("refused_invalid_token").as_int64(), 0);
  EXPECT_EQ(r.at("refused_rate_limited").as_int64(), 2);
  EXPECT_EQ(r.at("refused_incomplete_body").as_int64(), 7);
  EXPECT_EQ(r.at("refused_other").as_int64(), 8);
  EXPECT_EQ(r.at("max_in_flight").as_int64(), 2);
  EXPECT_EQ(r.at("clients").as_int64(), 2);
  EXPECT_EQ(r.at("connections").as_int64(), 40);
  EXPECT_EQ(r.at("max_connections").as_int64(), 256);
  EXPECT_EQ(r.at("rss_bytes").as_int64(), 52428800);
  EXPECT_EQ(r.at("keys_status").as_string(), "unreachable");
  EXPECT_EQ(r.at("keys_age").as_string(), "3h12m5s");  // fetched 3h2m5s before the start
  EXPECT_EQ(r.at("cert_not_after").as_string(), "2026-01-02T00:00:00Z");

  // The next interval starts here: one more download only.
  advance(10 * base::kMinute);
  count([](api::TrafficTotals& t) {
    t.requests++;
    t.downloads++;
  });
  ASSERT_TRUE(report().Report());
  recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].at("requests").as_int64(), 1);
  EXPECT_EQ(recs[1].at("downloads").as_int64(), 1);
  // The running total is still 8; the difference to the last record is 0.
  EXPECT_EQ(recs[1].at("refused_other").as_int64(), 0);
  EXPECT_EQ(recs[1].at("max_in_flight").as_int64(), 1);  // still in flight
  since = base::ParseRFC3339(std::string(recs[1].at("since").as_string()));
  ASSERT_TRUE(since.ok());
  // The second interval starts at the time of the first record, 600 seconds after kStart.
  EXPECT_EQ(since->Unix(), kStart + 600);
}

TEST_F(TrafficReportTest, StateThatDoesNotApplyIsLeftOut) {
  // Plain HTTP, fetching off, no certificate yet.
  cfg.Limiter = nullptr;
  // The status does not depend on fetching: it is logged here although no fetch time is known.
  cfg.KeyStatus = [] { return std::string("current"); };
  // These callbacks are set but return nothing, while Connections stays unset. Both ways have to
  // leave the attributes out, not write them as null or zero.
  cfg.KeysFetched = [] { return std::nullopt; };
  cfg.CertNotAfter = [] { return std::nullopt; };
  cfg.ResidentBytes = [] { return std::nullopt; };  // no /proc
  report();
  count([](api::TrafficTotals& t) { t.requests = t.uploads = 1; });
  ASSERT_TRUE(report().Report());
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  for (const char* absent : {"max_in_flight", "clients", "connections", "max_connections",
                             "rss_bytes", "keys_age", "cert_not_after", "advice"}) {
    EXPECT_FALSE(recs[0].contains(absent)) << absent;
  }
  EXPECT_EQ(recs[0].at("keys_status").as_string(), "current");
}

// The table covers a full line, one that ends right after the second field, zero pages, and texts
// that must give nothing.
TEST(ResidentBytes, FromTheSecondFieldOfStatm) {
  struct Case {
    std::string_view statm;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"5000 1200 300 100 0 2000 0\n", 1200 * 4096},
      {"5000 1200", 1200 * 4096},
      {"5000 0 0 0 0 0 0\n", 0},
      {"", std::nullopt},
      {"5000", std::nullopt},
      {"5000 ", std::nullopt},
      {"5000 -1 0\n", std::nullopt},
      {"5000 12x0 0\n", std::nullopt},
  };
  // A fixed page size keeps the expected values the same on hosts with other page sizes.
  for (const Case& c : cases) EXPECT_EQ(ResidentBytesOf(c.statm, 4096), c.want) << c.statm;
  // Reads the real /proc/self/statm, so this part needs a system that has it.
  std::optional<int64_t> mine = ResidentBytes();
  ASSERT_TRUE(mine.has_value());
  EXPECT_GT(*mine, 0);
}

TEST_F(TrafficReportTest, AnIdleIntervalLeavesNoRecord) {
  // These three requests are counted before report() first runs, so they are part of the baseline
  // and must not earn a record.
  count([](api::TrafficTotals& t) { t.requests = 3; });  // before the report existed
  EXPECT_FALSE(report().Report());
  advance(10 * base::kMinute);
  EXPECT_FALSE(report().Report());
  // In flight but nothing ended is idle too; the peak waits for the next one.
  ASSERT_EQ(limiter->Begin(limit::Key(*base::ParseAddr("192.0.2.1"))), limit::Verdict::Admitted);
  EXPECT_FALSE(report().Report());
  EXPECT_TRUE(records().empty());
  // One ended request makes the interval count. Its record also carries the peak of 1 that the
  // skipped interval before it left untouched.
  count([](api::TrafficTotals& t) { t.requests++; });
  EXPECT_TRUE(report().Report());
  // The record just written moved the baseline, so the same request is not reported twice.
  EXPECT_FALSE(report().Report());
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("requests").as_int64(), 1);
  EXPECT_EQ(recs[0].at("max_in_flight").as_int64(), 1);
}

TEST_F(TrafficReportTest, ConnectionsAloneEarnARecord) {
  // Connections that never make a measurement request (idle, slow or
  // hostile ones) still show, with the memory they hold.
  http::Server::ConnectionCounts conns;
  cfg.Connections = [&conns] {  // as Server::TakeConnectionCounts does
    const http::Server::ConnectionCounts taken = conns;
    // Starts the next peak at what is open now: connections that stay open count again in the next
    // interval, closed ones do not.
    conns.peak = conns.open;
    return taken;
  };
  cfg.ResidentBytes = [] { return std::optional<int64_t>(64 << 20); };
  EXPECT_FALSE(report().Report());    // none open, none came and went
  // Nothing is open at the moment of the report; the peak alone has to earn the record.
  conns = {.open = 0, .peak = 5000};  // came and went since the last look
  EXPECT_TRUE(report().Report());
  conns = {.open = 7, .peak = 7};
  EXPECT_TRUE(report().Report());
  // All closed and none opened since: idle again, so the two records above remain the only ones.
  conns = {.open = 0, .peak = 0};
  EXPECT_FALSE(report().Report());
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) EXPECT_EQ(r.at("requests").as_int64(), 0);
  EXPECT_EQ(recs[0].at("connections").as_int64(), 0);
  EXPECT_EQ(recs[0].at("max_connections").as_int64(), 5000);
  EXPECT_EQ(recs[1].at("connections").as_int64(), 7);
  EXPECT_EQ(recs[1].at("rss_bytes").as_int64(), 64 << 20);
}

TEST(TrafficStatusLine, WhatIsKnownInOneLine) {
  // Time and duration both carry a fraction, 0.987654321 s and 250 ms, that the line has to drop
  // by rounding down; rounding the time to the nearest second would give 00:10:01.
  const base::Time at = base::Time::FromUnixNanos((kStart + 600) * 1000000000 + 987654321);
  const base::Duration ten = 10 * base::kMinute + 250 * base::kMillisecond;
  const http::Server::ConnectionCounts conns{.open = 40, .peak = 256};
  // 60 days after 1 January 2026 is 2 March, as January and February together have 59 days.
  const base::Time cert = base::Time::FromUnixNanos((kStart + 86400 * 60) * 1000000000);
  struct {
    std::optional<http::Server::ConnectionCounts> conns;
    std::string_view keys;
    std::optional<base::Time> cert;
    std::string want;
  } cases[] = {
      {std::nullopt, "", std::nullopt, "traffic at 2026-01-01T00:10:00Z: 12 requests in 10m0s"},
      {conns, "current", cert,
       "traffic at 2026-01-01T00:10:00Z: 12 requests in 10m0s; 40 connections open, at most "
       "256; keys current; certificate until 2026-03-02T00:00:00Z"},
      {std::nullopt, "expired", std::nullopt,
       "traffic at 2026-01-01T00:10:00Z: 12 requests in 10m0s; keys expired"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrafficStatusLine(at, ten, 12, c.conns, c.keys, c.cert), c.want);
  }
}

// Compares the number of records with the number of status lines: two records, one line.
TEST_F(TrafficReportTest, EachRecordButTheFinalOneGivesTheStatusLine) {
  std::vector<std::string> lines;
  cfg.Status = [&lines](const std::string& line) { lines.push_back(line); };
  cfg.KeyStatus = [] { return std::string("current"); };
  report();
  EXPECT_FALSE(report().Report());  // nothing happened: no record, no status
  advance(10 * base::kMinute);
  count([](api::TrafficTotals& t) { t.requests = 7; });
  ASSERT_TRUE(report().Report());
  // Two more requests for the final record. It is written to the log, but the status callback must
  // not be called for it.
  count([](api::TrafficTotals& t) { t.requests = 9; });
  report().Final();
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "traffic at 2026-01-01T00:10:00Z: 7 requests in 10m0s; keys current"});
}

// Final writes even an empty interval, once; whatever is counted afterwards is never logged.
TEST_F(TrafficReportTest, FinalRecordOnceAndThenNothing) {
  report();
  count([](api::TrafficTotals& t) { t.requests = 2; });
  ASSERT_TRUE(report().Report());
  report().Final();  // nothing since the last record: written all the same
  // Counted after the final record, so neither the second Final nor the Report may pick these
  // requests up.
  count([](api::TrafficTotals& t) { t.requests = 5; });
  report().Final();
  EXPECT_FALSE(report().Report());
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_FALSE(recs[0].at("final").as_bool());
  EXPECT_TRUE(recs[1].at("final").as_bool());
  EXPECT_EQ(recs[1].at("requests").as_int64(), 0);
}

// The cases lie on both sides of the two conditions: 100 of 200 fails on the share, 99 of 99 on
// the number, and 101 of 200 and 100 of 100 pass both.
TEST(TrafficAdvice, ABurstOfOneRefusalNamesItsLikelyCause) {
  struct Case {
    const char* name;
    Refusal refusal;
    int64_t refused, requests;
    std::vector<std::string> mentions;  // empty: no advice
  };
  const std::vector<Case> cases = {
      {"invalid token burst", Refusal::kInvalidToken, 150, 200, {"--domain", "key set"}},
      {"all refused, at the minimum", Refusal::kInvalidToken, 100, 100, {"--domain"}},
      {"just over half", Refusal::kInvalidToken, 101, 200, {"--domain"}},
      {"exactly half", Refusal::kInvalidToken, 100, 200, {}},
      {"below the minimum", Refusal::kInvalidToken, 99, 99, {}},
      {"other account", Refusal::kOtherAccount, 300, 301, {"--account"}},
      {"rate limited", Refusal::kRateLimited, 500, 600, {"--behind-proxy", "--ip-rate"}},
      {"not allowed", Refusal::kNotAllowed, 120, 120, {"--allow-cidr", "proxy"}},
      {"keys expired", Refusal::kKeysExpired, 100, 100, {"--keys-url"}},
      {"bytes above limit", Refusal::kBytesAboveLimit, 100, 150, {"--max-download-bytes"}},
      {"body above limit", Refusal::kBodyAboveLimit, 100, 150, {"--max-upload-bytes"}},
      {"incomplete body", Refusal::kIncompleteBody, 100, 150, {"--stall-timeout"}},
      {"the rest", Refusal::kOther, 100, 150, {"--log-level debug"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::TrafficTotals t;
    t.requests = c.requests;
    t.refused[index(c.refusal)] = c.refused;
    std::string_view advice = TrafficAdvice(t);
    if (c.mentions.empty()) {
      EXPECT_EQ(advice, "");
    }
    // Looks for the option names and not the full text, so the wording can change as long as it
    // still names the setting to check.
    for (const std::string& m : c.mentions) EXPECT_NE(advice.find(m), std::string::npos) << advice;
  }
  // Refusals of several kinds, none of them above half: no advice.
  api::TrafficTotals mixed;
  // 380 of 400 requests are refused, yet each kind doubled is 380, which is not above 400. The
  // share is judged for one kind at a time, because each has its own cause.
  mixed.requests = 400;
  mixed.refused[index(Refusal::kInvalidToken)] = 190;
  mixed.refused[index(Refusal::kRateLimited)] = 190;
  EXPECT_EQ(TrafficAdvice(mixed), "");
}

TEST_F(TrafficReportTest, BurstOfInvalidTokensAddsTheAdvice) {
  report();
  // 990 * 2 = 1980 is above 1000 and 990 is above the minimum, so the record must carry the
  // advice, as its last attribute.
  count([](api::TrafficTotals& t) {
    t.requests = 1000;
    t.downloads = 10;
    t.refused[index(Refusal::kInvalidToken)] = 990;
  });
  ASSERT_TRUE(report().Report());
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_TRUE(recs[0].contains("advice"));
  EXPECT_EQ(keysOf(recs[0]).back(), "advice");
  // Computes the expected text from the same counts instead of repeating it here.
  api::TrafficTotals burst;
  burst.requests = 1000;
  burst.refused[index(Refusal::kInvalidToken)] = 990;
  EXPECT_EQ(recs[0].at("advice").as_string(), TrafficAdvice(burst));
}

// Run on its own thread with a short interval, reading counters that other
// threads write, then the final record once the context has ended.
TEST(TrafficReportRun, ReportsEachIntervalUntilTheStopThenTheFinalRecord) {
  api::Traffic traffic;
  std::mutex mu;
  std::vector<bj::object> recs;
  TrafficReportConfig cfg;
  cfg.Totals = [&traffic] { return traffic.Totals(); };
  // Short enough that records are likely to be cut while the writers are still counting.
  cfg.Interval = 5 * base::kMillisecond;
  // The sink runs on the report's thread during Run and on the test's thread during Final, while
  // the test reads recs, hence the lock.
  cfg.Logger = std::make_shared<base::Logger>(base::kInfo, [&](std::string_view line) {
    std::lock_guard lock(mu);
    recs.push_back(bj::parse(line).as_object());
  });
  auto report = NewTrafficReport(cfg);
  auto ctx = base::Context::Background();
  std::thread run([&] { report->Run(ctx); });

  // 3 writers with 2000 downloads of 100 bytes each: 6000 downloads and 600000 bytes in all.
  constexpr int kWriters = 3, kEach = 2000;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; i++) {
    writers.emplace_back([&] {
      for (int j = 0; j < kEach; j++) traffic.Download(100, true);
    });
  }
  for (auto& w : writers) w.join();
  // Waits (within a generous bound, for hangs only) for a record that took
  // the last download in.
  auto reported = [&] {
    std::lock_guard lock(mu);
    int64_t sum = 0;
    for (const auto& r : recs) sum += r.at("downloads").as_int64();
    return sum;
  };
  // Gives up after 10000 sleeps of 1 ms, at least 10 seconds; the checks below then fail instead
  // of the test hanging.
  for (int i = 0; i < 10000 && reported() < kWriters * kEach; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ctx->Stop();
  // Run has returned after the join, so no periodic record can take the upload that follows; it
  // must appear in the final one.
  run.join();
  traffic.Upload(42, true);  // during the shutdown
  report->Final();

  std::lock_guard lock(mu);
  // At least one periodic record and the final one; the exact number depends on timing.
  ASSERT_GE(recs.size(), 2u);
  int64_t downloads = 0, bytes = 0;
  // Stops before the last record, which is the final one and is checked separately.
  for (size_t i = 0; i + 1 < recs.size(); i++) {
    EXPECT_FALSE(recs[i].at("final").as_bool());
    EXPECT_GT(recs[i].at("requests").as_int64(), 0);  // no record for an idle interval
    downloads += recs[i].at("downloads").as_int64();
    bytes += recs[i].at("bytes_sent").as_int64();
  }
  // The sums must match exactly: a download lost between two snapshots would make them too small,
  // one counted in two intervals too large.
  EXPECT_EQ(downloads, kWriters * kEach);
  EXPECT_EQ(bytes, 100 * kWriters * kEach);
  const bj::object& last = recs.back();
  EXPECT_TRUE(last.at("final").as_bool());
  // Only the upload made after the loop ended is left for the final record.
  EXPECT_EQ(last.at("requests").as_int64(), 1);
  EXPECT_EQ(last.at("uploads").as_int64(), 1);
  EXPECT_EQ(last.at("bytes_received").as_int64(), 42);
  EXPECT_EQ(last.at("downloads").as_int64(), 0);
}

}  // namespace
}  // namespace tarvelo
