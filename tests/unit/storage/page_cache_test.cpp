// The generic page cache and the default page store.
#include "storage/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "storage/page_store.h"
#include "tests/support/fault_alloc.h"

using namespace korvex;

namespace {

// A cache whose spill routine plays the page manager: it records the page
// and makes it clean, or fails with a chosen code.
struct SpillLog {
  // Page numbers in the order the cache offered them, logged before `result` is looked at, so
  // refused spills are listed too.
  std::vector<uint32_t> spilled;
  // Any code but KORVEX_OK also leaves the page dirty.
  int result = KORVEX_OK;
};

int spillRecorder(void* arg, PageHandle* page) {
  auto* log = static_cast<SpillLog*>(arg);
  log->spilled.push_back(page->pageNumber);
  if (log->result == KORVEX_OK) pageCacheMakeClean(page);
  return log->result;
}

// Holds one cache at a time. A test that loops over cases closes and reopens it itself, and
// `opened` tells TearDown whether one is left to close. The cache keeps a pointer to `log`, so
// both live in the fixture.
class CacheFixture : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this helper but not the calling test; `opened` then stays false and
  // TearDown closes nothing. Each page gets 8 extra bytes. A cache that is not purgeable gets no
  // spill routine.
  void open(int pageSize, int64_t size, bool purgeable = true) {
    ASSERT_EQ(pageCacheOpen(&cache, pageSize, 8, purgeable, purgeable ? spillRecorder : nullptr,
                            &log),
              KORVEX_OK);
    pageCacheSetSize(&cache, size);
    opened = true;
  }
  void TearDown() override {
    if (opened) pageCacheClose(&cache);
  }
  // Creates the page if it is absent. The caller owns one reference per successful call and must
  // release it; on failure the result is null.
  PageHandle* fetch(uint32_t pgno) {
    PageHandle* p = nullptr;
    EXPECT_EQ(pageCacheFetch(&cache, pgno, true, &p), KORVEX_OK) << pgno;
    return p;
  }
  // Never creates. A miss is KORVEX_OK with a null page, not an error; a hit takes a reference
  // that must be released.
  PageHandle* lookup(uint32_t pgno) {
    PageHandle* p = nullptr;
    EXPECT_EQ(pageCacheFetch(&cache, pgno, false, &p), KORVEX_OK);
    return p;
  }
  // A dirty, unreferenced page with the given sync need.
  void dirtyPage(uint32_t pgno, bool needSync) {
    // The reference is held until the flag is set, so the page cannot become a spill candidate
    // halfway through.
    PageHandle* p = fetch(pgno);
    pageCacheMakeDirty(p);
    if (needSync) p->flags |= PageNeedSync;
    pageCacheRelease(p);
  }

  PageCache cache{};
  SpillLog log;
  // Must be cleared by a test that closes the cache itself, or TearDown would close it a second
  // time.
  bool opened = false;
};

TEST(PageCacheSize, DerivedPageCount) {
  struct Case {
    // A positive value is a page count. A negative one is a budget in units of 1024 bytes, divided
    // by page size plus extra and rounded down: 2000 * 1024 / (1024 + 8) gives 1984, and 2000 *
    // 1024 / (4096 + 128) gives 484.
    int64_t configured;
    int pageSize, extra;
    int64_t pages;
  } cases[] = {
      {-2000, 1024, 8, 1984}, {-2000, 4096, 128, 484}, {2000, 4096, 128, 2000}, {0, 1024, 8, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pageCacheDerivedSize(c.configured, c.pageSize, c.extra), c.pages) << c.configured;
  }
}

TEST_F(CacheFixture, DirtyListIsAscendingWhateverTheOrder) {
  // 3000 dirty pages stay well below the size of 5000, so no spill cleans one and removes it from
  // the list.
  open(512, 5000);
  std::vector<uint32_t> pages(3000);
  // Distinct numbers with gaps, 1, 8, 15 up to 20994, so the sort cannot lean on consecutive
  // pages.
  for (size_t i = 0; i < pages.size(); ++i) pages[i] = uint32_t(i * 7 + 1);
  std::shuffle(pages.begin(), pages.end(), std::mt19937(7));
  for (uint32_t pgno : pages) dirtyPage(pgno, false);
  std::vector<uint32_t> listed;
  // The sorted order runs through sortedNext; the order in which pages became dirty has its own
  // link, dirtyNext.
  for (PageHandle* p = pageCacheDirtyList(&cache); p; p = p->sortedNext) listed.push_back(p->pageNumber);
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(listed, pages);
}

TEST_F(CacheFixture, HandleAndExtraStartInitialisedAndSurviveRefetch) {
  open(1024, 50);
  PageHandle* p = fetch(5);
  EXPECT_EQ(p->pageNumber, 5u);
  EXPECT_EQ(p->refCount, 1u);
  EXPECT_EQ(p->cache, &cache);
  uint8_t zeros[8] = {};
  EXPECT_EQ(std::memcmp(p->extra, zeros, 8), 0);
  std::memset(p->data, 0xAB, 1024);
  std::memset(p->extra, 0x5A, 8);
  PageHandle* again = fetch(5);
  EXPECT_EQ(again, p);
  EXPECT_EQ(pageCacheReferences(p), 2u);
  // The total counts referenced pages, not references: page 5 is held twice and still counts once.
  EXPECT_EQ(pageCacheReferenceTotal(&cache), 1);
  pageCacheRelease(again);
  pageCacheRelease(p);
  EXPECT_EQ(pageCacheReferenceTotal(&cache), 0);
  // Unreferenced and clean: still cached until recycled, with its bytes.
  PageHandle* hit = lookup(5);
  ASSERT_EQ(hit, p);
  EXPECT_EQ(static_cast<uint8_t*>(hit->data)[1023], 0xAB);
  EXPECT_EQ(static_cast<uint8_t*>(hit->extra)[0], 0x5A);
  pageCacheRelease(hit);
}

TEST_F(CacheFixture, SpillPrefersPagesThatNeedNoSync) {
  struct Case {
    const char* name;
    // In the first case pages 2 and 4 both need no sync; 2 was dirtied earlier, lies nearer the
    // tail and is chosen.
    std::vector<bool> needSync;  // pages 1..n, dirtied in this order
    uint32_t expected;
  } cases[] = {
      // The tail (oldest) is page 1; the synced page nearest the tail wins.
      {"first synced from tail", {true, false, true, false, true, true, true, true, true}, 2},
      {"all need a sync: the tail", {true, true, true, true, true, true, true, true, true}, 1},
      {"none needs a sync: the tail", {false, false, false, false, false, false, false, false, false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(512, 10);
    for (size_t i = 0; i < c.needSync.size(); ++i) dirtyPage(uint32_t(i + 1), c.needSync[i]);
    // Nine pinned dirty pages in a cache of ten: a cheap creation is refused.
    PageHandle* p = fetch(100);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(log.spilled.size(), 1u);
    EXPECT_EQ(log.spilled[0], c.expected);
    pageCacheRelease(p);
    pageCacheCleanAll(&cache);
    pageCacheClose(&cache);
    opened = false;
    // The log outlives the cache, so entries left from one case would break the next case's count
    // of one.
    log.spilled.clear();
  }
}

// The run written with a spilled page: its adjacent dirty neighbours that
// nobody holds, need no journal sync and may be written, up to a limit and
// the database's end. Neither the pages nor the dirty list change.
TEST_F(CacheFixture, SpillRunTakesOnlyFreeDirtyNeighbours) {
  enum Kind { Free, NeedsSync, Held, DontWrite, Clean, Absent };
  struct Case {
    const char* name;
    std::vector<Kind> pages;  // pages 1..n; page 5 is the victim
    // With a limit of 3, victim 5 is joined by 6 and 7 and page 4 finds no room: the run grows
    // upwards first and downwards with what is left.
    int limit;
    uint32_t lastPage;
    // A page that cannot join ends the run on its side, even if free pages lie beyond it. In the
    // second case 2 needs a sync and 7 is held, so 1 and 8 stay out although both are free.
    std::vector<uint32_t> run;
  } cases[] = {
      {"all free", {Free, Free, Free, Free, Free, Free, Free}, 64, 100, {1, 2, 3, 4, 5, 6, 7}},
      {"stops at each kind",
       {Free, NeedsSync, Free, Free, Free, Free, Held, Free}, 64, 100, {3, 4, 5, 6}},
      {"clean and absent pages end it", {Free, Free, Clean, Free, Free, Absent, Free}, 64, 100, {4, 5}},
      {"dont-write", {Free, Free, Free, DontWrite, Free, Free}, 64, 100, {5, 6}},
      {"limit counts the victim", {Free, Free, Free, Free, Free, Free, Free}, 3, 100, {5, 6, 7}},
      {"nothing past the end", {Free, Free, Free, Free, Free, Free, Free}, 64, 5, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(512, 100);
    std::vector<PageHandle*> held;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      const uint32_t pgno = uint32_t(i + 1);
      // Never fetched, so the cache has no entry at all for this number.
      if (c.pages[i] == Absent) continue;
      PageHandle* p = fetch(pgno);
      if (c.pages[i] != Clean) pageCacheMakeDirty(p);
      if (c.pages[i] == NeedsSync) p->flags |= PageNeedSync;
      if (c.pages[i] == DontWrite) p->flags |= PageDontWrite;
      if (c.pages[i] == Held) held.push_back(p);
      else pageCacheRelease(p);
    }
    // Fetched just for its pointer and released at once, since a victim is unreferenced. The cache
    // is far from full, so the pointer stays valid.
    PageHandle* victim = lookup(5);
    pageCacheRelease(victim);
    // Taken after the victim's release, because releasing a dirty page moves it within this list.
    std::vector<PageHandle*> dirtyBefore;
    for (PageHandle* d = cache.dirtyHead; d; d = d->dirtyNext) dirtyBefore.push_back(d);
    std::vector<uint32_t> run;
    for (PageHandle* p = pageCacheSpillRun(&cache, victim, c.limit, c.lastPage); p; p = p->sortedNext) {
      run.push_back(p->pageNumber);
      // The run hands out its pages without taking references, so there is nothing to release
      // afterwards.
      EXPECT_EQ(p->refCount, 0u);
    }
    EXPECT_EQ(run, c.run);
    std::vector<PageHandle*> dirtyAfter;
    for (PageHandle* d = cache.dirtyHead; d; d = d->dirtyNext) dirtyAfter.push_back(d);
    EXPECT_EQ(dirtyAfter, dirtyBefore);
    EXPECT_EQ(pageCacheReferenceTotal(&cache), int(held.size()));
    for (PageHandle* p : held) pageCacheRelease(p);
    pageCacheCleanAll(&cache);
    pageCacheClose(&cache);
    opened = false;
  }
}

TEST_F(CacheFixture, SpillSkipsReferencedPagesAndReleasedDirtyPagesGoLast) {
  open(512, 10);
  // All need a sync, so that preference cannot decide and position in the list does.
  for (uint32_t i = 1; i <= 9; ++i) dirtyPage(i, true);
  PageHandle* held = fetch(1);  // the tail, but referenced
  // Page 2 released again moves to the head: last candidate.
  pageCacheRelease(fetch(2));
  PageHandle* p = fetch(50);
  ASSERT_EQ(log.spilled.size(), 1u);
  // From the tail the order is now 1, 3, 4 up to 9, then 2. Page 1 is held, so 3 is the first
  // candidate.
  EXPECT_EQ(log.spilled[0], 3u);
  pageCacheRelease(p);
  pageCacheRelease(held);
  pageCacheCleanAll(&cache);
}

TEST_F(CacheFixture, SpillResults) {
  struct Case {
    // Busy is tolerated: the fetch goes on and gets a page without the spill. Other errors are
    // passed to the caller and no page is returned.
    int spillResult;
    int fetchResult;
  } cases[] = {{KORVEX_BUSY, KORVEX_OK}, {KORVEX_IOERR_WRITE, KORVEX_IOERR_WRITE}, {KORVEX_FULL, KORVEX_FULL}};
  for (const Case& c : cases) {
    open(512, 10);
    for (uint32_t i = 1; i <= 9; ++i) dirtyPage(i, false);
    log.result = c.spillResult;
    PageHandle* p = nullptr;
    EXPECT_EQ(pageCacheFetch(&cache, 77, true, &p), c.fetchResult);
    EXPECT_EQ(p != nullptr, c.fetchResult == KORVEX_OK);
    if (p) pageCacheRelease(p);
    // Nothing was written: every dirty page is still on the list.
    int dirty = 0;
    // The new page 77 is clean, so it does not add to the nine.
    for (PageHandle* d = pageCacheDirtyList(&cache); d; d = d->sortedNext) ++dirty;
    EXPECT_EQ(dirty, 9);
    pageCacheCleanAll(&cache);
    pageCacheClose(&cache);
    opened = false;
  }
}

// A referenced page can be neither spilled nor recycled, so the cache grows past its size of 10
// instead of failing.
TEST_F(CacheFixture, EveryPageReferencedForcesAllocation) {
  open(512, 10);
  std::vector<PageHandle*> held;
  for (uint32_t i = 1; i <= 20; ++i) {
    PageHandle* p = fetch(i);
    ASSERT_NE(p, nullptr);
    pageCacheMakeDirty(p);
    held.push_back(p);
  }
  EXPECT_TRUE(log.spilled.empty());
  EXPECT_EQ(pageCachePageCount(&cache), 20);
  for (PageHandle* p : held) {
    pageCacheMakeClean(p);
    pageCacheRelease(p);
  }
}

TEST_F(CacheFixture, StoreRefusesCheapCreationAtNinetyPercent) {
  open(512, 10);
  // Calls the store directly, beneath the cache, so these pages have no page handles and must be
  // given back through xUnpin.
  const PageStoreMethods* m = pageStoreMethods();
  std::vector<StorePage*> pinned;
  for (uint32_t k = 1; k <= 9; ++k) {
    // Of a size of 10, nine pinned pages are 90 percent: the ninth cheap creation still works, the
    // tenth returns null.
    StorePage* s = m->xFetch(cache.store, 1000 + k, StoreFetchCheap);
    ASSERT_NE(s, nullptr) << k;
    pinned.push_back(s);
  }
  EXPECT_EQ(m->xFetch(cache.store, 2000, StoreFetchCheap), nullptr);
  EXPECT_EQ(m->xFetch(cache.store, 2000, StoreFetchLookup), nullptr);
  // Forced creation ignores the limit that has just refused the cheap one.
  StorePage* forced = m->xFetch(cache.store, 2000, StoreFetchForce);
  ASSERT_NE(forced, nullptr);
  uint8_t zeros[8] = {};
  EXPECT_EQ(std::memcmp(forced->extra, zeros, 8), 0);
  // With true the page is discarded rather than kept for reuse, which is why the count ends at
  // zero.
  m->xUnpin(cache.store, forced, true);
  for (StorePage* s : pinned) m->xUnpin(cache.store, s, true);
  EXPECT_EQ(m->xPageCount(cache.store), 0);
}

TEST_F(CacheFixture, CleanPagesAreRecycledLeastRecentFirst) {
  open(1024, 10);
  for (uint32_t i = 1; i <= 40; ++i) {
    PageHandle* p = fetch(i);
    // Each page carries its own number, so a recycled buffer returned under the wrong page would
    // show.
    static_cast<uint32_t*>(p->data)[0] = i;
    pageCacheRelease(p);
  }
  EXPECT_LE(pageCachePageCount(&cache), 10);
  EXPECT_EQ(lookup(1), nullptr);
  PageHandle* last = lookup(40);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(static_cast<uint32_t*>(last->data)[0], 40u);
  pageCacheRelease(last);
  // Nothing is referenced or dirty by now, so shrinking can empty the cache completely.
  pageCacheShrink(&cache);
  EXPECT_EQ(pageCachePageCount(&cache), 0);
}

TEST_F(CacheFixture, TruncateToZeroKeepsReferencedPageOneZeroed) {
  open(1024, 100);
  PageHandle* one = fetch(1);
  std::memset(one->data, 0x77, 1024);
  pageCacheMakeDirty(one);
  for (uint32_t i = 2; i <= 30; ++i) {
    PageHandle* p = fetch(i);
    // Odd pages are dirty and even ones clean, so truncation has to remove both kinds.
    if (i % 2) pageCacheMakeDirty(p);
    pageCacheRelease(p);
  }
  // Page 1 is still referenced and cannot be freed under its holder; it is zeroed in place, leaves
  // the dirty list and keeps its handle.
  pageCacheTruncate(&cache, 0);
  EXPECT_EQ(pageCacheDirtyList(&cache), nullptr);
  EXPECT_EQ(pageCachePageCount(&cache), 1);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(static_cast<uint8_t*>(one->data)[i], 0) << i;
  EXPECT_EQ(lookup(2), nullptr);
  PageHandle* again = lookup(1);
  EXPECT_EQ(again, one);
  pageCacheRelease(again);
  pageCacheRelease(one);
}

TEST_F(CacheFixture, TruncateDropsPagesAboveTheLimitOnly) {
  open(512, 2000);
  for (uint32_t i = 1; i <= 1000; ++i) {
    PageHandle* p = fetch(i);
    if (i % 3 == 0) pageCacheMakeDirty(p);
    pageCacheRelease(p);
  }
  pageCacheTruncate(&cache, 600);
  // Pages 1 to 600 survive, the limit itself included, whether clean or dirty.
  EXPECT_EQ(pageCachePageCount(&cache), 600);
  for (PageHandle* p = pageCacheDirtyList(&cache); p; p = p->sortedNext) EXPECT_LE(p->pageNumber, 600u);
  EXPECT_EQ(lookup(601), nullptr);
  PageHandle* p = lookup(600);
  ASSERT_NE(p, nullptr);
  pageCacheRelease(p);
  pageCacheCleanAll(&cache);
}

TEST_F(CacheFixture, InMemoryCacheNeverLosesOrSpillsPages) {
  // The size of 10 does not bind here: without purging, all 10000 pages stay.
  open(512, 10, /*purgeable=*/false);
  for (uint32_t i = 1; i <= 10000; ++i) {
    PageHandle* p = fetch(i);
    ASSERT_NE(p, nullptr);
    // The product wraps at 32 bits, but the multiplier is odd, so no two page numbers share a
    // value.
    static_cast<uint32_t*>(p->data)[0] = i * 2654435761u;
    pageCacheMakeDirty(p);
    pageCacheRelease(p);
    // Commit-like cleaning must not let the page go either.
    if (i % 2) pageCacheMakeClean(p);
  }
  // Neither shrinking nor memory pressure may take a page away.
  pageCacheShrink(&cache);
  // Asks for 2^40 bytes, far more than is cached, so the amount requested never ends the release
  // early.
  pageStoreReleaseMemory(int64_t(1) << 40);
  EXPECT_EQ(pageCachePageCount(&cache), 10000);
  for (uint32_t i = 1; i <= 10000; ++i) {
    PageHandle* p = lookup(i);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(static_cast<uint32_t*>(p->data)[0], i * 2654435761u);
    pageCacheRelease(p);
  }
  pageCacheCleanAll(&cache);
  EXPECT_EQ(pageCachePageCount(&cache), 10000);
}

TEST_F(CacheFixture, MoveRenumbersAndDropForgets) {
  open(512, 100);
  PageHandle* p = fetch(7);
  std::memset(p->data, 0x11, 512);
  pageCacheMakeDirty(p);
  p->flags |= PageNeedSync;
  // The page keeps its handle, its dirty state and its reference under the new number.
  pageCacheMove(p, 70);
  EXPECT_EQ(p->pageNumber, 70u);
  EXPECT_EQ(lookup(7), nullptr);
  PageHandle* q = lookup(70);
  EXPECT_EQ(q, p);
  pageCacheRelease(q);
  EXPECT_EQ(cache.dirtyHead, p);
  // Dropping also ends the caller's reference, so no release follows and `p` must not be used
  // again. The extra reference in `q` was given back before.
  pageCacheDrop(p);
  EXPECT_EQ(lookup(70), nullptr);
  EXPECT_EQ(cache.dirtyHead, nullptr);
  EXPECT_EQ(pageCacheReferenceTotal(&cache), 0);
}

TEST_F(CacheFixture, ReleaseHookFreesOnlyUnpinnedPurgeablePages) {
  open(4096, 100);
  // The same 20 pages in a cache that is not purgeable, to show that the release passes it by.
  PageCache memoryCache{};
  ASSERT_EQ(pageCacheOpen(&memoryCache, 4096, 8, false, nullptr, nullptr), KORVEX_OK);
  for (uint32_t i = 1; i <= 20; ++i) {
    PageHandle* p = fetch(i);
    if (i <= 5) pageCacheMakeDirty(p);
    pageCacheRelease(p);
    PageHandle* m = nullptr;
    ASSERT_EQ(pageCacheFetch(&memoryCache, i, true, &m), KORVEX_OK);
    pageCacheRelease(m);
  }
  int64_t before = memoryUsed();
  int64_t released = pageStoreReleaseMemory(int64_t(1) << 40);
  // Pages 1 to 5 are dirty; the other 15 are clean and unreferenced, so at least 15 * 4096 = 61440
  // bytes come back.
  EXPECT_GE(released, 15 * 4096);
  EXPECT_LE(memoryUsed(), before - released + 64);
  EXPECT_EQ(pageCachePageCount(&cache), 5);  // the dirty ones stay
  EXPECT_EQ(pageCachePageCount(&memoryCache), 20);
  pageCacheCleanAll(&cache);
  // TearDown knows just the fixture's cache, so this one is closed here.
  pageCacheClose(&memoryCache);
}

TEST_F(CacheFixture, SoftHeapLimitMakesTheCacheRecycle) {
  open(4096, 100000);
  // Room for about 64 more pages, while the cache's own size of 100000 would allow all 1000. The
  // count below 80 therefore comes from the heap limit.
  int64_t old = softHeapLimit(memoryUsed() + 64 * 4096);
  for (uint32_t i = 1; i <= 1000; ++i) pageCacheRelease(fetch(i));
  EXPECT_LT(pageCachePageCount(&cache), 80);
  // The limit is not tied to this cache, so the former value is put back for later tests.
  softHeapLimit(old);
}

TEST_F(CacheFixture, AllocationFailures) {
  open(1024, 100);
  // Held and dirty, page 1 cannot be recycled for page 2, so the fetch needs fresh memory and
  // meets the fault.
  PageHandle* one = fetch(1);
  pageCacheMakeDirty(one);
  korvex::testing::armAllocationFault(1, true);
  PageHandle* p = nullptr;
  EXPECT_EQ(pageCacheFetch(&cache, 2, true, &p), KORVEX_NOMEM);
  EXPECT_EQ(p, nullptr);
  korvex::testing::disarmAllocationFault();
  pageCacheMakeClean(one);
  pageCacheRelease(one);
  // A failed page-size change keeps the old store and its pages.
  korvex::testing::armAllocationFault(1, true);
  EXPECT_EQ(pageCacheSetPageSize(&cache, 4096), KORVEX_NOMEM);
  korvex::testing::disarmAllocationFault();
  EXPECT_EQ(cache.pageSize, 1024);
  PageHandle* kept = lookup(1);
  EXPECT_NE(kept, nullptr);
  if (kept) pageCacheRelease(kept);
  // A successful change starts with an empty store: page 1, still cached after the failed attempt,
  // is gone.
  EXPECT_EQ(pageCacheSetPageSize(&cache, 4096), KORVEX_OK);
  EXPECT_EQ(pageCachePageCount(&cache), 0);
}

}  // namespace
