#include "tls/context.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "tls/record_buffers.h"
#include "tls/session.h"

namespace tls {

namespace {

// The server chooses, in these orders, and a client that lists ChaCha20
// first (one without AES instructions) gets it (SSL_OP_PRIORITIZE_CHACHA).
// Neither list is left to OpenSSL's defaults or the host's OpenSSL
// configuration: OpenSSL's TLS 1.3 order puts AES-256-GCM first, which
// every browser then got although it asks for AES-128-GCM first, and
// AES-256-GCM costs more per byte moved (9% on a CPU with VAES, more on
// older ones).
//
// TLS 1.3 cipher suites.
constexpr const char* kCiphers13 =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key exchange groups, the cheapest first. With a host configuration that
// prefers P-384, every TLS 1.2 handshake paid for it: a new connection
// (handshake, one request, close) cost the server 2.7 ms of CPU with P-384
// and 0.5 ms with X25519.
constexpr const char* kGroups = "X25519:P-256:P-384:P-521";
// TLS 1.2 cipher suites: forward secrecy and AEAD first.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

// Takes the newest queued error and then empties the thread's queue, so that a later failure does
// not report a stale reason.
std::string opensslReason() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "unknown error";
}

// Parsed forms of one Certificate, kept as long as the Certificate lives.
struct Parsed {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // intermediates
  ~Parsed() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
  }
};

// The first DER string becomes the leaf and the others the chain: of three, number 0 is the leaf
// and 1 and 2 are intermediates. On an early return the destructor of Parsed frees what was read
// so far.
base::Result<std::shared_ptr<Parsed>> parse(const Certificate& c) {
  if (c.chain_der.empty()) return base::Error::New("tls: certificate chain is empty");
  if (!c.key) return base::Error::New("tls: certificate has no private key");
  auto p = std::make_shared<Parsed>();
  p->chain = sk_X509_new_null();
  for (size_t i = 0; i < c.chain_der.size(); i++) {
    // d2i_X509 moves the pointer it is given, so it gets a local one.
    const auto* d = reinterpret_cast<const unsigned char*>(c.chain_der[i].data());
    X509* x = d2i_X509(nullptr, &d, static_cast<long>(c.chain_der[i].size()));
    if (x == nullptr) {
      ERR_clear_error();
      return base::Error::New("tls: failed to parse certificate " + std::to_string(i));
    }
    if (i == 0) {
      p->leaf = x;
    } else {
      sk_X509_push(p->chain, x);
    }
  }
  return p;
}

// The cache of parsed certificates, keyed by the Certificate's address and
// checked against a weak reference, so a new Certificate at a recycled
// address is never mistaken for the old one.
class ParsedCache {
 public:
  base::Result<std::shared_ptr<Parsed>> Get(const CertificatePtr& cert) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = map_.find(cert.get());
      if (it != map_.end() && it->second.owner.lock() == cert) return it->second.parsed;
    }
    auto p = parse(*cert);
    if (!p.ok()) return p.error();
    std::lock_guard<std::mutex> lock(mu_);
    // Another handshake may have parsed the same Certificate meanwhile: the
    // first copy stays, so its connections and later ones share one.
    auto it = map_.find(cert.get());
    if (it != map_.end() && it->second.owner.lock() == cert) return it->second.parsed;
    if (map_.size() >= prune_at_) {
      std::erase_if(map_, [](const auto& kv) { return kv.second.owner.expired(); });
      prune_at_ = std::max<size_t>(16, map_.size() * 2);
    }
    map_[cert.get()] = Entry{cert, *p};
    return *p;
  }

 private:
  struct Entry {
    // Weak, so that the cache does not keep a Certificate and its private key alive.
    std::weak_ptr<const Certificate> owner;
    std::shared_ptr<Parsed> parsed;
  };
  std::mutex mu_;
  std::unordered_map<const Certificate*, Entry> map_;
  size_t prune_at_ = 16;
};

ParsedCache& cache() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static ParsedCache* c = new ParsedCache();
  return *c;
}

// Renders the wire form of an ALPN list, where a length byte precedes each name, for an error
// text: 2 "h2" 8 "http/1.1" becomes "[h2 http/1.1]". An entry that runs past the end stops the
// walk.
std::string protocolList(const unsigned char* in, unsigned int inlen) {
  std::string out = "[";
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i++];
    if (i + n > inlen) break;
    if (out.size() > 1) out += " ";
    out.append(reinterpret_cast<const char*>(in + i), n);
    i += n;
  }
  return out + "]";
}

int alpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* ctx = static_cast<const ServerContext*>(arg);
  // Returns a pointer to the name inside the client's list, just behind its length byte, or null
  // when the name is absent or an entry overruns the list before it is found.
  auto offered = [&](std::string_view proto) -> const unsigned char* {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) return nullptr;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == proto) {
        return in + i + 1;
      }
      i += 1 + n;
    }
    return nullptr;
  };
  const auto& served = ctx->alpn_protocols();
  bool acme_served = std::find(served.begin(), served.end(), kALPNACME) != served.end();
  std::string_view acme = kALPNACME;
  // The name has 10 characters, so a list with it alone is 11 bytes long and starts with 10.
  if (acme_served && inlen == 1 + acme.size() && in[0] == acme.size() && offered(acme)) {
    *out = in + 1;
    *outlen = static_cast<unsigned char>(acme.size());
    return SSL_TLSEXT_ERR_OK;
  }
  for (const auto& s : served) {
    // Without this skip, a client offering the validation protocol beside others could get it by
    // ordinary preference.
    if (s == kALPNACME) continue;
    if (const unsigned char* p = offered(s)) {
      *out = p;
      *outlen = static_cast<unsigned char>(s.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // OpenSSL learns only that the handshake must fail; the readable reason goes to the session.
  if (ServerSession* session = ServerSession::From(ssl)) {
    session->SetALPNError(
        base::Error::New("tls: client requested unsupported application protocols (" +
                         protocolList(in, inlen) + ")"));
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int helloCallback(SSL* ssl, int* alert, void*) {
  ServerSession* session = ServerSession::From(ssl);
  if (session == nullptr) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The result goes to OpenSSL unchanged, so it has to be one of the SSL_CLIENT_HELLO codes.
  return session->OnClientHello(alert);
}

}  // namespace

base::Result<std::shared_ptr<const void>> UseCertificate(SSL* ssl, const CertificatePtr& cert) {
  if (!cert) return base::Error::New("tls: no certificate");
  auto p = cache().Get(cert);
  if (!p.ok()) return p.error();
  ERR_clear_error();
  if (SSL_use_certificate(ssl, (*p)->leaf) != 1 || SSL_use_PrivateKey(ssl, cert->key.get()) != 1 ||
      SSL_set1_chain(ssl, (*p)->chain) != 1) {
    return base::Error::New("tls: cannot use certificate: " + opensslReason());
  }
  return std::shared_ptr<const void>(*p);
}

base::Result<std::shared_ptr<ServerContext>> ServerContext::New(ServerConfig config) {
  if (!config.certificate && !config.get_certificate && !config.get_certificate_async) {
    return base::Error::New("tls: no certificate and no certificate callback");
  }
  std::shared_ptr<ServerContext> c(new ServerContext());
  for (auto& p : config.alpn_protocols) {
    if (p == "h2" || p.empty() || p.size() > 255) continue;
    if (std::find(c->alpn_.begin(), c->alpn_.end(), p) == c->alpn_.end()) c->alpn_.push_back(p);
  }
  if (std::find(c->alpn_.begin(), c->alpn_.end(), kALPNHTTP11) == c->alpn_.end()) {
    c->alpn_.push_back(kALPNHTTP11);
  }
  c->get_certificate_ = std::move(config.get_certificate);
  c->get_certificate_async_ = std::move(config.get_certificate_async);

  ERR_clear_error();
  c->ctx_ = SSL_CTX_new(TLS_server_method());
  if (c->ctx_ == nullptr) return base::Error::New("tls: " + opensslReason());
  SSL_CTX* ctx = c->ctx_;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_PRIORITIZE_CHACHA | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kCiphers13) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return base::Error::New("tls: " + opensslReason());
  }
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadBuffer);
  static const unsigned char kSessionContext[] = "tarvelo";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, c.get());

  if (c->HasCallback()) {
    SSL_CTX_set_client_hello_cb(ctx, helloCallback, nullptr);
  } else {
    auto p = cache().Get(config.certificate);
    if (!p.ok()) return p.error();
    if (SSL_CTX_use_certificate(ctx, (*p)->leaf) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, config.certificate->key.get()) != 1 ||
        SSL_CTX_set1_chain(ctx, (*p)->chain) != 1) {
      return base::Error::New("tls: cannot use certificate: " + opensslReason());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return base::Error::New("tls: private key does not match public key");
    }
    c->parsed_ = *p;
  }
  return c;
}

ServerContext::~ServerContext() { SSL_CTX_free(ctx_); }

}  // namespace tls
