// In-memory fakes of the HTTP handler contract for the api tests: a request
// with a scripted body, a response writer that records everything, a clock
// that moves only when told to, and a log capture.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "http/handler.h"
#include "testing/clock.h"
#include "testing/log_capture.h"

namespace api::testing {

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

  void SetBody(std::string body, bool declare = true) {
    if (declare) content_length = static_cast<int64_t>(body.size());
    pieces.clear();
    if (!body.empty()) pieces.push_back(std::move(body));
  }

  boost::asio::awaitable<http::IOResult> Read(std::span<char> buf) override {
    reads++;
    if (on_read) on_read();
    if (pieces.empty()) co_return http::IOResult{0, end};
    std::string& front = pieces.front();
    size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    if (n == front.size()) {
      pieces.pop_front();
    } else {
      front.erase(0, n);
    }
    co_return http::IOResult{n, {}};
  }
};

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

// Runs one request through the handler to its end.
inline void Serve(http::Handler& h, http::ResponseWriter& w, http::Request& r) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, h.ServeHTTP(w, r), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

using testkit::FakeClock;
using testkit::LogCapture;

}  // namespace api::testing
