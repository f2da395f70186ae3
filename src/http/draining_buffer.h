// A receive buffer that tells Asio's reactor when a read has emptied the
// socket.
//
// Asio's reactor tries every socket read at once before it waits for input,
// unless it knows that the socket is empty. Asio 1.81 learns that only from
// a read that returns 0 bytes (the end of the stream), so on a keep-alive
// connection the read of the next request is tried as soon as the answer has
// gone, finds nothing, and only then waits: one failed recv(2) per request,
// which on a busy server is a third of a small request's system calls.
//
// A read into this buffer asks the kernel how much input is left behind it
// (TCP_INQ, which ReportInputLeft turns on for the socket). When nothing is,
// the read counts as one that emptied the socket: the reactor queues the next
// read without trying it, and tries again when epoll reports new input. The
// kernel counts a pending end of stream as input left, so a request that
// arrives together with the peer's FIN is followed by a read that sees the
// end at once. The readiness is cleared by the read itself, under the
// reactor's lock, so input that arrives after it always raises a new event
// and none is left unread.
//
// A read into a buffer from a BufferSource takes its space only when the
// reactor reads, and puts it back when the read found nothing or failed: a
// connection waiting for its next request holds no input buffer. The
// source's functions run on the thread that runs the socket's context.
//
// Use it with async_read_some or async_receive on a TCP socket. A socket
// without TCP_INQ, a peek, another Asio version or another reactor: the
// buffer is then an ordinary one, and a source's space is taken when the
// buffer is made and held while the read waits.
#pragma once

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/config.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <span>

#if BOOST_VERSION / 100 == 1081 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define TARVELO_DRAINING_READS 1
#endif

namespace http {

// Where a read's space comes from (see above).
struct BufferSource {
  // The space to read into; not empty.
  std::span<char> (*take)(void* owner);
  // The read took nothing into the space that take gave.
  void (*put_back)(void* owner);
  void* owner;
};

class DrainingBuffer {
 public:
  DrainingBuffer(void* data, size_t size) : buf_(data, size) {}
#ifdef TARVELO_DRAINING_READS
  // A sequence of one buffer to Asio, which reads into what source gives
  // (buf_ only marks the sequence as not empty).
  explicit DrainingBuffer(const BufferSource& source) : buf_(&placeholder_, 1), source_(source) {}
#else
  explicit DrainingBuffer(const BufferSource& source) {
    std::span<char> space = source.take(source.owner);
    buf_ = boost::asio::mutable_buffer(space.data(), space.size());
  }
#endif

  // A sequence of one buffer.
  const boost::asio::mutable_buffer* begin() const { return &buf_; }
  const boost::asio::mutable_buffer* end() const { return &buf_ + 1; }
  // The source, if any (only where the reads are the reactor's own below).
  const BufferSource* source() const { return source_.take != nullptr ? &source_ : nullptr; }

 private:
  static inline char placeholder_ = 0;
  boost::asio::mutable_buffer buf_;
  BufferSource source_{nullptr, nullptr, nullptr};
};

// Has the kernel report, with every read of the socket, how much input is
// left (TCP_INQ), for DrainingBuffer; false when it cannot. One system call,
// when the connection starts.
inline bool ReportInputLeft(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_TCP, TCP_INQ, &on, sizeof(on)) == 0;
}

}  // namespace http

// The reactor decides from the status of the read operation: done_and_exhausted
// clears its readiness for reads. This is the operation's base for
// DrainingBuffer: Asio's own reads with recv(2) and reports an emptied
// socket only at the end of the stream or on an error; this one reads with
// recvmsg(2) and also reports one when the kernel says that no input is left.
// With a BufferSource it takes the space just before the read and puts it
// back when the read brought nothing.
#ifdef TARVELO_DRAINING_READS

#include <errno.h>
#include <sys/uio.h>

#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/error.hpp>
#include <cstring>

#include "base/socket_calls.h"

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<http::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const http::DrainingBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(*buffers.begin()),
        source_(buffers.source() != nullptr ? *buffers.source() : http::BufferSource{}),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    iovec iov{o->buffer_.data(), o->buffer_.size()};
    if (o->source_.take != nullptr) {
      std::span<char> space = o->source_.take(o->source_.owner);
      iov = iovec{space.data(), space.size()};
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
      n = base::RecvMsg(o->socket_, &msg, static_cast<int>(o->flags_) | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const int err = n < 0 ? errno : 0;
    if (n <= 0 && o->source_.take != nullptr) o->source_.put_back(o->source_.owner);
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return not_done;
    o->bytes_transferred_ = n > 0 ? static_cast<size_t>(n) : 0;
    if (n < 0) {
      o->ec_ = boost::system::error_code(err, boost::asio::error::get_system_category());
      return done_and_exhausted;
    }
    if (n == 0 && (o->state_ & socket_ops::stream_oriented) != 0) {
      o->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    o->ec_ = boost::system::error_code();
    if ((o->flags_ & MSG_PEEK) != 0) return done;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
        int left;
        std::memcpy(&left, CMSG_DATA(c), sizeof(left));
        return left == 0 ? done_and_exhausted : done;
      }
    }
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  mutable_buffer buffer_;
  http::BufferSource source_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail

#endif
