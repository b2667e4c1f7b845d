// Write-ahead-log benchmarks against what the disk and the machine allow.
//
// 1. Durable single-row commits per second in log mode (full sync, a
//    passive checkpoint whenever the log reaches 1000 frames, as a
//    connection does by default), each interleaved with a raw 4 KiB
//    overwrite + fsync of a scratch file: the fraction of that ceiling
//    divided by the syncs each commit issues (target >= 0.8).
// 2. Readers' point lookups per second, alone and while a writer commits
//    single rows continuously, alternating in the same run (target: no
//    more than 20 % slower).
// 3. A checkpoint (restart mode) of 100,000 frames of 4 KiB against a raw
//    sequential copy of the same bytes between two files with the same
//    syncs.
//
// Databases live in $KORVEX_BENCH_DIR (default /var/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/result_codes.h"
#include "bench/bench_util.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/pager.h"
#include "storage/vfs.h"
#include "storage/wal.h"

using namespace korvex;
using bench::gSyncs;
using bench::installSyncCounter;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const std::string& dir() { return bench::benchDirectory("korvex_walbench"); }

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
}

void check(int rc, const char* what) {
  if (rc != KORVEX_OK) {
    std::fprintf(stderr, "%s failed: %d\n", what, rc);
    std::abort();
  }
}

constexpr uint32_t kTable = 2;

// Storage for one cursor.
struct CursorSpace {
  std::vector<uint64_t> words = std::vector<uint64_t>(size_t(treeCursorSize()) / 8 + 1);
  uint64_t* get() { return words.data(); }
};

BtreeFile* openBtree(const std::string& path) {
  BtreeFile* bt = nullptr;
  check(btreeOpen(findVfs(nullptr), path.c_str(), nullptr, &bt, 0,
                  OpenReadWrite | OpenCreate | OpenMainDb),
        "open");
  return bt;
}

std::string value(int64_t k, int64_t round) {
  std::string v(100, '\0');
  for (size_t i = 0; i < v.size(); ++i) v[i] = char((k * 131 + round * 7 + int64_t(i)) & 0xff);
  return v;
}

void putRow(BtreeFile* bt, int64_t k, int64_t round) {
  // A reader that caught the index header half written holds the writer
  // slot for a moment while it reads it again: retry, as a busy handler
  // would.
  int rc;
  while ((rc = btreeBeginTransaction(bt, 1)) == KORVEX_BUSY) std::this_thread::yield();
  check(rc, "begin write");
  CursorSpace space;
  TreeCursor* c = nullptr;
  check(cursorOpen(bt, kTable, true, nullptr, space.get(), &c), "cursor");
  std::string v = value(k, round);
  check(cursorInsertRow(c, k, v.data(), int(v.size()), 0, false, 0), "insert");
  cursorClose(c);
  check(btreeCommit(bt), "commit");
  // What a connection's default hook does after each statement.
  if (btreeWalFrames(bt) >= kWalDefaultAutocheckpoint) {
    int rc = btreeCheckpoint(bt, WalCheckpointPassive, nullptr, nullptr);
    if (rc != KORVEX_BUSY) check(rc, "checkpoint");
  }
}

// A database in log mode with `rows` rows of 100 bytes (4 KiB pages).
BtreeFile* makeDatabase(const std::string& path, int64_t rows) {
  removeDatabase(path);
  BtreeFile* bt = openBtree(path);
  check(btreeSetPageSize(bt, 4096, -1, false), "page size");
  uint32_t root = 0;
  check(btreeBeginTransaction(bt, 1), "begin");
  check(btreeCreateTree(bt, BTREE_INTKEY, &root), "create");
  check(btreeCommit(bt), "commit");
  int mode = JournalWal;
  check(btreeSetJournalMode(bt, &mode), "journal mode");
  if (mode != JournalWal) std::abort();
  check(btreeBeginTransaction(bt, 1), "begin");
  CursorSpace space;
  TreeCursor* c = nullptr;
  check(cursorOpen(bt, kTable, true, nullptr, space.get(), &c), "cursor");
  for (int64_t k = 1; k <= rows; ++k) {
    std::string v = value(k, 0);
    check(cursorInsertRow(c, k, v.data(), int(v.size()), 0, true, 0), "insert");
  }
  cursorClose(c);
  check(btreeCommit(bt), "commit");
  check(btreeCheckpoint(bt, WalCheckpointTruncate, nullptr, nullptr), "checkpoint");
  return bt;
}

void BM_WalSingleRowCommit(benchmark::State& state) {
  installSyncCounter();
  std::string path = dir() + "/commit.db";
  BtreeFile* bt = makeDatabase(path, 1000);
  std::string rawPath = dir() + "/ceiling";
  int raw = ::open(rawPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  std::vector<char> page(4096, 'x');
  ::pwrite(raw, page.data(), page.size(), 0);
  ::fsync(raw);
  gSyncs = 0;
  int64_t commits = 0;
  double commitSeconds = 0, rawSeconds = 0;
  std::mt19937 rng(7);
  for (auto _ : state) {
    auto t0 = Clock::now();
    page[0] = char(commits);
    ::pwrite(raw, page.data(), page.size(), 0);
    ::fsync(raw);
    auto t1 = Clock::now();
    putRow(bt, 1 + int64_t(rng() % 1000), commits);
    auto t2 = Clock::now();
    rawSeconds += std::chrono::duration<double>(t1 - t0).count();
    commitSeconds += std::chrono::duration<double>(t2 - t1).count();
    ++commits;
  }
  double syncs = double(gSyncs.load()) / double(commits);  // the raw fsync is not counted
  double perSecond = double(commits) / commitSeconds;
  double ceiling = double(commits) / rawSeconds;
  state.counters["commits_per_s"] = perSecond;
  state.counters["ceiling_per_s"] = ceiling;
  state.counters["syncs_per_commit"] = syncs;
  state.counters["fraction_of_ceiling"] = perSecond / (ceiling / syncs);
  ::close(raw);
  std::filesystem::remove(rawPath);
  btreeClose(bt);
  removeDatabase(path);
}
BENCHMARK(BM_WalSingleRowCommit)->MinTime(3.0)->UseRealTime();

// Lookups by `readers` threads, each on a connection of its own: read
// transactions of 20 random point lookups among `rows` rows.
struct ReadLoad {
  std::string path;
  int64_t rows;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> lookups{0};

  void reader(uint32_t seed) {
    BtreeFile* bt = openBtree(path);
    std::mt19937 rng(seed);
    CursorSpace space;
    int64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      check(btreeBeginTransaction(bt, 0), "begin read");
      TreeCursor* c = nullptr;
      check(cursorOpen(bt, kTable, false, nullptr, space.get(), &c), "cursor");
      for (int i = 0; i < 20; ++i) {
        int result = 0;
        check(cursorSeekRowid(c, 1 + int64_t(rng() % uint64_t(rows)), false, &result), "seek");
        benchmark::DoNotOptimize(result);
      }
      cursorClose(c);
      check(btreeCommit(bt), "end read");
      n += 20;
    }
    lookups += n;
    btreeClose(bt);
  }
};

void BM_WalReadersWhileWriting(benchmark::State& state) {
  const int readers = int(state.range(0));
  constexpr int64_t kRows = 20000;
  std::string path = dir() + "/readers.db";
  BtreeFile* writer = makeDatabase(path, kRows);
  double alone = 0, beside = 0, aloneSeconds = 0, besideSeconds = 0;
  int64_t writerCommits = 0;
  for (auto _ : state) {
    // Alternate the two conditions so both see the same machine.
    for (int phase = 0; phase < 6; ++phase) {
      const bool writing = phase % 2 == 1;
      ReadLoad load{path, kRows};
      std::vector<std::thread> threads;
      for (int r = 0; r < readers; ++r) threads.emplace_back([&, r] { load.reader(uint32_t(r) * 17 + 1); });
      std::atomic<bool> writerStop{false};
      std::thread w;
      if (writing) {
        w = std::thread([&] {
          int64_t k = 0;
          while (!writerStop.load(std::memory_order_relaxed)) {
            putRow(writer, 1 + k % kRows, k);
            ++k;
          }
          writerCommits += k;
        });
      }
      auto start = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      load.stop = true;
      for (auto& t : threads) t.join();
      double seconds = since(start);
      writerStop = true;
      if (w.joinable()) w.join();
      (writing ? beside : alone) += double(load.lookups.load());
      (writing ? besideSeconds : aloneSeconds) += seconds;
    }
  }
  double aloneRate = alone / aloneSeconds;
  double besideRate = beside / besideSeconds;
  state.counters["lookups_per_s_alone"] = aloneRate;
  state.counters["lookups_per_s_writing"] = besideRate;
  state.counters["writer_commits_per_s"] = double(writerCommits) / besideSeconds;
  state.counters["slowdown"] = 1.0 - besideRate / aloneRate;
  btreeClose(writer);
  removeDatabase(path);
}
BENCHMARK(BM_WalReadersWhileWriting)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime();

// Raw sequential copy between two files that live as long as the
// benchmark, like the log and the database: read `bytes` from one and
// write them over the other in 256 KiB chunks, with the checkpoint's two
// syncs. Both files are first written the way the log and the database
// are (frame by frame, page by page): how a file was first written decides
// the page-cache granularity its later writes and syncs run at, which
// changes their speed severalfold on this kernel.
struct RawCopy {
  std::string a = dir() + "/raw_source";
  std::string b = dir() + "/raw_target";
  int fa = -1, fb = -1;
  int64_t bytes;
  std::vector<char> buf = std::vector<char>(256 * 1024, 'r');
  explicit RawCopy(int64_t n) : bytes(n) {
    fa = ::open(a.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    fb = ::open(b.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (int64_t off = 0; off < bytes; off += 4096 + 24) ::pwrite(fa, buf.data(), 4096 + 24, off);
    for (int64_t off = 0; off < bytes; off += 4096) ::pwrite(fb, buf.data(), 4096, off);
    ::fsync(fa);
    ::fsync(fb);
  }
  ~RawCopy() {
    ::close(fa);
    ::close(fb);
    std::filesystem::remove(a);
    std::filesystem::remove(b);
  }
  double run(int round) {
    // The source changes as the log does before each checkpoint.
    buf[0] = char(round);
    for (int64_t off = 0; off < bytes; off += 4096 + 24) ::pwrite(fa, buf.data(), 4096 + 24, off);
    ::fsync(fa);
    auto start = Clock::now();
    ::fsync(fa);
    for (int64_t off = 0; off < bytes; off += int64_t(buf.size())) {
      ::pread(fa, buf.data(), buf.size(), off);
      ::pwrite(fb, buf.data(), buf.size(), off);
    }
    ::fsync(fb);
    return since(start);
  }
};

void BM_WalCheckpoint(benchmark::State& state) {
  installSyncCounter();
  constexpr uint32_t kFrames = 100000;
  constexpr int kPageSize = 4096;
  std::string path = dir() + "/checkpoint.db";
  removeDatabase(path);
  PageManager* pm = nullptr;
  check(pagerOpen(findVfs(nullptr), path.c_str(), 8, 0, OpenReadWrite | OpenCreate | OpenMainDb,
                  nullptr, &pm),
        "open");
  uint32_t size = kPageSize;
  pagerSetPageSize(pm, &size, -1);
  pagerSetCacheSize(pm, 2000);
  auto transaction = [&](int fill) {
    check(pagerSharedLock(pm), "shared lock");
    PageHandle* one = nullptr;
    check(pagerGet(pm, 1, &one, 0), "get 1");
    check(pagerBegin(pm, false, false), "begin");
    for (uint32_t pg = 1; pg <= kFrames; ++pg) {
      PageHandle* p = nullptr;
      check(pagerGet(pm, pg, &p, 0), "get");
      check(pagerWrite(p), "write");
      std::memset(static_cast<uint8_t*>(pagerPageData(p)) + 100, fill, size_t(kPageSize - 100));
      pagerRelease(p);
    }
    check(pagerCommitPhaseOne(pm, nullptr, false), "phase one");
    check(pagerCommitPhaseTwo(pm), "phase two");
    pagerRelease(one);
  };
  transaction(1);  // rollback mode: the database file holds every page
  check(pagerSharedLock(pm), "shared lock");
  check(pagerOpenWal(pm, nullptr), "open log");
  RawCopy rawCopy(int64_t(kFrames) * kPageSize);
  int round = 2;
  for (auto _ : state) {
    transaction(round++);  // 100,000 frames (the cache spills most of them)
    double raw = rawCopy.run(round);
    int log = 0, done = 0;
    gSyncs = 0;
    auto start = Clock::now();
    // Restart: everything copied and synced, the log reused in place next.
    check(pagerCheckpoint(pm, WalCheckpointRestart, &log, &done), "checkpoint");
    double seconds = since(start);
    int64_t syncs = gSyncs.load();
    if (done < int(kFrames)) std::abort();  // everything was copied
    state.SetIterationTime(seconds);
    state.counters["frames_per_s"] = double(kFrames) / seconds;
    state.counters["syncs"] = double(syncs);
    state.counters["raw_seconds"] = raw;
    state.counters["ratio_to_raw"] = seconds / raw;
  }
  pagerClose(pm);
  removeDatabase(path);
}
BENCHMARK(BM_WalCheckpoint)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The scratch directory (made first, so it outlives this object) goes at exit.
struct Setup {
  Setup() { dir(); }
  ~Setup() { std::filesystem::remove_all(dir()); }
} gSetup;

}  // namespace
