// Helpers shared by the fuzz targets: splitting an input into fields, a fixed
// clock, a logger that insists on well-formed records, and a check that stops
// the run on a broken invariant.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/time.h"

namespace fuzz {

// Stops the run (libFuzzer records the input) when an invariant is broken.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

inline std::string_view View(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The pieces of text between separators (empty pieces kept).
inline std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = text.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(text);
      return out;
    }
    out.push_back(text.substr(0, i));
    text.remove_prefix(i + 1);
  }
}

// Takes the first byte of *text (0 when empty) as a selector.
inline uint8_t TakeByte(std::string_view* text) {
  if (text->empty()) return 0;
  uint8_t b = static_cast<uint8_t>(text->front());
  text->remove_prefix(1);
  return b;
}

// 2026-01-01T00:00:00Z: the "now" of every target.
inline constexpr int64_t kNowUnix = 1767225600;

inline base::Clock FixedClock() {
  return [] { return base::Time::FromUnix(kNowUnix); };
}

// A debug-level logger whose every record must be one JSON object on one
// line; records are otherwise discarded.
inline base::LoggerPtr CheckingLogger() {
  return std::make_shared<base::Logger>(
      base::kDebug,
      [](std::string_view record) {
        FUZZ_CHECK(!record.empty() && record.back() == '\n');
        std::string_view line = record.substr(0, record.size() - 1);
        FUZZ_CHECK(line.find('\n') == std::string_view::npos);
        boost::system::error_code ec;
        boost::json::value v =
            boost::json::parse(boost::json::string_view(line.data(), line.size()), ec);
        FUZZ_CHECK(!ec && v.is_object());
      },
      FixedClock());
}

// Whether text is one JSON value.
inline bool IsJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  return !ec;
}

}  // namespace fuzz
