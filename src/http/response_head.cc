#include "http/response_head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// Writes the head into room made once, instead of growing the text piece
// by piece.
class headWriter {
 public:
  explicit headWriter(char* p) : begin_(p), p_(p) {}
  char* end() const { return p_; }

  void Put(std::string_view s) {
    if (s.empty()) return;  // an empty field value has no text at all
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void PutField(std::string_view name, std::string_view value) {
    Put(name);
    *p_++ = ':';
    *p_++ = ' ';
    char* v = p_;
    Put(value);
    // A line break inside a value would end the field early.
    if (!value.empty() && lineBreakIn(v)) {
      std::replace_if(
          v, p_, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    }
    *p_++ = '\r';
    *p_++ = '\n';
  }
  void PutInt(int64_t v) { p_ = std::to_chars(p_, p_ + 20, v).ptr; }

 private:
  // Whether the text written from v on holds a CR or an LF, sixteen bytes at
  // a time. The last piece is looked at through the sixteen bytes that end
  // it, which the head written before it provides (a status line alone is
  // longer).
  bool lineBreakIn(const char* v) const {
#ifdef __SSE2__
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    auto breaks = [&](const char* at) -> unsigned {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      return static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf))));
    };
    for (; p_ - v >= 16; v += 16) {
      if (breaks(v) != 0) return true;
    }
    if (v == p_) return false;
    if (p_ - begin_ >= 16) return (breaks(p_ - 16) >> (16 - (p_ - v))) != 0;
#endif
    const auto n = static_cast<size_t>(p_ - v);
    return std::memchr(v, '\r', n) != nullptr || std::memchr(v, '\n', n) != nullptr;
  }

  char* const begin_;
  char* p_;
};

// Room for the fields the server adds: Date, Content-Length (at most 19
// digits), Transfer-Encoding, Connection and the empty line.
constexpr size_t kServerFieldRoom = 160;

}  // namespace

std::string_view StatusLine(int status, std::string* scratch) {
  static const statusLines lines;
  std::string_view line = lines.Get(status);
  if (!line.empty()) return line;
  scratch->clear();
  appendStatusLine(scratch, status);
  return *scratch;
}

void AppendResponseHead(std::string* out, const ResponseFraming& framing, const Header& header,
                        size_t then) {
  std::string scratch;
  const std::string_view status = StatusLine(framing.status, &scratch);
  // Every field of the handler counted: some are left out below.
  size_t room = status.size() + kServerFieldRoom + then;
  for (const auto& f : header.Fields()) room += f.name.size() + f.value.size() + 4;
  const size_t start = out->size();
  out->resize(start + room);
  headWriter w(out->data() + start);

  w.Put(status);
  bool has_date = false;
  const bool drop_length = !framing.body_allowed && framing.status != 304;
  // Fields the server frames itself are left out; a Date of the handler's
  // is kept.
  auto plain = [&](const HeaderField& f) {
    if (NameEquals(f.name, "Transfer-Encoding") || NameEquals(f.name, "Connection")) return false;
    if (drop_length && NameEquals(f.name, "Content-Length")) return false;
    if (!has_date && NameEquals(f.name, "Date")) has_date = true;
    return true;
  };
  // A run of fixed fields, made once, goes as one piece when every one of
  // them is written as it is.
  size_t fixed_at = 0;
  const FixedFields* fixed = header.FixedRun(&fixed_at);
  if (fixed != nullptr) {
    for (const HeaderField& f : fixed->Fields()) {
      if (!plain(f)) fixed = nullptr;
    }
  }
  const FieldList& fields = header.Fields();
  for (size_t i = 0; i < fields.size(); i++) {
    if (fixed != nullptr && i == fixed_at) {
      w.Put(fixed->Lines());
      i += fixed->Fields().size() - 1;
      continue;
    }
    if (plain(fields[i])) w.PutField(fields[i].name, fields[i].value);
  }
  if (!has_date) w.PutField("Date", HTTPDate());
  if (framing.content_length >= 0) {
    w.Put("Content-Length: "sv);
    w.PutInt(framing.content_length);
    w.Put(kCRLF);
  }
  if (framing.chunked) w.Put("Transfer-Encoding: chunked\r\n"sv);
  if (framing.close) {
    w.Put("Connection: close\r\n"sv);
  } else if (framing.keep_alive) {
    w.Put("Connection: keep-alive\r\n"sv);
  }
  w.Put(kCRLF);
  out->resize(static_cast<size_t>(w.end() - out->data()));
}

}  // namespace http
