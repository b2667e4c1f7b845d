// Reading a large schema: a database whose master table holds 1,000 tables
// with 3 indices each. BM_FirstStatement opens it and prepares and runs
// the first statement, which reads the whole schema (every CREATE text
// compiled into the catalogue). Baselines in the same run: the same query
// over the master table's rows that the loader runs, on a connection whose
// schema is already read (BM_MasterQuery), and the master table's records
// read straight from its tree (BM_MasterScan).
//
// The file is written below the SQL layer (empty trees and master rows with
// the texts CREATE TABLE and CREATE INDEX store), so building it costs no
// thousands of separate commits.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "bench/schema_bench_util.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "core/statement.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/vfs.h"
#include "vm/key.h"
#include "vm/record.h"
#include "vm/value.h"

using namespace korvex;

namespace {

constexpr int kTables = 1000;
constexpr int kIndicesPerTable = 3;

// The schema: per table t<n> its CREATE TABLE and three CREATE INDEX rows.
struct SchemaFile {
  bench::BuiltDatabase db{"korvex_schema"};
  const std::string& path = db.path();
  SchemaFile() {
    BtreeFile* bt = db.begin();
    for (int t = 0; t < kTables; t++) {
      std::string table = "t";  // (built in two steps: g++ 12 warns on "t" + to_string)
      table += std::to_string(t);
      uint32_t root = 0;
      btreeCreateTree(bt, BTREE_INTKEY, &root);
      db.addMaster("table", table, table, root,
                   "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d)");
      const char* columns[kIndicesPerTable] = {"a", "b", "c, d"};
      for (int i = 0; i < kIndicesPerTable; i++) {
        const std::string index = table + "_i" + std::to_string(i);
        btreeCreateTree(bt, BTREE_BLOBKEY, &root);
        db.addMaster("index", index, table, root,
                     "CREATE INDEX " + index + " ON " + table + "(" + columns[i] + ")");
      }
    }
    db.finish();
  }
};

SchemaFile& file() {
  static SchemaFile f;
  return f;
}

Connection* open(const std::string& path) {
  Connection* c = nullptr;
  if (openConnection(path.c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) std::abort();
  return c;
}

int64_t run(Connection* c, const char* sql) {
  Statement* s = nullptr;
  if (prepareStatement(c, sql, -1, false, &s, nullptr) != KORVEX_OK) std::abort();
  int64_t rows = 0;
  int rc;
  while ((rc = stepStatement(s)) == KORVEX_ROW) rows++;
  if (rc != KORVEX_DONE) std::abort();
  finalizeStatement(s);
  return rows;
}

void BM_FirstStatement(benchmark::State& state) {
  const std::string& path = file().path;
  for (auto _ : state) {
    Connection* c = open(path);
    benchmark::DoNotOptimize(run(c, "SELECT a FROM t999"));
    state.PauseTiming();
    closeConnection(c);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstStatement)->Unit(benchmark::kMillisecond);

void BM_MasterQuery(benchmark::State& state) {
  const std::string& path = file().path;
  Connection* c = open(path);
  run(c, "SELECT a FROM t999");  // the schema is read once, outside the loop
  for (auto _ : state) {
    benchmark::DoNotOptimize(run(c, "SELECT name, rootpage, sql FROM 'main'.korvex_master ORDER BY rowid"));
  }
  closeConnection(c);
}
BENCHMARK(BM_MasterQuery)->Unit(benchmark::kMillisecond);

void BM_MasterScan(benchmark::State& state) {
  const std::string& path = file().path;
  BtreeFile* bt = nullptr;
  if (btreeOpen(findVfs(nullptr), path.c_str(), nullptr, &bt, 0, OpenReadWrite | OpenMainDb) !=
      KORVEX_OK) {
    std::abort();
  }
  std::vector<uint64_t> memory(size_t(treeCursorSize()) / 8 + 1);
  std::vector<uint8_t> payload;
  KeyDescription* kd = newKeyDescription(nullptr, 5, 0);
  void* allocation = nullptr;
  UnpackedKey* key = newUnpackedKey(kd, nullptr, 0, &allocation);
  for (auto _ : state) {
    btreeBeginTransaction(bt, 0);
    TreeCursor* cur = nullptr;
    cursorOpen(bt, 1, false, nullptr, memory.data(), &cur);
    bool atEnd = false;
    int64_t bytes = 0;
    for (cursorFirst(cur, &atEnd); !atEnd; cursorNext(cur, &atEnd)) {
      payload.resize(cursorPayloadSize(cur));
      cursorReadPayload(cur, 0, uint32_t(payload.size()), payload.data());
      key->fieldCount = 5;
      decodeRecordKey(kd, int(payload.size()), payload.data(), key);
      bytes += key->values[4].n;
    }
    benchmark::DoNotOptimize(bytes);
    cursorClose(cur);
    btreeCommit(bt);
  }
  memFree(allocation);
  releaseKeyDescription(kd);
  btreeClose(bt);
}
BENCHMARK(BM_MasterScan)->Unit(benchmark::kMillisecond);

}  // namespace
