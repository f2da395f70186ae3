/*
 * Drives the token verifier with freshly signed tokens and compares the text of each refusal, so
 * the order in which its checks run is tested along with their outcome. The fixture trusts one
 * key, keeps a second untrusted, and supplies a clock that a test can move. A peer class reaches
 * the cache, the key generation and the hook between verification and caching, which the public
 * calls do not show. Later tests build on this to cover cache trimming, key changes in the middle
 * of a call, random damage to tokens and threads racing with key replacement.
 */
#include "token/verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "token/base64.h"
#include "token/testing.h"

namespace token {

// Reaches into the verifier for what tests must observe or steer.
class VerifierPeer {
 public:
  // The hook is assigned without a lock, so it must be set before other threads use the verifier.
  // It runs only for a token that missed the cache and passed every check; a cache hit or a
  // refusal never reaches it.
  static void BeforeRemember(Verifier& v, std::function<void()> fn) {
    v.before_remember_ = std::move(fn);
  }
  static size_t CacheSize(Verifier& v) {
    std::shared_lock lock(v.mu_);
    return v.verified_.size();
  }
  static bool Cached(Verifier& v, const std::string& token) {
    std::shared_lock lock(v.mu_);
    return v.verified_.contains(token);
  }
  static uint64_t Gen(Verifier& v) {
    std::shared_lock lock(v.mu_);
    return v.gen_;
  }
  // Caches claims for a token under the current keys, as an acceptance would.
  static void Remember(Verifier& v, const std::string& token, int64_t now, const Claims& c) {
    // Gen takes the shared lock and releases it on return, before remember takes the same mutex
    // exclusively. No check is made on the token or its expiry, so a test can cache arbitrary text
    // or claims that are already expired.
    v.remember(token, now, Gen(v), c);
  }
  static base::Error CheckExp(int64_t exp, int64_t now) { return Verifier::checkExp(exp, now); }
};

namespace {

using testkit::KeyMapOf;
using testkit::SigningKey;

constexpr char kHost[] = "speed.example.com";
constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

std::string b64url(std::string_view s) {
  return EncodeRawURL({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The clock callback captures this and reads now_, so now_ is declared ahead of verifier_: it is
// built first and destroyed last. Only k1 is installed; other_ stands for a well-formed key that
// the verifier does not trust until a test adds it.
class VerifierTest : public ::testing::Test {
 protected:
  VerifierTest()
      : key_(SigningKey::Generate("k1")),
        other_(SigningKey::Generate("k2")),
        verifier_(NewVerifier(kHost, [this] { return base::Time::FromUnix(now_.load()); })) {
    verifier_->SetKeys(KeyMapOf({key_}));
  }

  // The expiry is relative to the fixture's clock at the time of the call, not to kNow, so claims
  // made after a test moves now_ are still live. The default of 600 seconds lies well inside the
  // accepted window of -60 to +3660.
  Claims claims(int64_t exp_offset = 600) const {
    return {.V = 1, .Kid = "k1", .Host = kHost, .Exp = now_.load() + exp_offset, .Account = ""};
  }
  // Signs with key_ whatever c.Kid says, which lets a test name a key id that does not match the
  // signer.
  std::string mint(const Claims& c) const { return key_.Mint(c); }

  // The error text of a refused token; "" when accepted.
  std::string refusal(const std::string& token) {
    auto got = verifier_->Verify(token);
    return got.ok() ? "" : got.error().Text();
  }

  // Atomic because the concurrent test reads the clock from several verifying threads.
  std::atomic<int64_t> now_{kNow};
  SigningKey key_, other_;
  std::shared_ptr<Verifier> verifier_;
};

TEST_F(VerifierTest, AcceptsAndReturnsClaims) {
  Claims c = claims();
  c.Account = "acct-42";
  auto got = verifier_->Verify(mint(c));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, c);

  // Unknown members are ignored; a missing account is empty.
  auto extra = verifier_->Verify(
      key_.SignPayload(R"({"v":1,"kid":"k1","host":"speed.example.com","exp":)" +
                       std::to_string(kNow + 60) + R"(,"iat":1767225000,"nbf":{"x":[1,2]}})"));
  ASSERT_TRUE(extra.ok()) << extra.error().Text();
  EXPECT_EQ(extra->Account, "");
  EXPECT_EQ(extra->Exp, kNow + 60);
}

// Each case calls VerifyInto first and Verify second. For the new token the first call therefore
// takes the full check and the second is answered from the cache, and both must give the same
// claims.
TEST_F(VerifierTest, VerifyIntoAgreesWithVerifyAndKeepsItsStorage) {
  Claims c = claims();
  // At 27 characters the account exceeds the in-object buffer of the common std::string
  // implementations, so its text is on the heap and a reallocation could show up as a changed
  // data() pointer.
  c.Account = "provider-account-0123456789";
  const std::string t = mint(c);
  Claims expired = claims(-61);
  expired.Account = "provider-account-0123456789";
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"new token", t},     {"cached token", t},           {"expired", mint(expired)},
      {"malformed", "x.y"}, {"other key", other_.Mint(c)},
  };
  Claims into;
  for (const Case& k : cases) {
    base::Error err = verifier_->VerifyInto(k.token, &into);
    auto want = verifier_->Verify(k.token);
    ASSERT_EQ(err.Text(), want.ok() ? "" : want.error().Text()) << k.name;
    // The claims are compared only on success, since VerifyInto leaves its output unspecified
    // after an error.
    if (want.ok()) {
      EXPECT_EQ(into, *want) << k.name;
    }
  }

  // Once its strings have grown, a token accepted again is assigned into them
  // where they stand.
  ASSERT_FALSE(verifier_->VerifyInto(t, &into));
  // The pointers are taken after a cache hit, which copies into the existing strings. A full check
  // moves its own strings into the output instead and could replace the storage.
  const char* host = into.Host.data();
  const char* account = into.Account.data();
  ASSERT_FALSE(verifier_->VerifyInto(t, &into));
  EXPECT_EQ(into, c);
  EXPECT_EQ(into.Host.data(), host);
  EXPECT_EQ(into.Account.data(), account);
}

TEST_F(VerifierTest, TokenLengthLimitComesBeforeDecoding) {
  // Pads the claims until the token has exactly `len` bytes.
  auto tokenOfLength = [&](size_t len) {
    // One character is the dot and 86 are the signature, as 64 bytes encode to 86 characters. A
    // length of 1023 leaves 936 for the payload, while 1024 would leave 937, a remainder of 1
    // modulo 4 that no encoding has.
    size_t segment = len - 1 - 86;  // payload segment characters
    size_t bytes = 0;
    while ((bytes * 4 + 2) / 3 < segment) bytes++;
    // The loop above finds the byte count whose encoding fills the segment: 702 bytes give 936
    // characters and 703 give 938. An ignored "pad" member takes up the difference, and the 2
    // subtracted below is its closing quote and brace. The wanted size must exceed the unpadded
    // claims, or the unsigned subtraction would wrap.
    std::string json = EncodeClaims(claims());
    std::string padded = json.substr(0, json.size() - 1) + R"(,"pad":")";
    padded += std::string(bytes - padded.size() - 2, 'x') + "\"}";
    std::string t = key_.SignPayload(padded);
    EXPECT_EQ(t.size(), len);
    return t;
  };
  std::string longest = tokenOfLength(1023);  // 1024 cannot be a valid encoding
  EXPECT_EQ(refusal(longest), "");
  // Correctly signed and a valid encoding, but too long.
  EXPECT_EQ(refusal(tokenOfLength(1025)), "malformed token");
  EXPECT_EQ(refusal(std::string(1025, 'A')), "malformed token");
}

TEST_F(VerifierTest, MalformedTokens) {
  std::string good = mint(claims());
  size_t dot = good.find('.');
  std::string payload = good.substr(0, dot), sig = good.substr(dot + 1);
  // Signs the segment exactly as written, even when it is not valid base64. The signature is then
  // right for that text, so the fault under test lies in the payload alone.
  auto signedPayload = [&](std::string_view seg) {
    return std::string(seg) + "." + EncodeRawURL(key_.SignBytes(seg));
  };
  std::string sig63 = EncodeRawURL(std::vector<uint8_t>(63, 1));
  std::string sig65 = EncodeRawURL(std::vector<uint8_t>(65, 1));
  // The payload "{}" plus a pad character, signed over the segment as written.
  std::string padded_payload = b64url(R"({"v":1})") + "=";
  // The bytes fb and ff are there to bring "-" or "_" into the encoding. Without one of them the
  // swap to the standard alphabet below would change nothing and its case would test an ordinary
  // payload; the assertion guards against that.
  std::string plus_payload = b64url("{\"v\":1,\"kid\":\"k1\",\"x\":\"\xfb\xff\"}");
  ASSERT_NE(plus_payload.find_first_of("-_"), std::string::npos);
  std::string std_alphabet = plus_payload;
  for (char& ch : std_alphabet) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;

  // The cases run from broken shape through faulty encoding to unusable JSON. In the leftover bits
  // case the 86th signature character carries only 2 data bits, so "B", which has the value 1,
  // sets one of the 4 bits that must be zero. Signatures of 63 and 65 bytes encode to 84 and 87
  // characters and fail on their length.
  for (std::string token :
       {std::string(),
        std::string("."),
        payload,
        "." + sig,
        payload + ".",
        "." + payload + sig,
        good + ".",
        good + "." + sig,
        payload + "=." + sig,
        good + "=",
        signedPayload(padded_payload),
        signedPayload(std_alphabet),
        payload + "." + sig.substr(0, sig.size() - 1) + "B",  // leftover bits
        payload + "." + sig63,
        payload + "." + sig65,
        payload + "\n." + sig,
        signedPayload(b64url("not json")),
        signedPayload(b64url(R"([{"v":1}])")),
        signedPayload(b64url("null")),
        signedPayload(b64url(R"({"v":"1","kid":"k1"})")),
        signedPayload(b64url(R"({"v":1,"kid":"k1","exp":1.5})")),
        signedPayload(b64url(R"({"v":1,"kid":"k1","exp":99999999999999999999})")),
        signedPayload(b64url(R"({"v":1,"kid":["k1"]})"))}) {
    EXPECT_EQ(refusal(token), "malformed token") << token;
  }
}

TEST_F(VerifierTest, KeyAndSignatureDecideBeforeOtherClaims) {
  Claims bad = claims(99999);
  bad.V = 7;
  bad.Host = "elsewhere.example";

  EXPECT_EQ(
      refusal(other_.Mint(Claims{.V = 1, .Kid = "k2", .Host = kHost, .Exp = kNow, .Account = ""})),
      "unknown key id");
  Claims kid_case = claims();
  kid_case.Kid = "K1";  // key ids are exact
  EXPECT_EQ(refusal(key_.Mint(kid_case)), "unknown key id");

  // A trusted key id but another key's signature, whatever else is wrong.
  SigningKey impostor = SigningKey::FromSeed("k1", other_.PrivateSeed());
  // The impostor claims the trusted id k1 but signs with the seed of other_, so the key lookup
  // succeeds and only the signature can refuse it.
  EXPECT_EQ(refusal(impostor.Mint(claims())), "invalid signature");
  bad.Kid = "k1";
  // Version, host and expiry are all wrong here too, yet the signature is reported: unsigned
  // claims must not influence the answer.
  EXPECT_EQ(refusal(impostor.Mint(bad)), "invalid signature");

  // The payload changed after signing.
  std::string good = mint(claims());
  // The expiry differs by one second from the signed claims, so the segment is well formed and
  // fails only against the old signature.
  std::string tampered_seg = b64url(EncodeClaims(claims(601)));
  EXPECT_EQ(refusal(tampered_seg + good.substr(good.find('.'))), "invalid signature");

  // Before any SetKeys nothing is trusted.
  auto fresh = NewVerifier(kHost, [] { return base::Time::FromUnix(kNow); });
  auto got = fresh->Verify(good);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), kUnknownKeyId));
}

TEST_F(VerifierTest, VersionHostAndExpiryChecks) {
  auto with = [&](auto edit) {
    Claims c = claims();
    edit(c);
    return mint(c);
  };
  // Both window edges are inclusive: an expiry 60 seconds past or 3660 seconds ahead is accepted,
  // and one second more is refused. The host is compared without regard to case but is not
  // normalised, so a trailing dot or a port makes it another host. A missing "v" decodes to 0 and
  // is refused like any wrong version.
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {with([](Claims& c) { c.V = 2; }), "unsupported token version"},
      {with([](Claims& c) { c.V = 0; }), "unsupported token version"},
      {key_.SignPayload(R"({"kid":"k1","host":"speed.example.com","exp":)" + std::to_string(kNow) +
                        "}"),
       "unsupported token version"},
      {with([](Claims& c) { c.Host = "SPEED.Example.COM"; }), ""},
      {with([](Claims& c) { c.Host = "speed.example.com."; }), "token bound to another host"},
      {with([](Claims& c) { c.Host = "speed.example.com:443"; }), "token bound to another host"},
      {with([](Claims& c) { c.Host = ""; }), "token bound to another host"},
      {with([](Claims& c) { c.Exp = kNow - 60; }), ""},
      {with([](Claims& c) { c.Exp = kNow - 61; }), "token expired"},
      {with([](Claims& c) { c.Exp = kNow + 3660; }), ""},
      {with([](Claims& c) { c.Exp = kNow + 3661; }), "token expiry too far in the future"},
      {with([](Claims& c) { c.Exp = INT64_MAX; }), "token expiry too far in the future"},
      {with([](Claims& c) { c.Exp = INT64_MAX - 59; }), "token expiry too far in the future"},
      {with([](Claims& c) { c.Exp = INT64_MIN; }), "token expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.token), c.want) << c.token;
}

TEST(VerifierExpiry, ExactForExtremeValues) {
  // The rows sit where adding the grace or the limit would overflow. With now at INT64_MAX, an
  // expiry of INT64_MAX - 61 plus 60 is INT64_MAX - 1, so it has expired; with INT64_MAX - 60 the
  // sum equals now and the token passes.
  struct Case {
    int64_t exp, now;
    std::string want;
  } cases[] = {
      {INT64_MAX, INT64_MAX, ""},
      {INT64_MAX - 60, INT64_MAX, ""},
      {INT64_MAX - 61, INT64_MAX, "token expired"},
      {INT64_MIN, INT64_MAX, "token expired"},
      {INT64_MAX, INT64_MAX - 3660, ""},
      {INT64_MAX, INT64_MAX - 3661, "token expiry too far in the future"},
      {INT64_MIN, INT64_MIN, ""},
      {INT64_MIN, INT64_MIN + 60, ""},
      {INT64_MIN, INT64_MIN + 61, "token expired"},
      {INT64_MIN + 3660, INT64_MIN, ""},
      {INT64_MIN + 3661, INT64_MIN, "token expiry too far in the future"},
      {INT64_MAX, INT64_MIN, "token expiry too far in the future"},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifierPeer::CheckExp(c.exp, c.now).Text(), c.want) << c.exp << " at " << c.now;
  }
}

TEST_F(VerifierTest, CachedTokenCostsOnlyExpiryTest) {
  int full_checks = 0;
  VerifierPeer::BeforeRemember(*verifier_, [&] { full_checks++; });
  // The token expires exactly at the current time, so it lives on the grace period alone: accepted
  // after 60 more seconds, refused after 61.
  std::string t = mint(claims(0));
  ASSERT_EQ(refusal(t), "");
  ASSERT_EQ(refusal(t), "");
  EXPECT_EQ(full_checks, 1);
  EXPECT_TRUE(VerifierPeer::Cached(*verifier_, t));

  now_ += 60;
  EXPECT_EQ(refusal(t), "");
  now_ += 1;
  EXPECT_EQ(refusal(t), "token expired");
  EXPECT_EQ(full_checks, 1);
  EXPECT_TRUE(VerifierPeer::Cached(*verifier_, t));  // stays until the cache fills up

  // A cache entry is trusted as it stands: nothing but the expiry is tested.
  Claims c = claims();
  // This text has no dot and would be malformed in a full check, so its acceptance proves that the
  // cache answered.
  VerifierPeer::Remember(*verifier_, "not-even-a-token", now_, c);
  auto got = verifier_->Verify("not-even-a-token");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, c);
}

TEST_F(VerifierTest, FullCacheIsTrimmedOrEmptied) {
  // Fill the cache with live entries: one more acceptance leaves only it.
  for (size_t i = 0; i < kMaxCachedTokens; i++) {
    VerifierPeer::Remember(*verifier_, "live" + std::to_string(i), kNow, claims());
  }
  ASSERT_EQ(VerifierPeer::CacheSize(*verifier_), kMaxCachedTokens);
  std::string t = mint(claims());
  ASSERT_EQ(refusal(t), "");
  // Nothing had expired, so trimming freed no room and the whole cache was dropped before the new
  // token went in.
  EXPECT_EQ(VerifierPeer::CacheSize(*verifier_), 1u);
  EXPECT_TRUE(VerifierPeer::Cached(*verifier_, t));

  // Some of them out of their window: those go, the new token joins the rest.
  for (size_t i = 1; i < kMaxCachedTokens; i++) {
    Claims c = claims(i % 4 == 0 ? -61 : 600);
    VerifierPeer::Remember(*verifier_, "mixed" + std::to_string(i), kNow, c);
  }
  ASSERT_EQ(VerifierPeer::CacheSize(*verifier_), kMaxCachedTokens);
  // The expiry must differ from that of t: Ed25519 signatures are deterministic, so equal claims
  // would give the same token and hit the cache.
  std::string u = mint(claims(601));
  ASSERT_EQ(refusal(u), "");
  // Multiples of 4 from 1 to 9999 number 2499, so 7501 entries survive and the new token makes
  // 7502.
  size_t dead = (kMaxCachedTokens - 1) / 4;
  EXPECT_EQ(VerifierPeer::CacheSize(*verifier_), kMaxCachedTokens - dead + 1);
  EXPECT_TRUE(VerifierPeer::Cached(*verifier_, t));
  EXPECT_TRUE(VerifierPeer::Cached(*verifier_, u));
  EXPECT_FALSE(VerifierPeer::Cached(*verifier_, "mixed4"));
  EXPECT_TRUE(VerifierPeer::Cached(*verifier_, "mixed5"));
}

TEST_F(VerifierTest, SetKeysKeepsCacheOnlyForAnEqualMap) {
  PublicKey flipped = key_.Public();
  flipped[31] ^= 1;
  struct Case {
    const char* name;
    KeyMap keys;
    bool same;
  } cases[] = {
      {"equal copy", KeyMapOf({key_}), true},
      {"one key's bytes differ", KeyMap{{"k1", flipped}}, false},
      {"one key more", KeyMapOf({key_, other_}), false},
      {"one key less", KeyMap{}, false},
      {"same bytes under another id", KeyMap{{"k9", key_.Public()}}, false},
  };
  for (auto& c : cases) {
    // Puts the map back to k1 alone, so each case starts from the same keys whatever the one
    // before installed.
    verifier_->SetKeys(KeyMapOf({key_}));
    std::string t = mint(claims());
    ASSERT_EQ(refusal(t), "");
    uint64_t gen = VerifierPeer::Gen(*verifier_);
    verifier_->SetKeys(c.keys);
    // An added key empties the cache as well, although k1 still verifies the token: any difference
    // between the maps counts.
    EXPECT_EQ(VerifierPeer::Cached(*verifier_, t), c.same) << c.name;
    EXPECT_EQ(VerifierPeer::Gen(*verifier_), c.same ? gen : gen + 1) << c.name;
  }
}

TEST_F(VerifierTest, RemovedKeyRefusesTokensAcceptedBefore) {
  std::string t = mint(claims());
  ASSERT_EQ(refusal(t), "");
  verifier_->SetKeys(KeyMapOf({other_}));
  EXPECT_EQ(refusal(t), "unknown key id");
  std::string by_other =
      other_.Mint(Claims{.V = 1, .Kid = "k2", .Host = kHost, .Exp = kNow, .Account = ""});
  EXPECT_EQ(refusal(by_other), "");
}

TEST_F(VerifierTest, TokenVerifiedOnReplacedKeysIsAcceptedButNotCached) {
  std::string t = mint(claims());
  // The keys change while the token is between its check and remember.
  bool replaced = false;
  // The hook runs with the verifier's lock released, so SetKeys can take it here without deadlock.
  // The call goes on with the keys it picked up at the start, and remember then sees a newer
  // generation and stores nothing.
  VerifierPeer::BeforeRemember(*verifier_, [&] {
    if (replaced) return;
    replaced = true;
    verifier_->SetKeys(KeyMapOf({key_, other_}));
  });
  auto got = verifier_->Verify(t);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Kid, "k1");
  EXPECT_EQ(VerifierPeer::CacheSize(*verifier_), 0u);

  // Checked again under the new keys, it is cached.
  ASSERT_EQ(refusal(t), "");
  EXPECT_TRUE(VerifierPeer::Cached(*verifier_, t));
}

// Damaged tokens end in one of the rejections (or, rarely, still verify),
// never in a crash or another error.
TEST_F(VerifierTest, DamagedTokensEndInAKnownRejection) {
  const std::vector<base::Error> known = {kMalformedToken,     kUnknownKeyId, kInvalidSignature,
                                          kUnsupportedVersion, kOtherHost,    kTokenExpired,
                                          kExpiryTooFar};
  std::string good = mint(claims());
  // A fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  using namespace std::string_literals;
  // The s suffix keeps the characters after the embedded NUL, which a plain conversion from a C
  // string would cut off.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.=+/ \n\0\xff"s;
  for (int i = 0; i < 3000; i++) {
    std::string t = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      // The position may equal the length: insert then appends and erase removes nothing, but a
      // replacement has no character to change and is skipped.
      size_t at = rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < t.size()) t[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          t.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          t.erase(at, 1 + rng() % 8);
      }
    }
    auto got = verifier_->Verify(t);
    if (got.ok()) continue;
    bool is_known = false;
    for (const auto& k : known) is_known = is_known || got.error() == k;
    EXPECT_TRUE(is_known) << t << ": " << got.error().Text();
  }
}

// Many threads verify while the keys change back and forth. A token signed
// with a key that is trusted only sometimes must never outlive its key in the
// cache, however the threads interleave.
TEST_F(VerifierTest, ConcurrentVerifyAndSetKeys) {
  const KeyMap only_k1 = KeyMapOf({key_});
  const KeyMap both = KeyMapOf({key_, other_});
  std::vector<std::string> k1_tokens, k2_tokens;
  for (int i = 0; i < 20; i++) {
    k1_tokens.push_back(mint(claims(100 + i)));
    k2_tokens.push_back(
        other_.Mint({.V = 1, .Kid = "k2", .Host = kHost, .Exp = kNow + 100 + i, .Account = ""}));
  }
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; w++) {
    // w is captured by value because the loop changes it while the threads run. It shifts the
    // starting token, so threads work on different tokens at one moment and share them over time.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; i++) {
        const std::string& a = k1_tokens[(i + w) % k1_tokens.size()];
        // A step of 7 shares no factor with the 20 tokens, so every k2 token comes up, in a
        // different order from the k1 tokens.
        const std::string& b = k2_tokens[(i * 7 + w) % k2_tokens.size()];
        auto ra = verifier_->Verify(a);
        if (!ra.ok()) failures++;
        auto rb = verifier_->Verify(b);
        // k2 comes and goes, so acceptance and an unknown key id are both right. k1 is in both
        // maps, so its tokens must pass every time.
        if (!rb.ok() && !base::Is(rb.error(), kUnknownKeyId)) failures++;
      }
    });
  }
  std::thread setter([&] {
    for (int i = 0; i < 200 && !done; i++) {
      verifier_->SetKeys(i % 2 == 0 ? both : only_k1);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  setter.join();
  EXPECT_EQ(failures.load(), 0);

  // If the setter finished on only_k1, this call changes nothing and the cache stays as the race
  // left it. A k2 token wrongly cached under the reduced map would then still be accepted, and the
  // loop below would catch it.
  verifier_->SetKeys(only_k1);
  for (const auto& t : k2_tokens) EXPECT_EQ(refusal(t), "unknown key id");
  for (const auto& t : k1_tokens) EXPECT_EQ(refusal(t), "");
}

}  // namespace
}  // namespace token
