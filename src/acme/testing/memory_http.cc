/*
 * Runs an http::Handler without a socket. Serve builds a request from its arguments, spawns the
 * handler's coroutine on an io_context of its own and runs that until no work is left; what the
 * handler sends gathers in MemoryWriter::resp, which is moved to the caller.
 */
#include "acme/testing/memory_http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace acme::testing {

namespace {

class MemoryRequest final : public http::Request {
 public:
  boost::asio::awaitable<http::IOResult> Read(std::span<char>) override {
    co_return http::IOResult{0, http::kEOF};
  }
};

class MemoryWriter final : public http::ResponseWriter {
 public:
  explicit MemoryWriter(bool head) : head_(head) {}
  http::Header& header() override { return resp.header; }
  void WriteHeader(int status) override {
    // The first status wins, with 0 meaning none yet: after a 404, the implicit 200 of Write
    // changes nothing.
    if (resp.status == 0) resp.status = status;
  }
  boost::asio::awaitable<http::IOResult> Write(std::span<const char> data) override {
    WriteHeader(200);
    // For HEAD the bytes are dropped but still reported as written, so the handler sees no short
    // write.
    if (!head_) resp.body.append(data.data(), data.size());
    co_return http::IOResult{data.size(), {}};
  }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

  RecordedResponse resp;

 private:
  bool head_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits, else the % is copied as it stands: "%2F" gives 2 * 16 + 15 =
    // 47, a slash, while "%2" stays "%2".
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

RecordedResponse Serve(http::Handler& handler, const std::string& method, const std::string& target,
                       const std::string& host, const http::Header& extra) {
  MemoryRequest req;
  req.method = method;
  req.target = target;
  req.host = host;
  req.remote_addr = "127.0.0.1:40000";
  std::string_view t = target;
  std::string_view path_part = t;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    // Starts past the "//", or the search would stop at the scheme's own slashes.
    size_t slash = t.find('/', t.find("//") + 2);
    path_part = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = path_part.find('?');
  // The split comes before decoding, so an escaped %3F stays in the path. Without a '?' q is npos
  // and substr takes the whole part.
  req.path = percentDecode(path_part.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(path_part.substr(q + 1));
  req.header.Set("Host", host);
  for (const auto& f : extra.Fields()) req.header.Add(f.name, f.value);

  MemoryWriter w(method == "HEAD");
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler.ServeHTTP(w, req), boost::asio::detached);
  io.run();
  if (w.resp.status == 0) w.resp.status = 200;
  return std::move(w.resp);
}

}  // namespace acme::testing
