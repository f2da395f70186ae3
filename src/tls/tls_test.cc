#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "testing/ca.h"
#include "testing/temp_dir.h"
#include "tls/context.h"
#include "tls/keypair.h"
#include "tls/session.h"

namespace tls {
namespace {

using testkit::SelfSigned;
using testkit::TempDir;

TEST(KeyPairTest, LoadsAndChecks) {
  TempDir dir;
  auto pair = SelfSigned("example.test");
  auto other = SelfSigned("other.test");
  std::string cert = dir.Write("cert.pem", pair.cert_pem);
  std::string key = dir.Write("key.pem", pair.key_pem);

  auto ok = LoadX509KeyPair(cert, key);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ((*ok)->chain_der.size(), 1u);
  ASSERT_TRUE((*ok)->leaf_not_after.has_value());
  base::Duration left = (*ok)->leaf_not_after->Sub(base::Time::Now());
  EXPECT_GT(left, 23 * base::kHour);
  EXPECT_LT(left, 25 * base::kHour);

  // A chain of two certificates keeps its order.
  auto chain = LoadX509KeyPair(dir.Write("chain.pem", pair.cert_pem + other.cert_pem), key);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ((*chain)->chain_der.size(), 2u);
  EXPECT_EQ((*chain)->chain_der[0], (*ok)->chain_der[0]);

  struct Case {
    std::string cert, key, error;
  };
  const Case cases[] = {
      {dir.Path("missing.pem"), key,
       "open " + dir.Path("missing.pem") + ": no such file or directory"},
      {cert, dir.Path("missing.pem"),
       "open " + dir.Path("missing.pem") + ": no such file or directory"},
      {dir.Write("text.pem", "not a certificate\n"), key,
       "tls: failed to find any PEM data in certificate input"},
      {cert, dir.Write("text2.pem", "not a key\n"),
       "tls: failed to find any PEM data in key input"},
      {cert, dir.Write("bad.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "tls: failed to parse private key"},
      {cert, dir.Write("other.pem", other.key_pem), "tls: private key does not match public key"},
  };
  for (const auto& tc : cases) {
    auto r = LoadX509KeyPair(tc.cert, tc.key);
    ASSERT_FALSE(r.ok()) << tc.error;
    EXPECT_EQ(r.error().Text(), tc.error);
  }
}

TEST(KeyPairTest, ValidityOfReadsBothEnds) {
  auto pair = SelfSigned("example.test");
  auto loaded = X509KeyPair(pair.cert_pem, pair.key_pem);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  const std::string& der = (*loaded)->chain_der.front();
  auto v = ValidityOf(der);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // The test certificate is valid from an hour before it was made to a day
  // after (two clock readings, so a second more at most).
  EXPECT_GE(v->not_after.Sub(v->not_before), 25 * base::kHour);
  EXPECT_LE(v->not_after.Sub(v->not_before), 25 * base::kHour + base::kSecond);
  auto end = NotAfter(der);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, v->not_after);
  for (std::string_view bad : {std::string_view(), std::string_view("not a certificate")}) {
    EXPECT_EQ(ValidityOf(bad).error().Text(), "x509: malformed certificate");
    EXPECT_EQ(NotAfter(bad).error().Text(), "x509: malformed certificate");
  }
}

TEST(ServerContextTest, ProtocolLists) {
  auto cert = X509KeyPair(SelfSigned().cert_pem, SelfSigned().key_pem);
  EXPECT_FALSE(cert.ok());  // two different key pairs
  auto pair = SelfSigned();
  auto good = X509KeyPair(pair.cert_pem, pair.key_pem);
  ASSERT_TRUE(good.ok());

  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{}, {"http/1.1"}},
      {{"h2", "http/1.1", "acme-tls/1"}, {"http/1.1", "acme-tls/1"}},
      {{"acme-tls/1"}, {"acme-tls/1", "http/1.1"}},
      {{"h2"}, {"http/1.1"}},
  };
  for (const auto& tc : cases) {
    ServerConfig cfg;
    cfg.certificate = *good;
    cfg.alpn_protocols = tc.in;
    auto ctx = ServerContext::New(cfg);
    ASSERT_TRUE(ctx.ok());
    EXPECT_EQ((*ctx)->alpn_protocols(), tc.want);
  }
  auto none = ServerContext::New({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "tls: no certificate and no certificate callback");
}

// A server session and an OpenSSL client over a socket pair, driven in turns
// until both sides finish.
struct Handshake {
  bool ok = false;
  std::string server_alpn;
  std::string cipher;  // the suite and key exchange group the session chose
  std::string group;
  std::string error;
  X509* server_cert = nullptr;   // the certificate the session used (borrowed)
  std::shared_ptr<void> socket;  // the server's end, closed after the session
  std::unique_ptr<ServerSession> session;
};

// client_setup, when set, configures the client's context (its versions,
// suites and groups).
Handshake handshake(const std::shared_ptr<ServerContext>& ctx, const std::vector<std::string>& alpn,
                    const std::string& sni,
                    const std::function<void(SSL_CTX*)>& client_setup = nullptr) {
  Handshake h;
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  h.socket = std::shared_ptr<void>(nullptr, [fd = sv[0]](void*) { close(fd); });
  auto s = ServerSession::New(ctx, sv[0]);
  EXPECT_TRUE(s.ok());
  h.session = std::move(*s);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  if (client_setup) client_setup(cctx);
  SSL* c = SSL_new(cctx);
  SSL_set_fd(c, sv[1]);
  SSL_set_connect_state(c);
  if (!sni.empty()) SSL_set_tlsext_host_name(c, sni.c_str());
  std::string wire;
  for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty()) {
    SSL_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  bool client_done = false, server_done = false;
  for (int i = 0; i < 100 && !(client_done && server_done); i++) {
    if (!client_done) {
      int r = SSL_do_handshake(c);
      if (r == 1)
        client_done = true;
      else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ)
        break;
    }
    if (!server_done) {
      auto st = h.session->Handshake();
      auto out = h.session->Output();
      if (!out.empty()) {
        ssize_t n = send(sv[0], out.data(), out.size(), 0);
        h.session->Consume(static_cast<size_t>(n));
      }
      if (st == ServerSession::Status::kOK)
        server_done = true;
      else if (st == ServerSession::Status::kWantCertificate)
        h.session->ResolveCertificate();
      else if (st != ServerSession::Status::kWantRead) {
        h.error = h.session->error().Text();
        break;
      }
    }
  }
  ERR_clear_error();
  h.ok = client_done && server_done;
  h.server_alpn = std::string(h.session->ALPN());
  h.server_cert = SSL_get_certificate(h.session->native());
  if (h.ok) {
    h.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(h.session->native()));
    h.group = OBJ_nid2sn(SSL_get_negotiated_group(h.session->native()));
  }
  SSL_free(c);
  SSL_CTX_free(cctx);
  close(sv[1]);
  return h;
}

// A server context with a self-signed certificate and these protocols.
base::Result<std::shared_ptr<ServerContext>> selfSignedContext(std::vector<std::string> alpn = {}) {
  auto pair = SelfSigned();
  auto cert = X509KeyPair(pair.cert_pem, pair.key_pem);
  if (!cert.ok()) return cert.error();
  ServerConfig cfg;
  cfg.certificate = *cert;
  cfg.alpn_protocols = std::move(alpn);
  return ServerContext::New(cfg);
}

TEST(ServerSessionTest, ProtocolChoice) {
  auto ctx = selfSignedContext({"h2", "http/1.1", "acme-tls/1"});
  ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
  struct Case {
    std::vector<std::string> offer;
    std::string want;  // the protocol, or the error
    bool ok;
  };
  const Case cases[] = {
      {{}, "", true},
      {{"http/1.1"}, "http/1.1", true},
      {{"h2", "http/1.1"}, "http/1.1", true},
      {{"acme-tls/1"}, "acme-tls/1", true},
      {{"acme-tls/1", "http/1.1"}, "http/1.1", true},
      {{"http/1.1", "acme-tls/1"}, "http/1.1", true},
      {{"h2"}, "tls: client requested unsupported application protocols ([h2])", false},
      {{"acme-tls/1", "h2"},
       "tls: client requested unsupported application protocols ([acme-tls/1 h2])",
       false},
  };
  for (const auto& tc : cases) {
    auto h = handshake(*ctx, tc.offer, "example.test");
    EXPECT_EQ(h.ok, tc.ok) << tc.want;
    EXPECT_EQ(tc.ok ? h.server_alpn : h.error, tc.want);
  }
}

// The server chooses the suite and the key exchange group in its own order,
// whatever the host's OpenSSL configuration prefers: AES-128-GCM (the
// cheapest with AES instructions) unless the client lists ChaCha20 first,
// and X25519 first among the groups. A TLS 1.3 client's key share is taken
// as it comes when the server accepts its group, without a retry.
TEST(ServerSessionTest, SuiteAndGroupChoice) {
  auto ctx = selfSignedContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
  struct Case {
    const char* name;
    bool tls12;
    const char* suites;  // the client's, in its order of preference
    const char* groups;
    const char* want_cipher;
    const char* want_group;
  };
  const Case cases[] = {
      {"TLS 1.3, AES-256 first", false,
       "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256", "X25519:P-256",
       "TLS_AES_128_GCM_SHA256", "X25519"},
      {"TLS 1.3, ChaCha20 first", false, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
       "X25519:P-256", "TLS_CHACHA20_POLY1305_SHA256", "X25519"},
      {"TLS 1.3, a P-384 key share", false, "TLS_AES_128_GCM_SHA256", "P-384:X25519",
       "TLS_AES_128_GCM_SHA256", "secp384r1"},
      {"TLS 1.2, P-384 first", true, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "P-384:P-256:X25519", "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519"},
      {"TLS 1.2, ChaCha20 first", true,
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256", "P-256",
       "ECDHE-ECDSA-CHACHA20-POLY1305", "prime256v1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto h = handshake(*ctx, {}, "example.test", [&](SSL_CTX* c) {
      if (tc.tls12) {
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(c, tc.suites);
      } else {
        SSL_CTX_set_ciphersuites(c, tc.suites);
      }
      SSL_CTX_set1_groups_list(c, tc.groups);
    });
    ASSERT_TRUE(h.ok) << h.error;
    EXPECT_EQ(h.cipher, tc.want_cipher);
    EXPECT_EQ(h.group, tc.want_group);
  }
}

TEST(ServerSessionTest, CertificateCallback) {
  auto pair = SelfSigned("example.test");
  auto cert = X509KeyPair(pair.cert_pem, pair.key_pem);
  ASSERT_TRUE(cert.ok());
  std::vector<ClientHello> seen;
  ServerConfig cfg;
  cfg.get_certificate = [&](const ClientHello& hello) -> base::Result<CertificatePtr> {
    seen.push_back(hello);
    if (hello.server_name != "example.test") {
      return base::Error::New("no certificate for " + hello.server_name);
    }
    return *cert;
  };
  cfg.alpn_protocols = {"http/1.1", "acme-tls/1"};
  auto ctx = ServerContext::New(cfg);
  ASSERT_TRUE(ctx.ok());

  auto a = handshake(*ctx, {"h2", "http/1.1"}, "example.test");
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(seen.size(), 1u);
  const ClientHello& h = seen[0];
  EXPECT_EQ(h.server_name, "example.test");
  EXPECT_EQ(h.alpn_protocols, (std::vector<std::string>{"h2", "http/1.1"}));
  auto has = [](const std::vector<uint16_t>& v, uint16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  EXPECT_TRUE(has(h.signature_schemes, 0x0403));  // ecdsa_secp256r1_sha256
  EXPECT_TRUE(has(h.supported_curves, 23));       // P-256
  EXPECT_TRUE(has(h.cipher_suites, 0x1301));      // TLS_AES_128_GCM_SHA256

  // The same Certificate again: the parsed certificate is reused.
  auto b = handshake(*ctx, {}, "example.test");
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(a.server_cert, b.server_cert);

  // The callback's error ends the handshake and is its error.
  auto c = handshake(*ctx, {}, "other.test");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "no certificate for other.test");
}

// Handshakes on several threads at once, each round with a new Certificate
// that none of them has parsed yet: every connection of a round uses the
// same parsed certificate, whichever thread parsed it first, and the last
// of them to let go frees it.
TEST(ServerSessionTest, ConcurrentHandshakesShareOneParsedCertificate) {
  auto pair = SelfSigned("example.test");
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<CertificatePtr> certs;
  for (int r = 0; r < kRounds; r++) {
    auto cert = X509KeyPair(pair.cert_pem, pair.key_pem);
    ASSERT_TRUE(cert.ok());
    certs.push_back(*cert);
  }
  std::atomic<int> round{0};
  ServerConfig cfg;
  cfg.get_certificate = [&](const ClientHello&) -> base::Result<CertificatePtr> {
    return certs[round.load()];
  };
  auto ctx = ServerContext::New(cfg);
  ASSERT_TRUE(ctx.ok());

  std::barrier sync(kThreads);
  std::vector<std::vector<X509*>> used(kRounds, std::vector<X509*>(kThreads));
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        sync.arrive_and_wait();  // round r's certificate is set
        auto h = handshake(*ctx, {}, "example.test");
        if (!h.ok && errors[t].empty()) errors[t] = h.error.empty() ? "failed" : h.error;
        used[r][t] = h.server_cert;
        sync.arrive_and_wait();  // every handshake of the round is done
        if (t == 0) round.store(r + 1);
        h = Handshake();  // this thread's session of the round ends here
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  for (int r = 0; r < kRounds; r++) {
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(used[r][t], used[r][0]) << "round " << r;
  }
  certs.clear();
}

}  // namespace
}  // namespace tls
