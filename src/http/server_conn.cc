#include "http/server_conn.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <exception>

#include "http/request_head.h"
#include "http/request_target.h"
#include "http/server_core.h"
#include "http/server_request.h"
#include "http/server_response.h"
#include "http/server_time.h"
#include "http/wire.h"
#include "tls/session.h"

namespace http {

namespace beast = boost::beast;
using boost::asio::awaitable;

ServerConn::ServerConn(ServerCore& core, std::shared_ptr<SocketStream> stream)
    : core_(core),
      stream_(std::move(stream)),
      buf_(std::max<size_t>(core.config().max_header_bytes, 65536) + 65536) {
  makeExchange();
}

void ServerConn::makeExchange() {
  req_ = std::make_unique<ServerRequest>(this);
  res_ = std::make_unique<ServerResponse>(this);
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

namespace {

awaitable<IOResult> resultOf(IOResult r) { co_return r; }

}  // namespace

awaitable<IOResult> ServerConn::Fill(size_t want) {
  // Not a coroutine of its own: the caller awaits the read's result or its
  // rest.
  SocketStream::StartedReadSome f = startFill(want);
  if (f.rest) return finishFill(std::move(*f.rest));
  return resultOf(f.done);
}

awaitable<IOResult> ServerConn::finishFill(awaitable<IOResult> rest) {
  IOResult r = co_await std::move(rest);
  buf_.commit(r.n);
  co_return r;
}

SocketStream::StartedReadSome ServerConn::startFill(size_t want) {
  if (buf_.size() + want > buf_.max_size()) {
    want = buf_.max_size() > buf_.size() ? buf_.max_size() - buf_.size() : 0;
    if (want == 0) return {IOResult{0, base::Error::New("request too large")}, {}};
  }
  auto mb = buf_.prepare(want);
  SocketStream::StartedReadSome f =
      stream_->StartReadSome(std::span<char>(static_cast<char*>(mb.data()), mb.size()));
  if (!f.rest) buf_.commit(f.done.n);
  return f;
}

std::span<char> ServerConn::takeNextSpace(void* conn) {
  auto mb = static_cast<ServerConn*>(conn)->buf_.prepare(kHeadRead);
  return std::span<char>(static_cast<char*>(mb.data()), mb.size());
}

void ServerConn::putBackNextSpace(void* conn) {
  static_cast<ServerConn*>(conn)->buf_.shrink_to_fit();
}

void ServerConn::logPanic(std::exception_ptr e) {
  core_.LogPanic(stream_->RemoteAddr(), std::move(e));
}

awaitable<bool> ServerConn::Run() {
  auto self = shared_from_this();
  Outcome end = Outcome::kClose;
  try {
    end = co_await serveAll();
    if (end == Outcome::kPark) {
      park();
      co_return true;
    }
  } catch (...) {
    logPanic(std::current_exception());
    end = Outcome::kClose;
  }
  if (end == Outcome::kGraceful && !closing_) {
    co_await stream_->CloseGracefully(peer_done_);
  }
  stream_->Close();
  co_return false;
}

void ServerConn::park() {
  // What a waiting connection keeps: the stream (with the TLS session), this
  // object without its exchange, the wait and its deadline's timer.
  req_.reset();
  res_.reset();
  parser_.reset();
  idle_ = true;
  stream_->SetReadDeadline(wait_until_);
  stream_->WaitReadableThen(
      [self = shared_from_this()](base::Error err) { self->wake(std::move(err)); });
}

void ServerConn::wake(base::Error err) {
  auto self = shared_from_this();
  if (!err && !closing_) {
    try {
      makeExchange();
      resumed_ = true;
      core_.Spawn(self);
      return;
    } catch (...) {
      logPanic(std::current_exception());
    }
  }
  // The time limit passed, the server closes, or the wait failed: the
  // connection ends as one that waits in its coroutine would.
  stream_->Close();
  core_.Ended(self);
}

awaitable<ServerConn::Outcome> ServerConn::serveAll() {
  const ServerConfig& cfg = core_.config();
  if (stream_->IsTLS() && !resumed_) {
    idle_ = true;
    stream_->SetReadDeadline(after(cfg.read_header_timeout));
    stream_->SetWriteDeadline(after(cfg.read_header_timeout));
    bool ok = co_await handshake();
    if (!ok) co_return Outcome::kClose;
    idle_ = false;
    stream_->SetWriteDeadline(Deadline::kNone);
  }
  for (;;) {
    // Wait for the next request, unless one is already buffered.
    if (buf_.size() == 0) {
      idle_ = true;
      if (!first_ && core_.ShuttingDown()) co_return Outcome::kClose;
      // The wait's time limit, which a woken connection keeps; it parks when
      // nothing has come after park_after, if that is sooner.
      const auto now = Deadline::CoarseNow();
      auto from_now = [now](base::Duration d) { return d.count() > 0 ? now + d : Deadline::kNone; };
      if (!resumed_) wait_until_ = from_now(first_ ? cfg.read_header_timeout : cfg.idle_timeout);
      resumed_ = false;
      const auto park_at = from_now(cfg.park_after);
      bool may_park = park_at < wait_until_;
      stream_->SetReadDeadline(may_park ? park_at : wait_until_);
      // A waiting connection keeps no field storage and no input buffer: the
      // fields of the last exchange are not needed any more, and both are
      // taken again when the next request arrives.
      req_->header.Release();
      res_->header().Release();
      stream_->Trim();
      buf_.shrink_to_fit();
      IOResult r;
      if (stream_->IsTLS()) {
        // A TLS read would hold OpenSSL's record buffer while it waits: the
        // connection waits without it, and without a coroutine frame, then
        // decrypts what came, at once when a whole record is there.
        SocketStream::StartedWait w = stream_->StartWaitReadable();
        base::Error err = w.done;
        if (w.wait) {
          SocketStream::ReadOutcome got = co_await std::move(*w.wait);
          err = stream_->EndWaitReadable(got);
        } else if (w.whole) {
          err = co_await std::move(*w.whole);
        }
        if (err) {
          r = IOResult{0, err};
        } else {
          // Input has come: the rest of its record arrives under the wait's
          // own limit, and a connection with part of a record does not park.
          may_park = false;
          stream_->SetReadDeadline(wait_until_);
          SocketStream::StartedReadSome f = startFill(kHeadRead);
          r = f.done;
          if (f.rest) r = co_await finishFill(std::move(*f.rest));
        }
      } else {
        // A plain connection waits in the read itself, which takes the input
        // buffer only when the request has come: the request is read as it
        // arrives, without a look at the socket before and after the wait.
        SocketStream::StartedRead next =
            stream_->StartReadNext(BufferSource{&takeNextSpace, &putBackNextSpace, this});
        r = next.done;
        if (next.wait) {
          SocketStream::ReadOutcome got = co_await std::move(*next.wait);
          r = stream_->EndReadNext(got);
        }
        buf_.commit(r.n);
      }
      if (r.err) {
        if (may_park && base::Is(r.err, kDeadlineExceeded) && !closing_) {
          co_return Outcome::kPark;
        }
        co_return Outcome::kClose;
      }
    }
    idle_ = false;
    first_ = false;
    setReadTimeout(cfg.read_header_timeout);
    stream_->SetWriteDeadline(Deadline::kNone);

    // Most requests are in the input whole by now.
    startHeader();
    HeaderResult hr = parseHeader();
    if (hr == HeaderResult::kNeedMore) hr = co_await readHeader();
    if (hr == HeaderResult::kClosed) co_return Outcome::kClose;
    if (hr == HeaderResult::kError) {
      co_await replyError(error_status_, error_text_);
      co_return Outcome::kGraceful;
    }
    // The request is served in this frame: a coroutine of its own would
    // cost a frame and a resumption per request, and a slow upload would
    // keep that frame for as long as it lasts. An exception of the handler
    // goes up to Run, which logs it and closes the connection.
    if (TargetRefusal refused = prepareRequest(); refused.status != 0) {
      co_await replyError(refused.status, refused.text);
      co_return Outcome::kGraceful;
    }
    if (std::optional<awaitable<void>> rest = cfg.handler->Start(*res_, *req_)) {
      co_await std::move(*rest);
    }
    StartedWrite last = res_->Finish();
    base::Error err = last.done;
    if (last.rest) err = co_await std::move(*last.rest);
    const bool keep = requestEnded(std::move(err));
    stream_->SetReadDeadline(Deadline::kNone);
    stream_->SetWriteDeadline(Deadline::kNone);
    if (res_->Failed()) co_return Outcome::kClose;
    if (!keep) co_return Outcome::kGraceful;
    if (closing_) co_return Outcome::kClose;
  }
}

void ServerConn::startHeader() {
  req_->Reset();
  parser_.reset();
  header_used_ = 0;
}

ServerConn::HeaderResult ServerConn::parseHeader() {
  const size_t limit = core_.config().max_header_bytes;
  if (buf_.size() == 0) return HeaderResult::kNeedMore;
  if (!parser_) {
    // The common head, in the input whole, is parsed in one pass; any other
    // goes to Beast's parser from its first byte.
    if (quickHeader(limit)) return HeaderResult::kOK;
    parser_ = std::make_unique<RequestParser>(req_.get());
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
    parser_->body_limit(boost::none);
  }
  RequestParser& p = *parser_;
  beast::error_code ec;
  size_t n = p.put(buf_.data(), ec);
  buf_.consume(n);
  header_used_ += n;
  if (!ec && p.is_header_done()) {
    if (header_used_ > limit) return headerError(431, "");
    head_ = {p.version(), p.keep_alive(), p.chunked(), p.is_done(), p.host_fields(), {}};
    if (auto cl = p.content_length()) head_.content_length = *cl;
    return HeaderResult::kOK;
  }
  if (ec == beast::http::error::header_limit) return headerError(431, "");
  if (ec == beast::http::error::bad_version) {
    // The parser also stops at a version when the target held a space:
    // only a well-formed line names a version we do not speak.
    std::string_view in(static_cast<const char*>(buf_.data().data()), buf_.size());
    size_t eol = in.find("\r\n");
    if (eol != std::string_view::npos && WellFormedRequestLine(in.substr(0, eol))) {
      return headerError(505, "unsupported protocol version");
    }
    return headerError(400, "");
  }
  if (ec && ec != beast::http::error::need_more) return headerError(400, "");
  if (header_used_ + buf_.size() > limit) return headerError(431, "");
  return HeaderResult::kNeedMore;
}

bool ServerConn::quickHeader(size_t limit) {
  QuickHead q;
  std::string_view in(static_cast<const char*>(buf_.data().data()), buf_.size());
  ServerRequest& req = *req_;
  if (!QuickParseHead(in, limit, &q, &req.header)) {
    req.header.Clear();
    return false;
  }
  req.method.assign(q.method);
  req.target.assign(q.target);
  const bool done = !q.content_length || *q.content_length == 0;
  head_ = {q.version, q.keep_alive, false, done, q.host_fields, q.content_length};
  buf_.consume(q.size);
  header_used_ = q.size;
  return true;
}

ServerConn::HeaderResult ServerConn::headerError(int status, const char* text) {
  error_status_ = status;
  error_text_ = text;
  return HeaderResult::kError;
}

awaitable<ServerConn::HeaderResult> ServerConn::readHeader() {
  for (;;) {
    IOResult r = co_await Fill(kHeadRead);
    if (r.err) co_return HeaderResult::kClosed;
    HeaderResult hr = parseHeader();
    if (hr != HeaderResult::kNeedMore) co_return hr;
  }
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

TargetRefusal ServerConn::prepareRequest() {
  const requestHead& p = head_;
  ServerRequest& req = *req_;
  int version = p.version;

  if (version >= 11) {
    if (p.host_fields == 0) return {400, "missing required Host header"};
    if (p.host_fields > 1) return {400, "too many Host headers"};
  }
  if (req.header.Has("Transfer-Encoding") && !p.chunked) {
    return {501, "unsupported transfer encoding"};
  }

  // The request target.
  // Parsed into the request's own strings, which keep their storage from
  // one request to the next.
  RequestTarget parts{std::move(req.path), std::move(req.raw_query), std::move(req.host)};
  std::optional<TargetRefusal> refused =
      ParseRequestTarget(req.method, req.target, req.header.Get("Host"), &parts);
  req.path = std::move(parts.path);
  req.raw_query = std::move(parts.raw_query);
  req.host = std::move(parts.host);
  if (refused) return std::move(*refused);

  // The body.
  if (p.chunked) {
    req.content_length = -1;
    req.SetBody(ServerRequest::Mode::kChunked, 0, p.done);
  } else if (const std::optional<uint64_t>& cl = p.content_length) {
    if (*cl > static_cast<uint64_t>(INT64_MAX)) return {400, "bad Content-Length"};
    req.content_length = static_cast<int64_t>(*cl);
    req.SetBody(ServerRequest::Mode::kLength, *cl, *cl == 0);
  } else {
    req.content_length = 0;
    req.SetBody(ServerRequest::Mode::kNone, 0, true);
  }
  if (std::string_view expect = req.header.Get("Expect"); !expect.empty()) {
    if (version >= 11 && HasToken(expect, "100-continue") && !req.BodyDone()) {
      req.ExpectContinue();
    } else if (!HasToken(expect, "100-continue")) {
      return {417, ""};
    }
  }

  res_->Reset(req.method == "HEAD", version, p.keep_alive);
  return {};
}

bool ServerConn::requestEnded(base::Error err) {
  res_->Finished(std::move(err));
  // A client that asked to close sends nothing after its request.
  const ServerRequest& req = *req_;
  peer_done_ = !head_.keep_alive && req.BodyDone() && buf_.size() == 0;
  if (res_->CloseAfter()) return false;
  return req.BodyDone();  // else an unread body that the response did not discard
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
