// The key cache file, read by the key set's construction (keyset::New with
// fetching on; New reads the cache but fetches nothing).
//
// Input: the file's content. Construction must succeed whatever the file
// holds; the verifier then trusts either the cached keys (the file was
// written for this URL and holds a usable key set) or the built-in key, and
// every log record stays one JSON object.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_util.h"
#include "keyset/set.h"
#include "token/testing.h"
#include "token/verifier.h"

namespace {

// A directory of this process, removed at exit.
const std::string& cachePath() {
  static const std::string* path = [] {
    static const std::string* dir =
        new std::string(std::filesystem::temp_directory_path().string() +
                        "/tarvelo-keycache-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(*dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return new std::string(*dir + "/signing_keys.json");
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream f(cachePath(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(f.good());
  }
  static const token::testkit::SigningKey boot =
      token::testkit::SigningKey::FromSeed("boot", token::testkit::Seed{7});

  keyset::Config cfg;
  cfg.URL = "https://keys.example.net/.well-known/jwks.json";
  cfg.Bootstrap = token::testkit::KeyMapOf({boot});
  cfg.CacheFile = cachePath();
  cfg.Verifier = token::NewVerifier("speed.example.com", fuzz::FixedClock());
  cfg.UserAgent = "tarvelo-fuzz";
  cfg.Now = fuzz::FixedClock();
  cfg.Logger = fuzz::CheckingLogger();

  base::Result<std::shared_ptr<keyset::Set>> set = keyset::New(cfg);
  FUZZ_CHECK(set.ok());
  keyset::Status st = (*set)->Status();
  FUZZ_CHECK(st == keyset::kUnreachable || st == keyset::kExpired);
  return 0;
}
