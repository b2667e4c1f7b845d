// LIKE and GLOB matching over 1,000,000 short strings, against a plain
// substring search of the same strings as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "functions/pattern_match.h"

using namespace korvex;

namespace {

// Runs one matcher, patternMatches, with different patterns and descriptions over a shared set of
// generated strings, and strstr over the same set. The strings are built once, on first use, and
// fetched before the timed loop starts. Hit counts are only kept from being optimized away, not
// checked. A last benchmark leaves the shared strings aside and grows one failing match.
constexpr int kRows = 1000000;

const std::vector<std::string>& rows() {
  static const std::vector<std::string> data = [] {
    std::mt19937 rng(42);
    std::vector<std::string> v;
    v.reserve(kRows);
    // Three of the eight words contain "eta" (Beta, zeta, eta); théta does not, as its é is a
    // different byte sequence. A row such as "alpha Beta417" has two words, so about 1 - (5/8)^2,
    // or 61%, contain it.
    const char* words[] = {"alpha", "Beta", "gamma", "delta", "epsilon", "zeta", "eta", "théta"};
    for (int i = 0; i < kRows; ++i) {
      std::string s = words[rng() % 8];
      s += ' ';
      s += words[rng() % 8];
      s += std::to_string(rng() % 1000);
      v.push_back(std::move(s));
    }
    return v;
  }();
  return data;
}

void matchAll(benchmark::State& state, const char* pattern, const PatternDescription* d) {
  const auto& data = rows();
  for (auto _ : state) {
    int64_t hits = 0;
    for (const std::string& s : data) hits += patternMatches(pattern, s.c_str(), d, 0);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Baseline_strstr(benchmark::State& state) {
  const auto& data = rows();
  for (auto _ : state) {
    int64_t hits = 0;
    for (const std::string& s : data) hits += std::strstr(s.c_str(), "eta") != nullptr;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Baseline_strstr)->Unit(benchmark::kMillisecond);

void BM_Like_Contains(benchmark::State& s) { matchAll(s, "%eta%", &kLikeDescription); }
void BM_Like_ContainsCaseSensitive(benchmark::State& s) {
  matchAll(s, "%eta%", &kLikeCaseSensitiveDescription);
}
// The word list has only the capitalized Beta, so this pattern can hit only when case is ignored.
void BM_Like_Prefix(benchmark::State& s) { matchAll(s, "beta%", &kLikeDescription); }
void BM_Like_ManyWildcards(benchmark::State& s) { matchAll(s, "%a%e%t%a%9%", &kLikeDescription); }
// The bytes C3 A9 are é in UTF-8. The t may follow directly because it is not a hex digit and so
// ends the escape.
void BM_Like_NonAscii(benchmark::State& s) { matchAll(s, "%th\xC3\xA9ta%", &kLikeDescription); }
// Numbers 0 to 9 add a single digit after a letter, so about 1% of rows miss.
void BM_Glob_Set(benchmark::State& s) { matchAll(s, "*[0-9][0-9]", &kGlobDescription); }

BENCHMARK(BM_Like_Contains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Like_ContainsCaseSensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Like_Prefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Like_ManyWildcards)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Like_NonAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Glob_Set)->Unit(benchmark::kMillisecond);

// A pattern of many "%" against a string it almost matches, within the
// pattern-length limit: stays polynomial.
void BM_Like_WildcardRun(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < state.range(0); ++i) pattern += "%a";
  pattern += "b";
  // For an argument of 10 the pattern is ten "%a" and a "b", against 40 letters a. Without a b in
  // the subject the match must fail, however the wildcards are placed.
  std::string subject(size_t(state.range(0)) * 4, 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(patternMatches(pattern.c_str(), subject.c_str(), &kLikeDescription, 0));
  }
}
BENCHMARK(BM_Like_WildcardRun)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
