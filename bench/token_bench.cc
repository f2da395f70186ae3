// Token verification: a cache hit (returned, or assigned into kept claims), a
// cache miss (the full check) and, for comparison, OpenSSL's Ed25519
// verification alone over the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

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

// A verifier that has accepted tokens[0] already, shared by the cache-hit
// benchmarks.
token::Verifier& hitVerifier() {
  static std::shared_ptr<token::Verifier> v = [] {
    auto v = fixture().verifier();
    if (!v->Verify(fixture().tokens[0]).ok()) std::abort();
    return v;
  }();
  return *v;
}

void BM_VerifyCacheHit(benchmark::State& state) {
  token::Verifier* v = &hitVerifier();
  const std::string& t = fixture().tokens[0];
  for (auto _ : state) {
    auto claims = v->Verify(t);
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyCacheHit)->Threads(1)->Threads(2);

// The same hit through VerifyInto, into claims kept from one call to the next
// as the API server keeps them: no allocation for the host or the account.
void BM_VerifyIntoCacheHit(benchmark::State& state) {
  token::Verifier* v = &hitVerifier();
  const std::string& t = fixture().tokens[0];
  token::Claims claims;
  for (auto _ : state) {
    base::Error err = v->VerifyInto(t, &claims);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyIntoCacheHit)->Threads(1)->Threads(2);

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

// A token's signed text and its decoded signature.
struct Signed {
  std::string payload;
  std::vector<uint8_t> sig;
};

std::vector<Signed> signedItems(const Fixture& f) {
  std::vector<Signed> items;
  for (const auto& t : f.tokens) {
    size_t dot = t.find('.');
    items.push_back({t.substr(0, dot), *token::DecodeRawURLStrict(t.substr(dot + 1))});
  }
  return items;
}

// OpenSSL's Ed25519 verification with nothing around it: the key loaded once,
// the signature already decoded.
bool rawVerify(EVP_PKEY* key, const Signed& s) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, s.sig.data(), s.sig.size(),
                       reinterpret_cast<const uint8_t*>(s.payload.data()), s.payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

EVP_PKEY* loadKey(const Fixture& f) {
  return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.key.Public().data(),
                                     f.key.Public().size());
}

void BM_RawOpenSSLVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<Signed> items = signedItems(f);
  EVP_PKEY* key = loadKey(f);
  size_t i = 0;
  for (auto _ : state) {
    if (!rawVerify(key, items[i])) state.SkipWithError("signature refused");
    if (++i == items.size()) i = 0;
  }
  EVP_PKEY_free(key);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOpenSSLVerify);

int64_t threadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A cache miss and a raw verification alternately in one loop, each timed on
// this thread's CPU clock, so that both meet the same conditions (a busy
// machine skews two benchmarks run one after the other). Reports the mean
// CPU time of each and their ratio.
void BM_MissBesideRaw(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<Signed> items = signedItems(f);
  EVP_PKEY* key = loadKey(f);
  auto v = f.verifier();
  int64_t miss_ns = 0, raw_ns = 0;
  size_t i = 0;
  for (auto _ : state) {
    // Alternate which goes first, so neither always finds the other's
    // cache lines.
    bool miss_first = (i & 1) == 0;
    for (int k = 0; k < 2; k++) {
      int64_t t0 = threadCpuNanos();
      bool ok;
      if ((k == 0) == miss_first) {
        ok = v->Verify(f.tokens[i]).ok();
        miss_ns += threadCpuNanos() - t0;
      } else {
        ok = rawVerify(key, items[(i + 1) % items.size()]);
        raw_ns += threadCpuNanos() - t0;
      }
      if (!ok) state.SkipWithError("refused");
    }
    if (++i == f.tokens.size()) i = 0;
  }
  EVP_PKEY_free(key);
  double n = static_cast<double>(state.iterations());
  state.counters["miss_us"] = static_cast<double>(miss_ns) / n / 1e3;
  state.counters["raw_us"] = static_cast<double>(raw_ns) / n / 1e3;
  state.counters["miss_over_raw"] = static_cast<double>(miss_ns) / static_cast<double>(raw_ns);
}
BENCHMARK(BM_MissBesideRaw);

}  // namespace

BENCHMARK_MAIN();
