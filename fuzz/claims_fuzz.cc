// The claims JSON of a token, decoded leniently (token::DecodeClaims).
//
// Decoding never throws or crashes; what decodes encodes (EncodeClaims) to a
// text that decodes to the same claims.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "token/claims.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);
  base::Result<token::Claims> c = token::DecodeClaims(in);
  if (!c.ok()) {
    FUZZ_CHECK(c.error().Text().starts_with("claims: "));
    return 0;
  }
  FUZZ_CHECK(fuzz::IsJSON(in));
  std::string enc = token::EncodeClaims(*c);
  base::Result<token::Claims> again = token::DecodeClaims(enc);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *c);
  return 0;
}
