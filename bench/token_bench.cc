// Token verification: a cache hit, a cache miss (the full check) and, for
// comparison, OpenSSL's Ed25519 verification alone over the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "token/base64.h"
#include "token/testing.h"
#include "token/verifier.h"

namespace {

constexpr char kHost[] = "speed.example.com";

// Enough distinct tokens that none is still cached when it comes round again:
// the cache empties itself before it holds more than kMaxCachedTokens.
constexpr size_t kMissTokens = token::kMaxCachedTokens + 2000;

struct Fixture {
  token::testkit::SigningKey key = token::testkit::SigningKey::Generate("provider-2026-01");
  std::vector<std::string> tokens;

  Fixture() {
    const int64_t exp = base::Time::Now().Unix() + 3000;
    tokens.reserve(kMissTokens);
    for (size_t i = 0; i < kMissTokens; i++) {
      tokens.push_back(key.Mint({.V = 1,
                                 .Kid = key.Kid(),
                                 .Host = kHost,
                                 .Exp = exp,
                                 .Account = "acct-" + std::to_string(100000 + i)}));
    }
  }

  std::shared_ptr<token::Verifier> verifier() const {
    auto v = token::NewVerifier(kHost, base::SystemClock());
    v->SetKeys(token::testkit::KeyMapOf({key}));
    return v;
  }
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture();
  return *f;
}

void BM_VerifyCacheHit(benchmark::State& state) {
  static std::shared_ptr<token::Verifier> v = [] {
    auto v = fixture().verifier();
    if (!v->Verify(fixture().tokens[0]).ok()) std::abort();
    return v;
  }();
  const std::string& t = fixture().tokens[0];
  for (auto _ : state) {
    auto claims = v->Verify(t);
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyCacheHit)->Threads(1)->Threads(2);

void BM_VerifyCacheMiss(benchmark::State& state) {
  const Fixture& f = fixture();
  auto v = f.verifier();
  size_t i = 0;
  for (auto _ : state) {
    auto claims = v->Verify(f.tokens[i]);
    if (!claims.ok()) state.SkipWithError(claims.error().Text().c_str());
    benchmark::DoNotOptimize(claims);
    if (++i == f.tokens.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyCacheMiss);

// The same Ed25519 verifications with nothing around them: the key loaded
// once, the signature already decoded.
void BM_RawOpenSSLVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  struct Item {
    std::string payload;
    std::vector<uint8_t> sig;
  };
  std::vector<Item> items;
  for (const auto& t : f.tokens) {
    size_t dot = t.find('.');
    items.push_back({t.substr(0, dot), *token::DecodeRawURLStrict(t.substr(dot + 1))});
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.key.Public().data(),
                                              f.key.Public().size());
  size_t i = 0;
  for (auto _ : state) {
    const Item& it = items[i];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
             EVP_DigestVerify(ctx, it.sig.data(), it.sig.size(),
                              reinterpret_cast<const uint8_t*>(it.payload.data()),
                              it.payload.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) state.SkipWithError("signature refused");
    if (++i == items.size()) i = 0;
  }
  EVP_PKEY_free(key);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOpenSSLVerify);

}  // namespace

BENCHMARK_MAIN();
