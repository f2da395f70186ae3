#include "http/socket_stream.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <cassert>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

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
// get their turn.
constexpr size_t kYieldAfter = 1 << 20;

// Writes everything, each system call taking as much as the socket accepts
// (Asio's own transfer_all caps a call at 64 KiB).
size_t transferAll(const boost::system::error_code& ec, size_t) {
  return ec ? 0 : std::numeric_limits<size_t>::max();
}

}  // namespace

SocketStream::SocketStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      read_deadline_(executor_),
      write_deadline_(executor_) {
  int fd = socket_.native_handle();
  local_ = LocalAddrString(fd);
  remote_ = RemoteAddrString(fd);
}

SocketStream::~SocketStream() = default;

base::Error SocketStream::ioErrno(const char* op, int err) const {
  std::string prefix = std::string(op) + " tcp " + local_ + "->" + remote_ + ": ";
  return base::Error::New(prefix + ErrnoText(err));
}

base::Error SocketStream::ioError(const char* op, const boost::system::error_code& ec,
                                  bool timed_out) const {
  std::string prefix = std::string(op) + " tcp " + local_ + "->" + remote_ + ": ";
  if (timed_out) return base::Wrap(prefix, kDeadlineExceeded);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || aborted_) {
    return base::Error::New(prefix + "use of closed network connection");
  }
  if (ec.category() == boost::system::system_category()) {
    return base::Error::New(prefix + ErrnoText(ec.value()));
  }
  return base::Error::New(prefix + ec.message());
}

bool SocketStream::onOwnThread() const {
  if (IoPool::Current() == nullptr) return true;  // not on a pool's thread
  return IoPool::RunningIn(asio::query(executor_, asio::execution::context));
}

awaitable<IOResult> SocketStream::ReadSome(std::span<char> buf) {
  assert(onOwnThread());
  if (session_) co_return co_await tlsRead(buf);
  if (read_deadline_.Passed()) co_return IOResult{0, ioError("read", {}, true)};
  if (aborted_ || !socket_.is_open()) {
    co_return IOResult{0, ioError("read", asio::error::operation_aborted, false)};
  }
  if (since_yield_ >= kYieldAfter) co_await yield();
  // What is there already is taken at once: a caller that waited for input
  // (WaitReadable) then holds its buffer only for the copy.
  ssize_t got;
  do {
    got = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    since_yield_ += static_cast<size_t>(got);
    co_return IOResult{static_cast<size_t>(got), {}};
  }
  if (got == 0 && !buf.empty()) co_return IOResult{0, kEOF};
  if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    co_return IOResult{0, ioErrno("read", errno)};
  }
  auto self = shared_from_this();
  if (!read_deadline_.Begin(self)) co_return IOResult{0, ioError("read", {}, true)};
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                       asio::bind_cancellation_slot(read_deadline_.slot(), kToken));
  since_yield_ = 0;
  bool timed_out = read_deadline_.End();
  if (n > 0) co_return IOResult{n, {}};
  if (ec == asio::error::eof) co_return IOResult{0, kEOF};
  if (!ec) co_return IOResult{0, {}};
  co_return IOResult{0, ioError("read", ec, timed_out)};
}

awaitable<base::Error> SocketStream::Write(std::string_view data) {
  asio::const_buffer b(data.data(), data.size());
  co_return co_await Write(std::span<const asio::const_buffer>(&b, 1));
}

awaitable<base::Error> SocketStream::Write(std::span<const asio::const_buffer> bufs) {
  if (write_err_) co_return write_err_;
  if (session_) co_return co_await tlsWrite(bufs);
  auto self = shared_from_this();
  if (!write_deadline_.Begin(self)) {
    write_err_ = ioError("write", {}, true);
    co_return write_err_;
  }
  auto [ec, n] = co_await asio::async_write(
      socket_, bufs, transferAll, asio::bind_cancellation_slot(write_deadline_.slot(), kToken));
  bool timed_out = write_deadline_.End();
  if (ec) write_err_ = ioError("write", ec, timed_out);
  co_return write_err_;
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

  // The header goes out with MSG_MORE, so that it shares a segment with the
  // first file bytes; what the socket does not take at once is written the
  // usual way.
  std::array<iovec, 8> iov;
  size_t niov = 0;
  for (const auto& b : head) {
    if (b.size() == 0) continue;
    if (niov == iov.size()) {
      niov = 0;
      break;  // not expected: write them all the usual way
    }
    iov[niov++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  size_t head_sent = 0;
  if (niov > 0) {
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = niov;
    ssize_t n;
    do {
      n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_MORE);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      write_err_ = ioErrno("write", errno);
      co_return write_err_;
    }
    head_sent = n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (head_sent < asio::buffer_size(head)) {
    std::vector<asio::const_buffer> rest;
    size_t skip = head_sent;
    for (const auto& b : head) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest.emplace_back(static_cast<const char*>(b.data()) + skip, b.size() - skip);
      skip = 0;
    }
    base::Error err = co_await Write(std::span<const asio::const_buffer>(rest));
    if (err) co_return err;
  }

  off_t off = static_cast<off_t>(offset);
  while (count > 0) {
    ssize_t n = ::sendfile(sock, fd, &off, count);
    if (n > 0) {
      count -= static_cast<size_t>(n);
      if (moved(static_cast<size_t>(n))) co_await yield();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      base::Error err = co_await waitSocket(false);
      if (err) {
        write_err_ = err;
        co_return err;
      }
      continue;
    }
    write_err_ = ioErrno("write", n < 0 ? errno : EPIPE);
    co_return write_err_;
  }
  co_return base::Error();
}

bool SocketStream::moved(size_t n) {
  since_yield_ += n;
  return since_yield_ >= kYieldAfter;
}

awaitable<void> SocketStream::yield() {
  since_yield_ = 0;
  co_await asio::post(executor_, asio::use_awaitable);
}

awaitable<base::Error> SocketStream::waitSocket(bool for_read, Deadline* under) {
  Deadline& d = under != nullptr ? *under : for_read ? read_deadline_ : write_deadline_;
  const char* op = for_read ? "read" : "write";
  auto self = shared_from_this();
  if (!d.Begin(self)) co_return ioError(op, {}, true);
  auto [ec] = co_await socket_.async_wait(
      for_read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
      asio::bind_cancellation_slot(d.slot(), kToken));
  since_yield_ = 0;
  bool timed_out = d.End();
  if (ec) co_return ioError(op, ec, timed_out);
  if (aborted_) co_return ioError(op, asio::error::operation_aborted, false);
  co_return base::Error();
}

SocketStream::SocketStream(asio::ip::tcp::socket socket,
                           std::unique_ptr<tls::ServerSession> session)
    : SocketStream(std::move(socket)) {
  session_ = std::move(session);
  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
}

void SocketStream::SendRaw(std::string_view data) {
  ssize_t n = ::send(socket_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
  (void)n;
}

base::Error SocketStream::tlsError(const char* op) {
  if (session_->sys_errno() != 0) return ioErrno(op, session_->sys_errno());
  return session_->error();
}

awaitable<base::Error> SocketStream::tlsFlush(Deadline* under) {
  int fd = socket_.native_handle();
  while (session_->OutputSize() > 0) {
    auto out = session_->Output();
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      session_->Consume(static_cast<size_t>(n));
      if (moved(static_cast<size_t>(n))) co_await yield();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      base::Error err = co_await waitSocket(false, under);
      if (err) {
        write_err_ = err;
        co_return err;
      }
      continue;
    }
    write_err_ = ioErrno("write", n < 0 ? errno : EPIPE);
    co_return write_err_;
  }
  co_return base::Error();
}

awaitable<IOResult> SocketStream::tlsRead(std::span<char> buf) {
  for (;;) {
    size_t n = 0;
    auto st = session_->Read(buf, &n);
    if (session_->OutputSize() > 0 && !write_err_) {
      // Records the session owes the peer (tickets, key updates, alerts),
      // under the read deadline: a reader (an upload) may set no other.
      base::Error err = co_await tlsFlush(&read_deadline_);
      if (err && st != tls::ServerSession::Status::kOK) co_return IOResult{0, err};
    }
    switch (st) {
      case tls::ServerSession::Status::kOK:
        if (moved(n)) co_await yield();
        co_return IOResult{n, {}};
      case tls::ServerSession::Status::kClosed:
        co_return IOResult{0, kEOF};
      case tls::ServerSession::Status::kWantRead: {
        base::Error err = co_await waitSocket(true);
        if (err) co_return IOResult{0, err};
        continue;
      }
      default:
        co_return IOResult{0, tlsError("read")};
    }
  }
}

awaitable<base::Error> SocketStream::tlsWrite(std::span<const asio::const_buffer> bufs) {
  // Full records are written straight from the caller's buffers; buffers
  // smaller than a record (a response header, chunk framing) are packed
  // together so that they do not each cost a record of their own. The
  // ciphertext of up to kFlushAt plaintext bytes goes out with one send.
  constexpr size_t kRecord = 16384;
  constexpr size_t kFlushAt = 256 * 1024;
  auto encrypt = [&](const char* p, size_t n) -> base::Error {
    if (session_->Write(std::span<const char>(p, n)) != tls::ServerSession::Status::kOK) {
      write_err_ = tlsError("write");
      return write_err_;
    }
    return {};
  };
  size_t since_flush = 0;
  for (const auto& b : bufs) {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      size_t take;
      if (!staging_.empty() || left < kRecord) {
        take = std::min(left, kRecord - staging_.size());
        staging_.append(p, take);
        if (staging_.size() == kRecord) {
          if (auto err = encrypt(staging_.data(), staging_.size())) co_return err;
          staging_.clear();
        }
      } else {
        take = std::min(left, kFlushAt - since_flush);
        if (take > kRecord) take -= take % kRecord;
        if (auto err = encrypt(p, take)) co_return err;
      }
      p += take;
      left -= take;
      since_flush += take;
      if (since_flush >= kFlushAt) {
        if (!staging_.empty()) {
          if (auto err = encrypt(staging_.data(), staging_.size())) co_return err;
          staging_.clear();
        }
        if (auto err = co_await tlsFlush()) co_return err;
        since_flush = 0;
      }
    }
  }
  if (!staging_.empty()) {
    if (auto err = encrypt(staging_.data(), staging_.size())) co_return err;
    staging_.clear();
  }
  co_return co_await tlsFlush();
}

awaitable<base::Error> SocketStream::Handshake() {
  for (;;) {
    auto st = session_->Handshake();
    if (session_->OutputSize() > 0) {
      base::Error err = co_await tlsFlush();
      if (err) co_return err;
    }
    switch (st) {
      case tls::ServerSession::Status::kOK:
        co_return base::Error();
      case tls::ServerSession::Status::kWantRead: {
        base::Error err = co_await waitSocket(true);
        if (err) co_return err;
        continue;
      }
      case tls::ServerSession::Status::kWantCertificate: {
        if (!session_->CertificateIsAsync()) {
          session_->ResolveCertificate();
          continue;
        }
        base::Error err = co_await waitCertificate();
        if (err) co_return err;
        continue;
      }
      case tls::ServerSession::Status::kClosed:
        co_return kEOF;
      default:
        co_return tlsError("read");
    }
  }
}

namespace {

// What a handshake waiting for its certificate shares with the callback's
// answer, which may come from any thread and after the wait has ended.
struct CertificateWait {
  std::mutex mu;
  std::optional<base::Result<tls::CertificatePtr>> answer;
  // Set while the handshake waits: posts its wake-up to the strand.
  std::function<void()> wake;
};

}  // namespace

awaitable<base::Error> SocketStream::waitCertificate() {
  auto self = shared_from_this();
  auto state = std::make_shared<CertificateWait>();
  auto timer =
      std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  state->wake = [ex = executor_, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
  // However the wait ends (even with the coroutine destroyed unfinished), a
  // late answer finds no wake-up and only fills the shared state.
  struct Unhook {
    SocketStream* stream;
    std::shared_ptr<CertificateWait> state;
    ~Unhook() {
      std::lock_guard<std::mutex> lock(state->mu);
      state->wake = nullptr;
      stream->cert_wait_.reset();
    }
  } unhook{this, state};
  cert_wait_ = timer;

  session_->RequestCertificate([state](base::Result<tls::CertificatePtr> answer) {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->answer) return;
    state->answer = std::move(answer);
    if (state->wake) state->wake();
  });

  bool timed_out = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->answer) break;
    }
    if (aborted_ || !socket_.is_open()) break;
    if (!read_deadline_.Begin(self)) {
      timed_out = true;
      break;
    }
    co_await timer->async_wait(asio::bind_cancellation_slot(read_deadline_.slot(), kToken));
    timed_out = read_deadline_.End();
    if (timed_out) break;
  }
  std::optional<base::Result<tls::CertificatePtr>> answer;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    answer.swap(state->answer);
  }
  if (aborted_ || !socket_.is_open()) {
    co_return ioError("read", asio::error::operation_aborted, false);
  }
  if (!answer) co_return ioError("read", asio::error::operation_aborted, timed_out);
  session_->SetCertificate(std::move(*answer));
  co_return base::Error();
}

awaitable<base::Error> SocketStream::WaitReadable() {
  assert(onOwnThread());
  if (since_yield_ >= kYieldAfter) co_await yield();
  for (;;) {
    if (session_ && SSL_has_pending(session_->native()) == 1) co_return base::Error();
    // Input (or the end of it) already there: no need to wait.
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (!aborted_ && socket_.is_open() && ::poll(&p, 1, 0) > 0) co_return base::Error();
    // Nothing yet: wait without OpenSSL's record buffers, which a slow
    // client would otherwise keep allocated for as long as it takes.
    if (session_) session_->ReleaseBuffers();
    base::Error err = co_await waitSocket(true);
    if (err) co_return err;
    // Reads that took input without the reactor leave it stale readiness
    // to report: look again.
  }
}

void SocketStream::Trim() {
  std::string().swap(staging_);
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

awaitable<void> SocketStream::CloseGracefully() {
  if (!socket_.is_open()) co_return;
  if (!aborted_ && !write_err_) {
    if (session_) {
      session_->Shutdown();
      write_deadline_.Set(Clock::now() + kLingerTime);
      co_await tlsFlush();
    }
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
