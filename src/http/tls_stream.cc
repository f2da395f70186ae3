// The TLS paths of SocketStream: the handshake (with the wait for an
// asynchronous certificate), reads and writes through the session, and the
// close_notify alert.
#include <errno.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/socket_calls.h"
#include "http/socket_stream.h"
#include "tls/session.h"

namespace http {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// What a handshake waiting for its certificate shares with the callback's
// answer, which may come from any thread and after the wait has ended.
struct CertificateWait {
  std::mutex mu;
  std::optional<base::Result<tls::CertificatePtr>> answer;
  // Set while the handshake waits: posts its wake-up to the strand.
  std::function<void()> wake;
};

// The calling thread's space for packing small buffers into one record. A
// write leaves it empty before it waits, so the connections of a thread
// share it.
std::string& packingSpace(size_t record) {
  thread_local std::string space;
  if (space.capacity() < record) space.reserve(record);
  return space;
}

}  // namespace

SocketStream::SocketStream(asio::ip::tcp::socket socket,
                           std::unique_ptr<tls::ServerSession> session, AcceptedSocket accepted)
    : SocketStream(std::move(socket), std::move(accepted)) {
  session_ = std::move(session);
  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
}

void SocketStream::SendRaw(std::string_view data) {
  ssize_t n = base::Send(socket_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
  (void)n;
}

base::Error SocketStream::tlsError(const char* op) {
  if (session_->sys_errno() != 0) return ioErrno(op, session_->sys_errno());
  return session_->error();
}

awaitable<base::Error> SocketStream::tlsFlush(Deadline* under) {
  return sendAll(&SocketStream::sendOutput, this, under);
}

ssize_t SocketStream::sendOutput(void* stream) {
  auto* s = static_cast<SocketStream*>(stream);
  if (s->session_->OutputSize() == 0) return 0;
  auto out = s->session_->Output();
  ssize_t n = base::Send(s->socket_.native_handle(), out.data(), out.size(), MSG_NOSIGNAL);
  if (n > 0) {
    s->session_->Consume(static_cast<size_t>(n));
  } else if (n == 0) {
    errno = EPIPE;
    return -1;
  }
  return n;
}

awaitable<IOResult> SocketStream::tlsRead(std::span<char> buf) {
  // The first read of the session now, the rest in the coroutine.
  size_t n = 0;
  tls::ServerSession::Status st = session_->Read(buf, &n);
  return tlsReadAfter(buf, static_cast<int>(st), n);
}

awaitable<IOResult> SocketStream::tlsReadAfter(std::span<char> buf, int status, size_t n) {
  auto st = static_cast<tls::ServerSession::Status>(status);
  for (;;) {
    // The session wants input when its read of the socket found nothing.
    bool found_empty = st == tls::ServerSession::Status::kWantRead;
    if (session_->OutputSize() > 0 && !write_err_) {
      found_empty = false;  // a flush may wait, and input come meanwhile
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
        // OpenSSL's record buffers are given back while the stream waits
        // (unless they hold part of a record): a slow client would have
        // them kept for as long as it takes.
        session_->ReleaseBuffers();
        // Two awaits, not one of a conditional expression, whose awaitable
        // g++ 12 destroys too early.
        base::Error err;
        if (found_empty) {
          err = co_await waitAfterEmptyRead();
        } else {
          err = co_await waitInput();
        }
        if (err) co_return IOResult{0, err};
        n = 0;
        st = session_->Read(buf, &n);
        continue;
      }
      default:
        co_return IOResult{0, tlsError("read")};
    }
  }
}

namespace {

awaitable<base::Error> errorOf(base::Error err) { co_return err; }

}  // namespace

awaitable<base::Error> SocketStream::tlsWrite(std::span<const asio::const_buffer> bufs) {
  // Not a coroutine of its own: the caller awaits the result or the rest.
  StartedWrite w = startTLSWrite(bufs);
  if (w.rest) return std::move(*w.rest);
  return errorOf(w.done);
}

namespace {

constexpr size_t kRecord = tls::ServerSession::kRecordPlaintext;
// Plaintext encrypted at most before a send: the ciphertext of 256 KiB goes
// out with one send.
constexpr size_t kFlushAt = tls::ServerSession::kFlushPlaintext;
// A write above this size is encrypted no faster than the socket takes it
// (tlsRoom); a smaller one, such as a small answer, at once.
constexpr size_t kPacedFrom = 4 * kRecord;
// The batch after the socket refused one (tlsRoom).
constexpr size_t kSmallBatch = 2 * kRecord;

size_t totalSize(std::span<const asio::const_buffer> bufs) {
  size_t n = 0;
  for (const auto& b : bufs) n += b.size();
  return n;
}

}  // namespace

SocketStream::StartedWrite SocketStream::startTLSWrite(std::span<const asio::const_buffer> bufs) {
  if (write_err_) return {write_err_, {}};
  // A write of less than a flush batch (every small answer) is encrypted
  // and sent from here; only what the socket does not take at once, or a
  // larger write, goes on in a coroutine.
  TLSWriteProgress at;
  size_t batch = kFlushAt;
  if (totalSize(bufs) > kPacedFrom) {
    batch = tlsRoom();
    if (batch == 0) return {{}, tlsWriteRest(bufs, at, false)};
  }
  bool more = false;
  if (base::Error err = tlsEncrypt(bufs, &at, batch, &more)) return {err, {}};
  if (more) return {{}, tlsWriteRest(bufs, at, true)};
  bool yield_first = false;
  if (std::optional<base::Error> done = sendNow(&SocketStream::sendOutput, this, &yield_first)) {
    return {*done, {}};
  }
  return {{}, sendRest(&SocketStream::sendOutput, this, nullptr, yield_first)};
}

awaitable<base::Error> SocketStream::tlsWriteRest(std::span<const asio::const_buffer> bufs,
                                                  TLSWriteProgress at, bool flush_first) {
  // Send the batch that is encrypted, then encrypt the next, until the last
  // is sent.
  for (bool more = true;;) {
    // Without a flush first the caller has just found the socket full.
    size_t batch = 0;
    if (flush_first) {
      if (auto err = co_await tlsFlush()) co_return err;
      if (!more) co_return base::Error();
      batch = tlsRoom();
    }
    flush_first = true;
    if (batch == 0) {
      // The socket is full: the next batch waits for room unencrypted, so
      // that a slow peer's connection holds no output buffer while it waits,
      // nor OpenSSL's record buffers.
      session_->ReleaseBuffers();
      if (base::Error err = co_await waitWritable()) {
        write_err_ = err;
        co_return err;
      }
      batch = std::max(tlsRoom(), kRecord);
    }
    if (auto err = tlsEncrypt(bufs, &at, batch, &more)) co_return err;
  }
}

size_t SocketStream::tlsRoom() {
  if (refused_) {
    // The kernel refused a batch that the room said it would take (the
    // host's socket memory runs short, say): batches are small, whatever
    // the room says, until a full batch's worth has gone without that.
    refused_ = false;
    room_ = 0;
    small_left_ = kFlushAt;
  }
  // The room found last, less what has been encrypted since, lasts while it
  // holds a full batch: the socket's room only grows meanwhile.
  if (room_ < kFlushAt) {
    int fd = socket_.native_handle();
    int queued = 0;
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) {
      return kFlushAt;
    }
    // The kernel counts its own overhead against the buffer as well, a few
    // percent of what is queued; half of the rest is taken, so that what
    // the socket refuses after all is seldom more than nothing.
    const size_t used = static_cast<size_t>(queued) + static_cast<size_t>(queued) / 16;
    room_ = static_cast<size_t>(sndbuf) > used ? (static_cast<size_t>(sndbuf) - used) / 2 : 0;
  }
  size_t batch = std::min(room_, small_left_ > 0 ? kSmallBatch : kFlushAt);
  batch -= batch % kRecord;
  room_ -= batch;
  small_left_ -= std::min(small_left_, batch);
  return batch;
}

base::Error SocketStream::tlsEncrypt(std::span<const asio::const_buffer> bufs, TLSWriteProgress* at,
                                     size_t batch, bool* more) {
  // Full records are encrypted straight from the caller's buffers; buffers
  // smaller than a record (a response header, chunk framing) are packed
  // together so that they do not each cost a record of their own. The
  // ciphertext of up to `batch` plaintext bytes goes out with one send.
  // A batch smaller than a full one takes an output buffer of its size: if
  // the socket refuses some of it after all, that is what waits.
  if (batch < kFlushAt) session_->ExpectOutput(batch);
  auto encrypt = [&](const char* p, size_t n) -> base::Error {
    if (session_->Write(std::span<const char>(p, n)) != tls::ServerSession::Status::kOK) {
      write_err_ = tlsError("write");
      return write_err_;
    }
    return {};
  };
  // The packing space is the thread's, empty whenever a write waits: what
  // is packed is encrypted before this returns.
  std::string* staging = &packingSpace(kRecord);
  auto packed = [&]() -> base::Error {
    base::Error err = encrypt(staging->data(), staging->size());
    staging->clear();
    return err;
  };
  *more = false;
  size_t since_flush = 0;
  for (; at->buf < bufs.size(); ++at->buf, at->off = 0) {
    const auto& b = bufs[at->buf];
    while (at->off < b.size()) {
      if (since_flush >= batch) {
        *more = true;
        return staging->empty() ? base::Error() : packed();
      }
      const char* p = static_cast<const char*>(b.data()) + at->off;
      size_t left = b.size() - at->off;
      size_t take;
      if (!staging->empty() || left < kRecord) {
        take = std::min(left, kRecord - staging->size());
        staging->append(p, take);
        if (staging->size() == kRecord) {
          if (auto err = packed()) return err;
        }
      } else {
        take = std::min(left, batch - since_flush);
        if (take > kRecord) take -= take % kRecord;
        if (auto err = encrypt(p, take)) return err;
      }
      at->off += take;
      since_flush += take;
    }
  }
  return staging->empty() ? base::Error() : packed();
}

awaitable<base::Error> SocketStream::Handshake() {
  while (!session_->HasFirstRecord()) {
    if (base::Error err = co_await waitInput()) co_return err;
  }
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
        // OpenSSL's buffers hold nothing while the handshake waits (the
        // session gathers records whole): they go back meanwhile.
        session_->ReleaseBuffers();
        base::Error err = co_await waitInput();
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

awaitable<base::Error> SocketStream::waitCertificate() {
  auto self = shared_from_this();
  auto state = std::make_shared<CertificateWait>();
  auto timer =
      std::make_shared<asio::steady_timer>(executor(), asio::steady_timer::time_point::max());
  state->wake = [ex = executor(), timer] { asio::post(ex, [timer] { timer->cancel(); }); };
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

awaitable<base::Error> SocketStream::tlsCloseNotify(Clock::time_point deadline) {
  session_->Shutdown();
  write_deadline_.Set(deadline);
  return tlsFlush();
}

}  // namespace http
