// Pattern matching on a listing-sized line and the string hash.
#include <benchmark/benchmark.h>

#include <string>

#include "core/helpers.h"
#include "core/pattern.h"

namespace {

// A 128-byte line like an index line of a board.
std::string line128() {
  std::string s = "0Y35E3H0 TECH     DL1ABC  @DB0ABC  240305 1407   1234 Antenna tuner for 80m band, homebrew design ";
  while (s.size() < 128) s += 'x';
  // The text above has 98 characters, so 30 fill characters bring it to 128; the resize only
  // matters if the text is made longer than that.
  s.resize(128);
  return s;
}

void run_match(benchmark::State& state, const char* pattern, const std::string& text) {
  qb::SearchPattern p;
  qb::pattern_init(p);
  // The pattern is compiled once, outside the timed loop, so only matching is measured. After
  // SkipWithError the function must return without entering the loop.
  if (!qb::pattern_compile(p, pattern)) {
    state.SkipWithError("pattern does not compile");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qb::pattern_match(p, text.c_str()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_PatternPlain(benchmark::State& state) { run_match(state, "homebrew", line128()); }
void BM_PatternRegex(benchmark::State& state) { run_match(state, "ant[a-z]*a.*80m", line128()); }
// Exponential for a backtracking matcher; bounded here.
void BM_PatternPathological(benchmark::State& state) {
  // The text has no z, so the match must fail, and a backtracking matcher would try every way of
  // sharing the text among the .* parts.
  run_match(state, ".*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*z", std::string(128, 'a'));
}
void BM_PatternCompile(benchmark::State& state) {
  for (auto _ : state) {
    qb::SearchPattern p;
    benchmark::DoNotOptimize(qb::pattern_compile(p, "ant[a-z]*a.*80m"));
  }
}

void BM_Strhash(benchmark::State& state) {
  const char* key = "DL1ABC";
  for (auto _ : state) benchmark::DoNotOptimize(qb::strhash(key));
}
// With 13 characters against 6 in BM_Strhash, this key shows how the cost grows with the length.
void BM_StrhashBid(benchmark::State& state) {
  const char* key = "123456_DB0ABC";
  for (auto _ : state) benchmark::DoNotOptimize(qb::strhash(key));
}

BENCHMARK(BM_PatternPlain);
BENCHMARK(BM_PatternRegex);
BENCHMARK(BM_PatternPathological);
BENCHMARK(BM_PatternCompile);
BENCHMARK(BM_Strhash);
BENCHMARK(BM_StrhashBid);

}  // namespace
