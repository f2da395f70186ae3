#include "http/server_response.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <string_view>

#include "http/response_head.h"
#include "http/server_conn.h"
#include "http/server_core.h"
#include "http/server_request.h"
#include "http/server_time.h"
#include "http/socket_stream.h"

namespace http {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = SocketStream::Clock;

namespace {

// Body bytes that a response keeps back before it sends its header: a
// handler that writes no more than this gets a Content-Length.
constexpr size_t kResponseBuffer = 4096;
// A kept-back body of at most this goes out in the head's own buffer (which
// the connection keeps between requests, so not the whole 4 KiB).
constexpr size_t kInlineBody = 512;
// The most of an unread request body that is read and discarded so the
// connection can serve another request.
constexpr uint64_t kMaxDrain = 256 * 1024;
// The longest time the rest of a response may take once the handler has
// returned, when the handler left no write deadline.
constexpr auto kFinishTime = std::chrono::seconds(10);

const base::Error kBodyNotAllowed =
    base::Error::New("http: request method or response status code does not allow body");
const base::Error kContentLengthExceeded =
    base::Error::New("http: wrote more than the declared Content-Length");

// Appends "%x\r\n".
size_t formatChunkLine(char* out, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  char tmp[20];
  size_t len = 0;
  do {
    tmp[len++] = kHex[n & 15];
    n >>= 4;
  } while (n != 0);
  for (size_t i = 0; i < len; i++) out[i] = tmp[len - 1 - i];
  out[len] = '\r';
  out[len + 1] = '\n';
  return len + 2;
}

}  // namespace

awaitable<IOResult> ServerResponse::WriteFile(int fd, int64_t offset, std::span<const char> data) {
  if (conn_->stream().IsTLS()) return write(data, nullptr);
  file_.fd = fd;
  file_.offset = offset;
  return write(data, &file_);
}

base::Error ServerResponse::SetReadDeadline(base::Time t) {
  conn_->stream().SetReadDeadline(toSteady(t));
  return {};
}

base::Error ServerResponse::SetWriteDeadline(base::Time t) {
  conn_->stream().SetWriteDeadline(toSteady(t));
  return {};
}

void ServerResponse::WriteHeader(int status) {
  if (status_ != 0 || header_sent_) return;
  if (status < 200 || status > 999) {
    // Informational responses are not supported; invalid codes are refused.
    conn_->core().Log("http: invalid WriteHeader code " + std::to_string(status));
    return;
  }
  status_ = status;
  if (const HeaderField* length = header_.Find("Content-Length")) {
    const std::string_view cl = length->value;
    int64_t v = 0;
    if (ParseContentLength(cl, &v)) {
      declared_ = v;
    } else {
      conn_->core().Log("http: invalid Content-Length of \"" + std::string(cl) + "\"");
      header_.Del("Content-Length");
    }
  }
}

bool ServerResponse::WriteNow(std::span<const char> data) {
  // The body that write() keeps back; write() answers every other case.
  if (err_ || header_sent_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed()) return false;
  const auto size = static_cast<int64_t>(data.size());
  if (declared_ >= 0 && written_ + size > declared_) return false;
  if (!head_ && pending_.size() + data.size() > kResponseBuffer) return false;
  written_ += size;
  if (!head_) pending_.append(data.data(), data.size());
  return true;
}

awaitable<IOResult> ServerResponse::write(std::span<const char> data, const FileSlice* file) {
  // A small body is kept back, to go out with the head.
  if (WriteNow(data)) co_return IOResult{data.size(), {}};
  if (err_) co_return IOResult{0, err_};
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed()) co_return IOResult{0, kBodyNotAllowed};
  if (data.empty()) co_return IOResult{0, {}};
  int64_t size = static_cast<int64_t>(data.size());
  if (declared_ >= 0 && written_ + size > declared_) {
    co_return IOResult{0, kContentLengthExceeded};
  }
  written_ += size;
  if (head_) co_return IOResult{data.size(), {}};  // counted, never sent
  base::Error err;
  if (!header_sent_) {
    StartedWrite head = sendHeader(false, data, file);
    err = head.done;
    if (head.rest) err = co_await std::move(*head.rest);
  } else {
    err = co_await sendBody(data, file);
  }
  if (err) {
    err_ = err;
    co_return IOResult{0, err};
  }
  co_return IOResult{data.size(), {}};
}

StartedWrite ServerResponse::sendHeader(bool final, std::span<const char> data,
                                        const FileSlice* file) {
  header_sent_ = true;
  // An unread request body must go before the connection can carry another
  // request; when too much of it remains, the connection closes instead.
  ServerRequest& req = conn_->request();
  if (!req.BodyDone()) {
    if (req.AwaitingContinue()) {
      // The client may still be waiting to send the body, or not send it.
      close_after_ = true;
    } else if (!close_after_) {
      return {{}, drainThenSend(final, data, file)};
    }
  }
  return sendHead(final, data, file);
}

awaitable<base::Error> ServerResponse::drainThenSend(bool final, std::span<const char> data,
                                                     const FileSlice* file) {
  bool drained = co_await conn_->request().Discard(kMaxDrain);
  if (!drained) close_after_ = true;
  StartedWrite head = sendHead(final, data, file);
  if (!head.rest) co_return head.done;
  co_return co_await std::move(*head.rest);
}

StartedWrite ServerResponse::sendHead(bool final, std::span<const char> data,
                                      const FileSlice* file) {
  if (conn_->core().ShuttingDown()) close_after_ = true;
  for (const auto& f : header_.Fields()) {
    if (NameEquals(f.name, "Connection") && HasToken(f.value, "close")) close_after_ = true;
  }

  // Framing.
  bool allowed = bodyAllowed();
  int64_t length = -1;  // a Content-Length to add
  if (allowed && declared_ < 0) {
    if (final) {
      int64_t len = head_ ? written_ : static_cast<int64_t>(pending_.size());
      if (!head_ || (len > 0 && len <= static_cast<int64_t>(kResponseBuffer))) length = len;
    } else if (!head_) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        close_after_ = true;  // the end of the connection ends the body
      }
    }
  }

  ResponseFraming framing;
  framing.status = status_;
  framing.body_allowed = allowed;
  framing.content_length = length;
  framing.chunked = chunked_;
  framing.close = close_after_;
  framing.keep_alive = !close_after_ && version_ < 11;
  // A small whole body goes out in the head's buffer: one buffer to send
  // is cheaper than two for the kernel.
  const bool inline_body = allowed && !head_ && !chunked_ && file == nullptr && data.empty() &&
                           pending_.size() <= kInlineBody;
  std::string& h = head_buf_;
  h.clear();
  AppendResponseHead(&h, framing, header_, inline_body ? pending_.size() : 0);
  if (inline_body) h.append(pending_);

  // What goes out with the head. The stream's write takes it from out_,
  // which lasts until the write is done; so does pending_, which the next
  // response clears.
  size_t nb = 0;
  out_[nb++] = asio::buffer(h);
  if (allowed && !head_ && !inline_body) {
    size_t body = pending_.size() + data.size();
    if (chunked_ && body > 0) {
      size_t n = formatChunkLine(chunk_line_, body);
      out_[nb++] = asio::buffer(chunk_line_, n);
    }
    if (!pending_.empty()) out_[nb++] = asio::buffer(pending_);
    if (file != nullptr && !chunked_ && !data.empty()) {
      return {{},
              conn_->stream().WriteFile(std::span<const asio::const_buffer>(out_.data(), nb),
                                        file->fd, file->offset, data.size())};
    }
    if (!data.empty()) out_[nb++] = asio::buffer(data.data(), data.size());
    if (chunked_ && body > 0) out_[nb++] = asio::buffer("\r\n", 2);
  }
  return conn_->stream().StartWrite(std::span<const asio::const_buffer>(out_.data(), nb));
}

awaitable<base::Error> ServerResponse::sendBody(std::span<const char> data, const FileSlice* file) {
  if (!chunked_ && file != nullptr) {
    co_return co_await conn_->stream().WriteFile({}, file->fd, file->offset, data.size());
  }
  if (!chunked_) {
    asio::const_buffer b(data.data(), data.size());
    co_return co_await conn_->stream().Write(std::span<const asio::const_buffer>(&b, 1));
  }
  size_t n = formatChunkLine(chunk_line_, data.size());
  std::array<asio::const_buffer, 3> bufs = {asio::buffer(chunk_line_, n),
                                            asio::buffer(data.data(), data.size()),
                                            asio::buffer("\r\n", 2)};
  co_return co_await conn_->stream().Write(bufs);
}

StartedWrite ServerResponse::Finish() {
  // The last of a large file body leaves now, not when the cork's timer ends.
  conn_->stream().Uncork();
  if (status_ == 0) WriteHeader(200);
  if (status_ == 0) status_ = 200;
  if (err_) return {};
  if (!conn_->stream().WriteDeadlineSet()) {
    // What the server still writes on the handler's behalf may not wait
    // forever on a client that stopped reading.
    conn_->stream().SetWriteDeadline(Deadline::CoarseNow() + kFinishTime);
  }
  if (!header_sent_) return sendHeader(true, {});
  if (chunked_) return {{}, conn_->stream().Write("0\r\n\r\n")};
  return {};
}

void ServerResponse::Finished(base::Error err) {
  if (err_) return;
  if (err) {
    err_ = err;
    return;
  }
  if (declared_ >= 0 && bodyAllowed() && !head_ && written_ < declared_) {
    // The body is shorter than announced: only closing can tell the client.
    close_after_ = true;
  }
}

}  // namespace http
