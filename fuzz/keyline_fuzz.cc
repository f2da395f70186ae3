// Key lines and key texts: token::ParseKey, AddPublicKey, ParsePublicKeys.
//
// Input: one byte that picks the wanted key size for ParseKey (0 to 63), then
// the text. The text is parsed as one line, added line by line to a key map,
// and parsed as a whole key text; every success must satisfy the key line
// rules and every failure must be one of the documented messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "token/keyline.h"

namespace {

void checkKid(std::string_view kid) {
  FUZZ_CHECK(!kid.empty());
  FUZZ_CHECK(kid.find_first_of(" \t:") == std::string_view::npos);
}

bool knownError(const base::Error& err) {
  const std::string& t = err.Text();
  if (base::Is(err, token::kKeyLineTooLong)) return true;
  if (!t.starts_with("key \"")) return false;
  return t.ends_with(": want kid:base64") || t.ends_with(": duplicate kid") ||
         t.find("\": illegal base64 data at input byte ") != std::string::npos ||
         t.find("\": got ") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);
  size_t want = fuzz::TakeByte(&in) % 64;

  auto one = token::ParseKey(in, want);
  if (one.ok()) {
    checkKid(one->first);
    FUZZ_CHECK(one->second.size() == want);
  } else {
    FUZZ_CHECK(knownError(one.error()));
  }

  token::KeyMap keys;
  for (std::string_view line : fuzz::Split(in, '\n')) {
    size_t before = keys.size();
    base::Error err = token::AddPublicKey(&keys, line);
    if (err) {
      FUZZ_CHECK(knownError(err));
      FUZZ_CHECK(keys.size() == before);
    } else {
      FUZZ_CHECK(keys.size() == before + 1);
    }
  }

  base::Result<token::KeyMap> text = token::ParsePublicKeys(in);
  if (text.ok()) {
    for (const auto& [kid, key] : *text) checkKid(kid);
  } else {
    FUZZ_CHECK(knownError(text.error()));
  }
  return 0;
}
