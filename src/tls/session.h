// One server-side TLS connection's state, without any waiting of its own.
//
// The session reads ciphertext straight from a non-blocking socket (several
// records per system call), after what the caller received for it while it
// waited (TakeInputSpace), and collects the ciphertext it produces in an
// output buffer, so that the caller sends many records with one system call.
// Every operation returns at once; the caller waits for the socket and calls
// again:
//
//   for (;;) {
//     auto st = session->Handshake();
//     send(session->Output()) ... session->Consume(n);
//     if (st == Status::kOK) break;
//     if (st == Status::kWantRead) wait until readable;
//     else if (st == Status::kWantCertificate) {
//       if (!session->CertificateIsAsync()) session->ResolveCertificate();  // answers at once
//       else session->RequestCertificate(done), wait for done, SetCertificate(answer);
//     } else fail with session->error();
//   }
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_spares.h"
#include "tls/certificate.h"
#include "tls/context.h"

namespace tls {

class ServerSession {
 public:
  enum class Status {
    kOK,               // done (Read: bytes were read)
    kWantRead,         // wait until the socket is readable, then call again
    kWantCertificate,  // get the certificate (see above), then call again
    kClosed,           // the peer ended the stream (close_notify or end of input)
    kError,            // see error() and sys_errno()
  };

  // A session on a connected socket, which the caller makes non-blocking
  // and keeps open for the life of the session.
  static base::Result<std::unique_ptr<ServerSession>> New(std::shared_ptr<const ServerContext> ctx,
                                                          int fd);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  Status Handshake();
  // Whether the context's certificate callback is the asynchronous one
  // (which is then used).
  bool CertificateIsAsync() const { return static_cast<bool>(ctx_->get_certificate_async()); }
  // Asks the context's synchronous certificate callback for the pending
  // client hello and keeps its answer.
  void ResolveCertificate();
  // Asks the context's asynchronous certificate callback for the pending
  // client hello; done gets the answer (perhaps before this returns, perhaps
  // later on another thread), which the caller hands to SetCertificate on the
  // session's own thread. done holds nothing of the session.
  void RequestCertificate(CertificateDone done);
  // The answer to the pending certificate request.
  void SetCertificate(base::Result<CertificatePtr> answer);
  // Decrypts into buf; *n is the count (kOK only).
  Status Read(std::span<char> buf, size_t* n);
  // Encrypts all of data into the output buffer.
  Status Write(std::span<const char> data);
  // The ciphertext of about `plaintext` bytes comes next: unless the session
  // holds an output buffer, it takes one with room for that much now,
  // instead of the full flush's worth that a write takes by itself.
  void ExpectOutput(size_t plaintext);
  // The plaintext of a full flush, for which a write takes a buffer.
  static constexpr size_t kFlushPlaintext = 256 * 1024;
  // Before a wait for the socket: output left over in a much larger buffer
  // moves into one of its own size, so that the wait holds no more than it.
  void CompactOutput();
  // Queues close_notify.
  void Shutdown();
  // Frees OpenSSL's record buffers while the connection is idle (they come
  // back with the next read or write); nothing happens while they hold data.
  void ReleaseBuffers() { SSL_free_buffers(ssl_); }
  // Whether the handshake may begin: the client's first record has come
  // whole into the input space, or cannot be gathered there (longer than TLS
  // allows, not TLS, the end of the stream); it reads what the socket has.
  // Until then the caller waits for input, and OpenSSL has allocated nothing
  // for the handshake (some 26 KiB, which a client that sends part of its
  // hello and stops would keep for the handshake's whole time limit). True
  // once the handshake has begun.
  bool HasFirstRecord();
  // Whether input is there to be decrypted without reading the socket:
  // in OpenSSL's buffers or received through TakeInputSpace.
  bool HasInput() const { return in_len_ > in_off_ || SSL_has_pending(ssl_) == 1; }

  // Where the caller may receive ciphertext itself while it waits for input:
  // the read that ends the wait then brings the input in, and the session
  // takes it from here before it reads the socket itself. A small request
  // arrives whole this way, with no further system call.
  //
  // The space (kInputSpace bytes, from the thread's spares) exists only
  // while it holds ciphertext not yet taken, so that a waiting session holds
  // none: TakeInputSpace gives it, just before the read; Received says what
  // the read brought, and PutBackInputSpace gives it up when the read
  // brought nothing. The space is given back by itself once the session has
  // taken all of it. Only while no received input is left
  // (!HasReceivedInput()).
  //
  // During the handshake the space gathers the client's records whole: for
  // a record longer than kInputSpace (a hello with large key shares, say) it
  // grows, at most doubling each time it is full, up to the record's length.
  static constexpr size_t kInputSpace = 2048;
  // The most plaintext one TLS record holds.
  static constexpr size_t kRecordPlaintext = 16384;
  // The longest record the handshake gathers: a TLS 1.3 ciphertext record
  // (2^14 bytes of plaintext and 256 of expansion) and its header.
  static constexpr size_t kMaxRecord = 5 + kRecordPlaintext + 256;
  bool HasReceivedInput() const { return in_len_ > in_off_; }
  std::span<char> TakeInputSpace();
  void PutBackInputSpace();
  // n bytes were received into the space that TakeInputSpace gave.
  void Received(size_t n) {
    in_off_ = 0;
    in_len_ = n;
    if (n == 0) PutBackInputSpace();
  }

  // Ciphertext waiting to be sent, and taking some of it off.
  std::span<const char> Output() const { return {out_.data() + out_off_, out_.size() - out_off_}; }
  size_t OutputSize() const { return out_.size() - out_off_; }
  void Consume(size_t n);

  // Why the last kError happened: the certificate callback's error, an
  // unsupported protocol list, or OpenSSL's reason ("tls: wrong version
  // number"). When a socket call failed, sys_errno() is set instead.
  const base::Error& error() const { return err_; }
  int sys_errno() const { return sys_errno_; }
  // Whether the handshake failed because the client spoke plain HTTP.
  bool PlaintextHTTP() const { return plaintext_http_; }
  // The negotiated application protocol ("" when none).
  std::string_view ALPN() const;

  SSL* native() const { return ssl_; }

  // For the context's callbacks.
  static ServerSession* From(SSL* ssl);
  int OnClientHello(int* alert);
  void SetALPNError(base::Error err) { alpn_err_ = std::move(err); }

 private:
  ServerSession() = default;
  Status fail(int ret);
  // The hello that the certificate callback is asked about.
  const ClientHello& pendingHello() const;
  // The handshake's reads (bioRead): whole records from the input space,
  // which gathers them; -2 when the records are no longer gathered, and
  // the caller reads as it does after the handshake.
  int handshakeRead(BIO* b, char* data, size_t len);
  // Reads what the socket has into the input space, behind what it holds:
  // false when the socket had nothing (and the stream has not ended).
  bool gatherInput();
  // Moves the input into a larger space for the record at its front, which
  // fills the space it has: false when there is none to be had.
  bool growInput();
  // The bytes of whole records at the front of the input space (all of it,
  // and whole_records_ false, once a record is longer than kMaxRecord or
  // the input is not TLS).
  size_t wholeRecords();
  static int bioWrite(BIO* b, const char* data, int len);
  static int bioRead(BIO* b, char* data, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static BIO_METHOD* bioMethod();

  std::shared_ptr<const ServerContext> ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  // The ciphertext to send, up to a flush's worth of records (the server
  // flushes after 256 KiB of plaintext, or less when the socket has less
  // room). A session holds it only while it has output to send, so that
  // idle connections hold none; a buffer of kOutReserve bytes comes from
  // the thread's spares (at most 4, 1 MiB), so that taking one takes no lock
  // that the other I/O threads also take, a smaller one (ExpectOutput) from
  // the heap.
  static constexpr size_t kOutReserve = kFlushPlaintext + 8 * 1024;
  using OutputBuffer = std::vector<char, base::SpareAllocator<char, kOutReserve, 4>>;
  OutputBuffer out_;
  size_t out_off_ = 0;
  bool eof_ = false;
  int recv_errno_ = 0;
  bool whole_records_ = true;  // the handshake gathers records whole

  // Input received through TakeInputSpace and not yet taken: in_[in_off_,
  // in_len_). 2 KiB hold most requests' records whole, a browser's included.
  // in_cap_ is kInputSpace for a space from the thread's spares, more for
  // one the handshake grew (from the heap).
  char* in_ = nullptr;
  size_t in_cap_ = 0;
  size_t in_off_ = 0;
  size_t in_len_ = 0;

  // The client hello of the pending certificate request: only while it is
  // pending.
  std::unique_ptr<ClientHello> hello_;
  // The certificate callback's answer, once it has come.
  std::optional<base::Result<CertificatePtr>> answer_;
  // The parsed form of that certificate, released after SSL_free (see
  // UseCertificate).
  std::shared_ptr<const void> parsed_;
  base::Error alpn_err_;

  base::Error err_;
  int sys_errno_ = 0;
  bool plaintext_http_ = false;
};

}  // namespace tls
