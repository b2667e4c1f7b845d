// The external sorter: 10,000,000 random 16-byte keys (records of one blob
// field) inserted, sorted and read back with the default memory (runs
// written to temporary files and merged), with no worker and with 4
// workers. The baseline is std::sort of the same keys in memory, measured
// in the same run. Counters: seconds of each, the sorter's ratio to
// std::sort, and the speed-up of 4 workers over none.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/connection.h"
#include "base/result_codes.h"
#include "vm/key.h"
#include "vm/sorter.h"

using namespace korvex;

namespace {

constexpr int kKeys = 10000000;
constexpr int kKeyBytes = 16;
constexpr int kRecordBytes = 2 + kKeyBytes;  // header (size, blob type) + body

using Key = std::array<uint8_t, kKeyBytes>;

std::vector<Key> randomKeys() {
  std::vector<Key> keys(kKeys);
  std::mt19937_64 rng(7);
  for (Key& k : keys) {
    const uint64_t a = rng();
    const uint64_t b = rng();
    std::memcpy(k.data(), &a, 8);
    std::memcpy(k.data() + 8, &b, 8);
  }
  return keys;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double timeStdSort(std::vector<Key> keys) {
  const auto start = std::chrono::steady_clock::now();
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::memcmp(a.data(), b.data(), kKeyBytes) < 0;
  });
  const double t = seconds(start);
  benchmark::DoNotOptimize(keys.data());
  return t;
}

// Inserts every key as a record, sorts, and reads every record back.
double timeSorter(Connection* c, const std::vector<Key>& keys, int workers, bool* ok) {
  setLimit(c, LIMIT_WORKER_THREADS, workers);
  KeyDescription* kd = newKeyDescription(c, 1, 0);
  const auto start = std::chrono::steady_clock::now();
  Sorter* s = nullptr;
  *ok = sorterOpen(c, kd, 0, &s) == KORVEX_OK;
  uint8_t record[kRecordBytes] = {2, 12 + 2 * kKeyBytes};
  for (const Key& k : keys) {
    if (!*ok) break;
    std::memcpy(record + 2, k.data(), kKeyBytes);
    *ok = sorterInsert(s, record, kRecordBytes) == KORVEX_OK;
  }
  bool atEnd = true;
  if (*ok) *ok = sorterSort(s, &atEnd) == KORVEX_OK;
  int64_t count = 0;
  uint64_t checksum = 0;
  while (*ok && !atEnd) {
    int size;
    checksum += sorterData(s, &size)[2];
    count++;
    *ok = sorterNext(s, &atEnd) == KORVEX_OK;
  }
  const double t = seconds(start);
  benchmark::DoNotOptimize(checksum);
  if (count != kKeys) *ok = false;
  sorterClose(c, s);
  releaseKeyDescription(kd);
  return t;
}

void BM_SortTenMillionKeys(benchmark::State& state) {
  const char* dir = std::getenv("KORVEX_BENCH_DIR");
  const std::string path = std::string(dir ? dir : "/var/tmp") + "/korvex_sorter_bench_" +
                           std::to_string(getpid()) + ".db";
  Connection* c = nullptr;
  if (openConnection(path.c_str(), OpenReadWrite | OpenCreate, nullptr, &c) != KORVEX_OK) {
    state.SkipWithError("cannot open the database");
    return;
  }
  const std::vector<Key> keys = randomKeys();
  for (auto _ : state) {
    const double baseline = timeStdSort(keys);
    bool ok1;
    bool ok4;
    const double one = timeSorter(c, keys, 0, &ok1);
    const double four = timeSorter(c, keys, 4, &ok4);
    if (!ok1 || !ok4) state.SkipWithError("the sorter failed");
    state.counters["std_sort_s"] = baseline;
    state.counters["sorter_s"] = one;
    state.counters["sorter_4_workers_s"] = four;
    state.counters["ratio_to_std_sort"] = one / baseline;
    state.counters["speedup_4_workers"] = one / four;
  }
  closeConnection(c);
  std::filesystem::remove(path);
}
BENCHMARK(BM_SortTenMillionKeys)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
