// The byte stream under one server connection: a TCP socket, plain or TLS,
// with a read deadline and a write deadline.
//
// Reads and writes are coroutines on the connection's strand: on an IoPool,
// the one thread that runs the connection's context (checked in debug
// builds), which lets callers keep per-thread state such as read buffers.
// A read or write that is blocked when its deadline passes fails with an
// error that wraps kDeadlineExceeded
// ("read tcp 127.0.0.1:80->127.0.0.1:5000: i/o timeout");
// one started after the deadline fails at once. Abort() may be called from
// any handler on the strand to make blocked operations fail.
//
// A stream that moves bytes without having to wait for the socket (a fast
// peer) gives up its thread after every 256 KiB, letting the other
// connections of its context run: no connection waits behind another's bulk
// transfer for longer than that takes.
//
// Plain TCP writes go from the caller's buffers straight to the socket
// (writev), without copies. TLS writes pack the buffers into full records and
// send many records per system call; TLS reads receive several records per
// system call and decrypt into the caller's buffer.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "base/error.h"
#include "http/deadline.h"
#include "http/draining_buffer.h"
#include "http/handler.h"

namespace tls {
class ServerSession;
}

namespace http {

// What the code that accepted a socket knows of it already, so that the
// stream need not ask the kernel again.
struct AcceptedSocket {
  std::string remote_addr;          // the peer's address text; "" to ask the socket
  bool reports_input_left = false;  // TCP_INQ is on, or was tried (see DrainingBuffer)
};

class SocketStream : public std::enable_shared_from_this<SocketStream> {
 public:
  using Clock = Deadline::Clock;

  // A plain stream. The socket's executor is the connection's strand.
  explicit SocketStream(boost::asio::ip::tcp::socket socket, AcceptedSocket accepted = {});
  // A TLS stream; Handshake() must succeed before reads and writes.
  SocketStream(boost::asio::ip::tcp::socket socket, std::unique_ptr<tls::ServerSession> session,
               AcceptedSocket accepted = {});
  ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // The socket's own (not a copy: a waiting connection keeps no more than it
  // must).
  const boost::asio::any_io_executor& executor() const {
    return const_cast<boost::asio::ip::tcp::socket&>(socket_).get_executor();
  }
  const std::string& RemoteAddr() const { return remote_; }
  bool IsTLS() const { return session_ != nullptr; }
  tls::ServerSession* session() { return session_.get(); }

  void SetReadDeadline(Clock::time_point t) { read_deadline_.Set(t); }
  void SetWriteDeadline(Clock::time_point t) { write_deadline_.Set(t); }
  Clock::time_point ReadDeadline() const { return read_deadline_.Get(); }
  bool WriteDeadlineSet() const { return write_deadline_.IsSet(); }

  // Reads at least one byte into buf; kEOF at the end of the stream. Over
  // TLS the read starts when ReadSome is called: await it at once.
  boost::asio::awaitable<IOResult> ReadSome(std::span<char> buf);
  // Plain streams only: like ReadSome, for input that has likely not
  // arrived yet (the next request of a keep-alive connection), into the
  // space that source gives when the input has come: the read goes to the
  // reactor, which performs it when input arrives, with no look at the
  // socket before the wait when the last read emptied it, and takes the
  // space only then (DrainingBuffer), so the stream holds no buffer while it
  // waits. In two steps, so that the wait holds no coroutine frame of the
  // stream's: StartReadNext starts the read under the read deadline (or
  // refuses it, in `done`); the caller awaits `wait` and hands what it gives
  // to EndReadNext, which ends the deadline and gives the result.
  //
  //   StartedRead next = stream.StartReadNext(source);
  //   IOResult r = next.done;
  //   if (next.wait) {
  //     ReadOutcome got = co_await std::move(*next.wait);
  //     r = stream.EndReadNext(got);
  //   }
  using ReadOutcome = std::tuple<boost::system::error_code, size_t>;
  struct StartedRead {
    IOResult done;  // the result, when wait is empty
    std::optional<boost::asio::awaitable<ReadOutcome>> wait;
  };
  StartedRead StartReadNext(const BufferSource& source);
  IOResult EndReadNext(const ReadOutcome& got);
  // Like ReadSome, but drops the bytes (at most max) instead of keeping
  // them: a plain stream has the kernel drop them without copying them out,
  // a TLS stream decrypts them into the thread's drop buffer.
  boost::asio::awaitable<IOResult> SkipSome(size_t max);
  // Writes every byte of the buffers, in order; a write of kCorkFrom bytes
  // or more corks the socket, as WriteFile does. Over TLS the write starts
  // when Write is called: await it at once.
  boost::asio::awaitable<base::Error> Write(std::span<const boost::asio::const_buffer> bufs);
  boost::asio::awaitable<base::Error> Write(std::string_view data);
  // Write for a caller that keeps the buffers until the write is over, in
  // two steps: the stream sends at once what the socket takes (over TLS,
  // of a write smaller than one flush batch, encrypted first), and when that
  // was everything (a small answer, usually) the write is over without a
  // coroutine of its own. Otherwise `rest` does the rest of the write; the
  // caller awaits it:
  //
  //   StartedWrite w = stream.StartWrite(bufs);
  //   base::Error err = w.done;
  //   if (w.rest) err = co_await std::move(*w.rest);
  struct StartedWrite {
    base::Error done;  // the result, when rest is empty
    std::optional<boost::asio::awaitable<base::Error>> rest;
  };
  StartedWrite StartWrite(std::span<const boost::asio::const_buffer> bufs);
  // Plain streams only: writes the buffers, then count bytes of the file fd
  // from offset with sendfile(2), so that the kernel sends the file's pages
  // without a copy through user memory.
  // A write of kCorkFrom file bytes or more corks the socket (TCP_CORK):
  // partly filled segments wait for the bytes that follow, so that a large
  // body leaves in full segments, as few as the path allows, instead of a
  // short one at every pause for buffer space. Uncork ends that at the end
  // of the response.
  boost::asio::awaitable<base::Error> WriteFile(std::span<const boost::asio::const_buffer> head,
                                                int fd, int64_t offset, size_t count);
  static constexpr size_t kCorkFrom = 64 * 1024;
  // Sends what the cork holds and sends later writes at once again; nothing
  // when the socket is not corked.
  void Uncork();

  // The TLS handshake, under the read and write deadlines. The context's
  // certificate callback runs on the connection's strand; when it is the
  // asynchronous one, the handshake waits for its answer without holding a
  // thread, until the read deadline or Abort()/Close() (a later answer is
  // dropped). Errors read like "EOF", "tls: no shared cipher" or "read tcp
  // ...: i/o timeout".
  boost::asio::awaitable<base::Error> Handshake();
  // Sends what fits into the socket buffer now, bypassing TLS (the answer to
  // a client that speaks plain HTTP to a TLS port).
  void SendRaw(std::string_view data);

  // Gives back memory kept for the next read or write (between requests).
  void Trim();
  // Waits until input arrives, under the read deadline, without reading it.
  // Returns at once when input is there. On a TLS stream it gives OpenSSL's
  // record buffers back first, and keeps OpenSSL from taking them again
  // before there is anything to read (between requests, and while a slow
  // body arrives).
  boost::asio::awaitable<base::Error> WaitReadable();
  // WaitReadable in two steps, so that the wait holds no coroutine frame of
  // the stream's (a connection between requests): StartWaitReadable starts
  // the wait (or ends it, in `done`); the caller awaits `wait` and hands
  // what it gives to EndWaitReadable. A wait that must first give up the
  // thread comes whole, in `whole`:
  //
  //   StartedWait w = stream.StartWaitReadable();
  //   base::Error err = w.done;
  //   if (w.wait) {
  //     ReadOutcome got = co_await std::move(*w.wait);
  //     err = stream.EndWaitReadable(got);
  //   } else if (w.whole) {
  //     err = co_await std::move(*w.whole);
  //   }
  struct StartedWait {
    base::Error done;  // the result, when wait and whole are empty
    std::optional<boost::asio::awaitable<ReadOutcome>> wait;
    std::optional<boost::asio::awaitable<base::Error>> whole;
  };
  StartedWait StartWaitReadable();
  base::Error EndWaitReadable(const ReadOutcome& got);
  // Waits until input arrives, under the read deadline, without a coroutine
  // and without reading it: a connection that has waited long for its next
  // request waits on with nothing but its stream and this wait (ServerConn).
  // then(err) runs on the strand, later, with no error when input or the end
  // of the stream is there (the next read finds it), or with the error when
  // the deadline passes, Abort() is called or the wait fails. Over TLS the
  // stream gives OpenSSL's record buffers back first.
  template <class Then>
  void WaitReadableThen(Then then);
  // ReadSome in two steps: over TLS, what the session holds is decrypted at
  // once, and when that gives bytes and leaves nothing to send back (the
  // usual case after WaitReadable) the read is over without a coroutine.
  // Otherwise, and on a plain stream, `rest` does the read; the caller
  // awaits it.
  struct StartedReadSome {
    IOResult done;  // the result, when rest is empty
    std::optional<boost::asio::awaitable<IOResult>> rest;
  };
  StartedReadSome StartReadSome(std::span<char> buf);

  // Makes blocked and later reads and writes fail (any thread via the strand).
  void Abort();
  // Ends the connection politely: TLS close_notify, then the write side is
  // shut and input is discarded for a short while so that the peer reads the
  // whole response instead of a reset; then the socket is closed.
  // peer_done: the peer has said that it sends nothing more (its last
  // request asked to close the connection, and all of it has been read). A
  // reset then comes only from input that is already unread, so a stream
  // with none closes at once (over TLS after its close_notify), without the
  // wait for the peer's close.
  boost::asio::awaitable<void> CloseGracefully(bool peer_done = false);
  // Closes the socket at once.
  void Close();

 private:
  base::Error ioError(const char* op, const boost::system::error_code& ec, bool timed_out) const;
  base::Error ioErrno(const char* op, int err) const;
  // "op tcp local->remote: ", for the texts of the two above. The local
  // address is asked of the socket only here: only errors name it.
  std::string ioPrefix(const char* op) const;
  // Why a plain read may not start (its deadline has passed, the stream was
  // aborted or closed), or no error.
  base::Error readRefused() const;
  // ReadSome of a plain stream: a recv(2) of our own first, then the
  // reactor's read.
  boost::asio::awaitable<IOResult> plainRead(std::span<char> buf);
  boost::asio::awaitable<base::Error> plainWrite(std::span<const boost::asio::const_buffer> bufs);
  // StartWrite of a plain stream.
  StartedWrite startPlainWrite(std::span<const boost::asio::const_buffer> bufs);
  // Corks the socket for a write of bytes, when that is kCorkFrom or more.
  void corkFor(size_t bytes);
  // corkFor the bytes of all the buffers.
  void corkFor(std::span<const boost::asio::const_buffer> bufs);
  // One non-blocking recv(2) of at most n bytes into buf, or dropped when
  // buf is null; nullopt when the socket has nothing yet.
  std::optional<IOResult> recvNow(char* buf, size_t n);
  // Waits until input (or its end) is there, under the read deadline. A
  // TLS stream receives it into the session's input space; a plain one
  // leaves it in the socket.
  boost::asio::awaitable<base::Error> waitInput();
  // waitInput's first step: the read that waits (nullopt, with *refused
  // set, when the deadline has passed); EndWaitReadable is its second.
  std::optional<boost::asio::awaitable<ReadOutcome>> startInputWait(base::Error* refused);
  // Waits until input (or its end) is there, under the read deadline, right
  // after a read of the stream's own found the socket empty, with nothing
  // awaited since: the reactor is not asked to try a read that would find
  // nothing, and the caller reads what came itself.
  boost::asio::awaitable<base::Error> waitAfterEmptyRead();
  // WaitReadableThen's two ends: startParkedWait starts the deadline, or
  // gives the result at once (no error when input is there already);
  // endParkedWait gives the result of the wait.
  std::optional<base::Error> startParkedWait();
  base::Error endParkedWait(const boost::system::error_code& ec);
  // Waits until the socket is writable, under the write deadline, or under
  // `under` when given.
  boost::asio::awaitable<base::Error> waitWritable(Deadline* under = nullptr);
  // Whether the calling thread may run this stream: the one that runs its
  // context, when that is a context of an IoPool.
  bool onOwnThread() const;
  // Counts n bytes moved without a suspension; true when the stream should
  // yield now.
  bool moved(size_t n);
  // Lets the other work of the context run before going on.
  boost::asio::awaitable<void> yield();

  // One non-blocking system call of a send loop: sends the next bytes of
  // what ctx stands for and returns how many (> 0), 0 when nothing is left,
  // or -1 with errno set.
  using SendStep = ssize_t (*)(void* ctx);
  // Calls step until nothing is left. When the socket takes no more (EAGAIN)
  // it waits until it is writable, under the write deadline or under `under`
  // when given; after every 256 KiB moved without waiting it yields. A failure
  // is sticky: later writes return it.
  boost::asio::awaitable<base::Error> sendAll(SendStep step, void* ctx, Deadline* under);
  // sendAll in two parts. sendNow calls step while the socket takes the
  // bytes: the end of the send (nothing left, or a failure), or nullopt
  // when it must go on later, first with a yield or (yield_first false)
  // once the socket is writable. sendRest goes on from there.
  std::optional<base::Error> sendNow(SendStep step, void* ctx, bool* yield_first);
  boost::asio::awaitable<base::Error> sendRest(SendStep step, void* ctx, Deadline* under,
                                               bool yield_first);
  // The bytes of a file that WriteFile sends with sendfile(2).
  struct FileSend {
    int sock;
    int fd;
    off_t offset;
    size_t count;
  };
  static ssize_t sendFile(void* file_send);
  // The buffers that a plain Write (or the head of a WriteFile) sends with
  // sendmsg(2); index and offset mark how far they have gone; flags are added
  // to every call (MSG_MORE when more bytes follow at once).
  struct BufferSend {
    int sock;
    std::span<const boost::asio::const_buffer> bufs;
    size_t index = 0;
    size_t offset = 0;
    int flags = 0;
  };
  static ssize_t sendBuffers(void* buffer_send);

  // TLS (tls_stream.cc).
  // Write of a TLS stream: startTLSWrite, with a trivial coroutine for a
  // write that is over at once.
  boost::asio::awaitable<base::Error> tlsWrite(std::span<const boost::asio::const_buffer> bufs);
  // StartWrite of a TLS stream.
  StartedWrite startTLSWrite(std::span<const boost::asio::const_buffer> bufs);
  // How far a TLS write has encrypted the caller's buffers.
  struct TLSWriteProgress {
    size_t buf = 0;  // the buffer
    size_t off = 0;  // the bytes of it done
  };
  // Encrypts the buffers from *at on into the session's output until
  // `batch` bytes have been encrypted (*more then true) or the buffers end.
  base::Error tlsEncrypt(std::span<const boost::asio::const_buffer> bufs, TLSWriteProgress* at,
                         size_t batch, bool* more);
  // The rest of a TLS write from `at` on: flushes and encrypts in turn
  // until all is sent; without flush_first (nothing is encrypted yet, and
  // the socket was found full) it waits for room first.
  boost::asio::awaitable<base::Error> tlsWriteRest(std::span<const boost::asio::const_buffer> bufs,
                                                   TLSWriteProgress at, bool flush_first);
  // The plaintext that the next batch of a large write may hold: what the
  // socket has room for, in whole records, at most a flush batch; 0 when it
  // has no room for a record.
  size_t tlsRoom();
  // ReadSome of a TLS stream: the session's first read now, the rest (its
  // flushes, waits and further reads) in tlsReadAfter, which takes that
  // read's tls::ServerSession::Status (an int here: the session's header
  // stays out of this one) and byte count.
  boost::asio::awaitable<IOResult> tlsRead(std::span<char> buf);
  boost::asio::awaitable<IOResult> tlsReadAfter(std::span<char> buf, int status, size_t n);
  // Sends the session's pending output, under the write deadline or under.
  boost::asio::awaitable<base::Error> tlsFlush(Deadline* under = nullptr);
  static ssize_t sendOutput(void* stream);
  // Sends the close_notify alert, under the write deadline set to deadline.
  boost::asio::awaitable<base::Error> tlsCloseNotify(Clock::time_point deadline);
  base::Error tlsError(const char* op);
  boost::asio::awaitable<base::Error> waitCertificate();

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<tls::ServerSession> session_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  mutable std::string local_;  // "" until an error text needs it
  std::string remote_;
  bool aborted_ = false;
  bool file_writes_ = false;  // the socket is in non-blocking mode for sendfile
  bool corked_ = false;       // TCP_CORK is on (a large write, until Uncork)
  size_t since_yield_ = 0;    // bytes moved since the last suspension
  // For the size of TLS batches (tlsRoom): the room in the socket's buffer,
  // whether a send found less since, and the plaintext still to go in small
  // batches after one did.
  size_t room_ = 0;
  bool refused_ = false;
  size_t small_left_ = 0;
  char peek_ = 0;                   // where waitInput peeks at the input
  bool wait_into_session_ = false;  // the current input wait reads into the session
  base::Error write_err_;           // a failed write leaves the stream unusable for writing
  // The wake-up of a handshake waiting for its certificate, while it waits.
  std::shared_ptr<boost::asio::steady_timer> cert_wait_;
};

template <class Then>
void SocketStream::WaitReadableThen(Then then) {
  assert(onOwnThread());
  if (std::optional<base::Error> now = startParkedWait()) {
    boost::asio::post(executor(), [then = std::move(then), err = std::move(*now)]() mutable {
      then(std::move(err));
    });
    return;
  }
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                     boost::asio::bind_cancellation_slot(
                         read_deadline_.slot(), [self = shared_from_this(), then = std::move(then)](
                                                    const boost::system::error_code& ec) mutable {
                           then(self->endParkedWait(ec));
                         }));
}

}  // namespace http
