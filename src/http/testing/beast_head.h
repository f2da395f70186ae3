// Test support: a request head as Beast's parser (request_parser.h) reads
// it, given whole in one piece, to hold the quick parse (request_head.h) to.
#pragma once

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_head.h"
#include "http/request_parser.h"

namespace http::testing {

struct ParsedHead {
  std::string method, target;
  int version = 0;
  bool keep_alive = false;
  bool chunked = false;
  std::optional<uint64_t> content_length;
  int host_fields = 0;
  size_t size = 0;
  std::vector<std::pair<std::string, std::string>> fields;

  bool operator==(const ParsedHead&) const = default;
};

// What Beast's parser makes of the head at the start of in (limit as the
// server sets it), or nullopt when it fails or needs more.
inline std::optional<ParsedHead> BeastHead(std::string_view in, size_t limit) {
  struct headOnly : Request {
    boost::asio::awaitable<IOResult> Read(std::span<char>) override { co_return IOResult{}; }
  } req;
  RequestParser p(&req);
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
  p.body_limit(boost::none);
  boost::beast::error_code ec;
  size_t n = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
  if (ec || !p.is_header_done() || n > limit) return std::nullopt;
  ParsedHead h{req.method,      req.target, p.version(), p.keep_alive(), p.chunked(), {},
               p.host_fields(), n,          {}};
  if (auto cl = p.content_length()) h.content_length = *cl;
  for (const auto& f : req.header.Fields()) h.fields.emplace_back(f.name, f.value);
  return h;
}

// The same of the quick parse, or nullopt when it declines.
inline std::optional<ParsedHead> QuickHeadOf(std::string_view in, size_t limit) {
  QuickHead q;
  Header fields;
  if (!QuickParseHead(in, limit, &q, &fields)) return std::nullopt;
  ParsedHead h{std::string(q.method),
               std::string(q.target),
               q.version,
               q.keep_alive,
               false,
               q.content_length,
               q.host_fields,
               q.size,
               {}};
  for (const auto& f : fields.Fields()) h.fields.emplace_back(f.name, f.value);
  return h;
}

}  // namespace http::testing
