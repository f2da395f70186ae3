// The JSON-lines logger.
//
// Each record is one JSON object on one line, written with a single write:
//   {"time":"2026-12-15T14:08:58.123+01:00","level":"INFO","msg":"starting","version":"0.7.0",...}
// Members: time (RFC 3339, local time, up to nine fraction digits), level,
// msg, then the attributes in the order given. Strings are JSON strings with
// "<", ">" and "&" left as they are; a Duration is an integer count of
// nanoseconds; a Time is an RFC 3339 text (UtcTime for UTC); an Error is its
// text; a StringList is a JSON array, or null when never given.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

enum Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or the lower name with an offset
// ("INFO+2", "DEBUG-1").
std::string LevelName(int level);
// A level name in any letter case, optionally followed by a signed whole
// number that shifts it ("warn", "INFO+2", "Error-1").
Result<int> ParseLevel(std::string_view text);

struct UtcTime {
  Time t;
};
using StringList = std::optional<std::vector<std::string>>;

class LogValue {
 public:
  LogValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  LogValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  LogValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  LogValue(bool b) : v_(b) {}                           // NOLINT
  LogValue(int i) : v_(int64_t{i}) {}                   // NOLINT
  LogValue(long i) : v_(int64_t{i}) {}                  // NOLINT
  LogValue(long long i) : v_(int64_t{i}) {}             // NOLINT
  LogValue(unsigned long i) : v_(uint64_t{i}) {}        // NOLINT
  LogValue(unsigned long long i) : v_(uint64_t{i}) {}   // NOLINT
  LogValue(double d) : v_(d) {}                         // NOLINT
  LogValue(Duration d) : v_(d) {}                       // NOLINT
  LogValue(Time t) : v_(t) {}                           // NOLINT: local time
  LogValue(UtcTime t) : v_(t) {}                        // NOLINT
  LogValue(const Error& e) : v_(e.Text()) {}            // NOLINT
  LogValue(StringList l) : v_(std::move(l)) {}          // NOLINT

  LogValue(std::vector<std::string> l) : v_(StringList(std::move(l))) {}  // NOLINT

  void AppendJSON(std::string* out) const;

 private:
  std::variant<std::string, bool, int64_t, uint64_t, double, Duration, Time, UtcTime, StringList>
      v_;
};

struct Attr {
  std::string key;
  LogValue value;
};

// Appends s as a JSON string (quotes included), escaping '"', '\\', control
// characters, U+2028 and U+2029; invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string* out, std::string_view s);

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // Receives one whole record, with its final line feed.
  using Sink = std::function<void(std::string_view record)>;

  Logger(int level, Sink sink, Clock clock = SystemClock());
  // A logger writing to standard output.
  static std::shared_ptr<Logger> Stdout(int level);

  int level() const { return level_; }
  bool Enabled(int level) const { return level >= level_; }

  void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Log(int level, std::string_view msg, const std::vector<Attr>& attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(kError, msg, attrs);
  }

  // A line writer for an HTTP server's error log: each line (without its
  // final line feed) becomes one INFO record without attributes. A logger
  // held by a shared_ptr is kept alive by the writer (a server may outlive
  // the code that set it up); any other logger must outlive the writer.
  std::function<void(std::string_view line)> LineWriter();

 private:
  void Emit(int level, std::string_view msg, const Attr* attrs, size_t n);
  int level_;
  Sink sink_;
  Clock clock_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// A sink that writes each record with one write(2) to fd, serialised by a
// mutex so records never interleave.
Logger::Sink FdSink(int fd);

}  // namespace base
