// The common part of SocketStream and its plain TCP paths; the TLS paths are
// in tls_stream.cc.
#include "http/socket_stream.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/socket_calls.h"
#include "http/draining_buffer.h"
#include "http/drop_buffer.h"
#include "http/io_pool.h"
#include "http/netaddr.h"
#include "tls/session.h"

namespace http {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// How long CloseGracefully waits for more input from the peer before it
// closes, and how long it discards input at most.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kLingerMax = std::chrono::seconds(5);

// A loop that moves bytes without suspending (the peer keeps up) gives up
// its thread after this many, so that the other connections of the context
// get their turn. On loopback 256 KiB take well under a millisecond to move;
// a yield costs one trip through the context's queue.
constexpr size_t kYieldAfter = 256 * 1024;

}  // namespace

SocketStream::SocketStream(asio::ip::tcp::socket socket, AcceptedSocket accepted)
    : socket_(std::move(socket)),
      read_deadline_(executor()),
      write_deadline_(executor()),
      remote_(std::move(accepted.remote_addr)) {
  int fd = socket_.native_handle();
  if (remote_.empty()) remote_ = RemoteAddrString(fd);
  // For the reads that wait (DrainingBuffer); without it they work as well,
  // with one more system call each.
  if (!accepted.reports_input_left) ReportInputLeft(fd);
}

SocketStream::~SocketStream() = default;

std::string SocketStream::ioPrefix(const char* op) const {
  // The socket is open until Close, after which nothing reads or writes.
  if (local_.empty()) {
    local_ = LocalAddrString(const_cast<asio::ip::tcp::socket&>(socket_).native_handle());
  }
  return std::string(op) + " tcp " + local_ + "->" + remote_ + ": ";
}

base::Error SocketStream::ioErrno(const char* op, int err) const {
  return base::Error::New(ioPrefix(op) + base::ErrnoText(err));
}

base::Error SocketStream::ioError(const char* op, const boost::system::error_code& ec,
                                  bool timed_out) const {
  std::string prefix = ioPrefix(op);
  if (timed_out) return base::Wrap(prefix, kDeadlineExceeded);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || aborted_) {
    return base::Error::New(prefix + "use of closed network connection");
  }
  if (ec.category() == boost::system::system_category()) {
    return base::Error::New(prefix + base::ErrnoText(ec.value()));
  }
  return base::Error::New(prefix + ec.message());
}

bool SocketStream::onOwnThread() const {
  if (IoPool::Current() == nullptr) return true;  // not on a pool's thread
  return IoPool::RunningIn(asio::query(executor(), asio::execution::context));
}

base::Error SocketStream::readRefused() const {
  if (read_deadline_.Passed()) return ioError("read", {}, true);
  if (aborted_ || !socket_.is_open()) return ioError("read", asio::error::operation_aborted, false);
  return {};
}

std::optional<IOResult> SocketStream::recvNow(char* buf, size_t n) {
  const int fd = socket_.native_handle();
  ssize_t got;
  do {
    // Without a buffer, MSG_TRUNC has TCP drop the bytes instead of copying
    // them out. That call is made directly: the sanitizers' wrappers of
    // recv(2) would take the missing buffer for a bad write.
    got = buf != nullptr
              ? base::Recv(fd, buf, n, MSG_DONTWAIT)
              : ::syscall(SYS_recvfrom, fd, nullptr, n, MSG_DONTWAIT | MSG_TRUNC, nullptr, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    since_yield_ += static_cast<size_t>(got);
    return IOResult{static_cast<size_t>(got), {}};
  }
  if (got == 0) return n > 0 ? IOResult{0, kEOF} : IOResult{0, {}};
  if (errno != EAGAIN && errno != EWOULDBLOCK) return IOResult{0, ioErrno("read", errno)};
  return std::nullopt;
}

awaitable<IOResult> SocketStream::ReadSome(std::span<char> buf) {
  // Not a coroutine of its own: the caller awaits the plain or the TLS read.
  assert(onOwnThread());
  return session_ ? tlsRead(buf) : plainRead(buf);
}

SocketStream::StartedReadSome SocketStream::StartReadSome(std::span<char> buf) {
  assert(onOwnThread());
  if (!session_ || since_yield_ >= kYieldAfter) return {{}, ReadSome(buf)};
  size_t n = 0;
  tls::ServerSession::Status st = session_->Read(buf, &n);
  if (st == tls::ServerSession::Status::kOK && session_->OutputSize() == 0) {
    since_yield_ += n;
    return {IOResult{n, {}}, {}};
  }
  return {{}, tlsReadAfter(buf, static_cast<int>(st), n)};
}

SocketStream::StartedRead SocketStream::StartReadNext(const BufferSource& source) {
  assert(onOwnThread() && !session_);
  if (base::Error err = readRefused()) return {IOResult{0, err}, {}};
  // Straight to the reactor, without a try of our own. The reactor tries it
  // first only when the last read it made did not empty the socket
  // (DrainingBuffer): a keep-alive connection whose last request came in
  // one read waits for the next one without a failed recv(2) (system calls
  // are most of what a small request costs).
  if (!read_deadline_.Begin(shared_from_this())) {
    return {IOResult{0, ioError("read", {}, true)}, {}};
  }
  return {{},
          socket_.async_read_some(DrainingBuffer(source),
                                  asio::bind_cancellation_slot(read_deadline_.slot(), kToken))};
}

IOResult SocketStream::EndReadNext(const ReadOutcome& got) {
  const auto& [ec, n] = got;
  since_yield_ = 0;
  bool timed_out = read_deadline_.End();
  if (n > 0) return IOResult{n, {}};
  if (ec == asio::error::eof) return IOResult{0, kEOF};
  if (!ec) return IOResult{0, {}};
  return IOResult{0, ioError("read", ec, timed_out)};
}

awaitable<IOResult> SocketStream::plainRead(std::span<char> buf) {
  if (base::Error err = readRefused()) co_return IOResult{0, err};
  if (since_yield_ >= kYieldAfter) co_await yield();
  // What is there already is taken at once: a caller that waited for input
  // (WaitReadable) then holds its buffer only for the copy.
  if (auto r = recvNow(buf.data(), buf.size())) co_return *r;
  auto self = shared_from_this();
  if (!read_deadline_.Begin(self)) co_return IOResult{0, ioError("read", {}, true)};
  ReadOutcome got =
      co_await socket_.async_read_some(DrainingBuffer(buf.data(), buf.size()),
                                       asio::bind_cancellation_slot(read_deadline_.slot(), kToken));
  co_return EndReadNext(got);
}

awaitable<IOResult> SocketStream::SkipSome(size_t max) {
  assert(onOwnThread());
  if (session_) {
    std::span<char> drop = DropBuffer();
    co_return co_await tlsRead(drop.first(std::min(max, drop.size())));
  }
  for (;;) {
    if (base::Error err = readRefused()) co_return IOResult{0, err};
    if (since_yield_ >= kYieldAfter) co_await yield();
    if (auto r = recvNow(nullptr, max)) co_return *r;
    // Nothing yet: wait for input without a buffer, then drop what came.
    base::Error err = co_await waitAfterEmptyRead();
    if (err) co_return IOResult{0, err};
  }
}

awaitable<base::Error> SocketStream::Write(std::string_view data) {
  asio::const_buffer b(data.data(), data.size());
  co_return co_await Write(std::span<const asio::const_buffer>(&b, 1));
}

awaitable<base::Error> SocketStream::Write(std::span<const asio::const_buffer> bufs) {
  // Not a coroutine of its own, like read.
  corkFor(bufs);
  return session_ ? tlsWrite(bufs) : plainWrite(bufs);
}

SocketStream::StartedWrite SocketStream::StartWrite(std::span<const asio::const_buffer> bufs) {
  corkFor(bufs);
  return session_ ? startTLSWrite(bufs) : startPlainWrite(bufs);
}

awaitable<base::Error> SocketStream::plainWrite(std::span<const asio::const_buffer> bufs) {
  StartedWrite w = startPlainWrite(bufs);
  if (!w.rest) co_return w.done;
  co_return co_await std::move(*w.rest);
}

SocketStream::StartedWrite SocketStream::startPlainWrite(std::span<const asio::const_buffer> bufs) {
  if (write_err_) return {write_err_, {}};
  // Like a read, a write fails at once once its deadline has passed, even
  // when the socket could take the bytes.
  if (write_deadline_.Passed()) {
    write_err_ = ioError("write", {}, true);
    return {write_err_, {}};
  }
  if (aborted_ || !socket_.is_open()) {
    write_err_ = ioError("write", asio::error::operation_aborted, false);
    return {write_err_, {}};
  }
  // Sent straight from here: a response that the socket takes at once (the
  // usual case) completes without a trip through the reactor, and without
  // a coroutine of sendAll's.
  BufferSend send{socket_.native_handle(), bufs};
  bool yield_first = false;
  if (std::optional<base::Error> done = sendNow(&sendBuffers, &send, &yield_first)) {
    return {*done, {}};
  }
  // The rest, from where the socket stopped taking bytes: the coroutine's
  // own copy of the progress.
  auto rest = [](SocketStream* self, BufferSend send, bool yield_first) -> awaitable<base::Error> {
    co_return co_await self->sendRest(&sendBuffers, &send, nullptr, yield_first);
  };
  return {{}, rest(this, send, yield_first)};
}

ssize_t SocketStream::sendBuffers(void* buffer_send) {
  auto* b = static_cast<BufferSend*>(buffer_send);
  std::array<iovec, 16> iov;
  size_t n = 0;
  size_t skip = b->offset;
  for (size_t i = b->index; i < b->bufs.size() && n < iov.size(); i++) {
    const asio::const_buffer& buf = b->bufs[i];
    if (buf.size() > skip) {
      iov[n++] =
          iovec{const_cast<char*>(static_cast<const char*>(buf.data())) + skip, buf.size() - skip};
    }
    skip = 0;
  }
  if (n == 0) return 0;
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | b->flags;
  ssize_t sent;
  if (n == 1) {
    // One buffer (most answers: the head with a small body in it) costs the
    // kernel less through send(2) than through sendmsg(2)'s vector.
    sent = base::Send(b->sock, iov[0].iov_base, iov[0].iov_len, flags);
  } else {
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    sent = base::SendMsg(b->sock, &msg, flags);
  }
  if (sent == 0) errno = EPIPE;  // not expected of TCP with bytes to send
  if (sent <= 0) return -1;
  size_t left = static_cast<size_t>(sent);
  while (left > 0) {
    size_t rest = b->bufs[b->index].size() - b->offset;
    if (left >= rest) {
      left -= rest;
      b->index++;
      b->offset = 0;
    } else {
      b->offset += left;
      left = 0;
    }
  }
  return sent;
}

awaitable<base::Error> SocketStream::WriteFile(std::span<const asio::const_buffer> head, int fd,
                                               int64_t offset, size_t count) {
  if (write_err_) co_return write_err_;
  // sendfile(2) has no MSG_NOSIGNAL: a peer that has gone must be an error
  // value, not a signal that ends the process.
  static std::once_flag no_sigpipe;
  std::call_once(no_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  int sock = socket_.native_handle();
  if (!file_writes_) {
    boost::system::error_code ec;
    socket_.native_non_blocking(true, ec);
    if (ec) {
      write_err_ = ioError("write", ec, false);
      co_return write_err_;
    }
    file_writes_ = true;
  }

  corkFor(count);
  // The header goes out with MSG_MORE, so that it shares a segment with the
  // first file bytes.
  BufferSend send_head{sock, head, 0, 0, MSG_MORE};
  base::Error err = co_await sendAll(&sendBuffers, &send_head, nullptr);
  if (err) co_return err;

  FileSend file{sock, fd, static_cast<off_t>(offset), count};
  co_return co_await sendAll(&sendFile, &file, nullptr);
}

void SocketStream::corkFor(std::span<const asio::const_buffer> bufs) {
  if (corked_) return;
  size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  corkFor(total);
}

void SocketStream::corkFor(size_t bytes) {
  if (corked_ || bytes < kCorkFrom) return;
  int on = 1;
  corked_ = ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

void SocketStream::Uncork() {
  if (!corked_) return;
  corked_ = false;
  int off = 0;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

ssize_t SocketStream::sendFile(void* file_send) {
  auto* f = static_cast<FileSend*>(file_send);
  if (f->count == 0) return 0;
  ssize_t n = ::sendfile(f->sock, f->fd, &f->offset, f->count);
  if (n > 0) {
    f->count -= static_cast<size_t>(n);
  } else if (n == 0) {
    errno = EPIPE;  // the file ended early
    return -1;
  }
  return n;
}

bool SocketStream::moved(size_t n) {
  since_yield_ += n;
  return since_yield_ >= kYieldAfter;
}

awaitable<void> SocketStream::yield() {
  since_yield_ = 0;
  co_await asio::post(executor(), asio::use_awaitable);
}

awaitable<base::Error> SocketStream::waitWritable(Deadline* under) {
  Deadline& d = under != nullptr ? *under : write_deadline_;
  auto self = shared_from_this();
  if (!d.Begin(self)) co_return ioError("write", {}, true);
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write,
                                          asio::bind_cancellation_slot(d.slot(), kToken));
  since_yield_ = 0;
  bool timed_out = d.End();
  if (ec) co_return ioError("write", ec, timed_out);
  if (aborted_) co_return ioError("write", asio::error::operation_aborted, false);
  co_return base::Error();
}

std::optional<base::Error> SocketStream::sendNow(SendStep step, void* ctx, bool* yield_first) {
  for (;;) {
    ssize_t n = step(ctx);
    if (n > 0) {
      if (moved(static_cast<size_t>(n))) {
        *yield_first = true;
        return std::nullopt;
      }
      continue;
    }
    if (n == 0) return base::Error();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *yield_first = false;
      return std::nullopt;
    }
    write_err_ = ioErrno("write", errno);
    return write_err_;
  }
}

awaitable<base::Error> SocketStream::sendRest(SendStep step, void* ctx, Deadline* under,
                                              bool yield_first) {
  for (;;) {
    if (yield_first) {
      co_await yield();
    } else {
      // Nor does a TLS stream keep OpenSSL's record buffers while it waits,
      // nor more output buffer than what it waits to send; and the socket
      // had less room than its batch was sized for.
      if (session_) {
        session_->ReleaseBuffers();
        session_->CompactOutput();
        refused_ = true;
      }
      if (base::Error err = co_await waitWritable(under)) {
        write_err_ = err;
        co_return err;
      }
    }
    if (std::optional<base::Error> done = sendNow(step, ctx, &yield_first)) co_return *done;
  }
}

awaitable<base::Error> SocketStream::sendAll(SendStep step, void* ctx, Deadline* under) {
  bool yield_first = false;
  if (std::optional<base::Error> done = sendNow(step, ctx, &yield_first)) co_return *done;
  co_return co_await sendRest(step, ctx, under, yield_first);
}

awaitable<base::Error> SocketStream::WaitReadable() {
  assert(onOwnThread());
  auto self = shared_from_this();
  if (since_yield_ >= kYieldAfter) co_await yield();
  // The two steps, which after the yield need no coroutine of their own.
  StartedWait w = StartWaitReadable();
  assert(!w.whole);
  if (!w.wait) co_return w.done;
  ReadOutcome got = co_await std::move(*w.wait);
  co_return EndWaitReadable(got);
}

SocketStream::StartedWait SocketStream::StartWaitReadable() {
  assert(onOwnThread());
  // A wait that must give up the thread first takes WaitReadable's
  // coroutine, which yields, then comes back here.
  if (since_yield_ >= kYieldAfter) return {{}, {}, WaitReadable()};
  if (session_ && session_->HasInput()) return {};
  if (base::Error err = readRefused()) return {err, {}, {}};
  // Wait without OpenSSL's record buffers, which a slow client would
  // otherwise keep allocated for as long as it takes.
  if (session_) session_->ReleaseBuffers();
  base::Error refused;
  std::optional<awaitable<ReadOutcome>> wait = startInputWait(&refused);
  if (!wait) return {refused, {}, {}};
  return {{}, std::move(wait), {}};
}

awaitable<base::Error> SocketStream::waitInput() {
  auto self = shared_from_this();
  base::Error refused;
  std::optional<awaitable<ReadOutcome>> wait = startInputWait(&refused);
  if (!wait) co_return refused;
  ReadOutcome got = co_await std::move(*wait);
  co_return EndWaitReadable(got);
}

std::optional<awaitable<SocketStream::ReadOutcome>> SocketStream::startInputWait(
    base::Error* refused) {
  // The wait is a read handed to Asio's reactor, which tries it before it
  // waits (unless its last read emptied the socket: DrainingBuffer) and
  // again whenever the socket signals input: input that is there already
  // ends the wait with one system call (a wait for readiness would change
  // the socket's epoll registration first), and a signal for input that a
  // read has taken since (the reactor hands its signals on later than it
  // collects them) does not end it.
  //
  // A TLS stream reads into the session's input space, from which OpenSSL
  // takes the ciphertext before it reads the socket itself: the read that
  // ends the wait brings a small request in whole. A plain stream (waiting
  // for a request body, WaitReadable) peeks at one byte, which leaves the
  // input where it is.
  //
  // The session's input space is taken only when input has come (see
  // DrainingBuffer), so that a waiting session holds none.
  if (!read_deadline_.Begin(shared_from_this())) {
    *refused = ioError("read", {}, true);
    return std::nullopt;
  }
  wait_into_session_ = session_ && !session_->HasReceivedInput();
  BufferSource space{[](void* s) { return static_cast<tls::ServerSession*>(s)->TakeInputSpace(); },
                     [](void* s) { static_cast<tls::ServerSession*>(s)->PutBackInputSpace(); },
                     session_.get()};
  DrainingBuffer into = wait_into_session_ ? DrainingBuffer(space) : DrainingBuffer(&peek_, 1);
  auto flags =
      wait_into_session_ ? asio::socket_base::message_flags(0) : asio::socket_base::message_peek;
  return socket_.async_receive(into, flags,
                               asio::bind_cancellation_slot(read_deadline_.slot(), kToken));
}

base::Error SocketStream::EndWaitReadable(const ReadOutcome& got) {
  const auto& [ec, n] = got;
  since_yield_ = 0;
  bool timed_out = read_deadline_.End();
  if (wait_into_session_) session_->Received(n);
  // The end of the input is there to be read, like input.
  if (ec && ec != asio::error::eof) return ioError("read", ec, timed_out);
  if (aborted_) return ioError("read", asio::error::operation_aborted, false);
  return base::Error();
}

awaitable<base::Error> SocketStream::waitAfterEmptyRead() {
  // A wait for readiness, which the reactor does not try to complete at
  // once as it does a read (unless its own last read emptied the socket, and
  // this one did not go through it). Arming it costs an epoll_ctl(2), where
  // a read costs the failed try and, over TLS, a wake-up read of 2 KiB
  // before OpenSSL reads the rest. A signal for input that a read has taken
  // since ends the wait with nothing there; the caller's next read finds
  // that out and waits again.
  auto self = shared_from_this();
  if (!read_deadline_.Begin(self)) co_return ioError("read", {}, true);
  auto [ec] = co_await socket_.async_wait(
      asio::socket_base::wait_read, asio::bind_cancellation_slot(read_deadline_.slot(), kToken));
  since_yield_ = 0;
  bool timed_out = read_deadline_.End();
  if (ec) co_return ioError("read", ec, timed_out);
  if (aborted_) co_return ioError("read", asio::error::operation_aborted, false);
  co_return base::Error();
}

std::optional<base::Error> SocketStream::startParkedWait() {
  if (session_ && session_->HasInput()) return base::Error();
  if (base::Error err = readRefused()) return err;
  // A wait for readiness, not a read: the connection takes its buffers
  // again only once it has woken. Arming it costs an epoll_ctl(2), which
  // also reports input that came before (none is missed); a connection
  // parks once per quiet spell, so that is cheap.
  if (session_) session_->ReleaseBuffers();
  if (!read_deadline_.Begin(shared_from_this())) return ioError("read", {}, true);
  return std::nullopt;
}

base::Error SocketStream::endParkedWait(const boost::system::error_code& ec) {
  since_yield_ = 0;
  bool timed_out = read_deadline_.End();
  if (ec) return ioError("read", ec, timed_out);
  if (aborted_) return ioError("read", asio::error::operation_aborted, false);
  return base::Error();
}

void SocketStream::Trim() {
  if (session_) session_->ReleaseBuffers();
}

void SocketStream::Abort() {
  if (aborted_ || !socket_.is_open()) return;
  aborted_ = true;
  // Shutting down (rather than closing) keeps the descriptor number ours until
  // the connection's coroutine closes it, so nothing can reuse it meanwhile.
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  boost::system::error_code ec;
  socket_.cancel(ec);
  if (cert_wait_) cert_wait_->cancel();
}

awaitable<void> SocketStream::CloseGracefully(bool peer_done) {
  if (!socket_.is_open()) co_return;
  const bool polite = !aborted_ && !write_err_;
  if (session_ && polite) co_await tlsCloseNotify(Clock::now() + kLingerTime);
  // Looked at only now, after the close_notify is out: input that came
  // while it went would make the close a reset.
  int unread = 0;
  if (peer_done && !(session_ && session_->HasInput()) &&
      ::ioctl(socket_.native_handle(), FIONREAD, &unread) == 0 && unread == 0) {
    Close();
    co_return;
  }
  if (polite) {
    ::shutdown(socket_.native_handle(), SHUT_WR);
    // Read and discard until the peer closes or pauses, for a bounded time,
    // so that unread input in our receive buffer does not make the kernel
    // answer with a reset that could destroy the response on its way. A
    // proxy that streams a request body goes on sending it after an early
    // answer (413, say) and reads the answer only once it has sent it all.
    write_deadline_.Set(Deadline::kNone);
    const Clock::time_point end = Clock::now() + kLingerMax;
    char scratch[16384];
    for (;;) {
      read_deadline_.Set(std::min(end, Clock::now() + kLingerTime));
      auto self = shared_from_this();
      if (!read_deadline_.Begin(self)) break;
      auto [ec, n] = co_await socket_.async_read_some(
          asio::buffer(scratch), asio::bind_cancellation_slot(read_deadline_.slot(), kToken));
      read_deadline_.End();
      if (ec || n == 0) break;
    }
  }
  Close();
}

void SocketStream::Close() {
  if (cert_wait_) cert_wait_->cancel();
  read_deadline_.Stop();
  write_deadline_.Stop();
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace http
