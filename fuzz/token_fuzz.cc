// Token verification: token::Verifier::Verify with a fixed key map and clock.
//
// Input: one selector byte, then
//   even selector: the token text, verified as it stands;
//   odd selector:  a claims payload (JSON), signed with the trusted key "k1"
//                  so that the checks after the signature (version, host,
//                  expiry, the cache) are reached.
// Every answer must be the claims of a token inside its window or one of the
// seven rejections; asking again (now from the cache) gives the same answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unicode.h"
#include "fuzz_util.h"
#include "token/testing.h"
#include "token/verifier.h"

namespace {

constexpr char kHost[] = "speed.example.com";

token::testkit::SigningKey& signer() {
  static token::testkit::SigningKey key =
      token::testkit::SigningKey::FromSeed("k1", token::testkit::Seed{1, 2, 3, 4, 5, 6, 7, 8});
  return key;
}

token::Verifier& verifier() {
  static std::shared_ptr<token::Verifier> v = [] {
    auto other = token::testkit::SigningKey::FromSeed("k2", token::testkit::Seed{9});
    auto ver = token::NewVerifier(kHost, fuzz::FixedClock());
    ver->SetKeys(token::testkit::KeyMapOf({signer(), other}));
    return ver;
  }();
  return *v;
}

bool isRejection(const base::Error& err) {
  for (const base::Error* known :
       {&token::kMalformedToken, &token::kUnknownKeyId, &token::kInvalidSignature,
        &token::kUnsupportedVersion, &token::kOtherHost, &token::kTokenExpired,
        &token::kExpiryTooFar}) {
    if (base::Is(err, *known) && err.Text() == known->Text()) return true;
  }
  return false;
}

void checkAnswer(std::string_view tok, const base::Result<token::Claims>& got) {
  if (!got.ok()) {
    FUZZ_CHECK(isRejection(got.error()));
    return;
  }
  FUZZ_CHECK(tok.size() <= token::kMaxTokenLen);
  FUZZ_CHECK(got->V == 1);
  FUZZ_CHECK(got->Kid == "k1" || got->Kid == "k2");
  FUZZ_CHECK(base::EqualFold(got->Host, kHost));
  FUZZ_CHECK(fuzz::kNowUnix <= got->Exp + token::kExpiryGraceSec);
  FUZZ_CHECK(got->Exp <= fuzz::kNowUnix + token::kMaxExpiryAheadSec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);
  uint8_t mode = fuzz::TakeByte(&in);
  std::string tok = (mode & 1) ? signer().SignPayload(in) : std::string(in);

  base::Result<token::Claims> first = verifier().Verify(tok);
  checkAnswer(tok, first);
  base::Result<token::Claims> again = verifier().Verify(tok);
  checkAnswer(tok, again);
  FUZZ_CHECK(first.ok() == again.ok());
  if (first.ok()) {
    FUZZ_CHECK(*first == *again);
  } else {
    FUZZ_CHECK(first.error().Text() == again.error().Text());
  }
  return 0;
}
