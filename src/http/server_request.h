// The request of one server connection and the reading of its body (sized or
// chunked, with "100 Continue" when the client asked for it). Internal to the
// server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "http/handler.h"

namespace http {

class ServerConn;

class ServerRequest final : public Request {
 public:
  // How the body is framed.
  enum class Mode { kNone, kLength, kChunked };

  explicit ServerRequest(ServerConn* conn) : conn_(conn) {}

  // Forgets the previous request before the next header is read.
  void Reset() {
    method.clear();
    path.clear();
    raw_query.clear();
    target.clear();
    header.Clear();
    host.clear();
    content_length = -1;
    mode_ = Mode::kNone;
    remaining_ = 0;
    done_ = true;
    err_ = {};
    expect_continue_ = false;
    continue_sent_ = false;
  }

  // Sets the framing of the body once the header is read. `remaining`: for
  // kLength, the bytes still to come; `done`: there is no body left to read.
  void SetBody(Mode mode, uint64_t remaining, bool done) {
    mode_ = mode;
    remaining_ = remaining;
    done_ = done;
  }
  // The client waits for "100 Continue" before it sends the body.
  void ExpectContinue() { expect_continue_ = true; }

  // Whether the body has been read to its end.
  bool BodyDone() const { return done_; }
  // Whether the client may still be waiting for "100 Continue" (none sent).
  bool AwaitingContinue() const { return expect_continue_ && !continue_sent_; }

  boost::asio::awaitable<IOResult> Read(std::span<char> buf) override {
    return readBody(buf.data(), buf.size());
  }
  boost::asio::awaitable<IOResult> Skip(size_t max) override { return readBody(nullptr, max); }
  boost::asio::awaitable<base::Error> WaitBody() override;

  // Reads and discards the rest of the body, at most `limit` bytes; true when
  // the body ended within the limit.
  boost::asio::awaitable<bool> Discard(uint64_t limit);

 private:
  // Read and Skip: reads at most max body bytes into `into`, or drops them
  // when `into` is null.
  boost::asio::awaitable<IOResult> readBody(char* into, size_t max);
  boost::asio::awaitable<IOResult> readChunked(std::span<char> buf);
  // Sends "100 Continue" unless the response has begun; a failure is sticky.
  boost::asio::awaitable<base::Error> sendContinue();

  ServerConn* conn_;
  Mode mode_ = Mode::kNone;
  uint64_t remaining_ = 0;  // kLength: bytes still to come
  bool done_ = true;        // the body has been read to its end
  base::Error err_;         // a failed body read; sticky
  bool expect_continue_ = false;
  bool continue_sent_ = false;
};

}  // namespace http
