// PRAGMA integrity_check over a table of 1,000,000 rows with two indices
// (BM_IntegrityCheck: the B-tree check of every page, then every row
// against both indices). The baseline in the same run is a full scan of the
// table and of both indices, every entry's whole payload read through a
// tree cursor (BM_FullScans). The target is within 3x of it.
//
// The rows are written below the SQL layer (filling the table is not what
// is measured); the indices are built by CREATE INDEX.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "bench/schema_bench_util.h"
#include "core/connection.h"
#include "core/statement.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "vm/key.h"
#include "vm/record.h"
#include "vm/value.h"

using namespace korvex;

namespace {

constexpr int64_t kRows = 1000000;

std::vector<uint8_t> rowRecord(int64_t a, const std::string& b) {
  Value v[2];
  v[0].init(nullptr);
  v[0].setInt64(a);
  v[1].init(nullptr);
  v[1].setText(b.c_str(), int(b.size()), ENC_UTF8, VALUE_TRANSIENT);
  Value out;
  out.init(nullptr);
  if (buildRecord(v, 2, nullptr, 4, ENC_UTF8, &out) != KORVEX_OK) std::abort();
  std::vector<uint8_t> bytes(out.z, out.z + out.n);
  out.releaseFull();
  v[1].releaseFull();
  return bytes;
}

void exec(Connection* c, const char* sql, std::string* firstValue = nullptr) {
  Statement* s = nullptr;
  if (prepareStatement(c, sql, -1, false, &s, nullptr) != KORVEX_OK) std::abort();
  while (stepStatement(s) == KORVEX_ROW) {
    if (firstValue && firstValue->empty()) *firstValue = reinterpret_cast<const char*>(columnText(s, 0));
  }
  if (finalizeStatement(s) != KORVEX_OK) std::abort();
}

// t(a INTEGER, b TEXT) with indices ta and tb.
struct IndexedFile {
  bench::BuiltDatabase db{"korvex_integrity"};
  uint32_t roots[3] = {0, 0, 0};
  IndexedFile() {
    BtreeFile* bt = db.begin();
    btreeCreateTree(bt, BTREE_INTKEY, &roots[0]);
    std::vector<uint64_t> memory(size_t(treeCursorSize()) / 8 + 1);
    TreeCursor* cur = nullptr;
    cursorOpen(bt, roots[0], true, nullptr, memory.data(), &cur);
    std::mt19937_64 rng(11);
    for (int64_t i = 0; i < kRows; i++) {
      const std::vector<uint8_t> row =
          rowRecord(int64_t(rng() >> 24), "row text " + std::to_string(rng() % 100000));
      if (cursorInsertRow(cur, i + 1, row.data(), int(row.size()), 0, true, 0) != KORVEX_OK) {
        std::abort();
      }
    }
    cursorClose(cur);
    db.addMaster("table", "t", "t", roots[0], "CREATE TABLE t(a INTEGER, b TEXT)");
    db.finish();
    Connection* c = nullptr;
    if (openConnection(db.path().c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) std::abort();
    exec(c, "CREATE INDEX ta ON t(a)");
    exec(c, "CREATE INDEX tb ON t(b)");
    std::string root;
    exec(c, "SELECT rootpage FROM korvex_master WHERE name = 'ta'", &root);
    roots[1] = uint32_t(std::stoul(root));
    root.clear();
    exec(c, "SELECT rootpage FROM korvex_master WHERE name = 'tb'", &root);
    roots[2] = uint32_t(std::stoul(root));
    closeConnection(c);
  }
};

IndexedFile& file() {
  static IndexedFile f;
  return f;
}

void BM_IntegrityCheck(benchmark::State& state) {
  Connection* c = nullptr;
  if (openConnection(file().db.path().c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) {
    std::abort();
  }
  for (auto _ : state) {
    std::string result;
    exec(c, "PRAGMA integrity_check", &result);
    if (result != "ok") std::abort();
  }
  closeConnection(c);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_IntegrityCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

// The B-tree check of every page alone (what integrity_check does first).
void BM_QuickCheck(benchmark::State& state) {
  Connection* c = nullptr;
  if (openConnection(file().db.path().c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) {
    std::abort();
  }
  for (auto _ : state) {
    std::string result;
    exec(c, "PRAGMA quick_check", &result);
    if (result != "ok") std::abort();
  }
  closeConnection(c);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_QuickCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullScans(benchmark::State& state) {
  Connection* c = nullptr;
  if (openConnection(file().db.path().c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) {
    std::abort();
  }
  BtreeFile* bt = c->databases[0].btree;
  std::vector<uint64_t> memory(size_t(treeCursorSize()) / 8 + 1);
  std::vector<uint8_t> payload(4096);
  for (auto _ : state) {
    if (btreeBeginTransaction(bt, 0) != KORVEX_OK) std::abort();
    int64_t bytes = 0;
    for (int tree = 0; tree < 3; tree++) {
      TreeCursor* cur = nullptr;
      // Index entries are read as bytes: no key description is needed to
      // walk a tree in order.
      KeyDescription* kd = tree ? newKeyDescription(c, 2, 0) : nullptr;
      if (cursorOpen(bt, file().roots[tree], false, kd, memory.data(), &cur) != KORVEX_OK) {
        std::abort();
      }
      bool atEnd = false;
      for (cursorFirst(cur, &atEnd); !atEnd; cursorNext(cur, &atEnd)) {
        const uint32_t n = cursorPayloadSize(cur);
        if (n > payload.size()) payload.resize(n);
        cursorReadPayload(cur, 0, n, payload.data());
        bytes += n;
      }
      cursorClose(cur);
      if (kd) releaseKeyDescription(kd);
    }
    btreeCommit(bt);
    benchmark::DoNotOptimize(bytes);
  }
  closeConnection(c);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_FullScans)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
