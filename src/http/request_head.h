// A quick parse of the common request head, tried before Beast's parser
// (request_parser.h): a request line of HTTP/1.0 or HTTP/1.1 and field lines
// of printable ASCII, complete in the input. It goes over the head once,
// where Beast's parser goes over it more than once and looks each field name
// up in its table of names.
//
// It accepts only heads that Beast's parser accepts, with the same method,
// target, version, fields and framing, and declines every other head
// (incomplete, over the size limit, malformed, or of a kind it leaves to
// Beast: a body in chunks or a Transfer-Encoding of any kind, folded lines,
// bytes outside printable ASCII in a value, a Connection field other than
// "close" or "keep-alive", Upgrade, Proxy-Connection, a second
// Content-Length, or one with leading zeros or of more than 18 digits). The
// server then parses that head with Beast's parser from its first byte.
// Internal to the server; a pure function, which a fuzz target holds to
// Beast's parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/header.h"

namespace http {

struct QuickHead {
  std::string_view method;
  std::string_view target;
  int version = 11;  // 10 or 11
  bool keep_alive = true;
  std::optional<uint64_t> content_length;
  int host_fields = 0;
  size_t size = 0;  // bytes of the head, its empty line included
};

// Parses the head at the start of in, of at most limit bytes, and adds its
// fields to *fields (values without the white space around them); false
// when it declines, when out and the fields added are to be ignored.
bool QuickParseHead(std::string_view in, size_t limit, QuickHead* out, Header* fields);

}  // namespace http
