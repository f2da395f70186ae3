/*
 * Wraps OpenSSL's C calls so that callers get owned strings, owning pointers and base::Error
 * values instead of borrowed buffers and an error queue.
 */
#include "acme/ossl.h"

#include <openssl/err.h>

namespace acme::ossl {

base::Error Error(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // ERR_get_error took only the oldest entry; dropping the rest keeps them out of the next
  // failure's message.
  ERR_clear_error();
  return base::Error::New(std::move(text));
}

std::string BIOContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(n));
}

X509Ptr ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it parsed: 900 certificate bytes plus one newline leave p at 900,
  // not 901, so null is returned.
  if (cert != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);  // trailing bytes
    return nullptr;
  }
  return X509Ptr(cert);
}

std::string ToDER(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

}  // namespace acme::ossl
