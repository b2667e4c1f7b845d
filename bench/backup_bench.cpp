// Online backup of a 100 MB database into a new file, 100 pages per step
// (what the handle's backup method does), against a plain copy of the same
// file (64 KiB reads and writes, then fsync) measured in the same run.
// Both are reported as bytes per second; the ratio is what matters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "bench/bench_util.h"
#include "core/backup.h"
#include "core/connection.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"

namespace {

using namespace korvex;

constexpr int64_t kDatabaseBytes = 100ll << 20;

// The static initializer builds the database on the first call, and both benchmarks then copy the
// same file. They call this before their loops, so building is not timed. Any failed step aborts,
// as there would be nothing to measure.
const std::string& sourcePath() {
  static const std::string path = [] {
    std::string p = bench::benchDirectory("korvex_backup") + "/source.db";
    Connection* c = nullptr;
    if (openConnection(p.c_str(), OpenReadWrite | OpenCreate, nullptr, &c) != KORVEX_OK) std::abort();
    BtreeFile* bt = c->databases[0].btree;
    btreeSetPageSize(bt, 4096, -1, false);
    uint32_t root = 0;
    std::vector<char> row(900, 'x');
    if (btreeBeginTransaction(bt, 1) != KORVEX_OK || btreeCreateTree(bt, BTREE_INTKEY, &root))
      std::abort();
    // Storage for the cursor, in 64-bit elements for alignment; the extra element covers the
    // remainder lost by dividing by 8.
    std::vector<uint64_t> memory(size_t(treeCursorSize()) / 8 + 1);
    TreeCursor* cur = nullptr;
    if (cursorOpen(bt, root, true, nullptr, memory.data(), &cur) != KORVEX_OK) std::abort();
    // Counts each 900-byte row as 1000 bytes to allow for overhead, giving 104857 rows; the file
    // size is therefore only near the target.
    int64_t rows = kDatabaseBytes / 1000;
    for (int64_t k = 1; k <= rows; k++) {
      // Changes every 64th byte with the key, so that neighbouring rows differ.
      for (size_t i = 0; i < row.size(); i += 64) row[i] = char(k + i);
      if (cursorInsertRow(cur, k, row.data(), int(row.size()), 0, true, 0) != KORVEX_OK) std::abort();
    }
    cursorClose(cur);
    if (btreeCommit(bt) != KORVEX_OK || closeConnection(c) != KORVEX_OK) std::abort();
    return p;
  }();
  return path;
}

// Throughput uses this measured size rather than kDatabaseBytes, which the file only approximates.
int64_t fileSize(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  int64_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  return size;
}

void BM_BackupToFile(benchmark::State& state) {
  const std::string& source = sourcePath();
  std::string target = bench::benchDirectory("korvex_backup") + "/backup.db";
  Connection* src = nullptr;
  if (openConnection(source.c_str(), OpenReadWrite, nullptr, &src) != KORVEX_OK) std::abort();
  for (auto _ : state) {
    // Removed before the clock starts, so each iteration writes a new file without paying for the
    // deletion.
    unlink(target.c_str());
    auto start = std::chrono::steady_clock::now();
    Connection* dest = nullptr;
    if (openConnection(target.c_str(), OpenReadWrite | OpenCreate, nullptr, &dest) != KORVEX_OK)
      std::abort();
    BackupJob* job = backupInit(dest, "main", src, "main");
    int rc;
    // Steps until the result is no longer KORVEX_OK; that may be completion or an error, which the
    // check below tells apart. Finishing the job and closing the target still fall within the
    // measured time.
    while ((rc = backupStep(job, 100)) == KORVEX_OK) {
    }
    backupFinish(job);
    closeConnection(dest);
    if (rc != KORVEX_DONE) state.SkipWithError("backup failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  closeConnection(src);
  state.SetBytesProcessed(state.iterations() * fileSize(source));
}
// Manual time makes the report use the SetIterationTime values, which leaves out the unlink.
BENCHMARK(BM_BackupToFile)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainFileCopy(benchmark::State& state) {
  const std::string& source = sourcePath();
  std::string target = bench::benchDirectory("korvex_backup") + "/copy.db";
  std::vector<char> buffer(64 << 10);
  for (auto _ : state) {
    unlink(target.c_str());
    auto start = std::chrono::steady_clock::now();
    int in = open(source.c_str(), O_RDONLY);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n;
    while ((n = read(in, buffer.data(), buffer.size())) > 0) {
      if (write(out, buffer.data(), size_t(n)) != n) std::abort();
    }
    // Timed on purpose: without it the copy could end with data still in the system's cache and
    // look faster than it is.
    fsync(out);
    close(out);
    close(in);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * fileSize(source));
}
// Uses the same iteration count and timing mode as the backup, so the two rates compare directly.
BENCHMARK(BM_PlainFileCopy)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
