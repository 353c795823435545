// Time of one encipherment and one decipherment of the stored password (the settings file does one on
// each load and save), and the throughput of the Whirlpool-0 hash behind the key derivation.

#include "config/u_cipher.h"
#include "config/whirlpool0.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_EncipherPassword(benchmark::State& State) {
  const std::string plain(State.range(0), 'p');
  for (auto _ : State) benchmark::DoNotOptimize(EncipherPassword(plain, kDefaultPassPhrase));
}
BENCHMARK(BM_EncipherPassword)->Arg(0)->Arg(16)->Arg(64);

static void BM_DecipherPassword(benchmark::State& State) {
  const std::string stored = EncipherPassword(std::string(State.range(0), 'p'), kDefaultPassPhrase);
  bool mismatch = false;
  for (auto _ : State) benchmark::DoNotOptimize(DecipherPassword(stored, kDefaultPassPhrase, mismatch));
  if (mismatch) State.SkipWithError("code mismatch");
}
BENCHMARK(BM_DecipherPassword)->Arg(0)->Arg(16)->Arg(64);

static void BM_Whirlpool0(benchmark::State& State) {
  const std::vector<uint8_t> data(State.range(0), 0x5A);
  uint8_t digest[TWhirlpool0::DigestSize];
  for (auto _ : State) {
    TWhirlpool0 hash;
    hash.Update(data.data(), data.size());
    hash.Final(digest);
    benchmark::DoNotOptimize(digest);
  }
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Whirlpool0)->Arg(64)->Arg(1 << 16);

BENCHMARK_MAIN();
