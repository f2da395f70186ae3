/*
 * Converts an Ed25519 signing key to a PEM file and back, with the raw seed as the common form.
 * Writing encodes the whole text in memory before it creates the file, so a failed encoding leaves
 * nothing on disk. Reading parses the PEM, checks the key type, extracts the seed and rebuilds the
 * pair from it. The key id is not stored in the file, so the caller supplies it again on reading.
 */
#include "devkey/keyfile.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace devkey {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Takes the errno value as an argument, so it is captured before the string work here can change
// it.
base::Error sysError(const std::string& path, int err) {
  return base::Error::New(path + ": " + std::strerror(err));
}

// The PKCS #8 PEM text of an Ed25519 private key given by its seed.
base::Result<std::string> privateKeyPem(const token::testkit::Seed& seed) {
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
             EVP_PKEY_free);
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (key == nullptr || bio == nullptr ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return base::Error::New("encoding the private key failed");
  }
  char* data = nullptr;
  // data points into memory the BIO owns, so the text is copied out before bio is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

base::Error WritePrivateKey(const std::string& path, const token::testkit::SigningKey& key) {
  auto pem = privateKeyPem(key.PrivateSeed());
  if (!pem.ok()) return pem.error();
  // O_EXCL makes the existence check and the creation one atomic step.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      return base::Error::New(path + ": already exists; remove it first to make a new key");
    }
    return sysError(path, errno);
  }
  // The umask may have taken bits away, never added any; make it exactly 0600.
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = sysError(path, errno);
  size_t done = 0;
  // write may accept only part of the data: if it takes 40 of 100 bytes, the next pass sends 60
  // from offset 40. An interrupted call is retried with done unchanged.
  while (!err && done < pem->size()) {
    ssize_t n = ::write(fd, pem->data() + done, pem->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError(path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A close failure is reported only if no earlier error is held, so the first cause is kept.
  if (::close(fd) != 0 && !err) err = sysError(path, errno);
  // O_EXCL guarantees that this call created the file, so no older key is removed. A partial file
  // left behind would make the next attempt fail with EEXIST.
  if (err) ::unlink(path.c_str());
  return err;
}

base::Result<token::testkit::SigningKey> ReadPrivateKey(const std::string& path,
                                                        const std::string& kid) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return sysError(path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  std::string pem = text.str();

  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
             EVP_PKEY_free);
  ERR_clear_error();
  if (key == nullptr) return base::Error::New(path + ": no PEM private key");
  // Other key types, such as RSA, also parse as PEM private keys and are turned away here.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Error::New(path + ": not an Ed25519 key");
  }
  token::testkit::Seed seed{};
  // Passes the buffer's capacity in and receives the number of bytes written, which must fill the
  // seed exactly.
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &len) != 1 || len != seed.size()) {
    ERR_clear_error();
    return base::Error::New(path + ": not an Ed25519 key");
  }
  return token::testkit::SigningKey::FromSeed(kid, seed);
}

}  // namespace devkey
