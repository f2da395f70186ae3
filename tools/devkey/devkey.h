// tarvelo-devkey: make a development signing key and mint access tokens.
//
//   tarvelo-devkey gen --out DIR [--kid KID]
//   tarvelo-devkey mint --key FILE --kid KID --host HOST [--ttl 3000s | --exp UNIX]
//                       [--account ID]
//
// A development and testing aid only. In production the provider's web
// application holds the private key and signs tokens; tarvelo holds public
// keys only.
//
// gen creates DIR (mode 0700) if needed and writes three files into it:
//   signing_key.pem  the Ed25519 private key, PKCS #8 PEM, mode 0600 (never replaced)
//   public_key.txt   the key line "kid:base64", for tarvelo --public-key
//   jwks.json        a key set document with that key, as a --keys-url would serve
// and prints the key line and the key set document on standard output, one per line.
//
// mint prints one token on standard output: claims {"v":1,"kid","host","exp",
// "account"} signed with the key. The host is normalised as tarvelo normalises
// --domain (trimmed, one trailing dot removed, lower case). The expiry is now
// plus --ttl (default 3000s, at most 1h1m0s, the furthest that tarvelo
// accepts), or exactly --exp (Unix seconds, unchecked: for expired tokens).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/time.h"

namespace devkey {

inline constexpr char kPrivateKeyFile[] = "signing_key.pem";
inline constexpr char kPublicKeyFile[] = "public_key.txt";
inline constexpr char kKeySetFile[] = "jwks.json";
inline constexpr char kDefaultKid[] = "dev";

// Where a run reads time and writes its output.
struct Env {
  base::Clock now;
  std::ostream* out;
  std::ostream* err;
};

// Runs one command; args exclude the program name. Returns the exit status:
// 0 on success, 1 when the command failed ("tarvelo-devkey: ERROR" on err),
// 2 for a usage error (the message and the usage text on err).
int Run(const std::vector<std::string>& args, const Env& env);

}  // namespace devkey
