/*
 * Joins a fixed block of # comment lines to the configured key line; the added newline ends that
 * line the way the comment lines before it end.
 */
#include "main/bootstrap_keys.h"

#include "build_config.h"

namespace tarvelo {

std::string bootstrapKeyText() {
  return std::string(
             "# Bootstrap public keys for access tokens, one per line in the form kid:base64.\n"
             "# They are trusted only until the server first obtains the published key set\n"
             "# (fetched from --keys-url, or read from the key cache file).\n"
             "# Each key is the raw 32-byte Ed25519 public key in standard base64.\n") +
         build_config::kBootstrapKeyLine + "\n";
}

}  // namespace tarvelo
