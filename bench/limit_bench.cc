// The limiter's per-request operations, with one and two threads (each
// thread a client of its own, whose record may or may not share a shard,
// and so a mutex, with the other thread's).
#include <benchmark/benchmark.h>

#include <string>

#include "limit/limiter.h"

namespace {

limit::Limiter& limiter() {
  // Limits so generous that every request is admitted and has budget.
  static limit::Limiter* l = new limit::Limiter(limit::Config{.MaxConcurrent = 1 << 30,
                                                              .RequestsPerSec = 1e12,
                                                              .RequestBurst = 1LL << 40,
                                                              .BytesPerHour = 1LL << 62,
                                                              .MaxClients = 100000,
                                                              .Now = base::SystemClock()});
  return *l;
}

base::Prefix clientKey(int thread) {
  auto a = base::ParseAddr("192.0.2." + std::to_string(thread + 1));
  return limit::Key(*a);
}

void BM_BeginEnd(benchmark::State& state) {
  limit::Limiter& l = limiter();
  const base::Prefix key = clientKey(state.thread_index());
  for (auto _ : state) {
    if (l.Begin(key) != limit::Verdict::Admitted) state.SkipWithError("refused");
    l.End(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BeginEnd)->Threads(1)->Threads(2);

void BM_HasBudgetCharge(benchmark::State& state) {
  limit::Limiter& l = limiter();
  const base::Prefix key = clientKey(state.thread_index());
  if (l.Begin(key) == limit::Verdict::Admitted) l.End(key);  // make the record
  for (auto _ : state) {
    if (l.HasBudget(key)) l.Charge(key, 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HasBudgetCharge)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
