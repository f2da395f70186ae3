// The base64 decoders of tokens and key lines.
//
// The strict URL-safe decoder accepts exactly the canonical unpadded
// encodings: whatever it decodes must encode back to the same text, and both
// of its forms must agree. The standard decoder of key lines must not crash
// and, when it succeeds on text without line breaks, decode what the encoder
// gives back (leftover bits aside).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "token/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);

  std::optional<std::vector<uint8_t>> raw = token::DecodeRawURLStrict(in);
  std::optional<size_t> n = token::RawDecodedLen(in.size());
  if (raw) {
    FUZZ_CHECK(n && *n == raw->size());
    FUZZ_CHECK(token::EncodeRawURL(*raw) == in);
  }
  if (n) {
    std::vector<uint8_t> out(*n + 1, 0xA5);
    bool ok = token::DecodeRawURLStrict(in, out.data());
    FUZZ_CHECK(ok == raw.has_value());
    FUZZ_CHECK(out[*n] == 0xA5);  // nothing written past the decoded length
    if (ok) FUZZ_CHECK(std::equal(raw->begin(), raw->end(), out.begin()));
  } else {
    FUZZ_CHECK(!raw);
  }

  base::Result<std::vector<uint8_t>> std_dec = token::DecodeStd(in);
  if (std_dec.ok()) {
    std::string again = token::EncodeStd(*std_dec);
    base::Result<std::vector<uint8_t>> round = token::DecodeStd(again);
    FUZZ_CHECK(round.ok() && *round == *std_dec);
  } else {
    FUZZ_CHECK(std_dec.error().Text().starts_with("illegal base64 data at input byte "));
  }
  return 0;
}
