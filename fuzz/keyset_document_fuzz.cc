// Key set documents (JWKS): keyset::Parse, as fetched (at most 65536 bytes).
//
// A document yields a non-empty key map or one of the two documented errors;
// every key id in the map is non-empty.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "keyset/document.h"
#include "keyset/set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > keyset::kMaxDocument) return 0;  // a fetch refuses larger documents
  base::Result<token::KeyMap> keys = keyset::Parse(fuzz::View(data, size));
  if (!keys.ok()) {
    const base::Error& err = keys.error();
    FUZZ_CHECK(base::Is(err, keyset::kNoUsableKey) || err.Text().starts_with("key set: "));
    return 0;
  }
  FUZZ_CHECK(!keys->empty());
  for (const auto& [kid, key] : *keys) FUZZ_CHECK(!kid.empty());
  return 0;
}
