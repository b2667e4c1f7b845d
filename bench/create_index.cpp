// Building an index: CREATE INDEX over a table of 1,000,000 rows with a
// random integer column (BM_CreateIndex: read every row, sort the keys,
// append them to the new tree, commit). The baseline in the same run is the
// sorter alone over the same keys: the 1,000,000 index records (key and row
// id) inserted, sorted and read back (BM_SorterAlone).
//
// The table's rows are written below the SQL layer: the build has no
// INSERT, and filling the table is not what is measured.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "bench/schema_bench_util.h"
#include "core/connection.h"
#include "core/statement.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/vfs.h"
#include "vm/key.h"
#include "vm/record.h"
#include "vm/sorter.h"
#include "vm/value.h"

using namespace korvex;

namespace {

constexpr int64_t kRows = 1000000;

std::vector<int64_t> keys() {
  std::vector<int64_t> out(kRows);
  std::mt19937_64 rng(7);
  for (auto& k : out) k = int64_t(rng() >> 20);
  return out;
}

// The record of values v (integers, or text when text is given).
std::vector<uint8_t> record(std::initializer_list<int64_t> v, const char* text = nullptr) {
  std::vector<Value> values;
  for (int64_t x : v) {
    Value value;
    value.init(nullptr);
    value.setInt64(x);
    values.push_back(value);
  }
  if (text) {
    Value value;
    value.init(nullptr);
    value.setText(text, -1, ENC_UTF8, VALUE_STATIC);
    values.push_back(value);
  }
  Value out;
  out.init(nullptr);
  if (buildRecord(values.data(), int(values.size()), nullptr, 4, ENC_UTF8, &out) != KORVEX_OK) {
    std::abort();
  }
  std::vector<uint8_t> bytes(out.z, out.z + out.n);
  out.releaseFull();
  return bytes;
}

// The table t(a INTEGER, b TEXT) with kRows rows.
struct TableFile {
  bench::BuiltDatabase db{"korvex_index"};
  const std::string& path = db.path();
  TableFile() {
    BtreeFile* bt = db.begin();
    uint32_t root = 0;
    btreeCreateTree(bt, BTREE_INTKEY, &root);
    std::vector<uint64_t> memory(size_t(treeCursorSize()) / 8 + 1);
    TreeCursor* cur = nullptr;
    cursorOpen(bt, root, true, nullptr, memory.data(), &cur);
    const std::vector<int64_t> a = keys();
    for (int64_t i = 0; i < kRows; i++) {
      const std::vector<uint8_t> row = record({a[size_t(i)]}, "some text of the row");
      if (cursorInsertRow(cur, i + 1, row.data(), int(row.size()), 0, true, 0) != KORVEX_OK) {
        std::abort();
      }
    }
    cursorClose(cur);
    db.addMaster("table", "t", "t", root, "CREATE TABLE t(a INTEGER, b TEXT)");
    db.finish();
  }
};

TableFile& file() {
  static TableFile f;
  return f;
}

void exec(Connection* c, const char* sql) {
  Statement* s = nullptr;
  if (prepareStatement(c, sql, -1, false, &s, nullptr) != KORVEX_OK) std::abort();
  while (stepStatement(s) == KORVEX_ROW) {
  }
  if (finalizeStatement(s) != KORVEX_OK) std::abort();
}

void BM_CreateIndex(benchmark::State& state) {
  Connection* c = nullptr;
  if (openConnection(file().path.c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) std::abort();
  for (auto _ : state) {
    exec(c, "CREATE INDEX ta ON t(a)");
    state.PauseTiming();
    exec(c, "DROP INDEX ta");
    state.ResumeTiming();
  }
  closeConnection(c);
}
BENCHMARK(BM_CreateIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SorterAlone(benchmark::State& state) {
  Connection* c = nullptr;
  if (openConnection(file().path.c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) std::abort();
  const std::vector<int64_t> a = keys();
  std::vector<std::vector<uint8_t>> records;
  records.reserve(size_t(kRows));
  for (int64_t i = 0; i < kRows; i++) records.push_back(record({a[size_t(i)], i + 1}));
  KeyDescription* kd = newKeyDescription(c, 2, 0);
  for (auto _ : state) {
    Sorter* s = nullptr;
    if (sorterOpen(c, kd, 1, &s) != KORVEX_OK) std::abort();
    for (const auto& r : records) sorterInsert(s, r.data(), int(r.size()));
    bool atEnd = false;
    int64_t bytes = 0;
    for (sorterSort(s, &atEnd); !atEnd; sorterNext(s, &atEnd)) {
      int size = 0;
      sorterData(s, &size);
      bytes += size;
    }
    benchmark::DoNotOptimize(bytes);
    sorterClose(c, s);
  }
  releaseKeyDescription(kd);
  closeConnection(c);
}
BENCHMARK(BM_SorterAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
