#include "http/response_head.h"

#include <array>
#include <charconv>
#include <cstring>

#include "http/status_text.h"
#include "http/wire.h"

namespace http {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kVersion = "HTTP/1.1 ";
constexpr std::string_view kCRLF = "\r\n";

void appendInt(std::string* out, int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out->append(buf, static_cast<size_t>(end - buf));
}

void appendStatusLine(std::string* out, int status) {
  out->append(kVersion);
  appendInt(out, status);
  out->push_back(' ');
  std::string_view reason = StatusText(status);
  if (reason.empty()) {
    out->append("status code "sv);
    appendInt(out, status);
  } else {
    out->append(reason);
  }
  out->append(kCRLF);
}

// The status lines of the codes with a standard reason phrase, made once.
class statusLines {
 public:
  statusLines() {
    for (int code = 100; code < kCodes; code++) {
      if (!StatusText(code).empty()) appendStatusLine(&lines_[code], code);
    }
  }
  std::string_view Get(int status) const {
    if (status < 0 || status >= kCodes) return {};
    return lines_[status];
  }

 private:
  static constexpr int kCodes = 600;
  std::array<std::string, kCodes> lines_;
};

void appendValue(std::string* out, std::string_view v) {
  // A line break inside a value would end the field early.
  if (v.find('\r') == std::string_view::npos && v.find('\n') == std::string_view::npos) {
    out->append(v);
    return;
  }
  for (char c : v) out->push_back((c == '\r' || c == '\n') ? ' ' : c);
}

}  // namespace

std::string_view StatusLine(int status, std::string* scratch) {
  static const statusLines lines;
  std::string_view line = lines.Get(status);
  if (!line.empty()) return line;
  scratch->clear();
  appendStatusLine(scratch, status);
  return *scratch;
}

void AppendResponseHead(std::string* out, const ResponseFraming& framing, const Header& header) {
  std::string scratch;
  out->append(StatusLine(framing.status, &scratch));
  bool has_date = false;
  for (const auto& f : header.Fields()) {
    if (NameEquals(f.name, "Transfer-Encoding") || NameEquals(f.name, "Connection")) continue;
    if (!framing.body_allowed && framing.status != 304 && NameEquals(f.name, "Content-Length")) {
      continue;
    }
    if (!has_date && NameEquals(f.name, "Date")) has_date = true;
    out->append(f.name);
    out->append(": "sv);
    appendValue(out, f.value);
    out->append(kCRLF);
  }
  if (!has_date) {
    out->append("Date: "sv);
    AppendHTTPDate(out);
    out->append(kCRLF);
  }
  if (framing.content_length >= 0) {
    out->append("Content-Length: "sv);
    appendInt(out, framing.content_length);
    out->append(kCRLF);
  }
  if (framing.chunked) out->append("Transfer-Encoding: chunked\r\n"sv);
  if (framing.close) {
    out->append("Connection: close\r\n"sv);
  } else if (framing.keep_alive) {
    out->append("Connection: keep-alive\r\n"sv);
  }
  out->append(kCRLF);
}

}  // namespace http
