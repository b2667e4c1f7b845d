// Page-manager benchmarks against what the disk allows.
//
// 1. The fsync ceiling: syncs per second of a 4 KiB overwrite on the file
//    system holding the benchmark databases.
// 2. Durable one-page commits per second in each journal mode, counting
//    the syncs (file and directory) each commit issues, reported as a
//    fraction of ceiling / syncs-per-commit.
// 3. A 100,000-page transaction (every page of an existing database
//    rewritten, so each is journalled and then written) against raw
//    sequential pwrite of the same bytes with the same number of syncs.
// 4. Cache hits: a lookup of a cached page, allocations counted.
//
// Databases live in $KORVEX_BENCH_DIR (default /var/tmp, on Windows the
// system's temporary folder). The same program runs on Linux and, cross
// built, under Wine, where the ceiling is a 4 KiB WriteFile plus
// FlushFileBuffers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "bench/bench_util.h"
#include "storage/pager.h"
#include "storage/vfs.h"

using namespace korvex;
using bench::gSyncs;
using bench::installSyncCounter;
using bench::RawFile;

namespace {

const std::string& dir() { return bench::benchDirectory("korvex_bench"); }

double gCeiling = 0;  // syncs per second, set by the first benchmark

// Counts calls of the allocator (memAlloc and memRealloc reach xMalloc /
// xRealloc), installed before the library starts.
AllocatorMethods gInner;
std::atomic<int64_t> gAllocations{0};
void* countingMalloc(int64_t n) {
  gAllocations++;
  return gInner.xMalloc(n);
}
void* countingRealloc(void* p, int64_t n) {
  gAllocations++;
  return gInner.xRealloc(p, n);
}
void installAllocationCounter() {
  currentAllocatorMethods(&gInner);
  AllocatorMethods m = gInner;
  m.xMalloc = countingMalloc;
  m.xRealloc = countingRealloc;
  configureAllocator(&m);
}

void BM_FsyncCeiling(benchmark::State& state) {
  std::string path = dir() + "/ceiling";
  int64_t n = 0;
  double seconds = 0;
  {
    RawFile f(path);
    std::vector<char> page(4096, 'x');
    f.write(page.data(), page.size(), 0);
    f.sync();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      page[0] = char(n);
      f.write(page.data(), page.size(), 0);
      f.sync();
      ++n;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  gCeiling = double(n) / seconds;
  state.counters["syncs_per_s"] = gCeiling;
  std::filesystem::remove(path);
}
BENCHMARK(BM_FsyncCeiling)->MinTime(2.0)->UseRealTime();

int check(int rc, const char* what) {
  if (rc != KORVEX_OK) {
    std::fprintf(stderr, "%s failed: %d\n", what, rc);
    std::abort();
  }
  return rc;
}

PageManager* openDb(const std::string& path, int mode, int pageSize,
                    unsigned safety = PagerSafetyFull) {
  PageManager* pm = nullptr;
  check(pagerOpen(findVfs(nullptr), path.c_str(), 8, 0, OpenReadWrite | OpenCreate | OpenMainDb,
                  nullptr, &pm),
        "open");
  uint32_t size = uint32_t(pageSize);
  pagerSetPageSize(pm, &size, -1);
  pagerSetFlags(pm, safety | PagerCacheSpill);
  pagerSetJournalMode(pm, mode);
  pagerSetCacheSize(pm, 2000);
  return pm;
}

// One write transaction over pages [first, last], each filled with `fill`.
void writeTransaction(PageManager* pm, uint32_t first, uint32_t last, int fill) {
  check(pagerSharedLock(pm), "shared lock");
  PageHandle* one = nullptr;
  check(pagerGet(pm, 1, &one, 0), "get 1");
  check(pagerBegin(pm, false, false), "begin");
  for (uint32_t pg = first; pg <= last; ++pg) {
    PageHandle* p = nullptr;
    check(pagerGet(pm, pg, &p, 0), "get");
    check(pagerWrite(p), "write");
    std::memset(static_cast<uint8_t*>(pagerPageData(p)) + 100, fill, size_t(pagerPageSize(pm) - 100));
    pagerRelease(p);
  }
  check(pagerCommitPhaseOne(pm, nullptr, false), "phase one");
  check(pagerCommitPhaseTwo(pm), "phase two");
  pagerRelease(one);
}

// Each iteration times one raw 4 KiB overwrite + fsync of a scratch file
// on the same file system and then one commit, so that both see the same
// machine (the disk is shared and noisy). commits_per_ceiling is commits
// per second over that interleaved ceiling (1 would be one commit per
// sync); the fraction compares the commit with the ceiling divided by the
// syncs the commit issued.
void BM_OnePageCommit(benchmark::State& state) {
  installSyncCounter();
  int mode = int(state.range(0));
  unsigned safety = unsigned(state.range(1));
  std::string path = dir() + "/commit.db";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  PageManager* pm = openDb(path, mode, 4096, safety);
  writeTransaction(pm, 1, 10, 1);  // an existing database: commits journal
  std::string rawPath = dir() + "/ceiling_interleaved";
  auto raw = std::make_unique<RawFile>(rawPath);
  std::vector<char> page(4096, 'x');
  raw->write(page.data(), page.size(), 0);
  raw->sync();
  gSyncs = 0;
  int64_t commits = 0;
  double commitSeconds = 0, rawSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    page[0] = char(commits);
    raw->write(page.data(), page.size(), 0);
    raw->sync();
    auto t1 = std::chrono::steady_clock::now();
    writeTransaction(pm, 5, 5, int(commits));
    auto t2 = std::chrono::steady_clock::now();
    rawSeconds += std::chrono::duration<double>(t1 - t0).count();
    commitSeconds += std::chrono::duration<double>(t2 - t1).count();
    ++commits;
  }
  double syncs = double(gSyncs.load()) / double(commits);
  double perSecond = double(commits) / commitSeconds;
  double ceiling = double(commits) / rawSeconds;
  state.counters["commits_per_s"] = perSecond;
  state.counters["syncs_per_commit"] = syncs;
  state.counters["ceiling_per_s"] = ceiling;
  state.counters["commits_per_ceiling"] = perSecond / ceiling;
  if (syncs > 0) state.counters["fraction_of_ceiling"] = perSecond / (ceiling / syncs);
  raw.reset();
  std::filesystem::remove(rawPath);
  pagerClose(pm);
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
}
BENCHMARK(BM_OnePageCommit)
    ->ArgNames({"mode", "safety"})
    ->ArgsProduct({{JournalDelete, JournalPersist, JournalTruncate, JournalMemory, JournalOff},
                   {PagerSafetyFull, PagerSafetyNormal}})
    ->MinTime(2.0)
    ->UseRealTime();

// Raw sequential pwrite of journalBytes then dbBytes (two files) in chunks
// of `chunk`, with `syncs` syncs spread evenly; returns seconds.
double rawBaseline(int64_t journalBytes, int64_t dbBytes, int chunk, int64_t syncs) {
  std::string a = dir() + "/raw_journal";
  std::string b = dir() + "/raw_db";
  auto fa = std::make_unique<RawFile>(a);
  auto fb = std::make_unique<RawFile>(b);
  std::vector<char> buf(size_t(chunk), 'r');
  int64_t total = journalBytes + dbBytes;
  int64_t every = syncs > 0 ? total / syncs : total + 1;
  int64_t sinceSync = 0;
  auto start = std::chrono::steady_clock::now();
  for (int64_t off = 0; off < journalBytes; off += chunk) {
    fa->write(buf.data(), size_t(chunk), off);
    if ((sinceSync += chunk) >= every) {
      fa->sync();
      sinceSync = 0;
    }
  }
  for (int64_t off = 0; off < dbBytes; off += chunk) {
    fb->write(buf.data(), size_t(chunk), off);
    if ((sinceSync += chunk) >= every) {
      fb->sync();
      sinceSync = 0;
    }
  }
  fa->sync();
  fb->sync();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fa.reset();
  fb.reset();
  std::filesystem::remove(a);
  std::filesystem::remove(b);
  return seconds;
}

void BM_BigTransaction(benchmark::State& state) {
  installSyncCounter();
  const uint32_t kPages = 100000;
  const int kPageSize = 4096;
  std::string path = dir() + "/big.db";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  PageManager* pm = openDb(path, JournalDelete, kPageSize);
  writeTransaction(pm, 1, kPages, 1);
  int round = 2;
  for (auto _ : state) {
    gSyncs = 0;
    auto start = std::chrono::steady_clock::now();
    writeTransaction(pm, 1, kPages, round++);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t syncs = gSyncs.load();
    int64_t journalBytes = int64_t(kPages) * (kPageSize + 8) + 512;
    int64_t dbBytes = int64_t(kPages) * kPageSize;
    double raw = rawBaseline(journalBytes, dbBytes, kPageSize, syncs);
    state.SetIterationTime(seconds);
    state.counters["pages_per_s"] = double(kPages) / seconds;
    state.counters["syncs"] = double(syncs);
    state.counters["raw_seconds"] = raw;
    state.counters["ratio_to_raw"] = seconds / raw;
  }
  pagerClose(pm);
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
}
BENCHMARK(BM_BigTransaction)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CacheHit(benchmark::State& state) {
  std::string path = dir() + "/hit.db";
  std::filesystem::remove(path);
  PageManager* pm = openDb(path, JournalDelete, 4096);
  writeTransaction(pm, 1, 1000, 1);
  check(pagerSharedLock(pm), "shared lock");
  PageHandle* one = nullptr;
  check(pagerGet(pm, 1, &one, 0), "get 1");
  for (uint32_t pg = 1; pg <= 1000; ++pg) {
    PageHandle* p = nullptr;
    check(pagerGet(pm, pg, &p, 0), "warm");
    pagerRelease(p);
  }
  int64_t allocationsBefore = gAllocations.load();
  uint32_t pg = 1;
  for (auto _ : state) {
    PageHandle* p = nullptr;
    pagerGet(pm, pg, &p, 0);
    benchmark::DoNotOptimize(p);
    pagerRelease(p);
    pg = pg % 1000 + 1;
  }
  state.counters["allocations"] = double(gAllocations.load() - allocationsBefore);
  pagerRelease(one);
  pagerClose(pm);
  std::filesystem::remove(path);
}
BENCHMARK(BM_CacheHit);

// Installed before main (and so before the library starts); the scratch
// directory (made first, so it outlives this object) goes at exit.
struct Setup {
  Setup() {
    dir();
    installAllocationCounter();
  }
  ~Setup() { std::filesystem::remove_all(dir()); }
} gSetup;

}  // namespace
