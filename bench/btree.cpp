// The B-tree: 1,000,000 sequential and 1,000,000 random 8-byte keys (table
// rowids) with 100-byte values inserted in one transaction and committed
// to a file with full durability; 1,000,000 random point lookups; a full
// forward scan. The baseline is std::map<int64_t, std::string> doing the
// same work in memory (no file, no durability) in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "core/connection.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/vfs.h"

using namespace korvex;

namespace {

constexpr int64_t kRows = 1000000;
constexpr int kValueSize = 100;

// The fixed seed yields the same keys in the same order on every call, so the B-tree and the map
// work on equal input. Shifting right by 2 leaves 62 bits, so no key is negative. Nothing removes
// duplicates, but a million draws from that range will hardly collide.
std::vector<int64_t> randomKeys() {
  std::vector<int64_t> keys(kRows);
  std::mt19937_64 rng(42);
  for (auto& k : keys) k = int64_t(rng() >> 2);
  return keys;
}

// The key's eight bytes, low byte first, overwrite the start of the filler: key 258 (0x102) gives
// 2, 1, six zeros, then 92 times 'v'.
std::string value(int64_t k) {
  std::string v(kValueSize, 'v');
  for (int i = 0; i < 8; i++) v[size_t(i)] = char(k >> (8 * i));
  return v;
}

struct File {
  std::string dir;
  std::string path;
  BtreeFile* bt = nullptr;
  File() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/korvex_bench_XXXXXX";
    dir = mkdtemp(pattern);
    path = dir + "/bench.db";
  }
  ~File() {
    // The file is closed before its directory is deleted.
    close();
    std::filesystem::remove_all(dir);
  }
  void open() {
    if (btreeOpen(findVfs(nullptr), path.c_str(), nullptr, &bt, 0,
                  OpenReadWrite | OpenCreate | OpenMainDb) != KORVEX_OK) {
      std::abort();
    }
    // Set right after opening, before fill writes the first page.
    btreeSetPageSize(bt, 4096, 0, false);
  }
  void close() {
    if (bt) btreeClose(bt);
    // Clearing the pointer turns a second call into a no-op, so the destructor may follow an
    // explicit close.
    bt = nullptr;
  }
};

// Supplies the memory that cursorOpen builds the cursor in. Words of 8 bytes keep it aligned, and
// the extra word covers the remainder of the division: 100 bytes would give 13 words, or 104
// bytes. The vector is freed only after the destructor has closed the cursor.
struct CursorHolder {
  std::vector<uint64_t> memory = std::vector<uint64_t>(size_t(treeCursorSize()) / 8 + 1);
  TreeCursor* cur = nullptr;
  CursorHolder(BtreeFile* bt, uint32_t root, bool write) {
    if (cursorOpen(bt, root, write, nullptr, memory.data(), &cur) != KORVEX_OK) std::abort();
  }
  ~CursorHolder() { cursorClose(cur); }
};

// Fills a new table in one transaction; returns its root.
uint32_t fill(File& f, const std::vector<int64_t>* keys) {
  btreeBeginTransaction(f.bt, 1);
  uint32_t root = 0;
  btreeCreateTree(f.bt, BTREE_INTKEY, &root);
  {
    // This block closes the write cursor before the commit below.
    CursorHolder c(f.bt, root, true);
    for (int64_t i = 0; i < kRows; i++) {
      int64_t k = keys ? (*keys)[size_t(i)] : i + 1;
      std::string v = value(k);
      // Ascending keys go to the end of the tree: the cursor moves to the last entry and the
      // insert is told to append. Random keys do neither. On the first row the tree is still
      // empty, which needs no special handling here.
      if (!keys) {
        bool empty;
        cursorLast(c.cur, &empty);
      }
      if (cursorInsertRow(c.cur, k, v.data(), kValueSize, 0, keys == nullptr, 0) != KORVEX_OK) std::abort();
    }
  }
  if (btreeCommit(f.bt) != KORVEX_OK) std::abort();
  return root;
}

void BM_InsertSequential(benchmark::State& state) {
  for (auto _ : state) {
    // A new file per iteration means each fill starts from an empty tree. Opening, closing and
    // deleting it fall inside the measured time as well.
    File f;
    f.open();
    fill(f, nullptr);
    state.counters["pages"] = double(btreeLastPage(f.bt));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_InsertRandom(benchmark::State& state) {
  // Made before the loop, so generating the keys is not timed.
  const auto keys = randomKeys();
  for (auto _ : state) {
    File f;
    f.open();
    fill(f, &keys);
    state.counters["pages"] = double(btreeLastPage(f.bt));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PointLookup(benchmark::State& state) {
  const auto keys = randomKeys();
  File f;
  f.open();
  uint32_t root = fill(f, &keys);
  std::vector<int64_t> probes = keys;
  // Another seed reorders the keys, so lookups do not follow the order of insertion. Each probe is
  // a stored key, so anything below kRows hits is an error.
  std::shuffle(probes.begin(), probes.end(), std::mt19937_64(7));
  btreeBeginTransaction(f.bt, 0);
  // Declared after the file, so the cursor is destroyed first.
  CursorHolder c(f.bt, root, false);
  for (auto _ : state) {
    int64_t found = 0;
    for (int64_t k : probes) {
      // Zero means an exact match; starting at 1 makes a seek that leaves the result unset count
      // as a miss.
      int result = 1;
      cursorSeekRowid(c.cur, k, false, &result);
      found += result == 0;
    }
    if (found != kRows) state.SkipWithError("lookup missed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Scan(benchmark::State& state) {
  File f;
  f.open();
  uint32_t root = fill(f, nullptr);
  btreeBeginTransaction(f.bt, 0);
  CursorHolder c(f.bt, root, false);
  for (auto _ : state) {
    bool end = false;
    int64_t n = 0;
    uint64_t sum = 0;
    for (cursorFirst(c.cur, &end); !end; cursorNext(c.cur, &end)) {
      uint32_t available = 0;
      const uint8_t* p = cursorPayloadFetch(c.cur, &available);
      // Reading one byte of each value makes the scan touch the payload and not just step over the
      // entries.
      sum += p[0];
      n++;
    }
    benchmark::DoNotOptimize(sum);
    if (n != kRows) state.SkipWithError("scan missed rows");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// --- the baseline ----------------------------------------------------------------------

void BM_MapInsertSequential(benchmark::State& state) {
  for (auto _ : state) {
    std::map<int64_t, std::string> m;
    // With ascending keys the end hint is right each time, which spares the map its search, as
    // appending does for the B-tree.
    for (int64_t k = 1; k <= kRows; k++) m.emplace_hint(m.end(), k, value(k));
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_MapInsertRandom(benchmark::State& state) {
  const auto keys = randomKeys();
  for (auto _ : state) {
    std::map<int64_t, std::string> m;
    for (int64_t k : keys) m[k] = value(k);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_MapPointLookup(benchmark::State& state) {
  const auto keys = randomKeys();
  std::map<int64_t, std::string> m;
  for (int64_t k : keys) m[k] = value(k);
  std::vector<int64_t> probes = keys;
  // Same keys and same shuffle seed as BM_PointLookup, so both structures are probed in the same
  // order.
  std::shuffle(probes.begin(), probes.end(), std::mt19937_64(7));
  for (auto _ : state) {
    int64_t found = 0;
    for (int64_t k : probes) found += m.count(k);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_MapScan(benchmark::State& state) {
  std::map<int64_t, std::string> m;
  for (int64_t k = 1; k <= kRows; k++) m.emplace_hint(m.end(), k, value(k));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (auto& [k, v] : m) sum += uint8_t(v[0]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

// Each B-tree benchmark is followed by its map baseline. Inserts are held to three iterations; for
// lookups and scans the library picks the count.
BENCHMARK(BM_InsertSequential)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapInsertSequential)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InsertRandom)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapInsertRandom)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PointLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapPointLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapScan)->Unit(benchmark::kMillisecond);
