/*
 * Turns log calls into JSON records of one line each. Log drops records below the logger's level;
 * Emit builds the whole line from the clock, the level name, the message and the attributes, then
 * hands it to the sink in a single call. Emit takes no lock of its own, so the sink must keep
 * concurrent records apart, as FdSink does with a mutex. ParseLevel and LevelName translate
 * between level numbers and names with an offset, such as "INFO+2".
 */
#include "base/log.h"

#include <errno.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/unicode.h"

namespace base {

// The name is that of the nearest named level at or below, plus the distance. Only levels under
// kDebug get a negative offset: kDebug - 1 is "DEBUG-1", the minus sign coming from to_string.
std::string LevelName(int level) {
  auto with = [](const char* base, int off) {
    std::string s(base);
    if (off > 0) s += "+" + std::to_string(off);
    if (off < 0) s += std::to_string(off);
    return s;
  };
  if (level < kInfo) return with("DEBUG", level - kDebug);
  if (level < kWarn) return with("INFO", level - kInfo);
  if (level < kError) return with("WARN", level - kWarn);
  return with("ERROR", level - kError);
}

// Takes a name in either letter case with an optional signed offset: "warn-1" is kWarn - 1. The
// number is checked before the name, so a text wrong in both reports the number.
Result<int> ParseLevel(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Error::New("slog: level string " + Quote(text) + ": " + why);
  };
  std::string_view name = text;
  int offset = 0;
  size_t i = text.find_first_of("+-");
  if (i != std::string_view::npos) {
    name = text.substr(0, i);
    std::string_view num = text.substr(i);
    std::string_view digits = num.substr(1);
    bool ok = !digits.empty();
    // Checked first because from_chars stops at the first other character without an error and
    // would read "2x" as 2. This also refuses a second sign, as in "+-2".
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    long long v = 0;
    if (ok) {
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The limit keeps v within int for the cast below.
      if (ec == std::errc::result_out_of_range || v > 1000000000LL) {
        return fail("strconv.Atoi: parsing " + Quote(num) + ": value out of range");
      }
    } else {
      return fail("strconv.Atoi: parsing " + Quote(num) + ": invalid syntax");
    }
    offset = static_cast<int>(num[0] == '-' ? -v : v);
  }
  std::string upper;
  for (char c : name) upper.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  int base;
  if (upper == "DEBUG") {
    base = kDebug;
  } else if (upper == "INFO") {
    base = kInfo;
  } else if (upper == "WARN") {
    base = kWarn;
  } else if (upper == "ERROR") {
    base = kError;
  } else {
    return fail("unknown name");
  }
  return base + offset;
}

// Appends s with its quotes. Bytes that do not decode are replaced, so a record can carry
// arbitrary input.
void AppendJSONString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // clang-format off
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
          if (c < 0x20) {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      // clang-format on
      i++;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // Width 1 marks a single byte that did not decode. A properly encoded U+FFFD is three bytes
    // wide and is copied below like other text.
    if (w == 1 && r == 0xfffd) {
      *out += "\xef\xbf\xbd";
    } else if (r == 0x2028 || r == 0x2029) {
      *out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out->append(s.substr(i, w));
    }
    i += w;
  }
  out->push_back('"');
}

namespace {

// to_chars without a precision gives the shortest digits that read back as the same double. Zero
// takes the fixed form.
void AppendDouble(std::string* out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    // Not representable in JSON; written as a string like other loggers do.
    AppendJSONString(out, std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    return;
  }
  // Enough for both forms: fixed is used only below 1e21, so it has at most 21 digits before the
  // point.
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Like encoding/json: "1e-07" is written "1e-7".
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Only exponents -07 to -09 get here, as values from 1e-6 up are written in fixed form.
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out->append(buf, n);
}

}  // namespace

// One overload for each kind of value. A type added to v_ needs its own here, or the call fails to
// compile or picks another by conversion.
void LogValue::AppendJSON(std::string* out) const {
  struct Visitor {
    std::string* out;
    void operator()(const std::string& s) const { AppendJSONString(out, s); }
    void operator()(bool b) const { *out += b ? "true" : "false"; }
    void operator()(int64_t i) const { *out += std::to_string(i); }
    void operator()(uint64_t i) const { *out += std::to_string(i); }
    void operator()(double d) const { AppendDouble(out, d); }
    // The bare tick count as a number, not the text of FormatDuration.
    void operator()(Duration d) const { *out += std::to_string(d.count()); }
    void operator()(const Time& t) const { AppendJSONString(out, FormatRFC3339Local(t)); }
    void operator()(const UtcTime& t) const { AppendJSONString(out, FormatRFC3339Utc(t.t)); }
    void operator()(const StringList& l) const {
      // A null list is written as null, an empty one as [].
      if (!l) {
        *out += "null";
        return;
      }
      out->push_back('[');
      for (size_t i = 0; i < l->size(); i++) {
        if (i) out->push_back(',');
        AppendJSONString(out, (*l)[i]);
      }
      out->push_back(']');
    }
  };
  std::visit(Visitor{out}, v_);
}

Logger::Logger(int level, Sink sink, Clock clock)
    : level_(level), sink_(std::move(sink)), clock_(std::move(clock)) {}

// Each call makes a sink with its own mutex, so two loggers made here do not lock each other out;
// share one logger to keep records whole.
std::shared_ptr<Logger> Logger::Stdout(int level) {
  return std::make_shared<Logger>(level, FdSink(STDOUT_FILENO));
}

void Logger::Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  Emit(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(int level, std::string_view msg, const std::vector<Attr>& attrs) {
  if (!Enabled(level)) return;
  Emit(level, msg, attrs.data(), attrs.size());
}

// Does not check the level; both Log overloads do so first. Attributes follow in the given order,
// and repeated keys are written as they come.
void Logger::Emit(int level, std::string_view msg, const Attr* attrs, size_t n) {
  std::string line;
  line.reserve(128);
  line += "{\"time\":";
  // Read before the sink takes its lock, so records of different threads can appear slightly out
  // of time order.
  AppendJSONString(&line, FormatRFC3339Local(clock_()));
  line += ",\"level\":";
  AppendJSONString(&line, LevelName(level));
  line += ",\"msg\":";
  AppendJSONString(&line, msg);
  for (size_t i = 0; i < n; i++) {
    line.push_back(',');
    AppendJSONString(&line, attrs[i].key);
    line.push_back(':');
    attrs[i].value.AppendJSON(&line);
  }
  line += "}\n";
  sink_(line);
}

// The returned function holds a reference that keeps the logger alive. If no shared_ptr owns the
// logger, owner is null and the logger must outlive the function.
std::function<void(std::string_view)> Logger::LineWriter() {
  std::shared_ptr<Logger> owner = weak_from_this().lock();
  return [this, owner = std::move(owner)](std::string_view line) {
    // Emit ends the record itself; a line feed left here would show up as "\n" in the message.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    Log(kInfo, line);
  };
}

Logger::Sink FdSink(int fd) {
  // Held by shared_ptr because std::function copies its target and a mutex cannot be copied; all
  // copies of the sink use the same lock.
  auto mu = std::make_shared<std::mutex>();
  return [fd, mu](std::string_view rec) {
    std::lock_guard<std::mutex> lock(*mu);
    const char* p = rec.data();
    size_t left = rec.size();
    // write may take only part of the record, so the rest is sent under the same lock. An
    // interrupted call is repeated; after another error the rest of the record is dropped without
    // a report.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

}  // namespace base
