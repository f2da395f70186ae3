/*
 * Tests the logger by comparing whole output lines, byte for byte. Loggers get a fixed clock and
 * mostly write into a Capture, so the expected text is fully known. The fixture pins the time zone
 * to UTC, because the time member is written in local time. The last logger test uses a real pipe
 * and several threads instead, then parses what was read back. Level names and string escaping are
 * tested without a logger.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

// Nanoseconds in one second, for building the Unix times that the fixed clocks return.
constexpr int64_t kSec = 1000000000;

// Records every record the logger writes, in order.
struct Capture {
  std::vector<std::string> records;
  // The sink points back at this object, so the Capture must outlive the logger and stay where it
  // is; tests declare it first.
  Logger::Sink Sink() {
    // The record is copied, since the view refers to a string that is gone once the logger's call
    // ends.
    return [this](std::string_view r) { records.emplace_back(r); };
  }
};

// Saves TZ, sets it to UTC for the test and puts it back afterwards. The environment belongs to
// the whole process, so a changed zone would otherwise reach later tests.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before setenv, which may make the pointer from getenv stale.
    if (const char* tz = getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "UTC0", 1);
    // Makes the C library take up the new TZ value.
    tzset();
  }
  void TearDown() override {
    if (old_tz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_tz_.c_str(), 1);
    }
    tzset();
  }
  Clock Fixed(int64_t ns) {
    return [ns] { return Time::FromUnixNanos(ns); };
  }
  std::string old_tz_;
};

TEST_F(LoggerTest, RecordLayout) {
  Capture cap;
  // The fraction is 123400000 ns, which prints as .1234 because trailing zeros are dropped.
  Logger log(kInfo, cap.Sink(), Fixed(1781532538 * kSec + 123400000));
  log.Info("starting", {{"version", "0.7.0"},
                        {"domain", std::string("speed.example.com")},
                        {"account", ""},
                        {"allow_cidrs", StringList()},
                        {"behind_proxy", false}});
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(cap.records[0],
            R"({"time":"2026-06-15T14:08:58.1234Z","level":"INFO","msg":"starting",)"
            R"("version":"0.7.0","domain":"speed.example.com","account":"",)"
            R"("allow_cidrs":null,"behind_proxy":false})"
            "\n");
}

TEST_F(LoggerTest, ValueForms) {
  Capture cap;
  Logger log(kDebug, cap.Sink(), Fixed(1781532538 * kSec));
  const Error err = Wrap("get \"x\": ", Error::New("timeout"));
  // The literals are split after \x01 and \xff because a hex escape takes in every hex digit that
  // follows, and the next letters, d and b, are hex digits.
  log.Warn("values", {{"html", "<a href=\"x\">&</a>"},
                      {"ctl",
                       "tab\tnl\nnul\x01"
                       "del\x7f"},
                      {"utf8", "ol\xc3\xa1 \xe2\x80\xa8"},
                      {"bad",
                       "a\xff"
                       "b"},
                      {"int", -42},
                      {"big", 50000000000LL},
                      {"u", 18446744073709551615ULL},
                      {"dur", 1500 * kMillisecond},
                      {"retry_in", 30 * kMinute},
                      {"t", Time::FromUnixNanos(1781532538 * kSec + 5)},
                      {"utc", UtcTime{Time::FromUnixNanos(1781532538 * kSec)}},
                      {"err", err},
                      {"list", std::vector<std::string>{"10.1.2.3/8", "::1/128"}},
                      {"empty_list", std::vector<std::string>{}},
                      {"yes", true}});
  ASSERT_EQ(cap.records.size(), 1u);
  // U+2028 is escaped while the accented letter and DEL stay raw, and the stray 0xff byte becomes
  // U+FFFD. The 1500 ms duration is written as 1500000000 nanoseconds.
  EXPECT_EQ(cap.records[0],
            R"({"time":"2026-06-15T14:08:58Z","level":"WARN","msg":"values",)"
            R"("html":"<a href=\"x\">&</a>","ctl":"tab\tnl\nnul\u0001del)"
            "\x7f"
            R"(",)"
            R"("utf8":"ol)"
            "\xc3\xa1"
            R"( \u2028","bad":"a)"
            "\xef\xbf\xbd"
            R"(b",)"
            R"("int":-42,"big":50000000000,"u":18446744073709551615,)"
            R"("dur":1500000000,"retry_in":1800000000000,)"
            R"("t":"2026-06-15T14:08:58.000000005Z","utc":"2026-06-15T14:08:58Z",)"
            R"("err":"get \"x\": timeout","list":["10.1.2.3/8","::1/128"],"empty_list":[],)"
            R"("yes":true})"
            "\n");
}

TEST_F(LoggerTest, Doubles) {
  // Covers both sides of the switch in notation: 1e21 is the first large value in exponent form,
  // and 1e-7 lies under the lower bound of 1e-6. The exponent loses its zero in 1e-7 but keeps
  // both digits in 1.5e-10.
  const std::vector<std::pair<double, std::string>> cases = {
      {20, "20"},
      {0.001, "0.001"},
      {-2.5, "-2.5"},
      {0, "0"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123456789.5, "123456789.5"},
      {1.5e-10, "1.5e-10"},
  };
  for (const auto& [d, want] : cases) {
    std::string out;
    LogValue(d).AppendJSON(&out);
    EXPECT_EQ(out, want) << d;
  }
}

TEST_F(LoggerTest, LocalTimeOffset) {
  // In a POSIX TZ value a positive number means west of Greenwich, so BRT3 is -03:00 and 14:08:58
  // UTC shows as 11:08:58. TearDown restores the zone.
  setenv("TZ", "BRT3", 1);
  tzset();
  Capture cap;
  Logger log(kInfo, cap.Sink(), Fixed(1781532538 * kSec));
  log.Info("x", {{"t", Time::FromUnixNanos(0)}, {"u", UtcTime{Time::FromUnixNanos(0)}}});
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(cap.records[0], R"({"time":"2026-06-15T11:08:58-03:00","level":"INFO","msg":"x",)"
                            R"("t":"1969-12-31T21:00:00-03:00","u":"1970-01-01T00:00:00Z"})"
                            "\n");
}

TEST_F(LoggerTest, ThresholdAndLevelNames) {
  Capture cap;
  // A threshold of 2 lies between INFO (0) and WARN (4), so plain INFO is dropped and INFO+2 is
  // the lowest level kept.
  Logger log(kInfo + 2, cap.Sink(), Fixed(0));
  EXPECT_FALSE(log.Enabled(kInfo));
  EXPECT_TRUE(log.Enabled(kInfo + 2));
  log.Info("dropped");
  log.Debug("dropped");
  log.Log(kInfo + 2, "kept");
  log.Warn("warn");
  log.Error("error", {{"k", 1}});
  log.Log(kError + 4, "very");
  std::vector<std::string> want = {
      R"({"time":"1970-01-01T00:00:00Z","level":"INFO+2","msg":"kept"})"
      "\n",
      R"({"time":"1970-01-01T00:00:00Z","level":"WARN","msg":"warn"})"
      "\n",
      R"({"time":"1970-01-01T00:00:00Z","level":"ERROR","msg":"error","k":1})"
      "\n",
      R"({"time":"1970-01-01T00:00:00Z","level":"ERROR+4","msg":"very"})"
      "\n",
  };
  EXPECT_EQ(cap.records, want);
  EXPECT_EQ(log.level(), 2);
}

TEST(LevelTest, Names) {
  // Includes the values just before a named level: 3 is still INFO+3 and 7 is still WARN+3.
  const std::vector<std::pair<int, std::string>> cases = {
      {-8, "DEBUG-4"}, {-5, "DEBUG-1"}, {-4, "DEBUG"}, {-3, "DEBUG+1"},
      {-1, "DEBUG+3"}, {0, "INFO"},     {2, "INFO+2"}, {3, "INFO+3"},
      {4, "WARN"},     {7, "WARN+3"},   {8, "ERROR"},  {12, "ERROR+4"},
  };
  for (const auto& [level, want] : cases) EXPECT_EQ(LevelName(level), want);
}

TEST(LevelTest, Parse) {
  // A zero offset and leading zeros are accepted.
  const std::vector<std::pair<std::string, int>> ok = {
      {"debug", -4}, {"DEBUG", -4},    {"info", 0},     {"Info", 0},
      {"WARN", 4},   {"wArN", 4},      {"error", 8},    {"info+2", 2},
      {"WARN-1", 3}, {"error+10", 18}, {"debug-0", -4}, {"info+02", 2},
  };
  for (const auto& [in, want] : ok) {
    auto r = ParseLevel(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << in;
  }
  // The offset is examined before the name, and spaces are not trimmed. For "+1" the offset is
  // good but the name is empty, hence unknown name. The last number has twenty digits and
  // overflows long long.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", R"(slog: level string "": unknown name)"},
      {"verbose", R"(slog: level string "verbose": unknown name)"},
      {" info", R"(slog: level string " info": unknown name)"},
      {"warning", R"(slog: level string "warning": unknown name)"},
      {"+1", R"(slog: level string "+1": unknown name)"},
      {"info+", R"(slog: level string "info+": strconv.Atoi: parsing "+": invalid syntax)"},
      {"info+x", R"(slog: level string "info+x": strconv.Atoi: parsing "+x": invalid syntax)"},
      {"info+-1", R"(slog: level string "info+-1": strconv.Atoi: parsing "+-1": invalid syntax)"},
      {"info+99999999999999999999",
       R"(slog: level string "info+99999999999999999999": strconv.Atoi: parsing "+99999999999999999999": value out of range)"},
  };
  for (const auto& [in, want] : bad) {
    auto r = ParseLevel(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST_F(LoggerTest, OneSinkCallPerRecord) {
  Capture cap;
  Logger log(kDebug, cap.Sink(), Fixed(0));
  // Far larger than the space the logger reserves for a line, so the string must grow and still
  // reach the sink in one call.
  std::string big(100000, 'x');
  log.Info("big", {{"payload", big}});
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(
      cap.records[0],
      R"({"time":"1970-01-01T00:00:00Z","level":"INFO","msg":"big","payload":")" + big + "\"}\n");
}

TEST_F(LoggerTest, LineWriter) {
  Capture cap;
  Logger log(kInfo, cap.Sink(), Fixed(0));
  // This logger lives on the stack, so the writer does not keep it alive and may be called only
  // while log exists.
  auto w = log.LineWriter();
  w("http: TLS handshake error from 127.0.0.1:5000: EOF\n");
  w("no newline");
  std::vector<std::string> want = {
      R"({"time":"1970-01-01T00:00:00Z","level":"INFO","msg":"http: TLS handshake error from 127.0.0.1:5000: EOF"})"
      "\n",
      R"({"time":"1970-01-01T00:00:00Z","level":"INFO","msg":"no newline"})"
      "\n",
  };
  EXPECT_EQ(cap.records, want);
}

// A server's error log may outlive the code that set it up: the writer keeps
// a shared logger alive.
TEST_F(LoggerTest, LineWriterKeepsSharedLoggerAlive) {
  Capture cap;
  auto log = std::make_shared<Logger>(kInfo, cap.Sink(), Fixed(0));
  auto w = log->LineWriter();
  std::weak_ptr<Logger> weak = log;
  // From here the writer holds the only owning reference.
  log.reset();
  EXPECT_FALSE(weak.expired());
  w("late\n");
  EXPECT_EQ(cap.records, std::vector<std::string>{
                             R"({"time":"1970-01-01T00:00:00Z","level":"INFO","msg":"late"})"
                             "\n"});
  // Dropping the function releases that reference and destroys the logger.
  w = nullptr;
  EXPECT_TRUE(weak.expired());
}

// Many threads logging through one fd sink: every line read back is one whole
// record.
TEST_F(LoggerTest, FdSinkWritesWholeRecordsUnderConcurrency) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // The reader has to run alongside the writers: a pipe holds a limited amount, and they would
  // block forever once it was full.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    Logger log(kInfo, FdSink(fds[1]), Fixed(0));
    constexpr int kThreads = 8, kRecords = 200;
    // A pipe keeps a write whole by itself only up to PIPE_BUF bytes, so at this size it is the
    // sink's mutex that keeps records apart.
    std::string payload(10000, 'p');  // larger than PIPE_BUF
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; i++) log.Info("rec", {{"t", t}, {"i", i}, {"p", payload}});
      });
    }
    // The writers must finish before the logger and the pipe's write end go away.
    for (auto& th : threads) th.join();
  }
  // Closing the only write end gives the reader its end of file; joining it first would wait
  // forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  int lines = 0;
  size_t start = 0;
  // The next record number expected from each of the 8 threads. Threads may mix in any order, but
  // the numbers of one thread must rise by one.
  std::vector<int> next(8, 0);
  while (start < got.size()) {
    size_t nl = got.find('\n', start);
    // Data without a final line feed would be a cut record.
    ASSERT_NE(nl, std::string::npos);
    boost::system::error_code ec;
    auto v = boost::json::parse(got.substr(start, nl - start), ec);
    // Shows at most 200 characters, since a record holds a payload of 10000.
    ASSERT_FALSE(ec) << got.substr(start, std::min<size_t>(nl - start, 200));
    const auto& o = v.as_object();
    int t = static_cast<int>(o.at("t").as_int64());
    EXPECT_EQ(o.at("i").as_int64(), next[t]++);  // each thread's records in order
    lines++;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 8 * 200);
}

TEST(JSONStringTest, Escapes) {
  std::string out;
  AppendJSONString(&out, "\"\\\b\f\x1f\xe2\x80\xa9<>&\xc3");
  EXPECT_EQ(out, R"("\"\\\u0008\u000c\u001f\u2029<>&)"
                 "\xef\xbf\xbd"
                 "\"");
}

}  // namespace
}  // namespace base
