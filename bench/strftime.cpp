// strftime over 1,000,000 rows: reading a date text (with and without a
// modifier) and writing it with a format, against formatting the same six
// fields directly as the baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "functions/date_time.h"
#include "vm/value.h"

using namespace korvex;

namespace {

constexpr int kRows = 1000000;

struct Row {
  int year, month, day, hour, minute, second;
  std::string text;
};

// The static is filled on the first call and lives until exit, so callers fetch it before their
// timed loop and may hold pointers into its texts. The fixed seed makes the rows the same in every
// run.
const std::vector<Row>& rows() {
  static const std::vector<Row> data = [] {
    std::mt19937 rng(7);
    std::vector<Row> v;
    v.reserve(kRows);
    char buffer[40];
    for (int i = 0; i < kRows; ++i) {
      // Days stop at 28, so every month and year drawn gives a real date; a remainder of 99 gives
      // 2069, the last possible year. Braced initialisers run left to right, which fixes which
      // draw feeds which field.
      Row r{int(1970 + rng() % 100), int(1 + rng() % 12), int(1 + rng() % 28),
            int(rng() % 24),         int(rng() % 60),     int(rng() % 60), ""};
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", r.year, r.month,
                    r.day, r.hour, r.minute, r.second);
      r.text = buffer;
      v.push_back(std::move(r));
    }
    return v;
  }();
  return data;
}

int64_t noClock(void*) { return 0; }

void BM_Baseline_FormatFields(benchmark::State& state) {
  const auto& data = rows();
  char out[kDateBufferSize];
  for (auto _ : state) {
    for (const Row& r : data) {
      formatInto(kDateBufferSize, out, "%04d-%02d-%02d %02d:%02d:%02d", r.year, r.month, r.day,
                 r.hour, r.minute, r.second);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Baseline_FormatFields)->Unit(benchmark::kMillisecond);

// Sets the modifier and sizes the output once, so the timed loop holds only the per-row work:
// point the first value at the text, read it into a DateTime, write that out. A null modifier
// passes one argument and leaves the second value out of the call.
void run(benchmark::State& state, const char* format, const char* modifier) {
  const auto& data = rows();
  std::vector<Value> values(2);
  for (Value& v : values) v.init(nullptr);
  if (modifier) values[1].setText(modifier, -1, 1, VALUE_STATIC);
  Value* args[2] = {&values[0], &values[1]};
  DateEnvironment env{noClock, nullptr, nullptr, false};
  int64_t size = strftimeSize(format);
  std::vector<char> out(static_cast<size_t>(size));
  for (auto _ : state) {
    for (const Row& r : data) {
      // Each row's text as a column value would hand it in.
      values[0].setText(r.text.data(), int64_t(r.text.size()), 1, VALUE_STATIC);
      DateTime d;
      // The write depends on a successful read, which is what fills d; a row that fails is still
      // counted as processed.
      if (readDateArguments(&env, modifier ? 2 : 1, args, &d)) strftimeWrite(&d, format, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  for (Value& v : values) v.releaseFull();
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Strftime_DateTime(benchmark::State& s) { run(s, "%Y-%m-%d %H:%M:%S", nullptr); }
void BM_Strftime_AllConversions(benchmark::State& s) {
  run(s, "%d %f %H %j %J %m %M %s %S %w %W %Y %%", nullptr);
}
void BM_Strftime_WithMonthModifier(benchmark::State& s) {
  run(s, "%Y-%m-%d %H:%M:%S", "+1 month");
}

BENCHMARK(BM_Strftime_DateTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Strftime_AllConversions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Strftime_WithMonthModifier)->Unit(benchmark::kMillisecond);

}  // namespace
