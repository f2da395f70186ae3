// Socket calls of the request path without glibc's cancellation points.
//
// glibc's send(2), sendmsg(2), recv(2) and recvmsg(2) are cancellation
// points: in a process with more than one thread, each call switches the
// thread's asynchronous cancellation on and off around the system call, two
// atomic operations on the thread's state (about 80 ns of a small request's
// two calls on the machines we measure). No thread of this program is ever
// cancelled, so these make the same system calls through syscall(2).
//
// Sanitizer builds keep glibc's functions: the sanitizers see the kernel
// fill a receive buffer, and ThreadSanitizer orders a send before the
// receive at the other end of an in-process connection, only through them.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVELO_SOCKET_CALLS_OF_LIBC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVELO_SOCKET_CALLS_OF_LIBC 1
#endif
#endif

namespace base {

// send(2); errors in errno.
inline ssize_t Send(int fd, const void* data, size_t n, int flags) {
#ifdef TARVELO_SOCKET_CALLS_OF_LIBC
  return ::send(fd, data, n, flags);
#else
  return ::syscall(SYS_sendto, fd, data, n, flags, nullptr, 0);
#endif
}

// sendmsg(2); errors in errno.
inline ssize_t SendMsg(int fd, const msghdr* msg, int flags) {
#ifdef TARVELO_SOCKET_CALLS_OF_LIBC
  return ::sendmsg(fd, msg, flags);
#else
  return ::syscall(SYS_sendmsg, fd, msg, flags);
#endif
}

// recv(2); errors in errno.
inline ssize_t Recv(int fd, void* data, size_t n, int flags) {
#ifdef TARVELO_SOCKET_CALLS_OF_LIBC
  return ::recv(fd, data, n, flags);
#else
  return ::syscall(SYS_recvfrom, fd, data, n, flags, nullptr, nullptr);
#endif
}

// recvmsg(2); errors in errno.
inline ssize_t RecvMsg(int fd, msghdr* msg, int flags) {
#ifdef TARVELO_SOCKET_CALLS_OF_LIBC
  return ::recvmsg(fd, msg, flags);
#else
  return ::syscall(SYS_recvmsg, fd, msg, flags);
#endif
}

}  // namespace base
