// The maintenance statements on large files, each against a baseline that
// does the unavoidable part of its work in the same run:
//
// - BM_Analyze: ANALYZE of a table of 1,000,000 rows with three indices
//   (an integer with about 1,000 values, a text with 100,000, an integer
//   that is unique), against BM_ScanEachIndex: one cursor pass over each
//   of the three index trees, comparing nothing.
// - BM_Vacuum: VACUUM of a file of about 100 MB (400,000 rows of 230
//   bytes; half of the rows' tables dropped first so there is space to
//   reclaim), against BM_FileCopy: copying a file of the same size with
//   read and write. VACUUM copies rows with INSERT, so it is reported as
//   skipped until INSERT lands.
//
// Tables are filled below the SQL layer (rows written straight into their
// trees, indices then built with CREATE INDEX): filling is not measured.
#include <benchmark/benchmark.h>

#include <fcntl.h>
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
#include "vm/key.h"
#include "vm/record.h"
#include "vm/value.h"

using namespace korvex;

namespace {

constexpr int64_t kAnalyzeRows = 1000000;
constexpr int64_t kVacuumRows = 400000;

std::vector<uint8_t> record(int64_t a, const std::string& b, int64_t c) {
  Value values[3];
  for (Value& v : values) v.init(nullptr);
  values[0].setInt64(a);
  values[1].setText(b.c_str(), int64_t(b.size()), ENC_UTF8, VALUE_STATIC);
  values[2].setInt64(c);
  Value out;
  out.init(nullptr);
  if (buildRecord(values, 3, nullptr, 4, ENC_UTF8, &out) != KORVEX_OK) std::abort();
  std::vector<uint8_t> bytes(out.z, out.z + out.n);
  out.releaseFull();
  return bytes;
}

void exec(Connection* c, const char* sql) {
  Statement* s = nullptr;
  if (prepareStatement(c, sql, -1, false, &s, nullptr) != KORVEX_OK) std::abort();
  while (stepStatement(s) == KORVEX_ROW) {
  }
  finalizeStatement(s);
}

bool runs(Connection* c, const char* sql) {
  Statement* s = nullptr;
  if (prepareStatement(c, sql, -1, false, &s, nullptr) != KORVEX_OK) return false;
  while (stepStatement(s) == KORVEX_ROW) {
  }
  return finalizeStatement(s) == KORVEX_OK;
}

// Tables named in `tables`, each t(a INTEGER, b TEXT, c INTEGER) with rows
// rows whose b is padded to `pad` bytes.
void fillTables(bench::BuiltDatabase& db, const std::vector<std::string>& tables, int64_t rows,
                size_t pad) {
  BtreeFile* bt = db.begin();
  std::vector<uint64_t> memory(size_t(treeCursorSize()) / 8 + 1);
  std::mt19937_64 rng(11);
  for (const std::string& name : tables) {
    uint32_t root = 0;
    btreeCreateTree(bt, BTREE_INTKEY, &root);
    TreeCursor* cur = nullptr;
    cursorOpen(bt, root, true, nullptr, memory.data(), &cur);
    for (int64_t i = 0; i < rows; i++) {
      std::string b = "value " + std::to_string(rng() % 100000);
      b.resize(pad, '.');
      const std::vector<uint8_t> row = record(int64_t(rng() % 1000), b, i);
      if (cursorInsertRow(cur, i + 1, row.data(), int(row.size()), 0, true, 0) != KORVEX_OK) {
        std::abort();
      }
    }
    cursorClose(cur);
    db.addMaster("table", name, name, root, "CREATE TABLE " + name + "(a INTEGER, b TEXT, c INTEGER)");
  }
  db.finish();
}

struct AnalyzeFile {
  bench::BuiltDatabase db{"korvex_analyze"};
  AnalyzeFile() {
    fillTables(db, {"t"}, kAnalyzeRows, 12);
    Connection* c = nullptr;
    if (openConnection(db.path().c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) std::abort();
    exec(c, "CREATE INDEX ta ON t(a)");
    exec(c, "CREATE INDEX tb ON t(b)");
    exec(c, "CREATE UNIQUE INDEX tc ON t(c)");
    closeConnection(c);
  }
};

AnalyzeFile& analyzeFile() {
  static AnalyzeFile f;
  return f;
}

void BM_Analyze(benchmark::State& state) {
  Connection* c = nullptr;
  if (openConnection(analyzeFile().db.path().c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) {
    std::abort();
  }
  for (auto _ : state) exec(c, "ANALYZE");
  closeConnection(c);
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScanEachIndex(benchmark::State& state) {
  BtreeFile* bt = nullptr;
  if (btreeOpen(findVfs(nullptr), analyzeFile().db.path().c_str(), nullptr, &bt, 0,
                OpenReadWrite | OpenMainDb) != KORVEX_OK) {
    std::abort();
  }
  // The index roots, read from the master table.
  std::vector<uint32_t> roots;
  Connection* c = nullptr;
  openConnection(analyzeFile().db.path().c_str(), OpenReadOnly, nullptr, &c);
  Statement* s = nullptr;
  prepareStatement(c, "SELECT rootpage FROM korvex_master WHERE type = 'index'", -1, false, &s,
                   nullptr);
  while (stepStatement(s) == KORVEX_ROW) roots.push_back(uint32_t(columnInt64(s, 0)));
  finalizeStatement(s);
  if (roots.size() != 3) std::abort();
  // A cursor over an index tree needs a key description, though a plain
  // pass compares nothing.
  KeyDescription* kd = newKeyDescription(c, 1, 1);
  std::vector<uint64_t> memory(size_t(treeCursorSize()) / 8 + 1);
  for (auto _ : state) {
    btreeBeginTransaction(bt, 0);
    int64_t entries = 0;
    for (uint32_t root : roots) {
      TreeCursor* cur = nullptr;
      if (cursorOpen(bt, root, false, kd, memory.data(), &cur) != KORVEX_OK) std::abort();
      bool atEnd = false;
      int rc = cursorFirst(cur, &atEnd);
      while (rc == KORVEX_OK && !atEnd) {
        entries++;
        rc = cursorNext(cur, &atEnd);
      }
      cursorClose(cur);
      if (rc != KORVEX_OK) std::abort();
    }
    btreeCommit(bt);
    if (entries != 3 * kAnalyzeRows) std::abort();
  }
  releaseKeyDescription(kd);
  closeConnection(c);
  btreeClose(bt);
}
BENCHMARK(BM_ScanEachIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

struct VacuumFile {
  bench::BuiltDatabase db{"korvex_vacuum"};
  std::string pristine = db.path() + ".pristine";
  VacuumFile() {
    fillTables(db, {"keep", "gone"}, kVacuumRows / 2, 200);
    Connection* c = nullptr;
    if (openConnection(db.path().c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) std::abort();
    exec(c, "CREATE INDEX keepa ON keep(a)");
    exec(c, "DROP TABLE gone");
    closeConnection(c);
    std::filesystem::copy_file(db.path(), pristine);
  }
  void restore() const {
    // Removed first: the Windows standard library takes any two files of
    // one drive for the same file when asked to overwrite.
    std::filesystem::remove(db.path());
    std::filesystem::copy_file(pristine, db.path());
  }
};

VacuumFile& vacuumFile() {
  static VacuumFile f;
  return f;
}

void BM_Vacuum(benchmark::State& state) {
  const VacuumFile& f = vacuumFile();
  Connection* c = nullptr;
  if (openConnection(f.db.path().c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) std::abort();
  const bool canInsert = runs(c, "BEGIN; INSERT INTO keep SELECT * FROM keep WHERE 0; ROLLBACK");
  closeConnection(c);
  if (!canInsert) {
    state.SkipWithError("VACUUM copies rows with INSERT, which this build lacks");
    for (auto _ : state) {
    }
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.restore();
    openConnection(f.db.path().c_str(), OpenReadWrite, nullptr, &c);
    state.ResumeTiming();
    exec(c, "VACUUM");
    state.PauseTiming();
    closeConnection(c);
    bytes = int64_t(std::filesystem::file_size(f.pristine));
    state.ResumeTiming();
  }
  state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_Vacuum)->Unit(benchmark::kMillisecond)->Iterations(2);

// A plain copy of a file as large as the one VACUUM rebuilds, made durable.
void BM_FileCopy(benchmark::State& state) {
  const VacuumFile& f = vacuumFile();
  const std::string to = f.db.path() + ".copy";
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const int in = ::open(f.pristine.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
      if (::write(out, buffer.data(), size_t(n)) != n) std::abort();
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
  }
  std::filesystem::remove(to);
  state.counters["MB"] = double(std::filesystem::file_size(f.pristine)) / 1e6;
}
BENCHMARK(BM_FileCopy)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
