#include "tls/session.h"

#include <errno.h>
#include <openssl/err.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

#include "base/file.h"
#include "base/socket_calls.h"
#include "base/thread_spares.h"

namespace tls {

namespace {

// A session's input space, while it holds received ciphertext.
using inputSpares = base::ThreadSpares<ServerSession::kInputSpace, 16>;

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The length of the record whose 5-byte header starts at p, header included.
size_t recordLength(const unsigned char* p) { return 5 + size_t{u16(p + 3)}; }

void collectHello(SSL* ssl, ClientHello* h) {
  *h = ClientHello();
  const unsigned char* p = nullptr;
  size_t len = 0;
  // server_name: list length, then (type, length, name) entries.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len >= 2) {
    size_t end = std::min<size_t>(len, 2 + u16(p));
    for (size_t i = 2; i + 3 <= end;) {
      uint8_t type = p[i];
      size_t n = u16(p + i + 1);
      if (i + 3 + n > end) break;
      if (type == 0) {
        h->server_name.assign(reinterpret_cast<const char*>(p + i + 3), n);
        break;
      }
      i += 3 + n;
    }
  }
  // application_layer_protocol_negotiation: list length, then
  // length-prefixed names.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &len) == 1 &&
      len >= 2) {
    size_t end = std::min<size_t>(len, 2 + u16(p));
    for (size_t i = 2; i < end;) {
      size_t n = p[i];
      if (i + 1 + n > end) break;
      h->alpn_protocols.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
      i += 1 + n;
    }
  }
  auto u16list = [&](unsigned int type, std::vector<uint16_t>* out) {
    if (SSL_client_hello_get0_ext(ssl, type, &p, &len) != 1 || len < 2) return;
    size_t end = std::min<size_t>(len, 2 + u16(p));
    for (size_t i = 2; i + 2 <= end; i += 2) out->push_back(u16(p + i));
  };
  u16list(TLSEXT_TYPE_signature_algorithms, &h->signature_schemes);
  u16list(TLSEXT_TYPE_supported_groups, &h->supported_curves);
  size_t n = SSL_client_hello_get0_ciphers(ssl, &p);
  for (size_t i = 0; i + 2 <= n; i += 2) h->cipher_suites.push_back(u16(p + i));
}

}  // namespace

BIO_METHOD* ServerSession::bioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvelo socket");
    BIO_meth_set_write(bm, &ServerSession::bioWrite);
    BIO_meth_set_read(bm, &ServerSession::bioRead);
    BIO_meth_set_ctrl(bm, &ServerSession::bioCtrl);
    return bm;
  }();
  return m;
}

int ServerSession::bioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<ServerSession*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (s->out_.capacity() == 0) s->out_.reserve(kOutReserve);
  s->out_.insert(s->out_.end(), data, data + len);
  return len;
}

size_t ServerSession::wholeRecords() {
  const auto* p = reinterpret_cast<const unsigned char*>(in_ + in_off_);
  const size_t n = in_len_ - in_off_;
  size_t off = 0;
  while (off + 5 <= n) {
    // A content type and a TLS version of 3.x, or not TLS at all, which
    // OpenSSL is to judge.
    if (p[off] < 20 || p[off] > 24 || p[off + 1] != 3) {
      whole_records_ = false;
      return n;
    }
    const size_t record = recordLength(p + off);
    if (record > kMaxRecord) {
      // Longer than TLS allows: OpenSSL is to judge it.
      whole_records_ = false;
      return n;
    }
    if (off + record > n) break;
    off += record;
  }
  return off;
}

bool ServerSession::gatherInput() {
  TakeInputSpace();
  if (in_off_ > 0) {
    memmove(in_, in_ + in_off_, in_len_ - in_off_);
    in_len_ -= in_off_;
    in_off_ = 0;
  }
  if (in_len_ == in_cap_ && !growInput()) {
    whole_records_ = false;
    return true;
  }
  for (;;) {
    ssize_t n = base::Recv(fd_, in_ + in_len_, in_cap_ - in_len_, 0);
    if (n > 0) {
      in_len_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      PutBackInputSpace();  // only if it holds nothing
      return false;
    }
    recv_errno_ = errno;
    return true;
  }
}

bool ServerSession::growInput() {
  // The space is full and holds the start of one record (whole ones have
  // been taken): a larger space, at most twice the size, so that what a
  // client that stops keeps grows with what it sent, not with the length its
  // record claims.
  const size_t record = recordLength(reinterpret_cast<const unsigned char*>(in_));
  const size_t cap = std::min(record, 2 * in_cap_);
  if (cap <= in_cap_) return false;
  char* larger = new (std::nothrow) char[cap];
  if (larger == nullptr) return false;
  memcpy(larger, in_, in_len_);
  const size_t len = in_len_;
  in_len_ = in_off_ = 0;
  PutBackInputSpace();
  in_ = larger;
  in_cap_ = cap;
  in_len_ = len;
  return true;
}

bool ServerSession::HasFirstRecord() {
  if (SSL_in_before(ssl_) != 1) return true;
  for (;;) {
    if (in_len_ > in_off_ && (wholeRecords() > 0 || !whole_records_)) return true;
    if (eof_ || recv_errno_ != 0) return true;
    if (!gatherInput()) return false;
  }
}

int ServerSession::handshakeRead(BIO* b, char* data, size_t len) {
  for (;;) {
    if (in_len_ > in_off_) {
      const size_t whole = wholeRecords();
      if (whole > 0 || eof_ || recv_errno_ != 0) {
        // Whole records (or, at the end, what came), as from the space
        // after a wait.
        size_t n = std::min(len, whole > 0 ? whole : in_len_ - in_off_);
        memcpy(data, in_ + in_off_, n);
        in_off_ += n;
        if (in_off_ == in_len_) PutBackInputSpace();
        return static_cast<int>(n);
      }
      if (!whole_records_) return -2;  // the caller reads as before
    }
    if (eof_) return 0;
    if (recv_errno_ != 0) return -1;
    if (!gatherInput()) {
      BIO_set_retry_read(b);
      return -1;
    }
  }
}

int ServerSession::bioRead(BIO* b, char* data, int len) {
  auto* s = static_cast<ServerSession*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (s->whole_records_ && SSL_is_init_finished(s->ssl_) != 1) {
    // During the handshake a record that has come in part waits in the
    // input space, not in OpenSSL's 64 KiB read buffer: a client that stops
    // in the middle of its hello would have it kept for the handshake's
    // whole time limit. OpenSSL gets whole records, and its buffer holds
    // nothing while the handshake waits.
    int n = s->handshakeRead(b, data, static_cast<size_t>(len));
    if (n != -2) return n;
  }
  if (s->in_len_ > s->in_off_) {
    size_t n = std::min(static_cast<size_t>(len), s->in_len_ - s->in_off_);
    memcpy(data, s->in_ + s->in_off_, n);
    s->in_off_ += n;
    if (s->in_off_ == s->in_len_) s->PutBackInputSpace();
    return static_cast<int>(n);
  }
  ssize_t n;
  do {
    n = base::Recv(s->fd_, data, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    s->eof_ = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(b);
    return -1;
  }
  s->recv_errno_ = errno;
  return -1;
}

long ServerSession::bioCtrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<ServerSession*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(s->OutputSize());
    case BIO_CTRL_PENDING:
      return static_cast<long>(s->in_len_ - s->in_off_);
    case BIO_CTRL_EOF:
      return s->eof_ ? 1 : 0;
    default:
      return 0;
  }
}

base::Result<std::unique_ptr<ServerSession>> ServerSession::New(
    std::shared_ptr<const ServerContext> ctx, int fd) {
  std::unique_ptr<ServerSession> s(new ServerSession());
  s->ctx_ = std::move(ctx);
  s->fd_ = fd;
  ERR_clear_error();
  s->ssl_ = SSL_new(s->ctx_->native());
  BIO* bio = BIO_new(bioMethod());
  if (s->ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    ERR_clear_error();
    return base::Error::New("tls: cannot create a connection");
  }
  BIO_set_data(bio, s.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(s->ssl_, bio, bio);
  SSL_set_app_data(s->ssl_, s.get());
  SSL_set_accept_state(s->ssl_);
  return s;
}

ServerSession::~ServerSession() {
  SSL_free(ssl_);
  in_len_ = in_off_ = 0;
  PutBackInputSpace();
}

std::span<char> ServerSession::TakeInputSpace() {
  if (in_ == nullptr) {
    in_ = static_cast<char*>(inputSpares::Take());
    in_cap_ = kInputSpace;
  }
  return {in_, in_cap_};
}

void ServerSession::PutBackInputSpace() {
  if (in_ == nullptr || in_len_ > in_off_) return;
  if (in_cap_ == kInputSpace) {
    inputSpares::Give(in_);
  } else {
    delete[] in_;
  }
  in_ = nullptr;
  in_cap_ = 0;
  in_off_ = in_len_ = 0;
}

ServerSession* ServerSession::From(SSL* ssl) {
  return static_cast<ServerSession*>(SSL_get_app_data(ssl));
}

int ServerSession::OnClientHello(int* alert) {
  if (!answer_) {
    hello_ = std::make_unique<ClientHello>();
    collectHello(ssl_, hello_.get());
    return SSL_CLIENT_HELLO_RETRY;
  }
  base::Error err;
  if (!answer_->ok()) {
    err = answer_->error();
  } else if (auto used = UseCertificate(ssl_, **answer_); used.ok()) {
    parsed_ = std::move(*used);
  } else {
    err = used.error();
  }
  if (err) {
    err_ = err;
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The hello is not needed again (a second hello after a retry request
  // keeps the certificate chosen): the connection does not keep it.
  hello_.reset();
  return SSL_CLIENT_HELLO_SUCCESS;
}

const ClientHello& ServerSession::pendingHello() const {
  static const ClientHello kNone;
  return hello_ ? *hello_ : kNone;
}

void ServerSession::ResolveCertificate() {
  base::Result<CertificatePtr> answer = base::Error::New("tls: no certificate callback");
  if (!ctx_->get_certificate()) {
    SetCertificate(std::move(answer));
    return;
  }
  try {
    answer = ctx_->get_certificate()(pendingHello());
  } catch (const std::exception& e) {
    answer = base::Error::New(std::string("tls: certificate callback failed: ") + e.what());
  }
  SetCertificate(std::move(answer));
}

void ServerSession::RequestCertificate(CertificateDone done) {
  try {
    ctx_->get_certificate_async()(pendingHello(), done);
  } catch (const std::exception& e) {
    done(base::Error::New(std::string("tls: certificate callback failed: ") + e.what()));
  }
}

void ServerSession::SetCertificate(base::Result<CertificatePtr> answer) {
  if (answer.ok() && !*answer) answer = base::Error::New("tls: no certificate");
  answer_ = std::move(answer);
}

namespace {

// SSL_get_error reads this thread's error queue, which must be empty before
// each call into a session. Clearing an already empty queue costs more than
// looking at it, and a session's calls leave it empty.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

ServerSession::Status ServerSession::fail(int ret) {
  int e = SSL_get_error(ssl_, ret);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      return Status::kWantRead;
    case SSL_ERROR_WANT_CLIENT_HELLO_CB:
      return Status::kWantCertificate;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return Status::kClosed;
    default:
      break;
  }
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (recv_errno_ != 0) {
    sys_errno_ = recv_errno_;
    err_ = base::Error::New(base::ErrnoText(sys_errno_));
    return Status::kError;
  }
  if (err_) return Status::kError;  // the certificate callback's answer
  if (alpn_err_) {
    err_ = alpn_err_;
    return Status::kError;
  }
  if (code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL) {
    int reason = ERR_GET_REASON(code);
    if (reason == SSL_R_HTTP_REQUEST) plaintext_http_ = true;
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Status::kClosed;
  }
  if (code == 0 && eof_) return Status::kClosed;
  const char* r = code ? ERR_reason_error_string(code) : nullptr;
  err_ = base::Error::New(std::string("tls: ") + (r ? r : "internal error"));
  return Status::kError;
}

ServerSession::Status ServerSession::Handshake() {
  clearErrors();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return Status::kOK;
  return fail(r);
}

ServerSession::Status ServerSession::Read(std::span<char> buf, size_t* n) {
  size_t total = 0;
  while (total < buf.size()) {
    size_t got = 0;
    clearErrors();
    int r = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &got);
    if (r == 1) {
      total += got;
      if (SSL_has_pending(ssl_) != 1) break;
      continue;
    }
    if (total > 0) {
      // Return what arrived; the condition repeats on the next call.
      ERR_clear_error();
      break;
    }
    *n = 0;
    return fail(r);
  }
  *n = total;
  return Status::kOK;
}

ServerSession::Status ServerSession::Write(std::span<const char> data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t w = 0;
    clearErrors();
    int r = SSL_write_ex(ssl_, data.data() + off, data.size() - off, &w);
    if (r != 1) return fail(r);
    off += w;
  }
  return Status::kOK;
}

void ServerSession::ExpectOutput(size_t plaintext) {
  if (out_.capacity() != 0) return;
  if (plaintext >= kFlushPlaintext) {
    out_.reserve(kOutReserve);
    return;
  }
  // A record adds at most 29 bytes (TLS 1.2 with AES-GCM); the rest is room
  // for what the session adds of its own (a ticket, an alert).
  out_.reserve(plaintext + (plaintext / kRecordPlaintext + 1) * 32 + 1024);
}

void ServerSession::CompactOutput() {
  const size_t left = OutputSize();
  if (left == 0 || out_.capacity() - left < kRecordPlaintext) return;
  OutputBuffer rest;
  rest.reserve(left);
  rest.insert(rest.end(), out_.data() + out_off_, out_.data() + out_.size());
  out_.swap(rest);
  out_off_ = 0;
}

void ServerSession::Shutdown() {
  if (SSL_is_init_finished(ssl_) != 1) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void ServerSession::Consume(size_t n) {
  out_off_ += n;
  if (out_off_ >= out_.size()) {
    out_off_ = 0;
    out_ = OutputBuffer();
  }
}

std::string_view ServerSession::ALPN() const {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), len);
}

}  // namespace tls
