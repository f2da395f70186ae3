// Serving an http::Handler in memory: a request with a scripted body, a
// response writer that records its status, fields, body, writes and deadline
// calls, and runners that take one request through a handler to its end.
// The classes are defined here in full, so that a program that does not link
// this library (a fuzz target) can still drive a handler with them.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "http/handler.h"
#include "http/header.h"

namespace testkit {

// A request for method, path and raw query from 192.0.2.10:50000, with the
// body handed out in pieces.
class FakeRequest : public http::Request {
 public:
  FakeRequest(std::string m, std::string p, std::string q = "") {
    method = std::move(m);
    path = std::move(p);
    raw_query = std::move(q);
    target = path + (raw_query.empty() ? "" : "?" + raw_query);
    remote_addr = "192.0.2.10:50000";
  }

  // The body: each piece is handed out by one or more reads, then `end`.
  std::deque<std::string> pieces;
  base::Error end = http::kEOF;
  // Runs at the start of every read (for instance to move a clock).
  std::function<void()> on_read;
  int reads = 0;

  // Makes body the whole body, declared as the Content-Length when declare.
  void SetBody(std::string body, bool declare = true) {
    if (declare) content_length = static_cast<int64_t>(body.size());
    pieces.clear();
    if (!body.empty()) pieces.push_back(std::move(body));
  }

  boost::asio::awaitable<http::IOResult> Read(std::span<char> buf) override {
    co_return take(buf.data(), buf.size());
  }
  // Counts as a read, like the server's.
  boost::asio::awaitable<http::IOResult> Skip(size_t max) override { co_return take(nullptr, max); }

 private:
  // One read of at most max bytes, into `into` unless it is null.
  http::IOResult take(char* into, size_t max) {
    reads++;
    if (on_read) on_read();
    if (pieces.empty()) return http::IOResult{0, end};
    std::string& front = pieces.front();
    size_t n = std::min(max, front.size());
    if (into != nullptr) std::copy_n(front.data(), n, into);
    if (n == front.size()) {
      pieces.pop_front();
    } else {
      front.erase(0, n);
    }
    return http::IOResult{n, {}};
  }
};

// A request whose body read never completes: it holds the handler in flight
// until the coroutine is destroyed, as a server does at shutdown.
class HangingRequest : public FakeRequest {
 public:
  using FakeRequest::FakeRequest;
  boost::asio::awaitable<http::IOResult> Read(std::span<char>) override {
    reads++;
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      std::chrono::hours(1));
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return http::IOResult{0, http::kEOF};
  }
  boost::asio::awaitable<http::IOResult> Skip(size_t) override { return Read({}); }
};

// A response writer that records what the handler did.
class FakeResponseWriter : public http::ResponseWriter {
 public:
  struct DeadlineCall {
    char which;  // 'r' or 'w'
    base::Time t;
  };

  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    write_header_calls++;
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  boost::asio::awaitable<http::IOResult> Write(std::span<const char> data) override {
    if (status_ == 0) WriteHeader(200);
    writes.push_back(data);
    size_t n = data.size();
    if (accept_bytes && body.size() + n > *accept_bytes) {
      n = *accept_bytes - body.size();
      body.append(data.data(), n);
      co_return http::IOResult{n, base::Error::New("write: broken pipe")};
    }
    body.append(data.data(), n);
    co_return http::IOResult{n, {}};
  }
  base::Error SetReadDeadline(base::Time t) override {
    deadlines.push_back({'r', t});
    return {};
  }
  base::Error SetWriteDeadline(base::Time t) override {
    deadlines.push_back({'w', t});
    return {};
  }

  // The status sent; 0 while none is.
  int status() const { return status_; }
  // The header fields as they were when the status was sent.
  const http::Header& sent() const { return sent_; }

  std::string body;
  std::vector<std::span<const char>> writes;  // what each Write was handed
  std::vector<DeadlineCall> deadlines;
  int write_header_calls = 0;
  // When set, writes fail once this many body bytes have been taken.
  std::optional<size_t> accept_bytes;

 private:
  http::Header header_;
  http::Header sent_;
  int status_ = 0;
};

// Runs one request through the handler to its end; an exception the handler
// throws is thrown again here.
inline void Serve(http::Handler& h, http::ResponseWriter& w, http::Request& r) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, h.ServeHTTP(w, r), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// What a client would receive: the status (200 when the handler set none),
// the fields and the body (none for HEAD).
struct RecordedResponse {
  int status = 0;
  http::Header header;
  std::string body;
};

// Runs handler.ServeHTTP to its end for METHOD TARGET, without a body, with
// the Host field host (and any extra fields) from 127.0.0.1:40000. TARGET may
// be in origin form ("/p?q") or absolute form ("http://h/p?q"); the path is
// percent-decoded.
RecordedResponse Serve(http::Handler& handler, const std::string& method, const std::string& target,
                       const std::string& host, const http::Header& extra = {});

}  // namespace testkit
