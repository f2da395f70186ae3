#include "http/server_request.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstring>
#include <memory>

#include "http/drop_buffer.h"
#include "http/request_parser.h"
#include "http/server_conn.h"
#include "http/server_response.h"
#include "http/server_time.h"
#include "http/socket_stream.h"

namespace http {

namespace beast = boost::beast;
using boost::asio::awaitable;
using Clock = SocketStream::Clock;

namespace {

// The longest time spent discarding an unread request body.
constexpr auto kDrainTime = std::chrono::seconds(5);
// The most body bytes dropped per call while discarding an unread body.
constexpr size_t kDrainRead = 256 * 1024;
// Input read per system call while reading the framing of a chunked body.
constexpr size_t kChunkedRead = 65536;

const base::Error kUnexpectedEOF = base::Error::New("unexpected EOF");

}  // namespace

awaitable<IOResult> ServerRequest::readBody(char* into, size_t max) {
  if (err_) co_return IOResult{0, err_};
  if (done_) co_return IOResult{0, kEOF};
  if (max == 0) co_return IOResult{0, {}};
  if (expect_continue_ && !continue_sent_) {
    base::Error e = co_await sendContinue();
    if (e) co_return IOResult{0, e};
  }
  if (mode_ == Mode::kChunked) {
    // The parser needs somewhere to put the bytes even when they go.
    std::span<char> buf = into != nullptr ? std::span<char>(into, max) : DropBuffer();
    co_return co_await readChunked(buf.first(std::min(max, buf.size())));
  }

  size_t want = static_cast<size_t>(std::min<uint64_t>(max, remaining_));
  size_t n = 0;
  auto& in = conn_->input();
  if (in.size() > 0) {
    // Body bytes that arrived with the header.
    n = std::min(want, in.size());
    if (into != nullptr) std::memcpy(into, in.data().data(), n);
    in.consume(n);
    // The rest of the body goes straight to the caller: the connection's
    // buffer is not needed (and not kept) while a slow body arrives.
    if (in.size() == 0 && remaining_ > n) in.shrink_to_fit();
  } else {
    // The rest goes straight from the socket into the caller's buffer, or
    // nowhere.
    IOResult r;
    if (into != nullptr) {
      r = co_await conn_->stream().ReadSome(std::span<char>(into, want));
    } else {
      r = co_await conn_->stream().SkipSome(want);
    }
    if (r.err) {
      err_ = (r.err == kEOF) ? kUnexpectedEOF : r.err;
      co_return IOResult{0, err_};
    }
    n = r.n;
  }
  remaining_ -= n;
  if (remaining_ == 0) {
    done_ = true;
    co_return IOResult{n, kEOF};
  }
  co_return IOResult{n, {}};
}

awaitable<base::Error> ServerRequest::sendContinue() {
  continue_sent_ = true;
  if (!conn_->response().HeaderSent()) {
    // Part of reading the body: bounded like the reads when the handler set
    // no write deadline (uploads set none), else within 10 s.
    SocketStream& st = conn_->stream();
    const bool bounded = st.WriteDeadlineSet();
    if (!bounded) {
      st.SetWriteDeadline(st.ReadDeadline() != Deadline::kNone ? st.ReadDeadline()
                                                               : after(std::chrono::seconds(10)));
    }
    base::Error e = co_await st.Write("HTTP/1.1 100 Continue\r\n\r\n");
    if (!bounded) st.SetWriteDeadline(Deadline::kNone);
    if (e) err_ = e;
  }
  co_return err_;
}

awaitable<base::Error> ServerRequest::WaitBody() {
  if (err_) co_return err_;
  if (done_ || conn_->input().size() > 0) co_return base::Error();
  // The client may be waiting for "100 Continue" before it sends.
  if (expect_continue_ && !continue_sent_) {
    base::Error e = co_await sendContinue();
    if (e) co_return e;
  }
  base::Error err = co_await conn_->stream().WaitReadable();
  if (err) err_ = err;
  co_return err;
}

awaitable<IOResult> ServerRequest::readChunked(std::span<char> buf) {
  RequestParser& p = conn_->parser();
  p.SetBodyTarget(buf);
  auto& in = conn_->input();
  for (;;) {
    bool need_more = in.size() == 0;
    if (!need_more) {
      beast::error_code ec;
      size_t used = p.put(in.data(), ec);
      in.consume(used);
      if (p.is_done()) {
        done_ = true;
        co_return IOResult{p.body_got(), kEOF};
      }
      if (ec && ec != beast::http::error::need_more) {
        err_ = base::Error::New("malformed chunked encoding: " + ec.message());
        co_return IOResult{p.body_got(), err_};
      }
      if (p.body_got() == buf.size()) co_return IOResult{p.body_got(), {}};
      need_more = ec == beast::http::error::need_more || used == 0 || in.size() == 0;
      if (!need_more) continue;
    }
    if (p.body_got() > 0) co_return IOResult{p.body_got(), {}};
    IOResult r = co_await conn_->Fill(kChunkedRead);
    if (r.err) {
      err_ = (r.err == kEOF) ? kUnexpectedEOF : r.err;
      co_return IOResult{0, err_};
    }
  }
}

awaitable<bool> ServerRequest::Discard(uint64_t limit) {
  if (done_) co_return true;
  if (err_) co_return false;
  if (mode_ == Mode::kLength && remaining_ > limit) co_return false;
  SocketStream& s = conn_->stream();
  Clock::time_point saved = s.ReadDeadline();
  Clock::time_point bound = Clock::now() + kDrainTime;
  s.SetReadDeadline(std::min(saved, bound));
  uint64_t total = 0;
  bool ok = false;
  while (total <= limit) {
    IOResult r = co_await Skip(kDrainRead);
    total += r.n;
    if (r.err == kEOF) {
      ok = total <= limit;
      break;
    }
    if (r.err) break;
  }
  s.SetReadDeadline(saved);
  co_return ok;
}

}  // namespace http
