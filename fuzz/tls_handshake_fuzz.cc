// The start of a TLS connection as the server reads it (tls::ServerSession):
// the records a client sends, in pieces of any size, with the handshake
// gathering them whole.
//
// Input: pieces, each a 2-byte big-endian length and that many bytes (a last
// piece may be short). Each piece goes to the session's socket, and the
// session runs until it waits for input; after the last piece the client
// ends the stream. Checked: the handshake begins exactly when the first
// record has come whole (at once for input that is not TLS or a record
// longer than TLS allows), and after the end of the stream the session
// stops waiting (it fails, or is done).
#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "testing/ca.h"
#include "tls/context.h"
#include "tls/keypair.h"
#include "tls/session.h"

namespace {

std::shared_ptr<const tls::ServerContext> context() {
  static std::shared_ptr<const tls::ServerContext> ctx = [] {
    auto pair = testkit::SelfSigned("example.test");
    auto cert = tls::X509KeyPair(pair.cert_pem, pair.key_pem);
    FUZZ_CHECK(cert.ok());
    tls::ServerConfig cfg;
    cfg.certificate = *cert;
    auto c = tls::ServerContext::New(cfg);
    FUZZ_CHECK(c.ok());
    return *c;
  }();
  return ctx;
}

// Whether the first record of what the client sent so far is complete (or
// cannot be gathered: not TLS, or longer than TLS allows).
bool firstRecordDone(std::string_view sent) {
  if (sent.size() < 5) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(sent.data());
  if (p[0] < 20 || p[0] > 24 || p[1] != 3) return true;
  const size_t record = 5 + (size_t{p[3]} << 8 | p[4]);
  return record > tls::ServerSession::kMaxRecord || sent.size() >= record;
}

enum class Step { kWaiting, kEnded };

Step run(tls::ServerSession* s) {
  for (int i = 0; i < 64; i++) {
    if (!s->HasFirstRecord()) {
      FUZZ_CHECK(SSL_in_before(s->native()) == 1);
      return Step::kWaiting;
    }
    tls::ServerSession::Status st = s->Handshake();
    s->Consume(s->OutputSize());
    switch (st) {
      case tls::ServerSession::Status::kWantRead:
        return Step::kWaiting;
      case tls::ServerSession::Status::kWantCertificate:
        s->ResolveCertificate();
        continue;
      default:
        return Step::kEnded;
    }
  }
  FUZZ_CHECK(!"the session neither waits nor ends");
  return Step::kEnded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<const tls::ServerContext> ctx = context();
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
  // Room for every piece: a session that ends stops reading.
  int room = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  {
    auto session = tls::ServerSession::New(ctx, sv[0]);
    FUZZ_CHECK(session.ok());
    tls::ServerSession* s = session->get();
    std::string_view in = fuzz::View(data, size);
    std::string sent;
    Step step = Step::kWaiting;
    while (!in.empty() && step == Step::kWaiting) {
      size_t n =
          in.size() >= 2 ? (static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1])) : 0;
      in.remove_prefix(std::min<size_t>(2, in.size()));
      std::string_view piece = in.substr(0, n);
      in.remove_prefix(piece.size());
      if (piece.empty()) continue;
      ssize_t w = send(sv[1], piece.data(), piece.size(), MSG_NOSIGNAL);
      if (w <= 0) break;
      sent.append(piece.substr(0, static_cast<size_t>(w)));
      step = run(s);
      // The handshake has begun exactly when the first record is there.
      FUZZ_CHECK((SSL_in_before(s->native()) == 1) == !firstRecordDone(sent));
    }
    if (step == Step::kWaiting) {
      shutdown(sv[1], SHUT_WR);
      FUZZ_CHECK(run(s) == Step::kEnded);
    }
  }
  ERR_clear_error();
  close(sv[0]);
  close(sv[1]);
  return 0;
}
