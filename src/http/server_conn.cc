#include "http/server_conn.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <exception>

#include "http/request_target.h"
#include "http/response_head.h"
#include "http/server_core.h"
#include "http/wire.h"
#include "tls/session.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using Clock = SocketStream::Clock;

namespace {

// Body bytes that a response keeps back before it sends its header: a
// handler that writes no more than this gets a Content-Length.
constexpr size_t kResponseBuffer = 4096;
// The most of an unread request body that is read and discarded so the
// connection can serve another request.
constexpr uint64_t kMaxDrain = 256 * 1024;
// The longest time spent discarding an unread request body.
constexpr auto kDrainTime = std::chrono::seconds(5);
// The longest time the rest of a response may take once the handler has
// returned, when the handler left no write deadline.
constexpr auto kFinishTime = std::chrono::seconds(10);
// Input read per system call while waiting for a request header, and while
// reading the framing of a chunked body.
constexpr size_t kHeaderRead = 8192;
constexpr size_t kChunkedRead = 65536;

const base::Error kUnexpectedEOF = base::Error::New("unexpected EOF");
const base::Error kBodyNotAllowed =
    base::Error::New("http: request method or response status code does not allow body");
const base::Error kContentLengthExceeded =
    base::Error::New("http: wrote more than the declared Content-Length");

Clock::time_point toSteady(base::Time t) {
  if (t.IsZero()) return Deadline::kNone;
  if (t.Mono()) return Clock::time_point(std::chrono::nanoseconds(*t.Mono()));
  return Clock::now() + std::chrono::nanoseconds(t.UnixNanos() - base::Time::Now().UnixNanos());
}

Clock::time_point after(base::Duration d) {
  return d.count() > 0 ? Clock::now() + d : Deadline::kNone;
}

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

// ---------------------------------------------------------------------------
// The request and its body.

class ServerRequest final : public Request {
 public:
  explicit ServerRequest(ServerConn* conn) : conn_(conn) {}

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

  awaitable<IOResult> Read(std::span<char> buf) override;
  awaitable<base::Error> WaitBody() override;

  // Reads and discards the rest of the body, at most `limit` bytes; true when
  // the body ended within the limit.
  awaitable<bool> Discard(uint64_t limit);

  enum class Mode { kNone, kLength, kChunked };
  Mode mode_ = Mode::kNone;
  uint64_t remaining_ = 0;  // kLength: bytes still to come
  bool done_ = true;        // the body has been read to its end
  base::Error err_;         // a failed body read; sticky
  bool expect_continue_ = false;
  bool continue_sent_ = false;

 private:
  awaitable<IOResult> readChunked(std::span<char> buf);
  // Sends "100 Continue" unless the response has begun; a failure is sticky.
  awaitable<base::Error> sendContinue();
  ServerConn* conn_;
};

// ---------------------------------------------------------------------------
// The response.

class ServerResponse final : public ResponseWriter {
 public:
  explicit ServerResponse(ServerConn* conn) : conn_(conn) {}

  void Reset(bool head, int version, bool keep_alive) {
    header_.Clear();
    status_ = 0;
    head_ = head;
    version_ = version;
    close_after_ = !keep_alive;
    header_sent_ = false;
    chunked_ = false;
    declared_ = -1;
    written_ = 0;
    err_ = {};
    pending_.clear();
  }

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  awaitable<IOResult> Write(std::span<const char> data) override { return write(data, nullptr); }
  awaitable<IOResult> WriteFile(int fd, int64_t offset, std::span<const char> data) override {
    if (conn_->stream_->IsTLS()) return write(data, nullptr);
    file_.fd = fd;
    file_.offset = offset;
    return write(data, &file_);
  }
  base::Error SetReadDeadline(base::Time t) override {
    conn_->stream_->SetReadDeadline(toSteady(t));
    return {};
  }
  base::Error SetWriteDeadline(base::Time t) override {
    conn_->stream_->SetWriteDeadline(toSteady(t));
    return {};
  }

  // Completes the response after the handler has returned.
  awaitable<void> Finish();

  bool HeaderSent() const { return header_sent_; }
  // Whether the connection must close after this response.
  bool CloseAfter() const { return close_after_ || err_; }
  bool Failed() const { return static_cast<bool>(err_); }

 private:
  bool bodyAllowed() const { return BodyAllowedForStatus(status_); }
  // Sends the header with the buffered body and `data`. `final`: the handler
  // has returned, so the buffered body is all there is.
  // Where body bytes can also be read from: a file and the offset of data.
  struct FileSlice {
    int fd = -1;
    int64_t offset = 0;
  };
  awaitable<IOResult> write(std::span<const char> data, const FileSlice* file);
  awaitable<base::Error> sendHeader(bool final, std::span<const char> data,
                                    const FileSlice* file = nullptr);
  awaitable<base::Error> sendBody(std::span<const char> data, const FileSlice* file);

  ServerConn* conn_;
  Header header_;
  int status_ = 0;
  bool head_ = false;
  int version_ = 11;
  bool close_after_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;  // the handler's Content-Length
  int64_t written_ = 0;    // body bytes the handler wrote
  base::Error err_;        // a failed write; sticky
  std::string head_buf_;
  std::string pending_;
  char chunk_line_[24];
  FileSlice file_;
};

// ---------------------------------------------------------------------------

awaitable<IOResult> ServerRequest::Read(std::span<char> buf) {
  if (err_) co_return IOResult{0, err_};
  if (done_) co_return IOResult{0, kEOF};
  if (buf.empty()) co_return IOResult{0, {}};
  if (expect_continue_ && !continue_sent_) {
    base::Error e = co_await sendContinue();
    if (e) co_return IOResult{0, e};
  }
  if (mode_ == Mode::kChunked) co_return co_await readChunked(buf);

  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  size_t n = 0;
  auto& in = conn_->buf_;
  if (in.size() > 0) {
    // Body bytes that arrived with the header.
    n = std::min(want, in.size());
    std::memcpy(buf.data(), in.data().data(), n);
    in.consume(n);
    // The rest of the body goes straight to the caller: the connection's
    // buffer is not needed (and not kept) while a slow body arrives.
    if (in.size() == 0 && remaining_ > n) in.shrink_to_fit();
  } else {
    // The rest goes straight from the socket into the caller's buffer.
    IOResult r = co_await conn_->stream_->ReadSome(buf.first(want));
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
  if (!conn_->res_->HeaderSent()) {
    // Part of reading the body: bounded like the reads when the handler set
    // no write deadline (uploads set none), else within 10 s.
    SocketStream& st = *conn_->stream_;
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
  if (done_ || conn_->buf_.size() > 0) co_return base::Error();
  // The client may be waiting for "100 Continue" before it sends.
  if (expect_continue_ && !continue_sent_) {
    base::Error e = co_await sendContinue();
    if (e) co_return e;
  }
  base::Error err = co_await conn_->stream_->WaitReadable();
  if (err) err_ = err;
  co_return err;
}

awaitable<IOResult> ServerRequest::readChunked(std::span<char> buf) {
  RequestParser& p = *conn_->parser_;
  p.SetBodyTarget(buf);
  auto& in = conn_->buf_;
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
    IOResult r = co_await conn_->fill(kChunkedRead);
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
  SocketStream& s = *conn_->stream_;
  Clock::time_point saved = s.ReadDeadline();
  Clock::time_point bound = Clock::now() + kDrainTime;
  s.SetReadDeadline(std::min(saved, bound));
  auto scratch = std::make_unique<char[]>(16384);
  uint64_t total = 0;
  bool ok = false;
  while (total <= limit) {
    IOResult r = co_await Read(std::span<char>(scratch.get(), 16384));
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

// ---------------------------------------------------------------------------

void ServerResponse::WriteHeader(int status) {
  if (status_ != 0 || header_sent_) return;
  if (status < 200 || status > 999) {
    // Informational responses are not supported; invalid codes are refused.
    conn_->core_.Log("http: invalid WriteHeader code " + std::to_string(status));
    return;
  }
  status_ = status;
  std::string_view cl = header_.Get("Content-Length");
  if (!cl.empty() || header_.Has("Content-Length")) {
    int64_t v = 0;
    if (ParseContentLength(cl, &v)) {
      declared_ = v;
    } else {
      conn_->core_.Log("http: invalid Content-Length of \"" + std::string(cl) + "\"");
      header_.Del("Content-Length");
    }
  }
}

awaitable<IOResult> ServerResponse::write(std::span<const char> data, const FileSlice* file) {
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
    if (pending_.size() + data.size() <= kResponseBuffer) {
      pending_.append(data.data(), data.size());
      co_return IOResult{data.size(), {}};
    }
    err = co_await sendHeader(false, data, file);
  } else {
    err = co_await sendBody(data, file);
  }
  if (err) {
    err_ = err;
    co_return IOResult{0, err};
  }
  co_return IOResult{data.size(), {}};
}

awaitable<base::Error> ServerResponse::sendHeader(bool final, std::span<const char> data,
                                                  const FileSlice* file) {
  header_sent_ = true;
  // An unread request body must go before the connection can carry another
  // request; when too much of it remains, the connection closes instead.
  ServerRequest& req = *conn_->req_;
  if (!req.done_) {
    if (req.expect_continue_ && !req.continue_sent_) {
      // The client may still be waiting to send the body, or not send it.
      close_after_ = true;
    } else if (!close_after_) {
      bool drained = co_await req.Discard(kMaxDrain);
      if (!drained) close_after_ = true;
    }
  }
  if (conn_->core_.ShuttingDown()) close_after_ = true;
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
  std::string& h = head_buf_;
  h.clear();
  AppendResponseHead(&h, framing, header_);

  std::array<asio::const_buffer, 5> bufs;
  size_t nb = 0;
  bufs[nb++] = asio::buffer(h);
  if (allowed && !head_) {
    size_t body = pending_.size() + data.size();
    if (chunked_ && body > 0) {
      size_t n = formatChunkLine(chunk_line_, body);
      bufs[nb++] = asio::buffer(chunk_line_, n);
    }
    if (!pending_.empty()) bufs[nb++] = asio::buffer(pending_);
    if (file != nullptr && !chunked_ && !data.empty()) {
      base::Error err = co_await conn_->stream_->WriteFile(
          std::span<const asio::const_buffer>(bufs.data(), nb), file->fd, file->offset,
          data.size());
      pending_.clear();
      co_return err;
    }
    if (!data.empty()) bufs[nb++] = asio::buffer(data.data(), data.size());
    if (chunked_ && body > 0) bufs[nb++] = asio::buffer("\r\n", 2);
  }
  base::Error err =
      co_await conn_->stream_->Write(std::span<const asio::const_buffer>(bufs.data(), nb));
  pending_.clear();
  co_return err;
}

awaitable<base::Error> ServerResponse::sendBody(std::span<const char> data,
                                                const FileSlice* file) {
  if (!chunked_ && file != nullptr) {
    co_return co_await conn_->stream_->WriteFile({}, file->fd, file->offset, data.size());
  }
  if (!chunked_) {
    asio::const_buffer b(data.data(), data.size());
    co_return co_await conn_->stream_->Write(std::span<const asio::const_buffer>(&b, 1));
  }
  size_t n = formatChunkLine(chunk_line_, data.size());
  std::array<asio::const_buffer, 3> bufs = {asio::buffer(chunk_line_, n),
                                            asio::buffer(data.data(), data.size()),
                                            asio::buffer("\r\n", 2)};
  co_return co_await conn_->stream_->Write(bufs);
}

awaitable<void> ServerResponse::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (status_ == 0) status_ = 200;
  if (err_) co_return;
  if (!conn_->stream_->WriteDeadlineSet()) {
    // What the server still writes on the handler's behalf may not wait
    // forever on a client that stopped reading.
    conn_->stream_->SetWriteDeadline(Clock::now() + kFinishTime);
  }
  base::Error err;
  if (!header_sent_) {
    err = co_await sendHeader(true, {});
  } else if (chunked_) {
    err = co_await conn_->stream_->Write("0\r\n\r\n");
  }
  if (err) err_ = err;
  if (declared_ >= 0 && bodyAllowed() && !head_ && written_ < declared_) {
    // The body is shorter than announced: only closing can tell the client.
    close_after_ = true;
  }
}

// ---------------------------------------------------------------------------

ServerConn::ServerConn(ServerCore& core, std::shared_ptr<SocketStream> stream)
    : core_(core),
      stream_(std::move(stream)),
      buf_(std::max<size_t>(core.config().max_header_bytes, 65536) + 65536),
      req_(std::make_unique<ServerRequest>(this)),
      res_(std::make_unique<ServerResponse>(this)) {
  req_->remote_addr = stream_->RemoteAddr();
}

ServerConn::~ServerConn() = default;

void ServerConn::CloseIfIdle() {
  if (idle_) Abort();
}

void ServerConn::Abort() {
  closing_ = true;
  stream_->Abort();
}

void ServerConn::setReadTimeout(base::Duration d) { stream_->SetReadDeadline(after(d)); }

awaitable<IOResult> ServerConn::fill(size_t want) {
  if (buf_.size() + want > buf_.max_size()) {
    want = buf_.max_size() > buf_.size() ? buf_.max_size() - buf_.size() : 0;
    if (want == 0) co_return IOResult{0, base::Error::New("request too large")};
  }
  auto mb = buf_.prepare(want);
  IOResult r =
      co_await stream_->ReadSome(std::span<char>(static_cast<char*>(mb.data()), mb.size()));
  buf_.commit(r.n);
  co_return r;
}

awaitable<void> ServerConn::Run() {
  auto self = shared_from_this();
  bool graceful = true;
  try {
    graceful = co_await serveAll();
  } catch (const std::exception& e) {
    core_.Log("http: panic serving " + stream_->RemoteAddr() + ": " + e.what());
    graceful = false;
  } catch (...) {
    core_.Log("http: panic serving " + stream_->RemoteAddr() + ": unknown exception");
    graceful = false;
  }
  if (graceful && !closing_) {
    co_await stream_->CloseGracefully();
  }
  stream_->Close();
}

awaitable<bool> ServerConn::serveAll() {
  const ServerConfig& cfg = core_.config();
  if (stream_->IsTLS()) {
    idle_ = true;
    stream_->SetReadDeadline(after(cfg.read_header_timeout));
    stream_->SetWriteDeadline(after(cfg.read_header_timeout));
    bool ok = co_await handshake();
    if (!ok) co_return false;
    idle_ = false;
    stream_->SetWriteDeadline(Deadline::kNone);
  }
  bool first = true;
  for (;;) {
    // Wait for the next request, unless one is already buffered.
    if (buf_.size() == 0) {
      idle_ = true;
      if (!first && core_.ShuttingDown()) co_return false;
      if (first) {
        setReadTimeout(cfg.read_header_timeout);
      } else {
        setReadTimeout(cfg.idle_timeout);
      }
      if (buf_.capacity() > kHeaderRead) buf_.shrink_to_fit();
      // The fields of the last exchange are not needed while the connection
      // waits: a waiting connection keeps no field storage.
      req_->header.Release();
      res_->header().Release();
      stream_->Trim();
      if (stream_->IsTLS()) {
        base::Error err = co_await stream_->WaitReadable();
        if (err) co_return false;
      }
      IOResult r = co_await fill(kHeaderRead);
      idle_ = false;
      if (r.err) co_return false;
    }
    idle_ = false;
    first = false;
    setReadTimeout(cfg.read_header_timeout);
    stream_->SetWriteDeadline(Deadline::kNone);

    HeaderResult hr = co_await readHeader();
    if (hr == HeaderResult::kClosed) co_return false;
    if (hr == HeaderResult::kError) {
      co_await replyError(error_status_, error_text_);
      co_return true;
    }
    bool keep = co_await serveRequest();
    stream_->SetReadDeadline(Deadline::kNone);
    stream_->SetWriteDeadline(Deadline::kNone);
    if (res_->Failed()) co_return false;
    if (!keep) co_return true;
    if (closing_) co_return false;
  }
}

awaitable<ServerConn::HeaderResult> ServerConn::readHeader() {
  req_->Reset();
  parser_.reset();
  parser_.emplace(req_.get());
  RequestParser& p = *parser_;
  size_t limit = core_.config().max_header_bytes;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
  p.body_limit(boost::none);
  size_t consumed = 0;
  for (;;) {
    if (buf_.size() > 0) {
      beast::error_code ec;
      size_t n = p.put(buf_.data(), ec);
      buf_.consume(n);
      consumed += n;
      if (!ec && p.is_header_done()) break;
      if (ec == beast::http::error::header_limit) {
        error_status_ = 431;
        error_text_.clear();
        co_return HeaderResult::kError;
      }
      if (ec == beast::http::error::bad_version) {
        // The parser also stops at a version when the target held a space:
        // only a well-formed line names a version we do not speak.
        std::string_view in(static_cast<const char*>(buf_.data().data()), buf_.size());
        size_t eol = in.find("\r\n");
        if (eol != std::string_view::npos && WellFormedRequestLine(in.substr(0, eol))) {
          error_status_ = 505;
          error_text_ = "unsupported protocol version";
        } else {
          error_status_ = 400;
          error_text_.clear();
        }
        co_return HeaderResult::kError;
      }
      if (ec && ec != beast::http::error::need_more) {
        error_status_ = 400;
        error_text_.clear();
        co_return HeaderResult::kError;
      }
      if (consumed + buf_.size() > limit) {
        error_status_ = 431;
        error_text_.clear();
        co_return HeaderResult::kError;
      }
    }
    IOResult r = co_await fill(kHeaderRead);
    if (r.err) co_return HeaderResult::kClosed;
  }
  if (consumed > limit) {
    error_status_ = 431;
    error_text_.clear();
    co_return HeaderResult::kError;
  }
  co_return HeaderResult::kOK;
}

awaitable<void> ServerConn::replyError(int status, std::string_view text) {
  std::string msg = std::to_string(status) + " " + std::string(StatusText(status));
  std::string body = msg;
  if (!text.empty()) body += ": " + std::string(text);
  std::string out = "HTTP/1.1 " + msg +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    body;
  stream_->SetWriteDeadline(after(std::chrono::seconds(10)));
  co_await stream_->Write(out);
}

awaitable<bool> ServerConn::serveRequest() {
  RequestParser& p = *parser_;
  ServerRequest& req = *req_;
  int version = p.version();

  auto fail = [&](int status, std::string_view text) -> awaitable<bool> {
    co_await replyError(status, text);
    co_return false;
  };

  if (version >= 11) {
    if (p.host_fields() == 0) co_return co_await fail(400, "missing required Host header");
    if (p.host_fields() > 1) co_return co_await fail(400, "too many Host headers");
  }
  if (req.header.Has("Transfer-Encoding") && !p.chunked()) {
    co_return co_await fail(501, "unsupported transfer encoding");
  }

  // The request target.
  auto target = ParseRequestTarget(req.method, req.target, req.header.Get("Host"));
  if (auto* no = std::get_if<TargetRefusal>(&target)) co_return co_await fail(no->status, no->text);
  RequestTarget& parts = std::get<RequestTarget>(target);
  req.path = std::move(parts.path);
  req.raw_query = std::move(parts.raw_query);
  req.host = std::move(parts.host);

  // The body.
  if (p.chunked()) {
    req.mode_ = ServerRequest::Mode::kChunked;
    req.content_length = -1;
    req.done_ = p.is_done();
  } else if (auto cl = p.content_length(); cl) {
    if (*cl > static_cast<uint64_t>(INT64_MAX)) co_return co_await fail(400, "bad Content-Length");
    req.mode_ = ServerRequest::Mode::kLength;
    req.content_length = static_cast<int64_t>(*cl);
    req.remaining_ = *cl;
    req.done_ = *cl == 0;
  } else {
    req.mode_ = ServerRequest::Mode::kNone;
    req.content_length = 0;
    req.done_ = true;
  }
  if (std::string_view expect = req.header.Get("Expect"); !expect.empty()) {
    if (version >= 11 && HasToken(expect, "100-continue") && !req.done_) {
      req.expect_continue_ = true;
    } else if (!HasToken(expect, "100-continue")) {
      co_return co_await fail(417, "");
    }
  }

  bool head = req.method == "HEAD";
  res_->Reset(head, version, p.keep_alive());

  bool panicked = false;
  try {
    co_await core_.config().handler->ServeHTTP(*res_, req);
  } catch (const std::exception& e) {
    core_.Log("http: panic serving " + stream_->RemoteAddr() + ": " + e.what());
    panicked = true;
  } catch (...) {
    core_.Log("http: panic serving " + stream_->RemoteAddr() + ": unknown exception");
    panicked = true;
  }
  if (panicked) {
    Abort();
    co_return false;
  }
  co_await res_->Finish();
  if (res_->CloseAfter()) co_return false;
  if (!req.done_) co_return false;  // an unread body the response did not discard
  co_return true;
}

awaitable<bool> ServerConn::handshake() {
  tls::ServerSession* session = stream_->session();
  base::Error err = co_await stream_->Handshake();
  if (err) {
    if (session->PlaintextHTTP()) {
      stream_->SendRaw(
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
    } else if (!closing_) {
      core_.Log("http: TLS handshake error from " + stream_->RemoteAddr() + ": " + err.Text());
    }
    co_return false;
  }
  if (session->ALPN() == tls::kALPNACME) {
    // A TLS-ALPN-01 validation: the handshake itself was the answer.
    co_await stream_->CloseGracefully();
    co_return false;
  }
  co_return true;
}

}  // namespace http
