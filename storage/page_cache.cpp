// The generic page cache: references, the dirty list, spilling.
#include "storage/page_cache.h"

#include <cstring>

#include "base/result_codes.h"

namespace korvex {

namespace {

// Rounds the handle size up to a multiple of 8, so that the caller's extra bytes placed right
// behind the handle stay aligned.
constexpr int kHandleSize = int((sizeof(PageHandle) + 7) & ~size_t(7));
constexpr int kSortSlots = 32;

inline const PageStoreMethods* store() { return pageStoreMethods(); }

// Dirty-list maintenance. Adding puts the page at the head.
void dirtyAdd(PageHandle* p) {
  PageCache* c = p->cache;
  p->dirtyPrev = nullptr;
  p->dirtyNext = c->dirtyHead;
  if (c->dirtyHead) {
    c->dirtyHead->dirtyPrev = p;
  } else {
    c->dirtyTail = p;
    // From now on there is a page that could be written out, so fetches first ask the store for a
    // cheap page and spill if it has none.
    if (c->purgeable) c->createMode = StoreFetchCheap;
  }
  c->dirtyHead = p;
  // The synced cursor is set only when it is empty; a page added at the head otherwise lies on the
  // newer side of it and is met by the walk along dirtyPrev.
  if (!c->synced && !(p->flags & PageNeedSync)) c->synced = p;
}

void dirtyRemove(PageHandle* p) {
  PageCache* c = p->cache;
  if (c->synced == p) {
    PageHandle* s = p->dirtyPrev;
    while (s && (s->flags & PageNeedSync)) s = s->dirtyPrev;
    // The cursor moves to the next newer page that needs no sync, or to null. It must never be
    // left on a page that has gone from the list.
    c->synced = s;
  }
  if (p->dirtyNext) p->dirtyNext->dirtyPrev = p->dirtyPrev;
  else c->dirtyTail = p->dirtyPrev;
  if (p->dirtyPrev) p->dirtyPrev->dirtyNext = p->dirtyNext;
  else c->dirtyHead = p->dirtyNext;
  p->dirtyNext = p->dirtyPrev = nullptr;
  // With nothing left to spill, a cheap fetch could not make room, so the mode goes back to
  // forcing.
  if (!c->dirtyHead && c->purgeable) c->createMode = StoreFetchForce;
}

// Lets the store recycle an unreferenced clean page. Pages of a
// non-purgeable cache stay pinned: their content exists nowhere else.
void unpin(PageHandle* p) {
  PageCache* c = p->cache;
  if (!c->purgeable) return;
  // The store may reuse this page at any time after the unpin, so the shortcut to page 1 has to go
  // first.
  if (c->pageOne == p) c->pageOne = nullptr;
  store()->xUnpin(c->store, p->storePage, false);
}

// Merges two chains in ascending page order through sortedNext. Either or both may be null, and
// the stack head only saves a special case for the first element.
PageHandle* mergeSorted(PageHandle* a, PageHandle* b) {
  PageHandle head;
  PageHandle* tail = &head;
  while (a && b) {
    if (a->pageNumber < b->pageNumber) {
      tail->sortedNext = a;
      tail = a;
      a = a->sortedNext;
    } else {
      tail->sortedNext = b;
      tail = b;
      b = b->sortedNext;
    }
  }
  tail->sortedNext = a ? a : b;
  return head.sortedNext;
}

}  // namespace

// A value of 0 or more is a page count, a negative one is a budget in KiB. For example -2000 with
// 4096-byte pages and 104 extra bytes gives 2048000 / 4200 = 487 pages.
int64_t pageCacheDerivedSize(int64_t configured, int pageSize, int extraSize) {
  if (configured >= 0) return configured;
  int64_t unit = int64_t(pageSize) + extraSize;
  if (unit <= 0) return 0;
  return (-1024 * configured) / unit;
}

int pageCacheOpen(PageCache* cache, int pageSize, int extraSize, bool purgeable,
                  SpillCallback spill, void* spillArg) {
  int rc = pageCacheInitialize();
  if (rc != KORVEX_OK) return rc;
  std::memset(cache, 0, sizeof(*cache));
  cache->pageSize = 0;  // placeholder: the first set-page-size creates the store
  cache->extraSize = (extraSize + 7) & ~7;
  cache->purgeable = purgeable;
  cache->createMode = StoreFetchForce;
  // This has to be set before the page size, because pageCacheSetPageSize sizes the new store from
  // it.
  cache->configuredSize = 100;
  cache->spill = spill;
  cache->spillArg = spillArg;
  return pageCacheSetPageSize(cache, pageSize);
}

// Destroying the store also ends the life of the handles, which live in its pages' extra space, so
// every pointer to them is cleared.
void pageCacheClose(PageCache* cache) {
  if (cache->store) store()->xDestroy(cache->store);
  cache->store = nullptr;
  cache->pageOne = nullptr;
  cache->dirtyHead = cache->dirtyTail = cache->synced = nullptr;
  cache->referenceTotal = 0;
}

int pageCacheSetPageSize(PageCache* cache, int pageSize) {
  // Changing the store would free handles that callers still hold, or dirty content not yet
  // written, so both cases are refused.
  if (cache->referenceTotal != 0 || cache->dirtyHead) return KORVEX_MISUSE;
  if (cache->store && cache->pageSize == pageSize) return KORVEX_OK;
  // The new store is created before the old one is destroyed; on failure the cache goes on with
  // its old store and page size.
  PageStoreInstance* fresh = store()->xCreate(pageSize, cache->extraSize + kHandleSize, cache->purgeable);
  if (!fresh) return KORVEX_NOMEM;
  // The budget is computed for the page size that will be in force, so a
  // cache configured in KiB keeps its byte budget across the change.
  store()->xSetSize(fresh, pageCacheDerivedSize(cache->configuredSize, pageSize, cache->extraSize));
  if (cache->store) store()->xDestroy(cache->store);
  cache->store = fresh;
  cache->pageSize = pageSize;
  cache->pageOne = nullptr;
  return KORVEX_OK;
}

// Looks a page up or creates it, and returns it with one more reference. When a cheap fetch fails,
// one dirty page is offered to the spill callback and the fetch is repeated by force. A lookup
// without create that finds nothing is a success with a null page.
int pageCacheFetch(PageCache* cache, uint32_t pgno, bool create, PageHandle** out) {
  int mode = create ? cache->createMode : StoreFetchLookup;
  StorePage* sp = store()->xFetch(cache->store, pgno, mode);
  if (!sp && mode == StoreFetchCheap) {
    // Make room by writing out a dirty page: first one that needs no journal
    // sync (searching from the synced cursor), else the oldest unreferenced.
    PageHandle* victim = cache->synced;
    while (victim && (victim->refCount || (victim->flags & PageNeedSync))) victim = victim->dirtyPrev;
    // The cursor keeps the position reached, so the next search does not pass the same unsuitable
    // pages again.
    cache->synced = victim;
    if (!victim) {
      victim = cache->dirtyTail;
      while (victim && victim->refCount) victim = victim->dirtyPrev;
    }
    if (victim && cache->spill) {
      int rc = cache->spill(cache->spillArg, victim);
      // KORVEX_BUSY only means that the victim could not be written now; the forced fetch below
      // can still get a page.
      if (rc != KORVEX_OK && rc != KORVEX_BUSY) {
        *out = nullptr;
        return rc;
      }
    }
    sp = store()->xFetch(cache->store, pgno, StoreFetchForce);
  }
  if (!sp) {
    *out = nullptr;
    return create ? KORVEX_NOMEM : KORVEX_OK;
  }
  auto* p = static_cast<PageHandle*>(sp->extra);
  // A null storePage marks a page whose handle is not set up yet. The handle and the extra bytes
  // are cleared, but the page content is left as the store gave it.
  if (!p->storePage) {
    std::memset(p, 0, sizeof(PageHandle));
    p->storePage = sp;
    p->data = sp->content;
    p->extra = static_cast<char*>(sp->extra) + kHandleSize;
    std::memset(p->extra, 0, size_t(cache->extraSize));
    p->cache = cache;
    p->pageNumber = pgno;
  }
  // referenceTotal counts pages with at least one reference, not the references themselves: three
  // fetches of one page add 1.
  if (p->refCount++ == 0) cache->referenceTotal++;
  if (pgno == 1) cache->pageOne = p;
  *out = p;
  return KORVEX_OK;
}

void pageCacheRelease(PageHandle* p) {
  if (--p->refCount != 0) return;
  PageCache* c = p->cache;
  c->referenceTotal--;
  if (p->flags & PageDirty) {
    // Moving a released dirty page to the head keeps the list in order of last release, so the
    // spill search, which starts from the tail, meets the longest unused pages first. The page
    // stays pinned in the store.
    if (c->dirtyHead != p) {
      dirtyRemove(p);
      dirtyAdd(p);
    }
  } else {
    unpin(p);
  }
}

void pageCacheAddReference(PageHandle* p) {
  if (p->refCount++ == 0) p->cache->referenceTotal++;
}

// Discards the page whatever its reference count, so no holder may use the handle afterwards. It
// leaves the dirty list first, while its links are still valid.
void pageCacheDrop(PageHandle* p) {
  PageCache* c = p->cache;
  if (p->flags & PageDirty) dirtyRemove(p);
  if (p->refCount) c->referenceTotal--;
  if (c->pageOne == p) c->pageOne = nullptr;
  store()->xUnpin(c->store, p->storePage, true);
}

void pageCacheMakeDirty(PageHandle* p) {
  p->flags &= uint16_t(~PageDontWrite);
  if (!(p->flags & PageDirty)) {
    p->flags |= PageDirty;
    dirtyAdd(p);
  }
}

// An unreferenced page is handed back to the store here, so the caller must not rely on the handle
// after this call.
void pageCacheMakeClean(PageHandle* p) {
  if (!(p->flags & PageDirty)) return;
  dirtyRemove(p);
  p->flags &= uint16_t(~(PageDirty | PageNeedSync));
  if (p->refCount == 0) unpin(p);
}

// Each pass takes the head off the list, so the loop ends when the list is empty.
void pageCacheCleanAll(PageCache* cache) {
  while (cache->dirtyHead) pageCacheMakeClean(cache->dirtyHead);
}

void pageCacheClearSyncFlags(PageCache* cache) {
  for (PageHandle* p = cache->dirtyHead; p; p = p->dirtyNext) p->flags &= uint16_t(~PageNeedSync);
  // No dirty page needs a sync any more, so the search for a victim can start again at the oldest
  // one.
  cache->synced = cache->dirtyTail;
}

void pageCacheMove(PageHandle* p, uint32_t newPgno) {
  PageCache* c = p->cache;
  // The store is told the old and the new key, so this has to come before pageNumber changes.
  store()->xRekey(c->store, p->storePage, p->pageNumber, newPgno);
  p->pageNumber = newPgno;
  if (c->pageOne == p && newPgno != 1) c->pageOne = nullptr;
  if (newPgno == 1 && p->refCount) c->pageOne = p;
  // A page still waiting for a sync goes to the head, which puts it last in line for spilling.
  if ((p->flags & PageDirty) && (p->flags & PageNeedSync)) {
    dirtyRemove(p);
    dirtyAdd(p);
  }
}

void pageCacheTruncate(PageCache* cache, uint32_t limit) {
  if (!cache->store) return;
  PageHandle* next;
  for (PageHandle* p = cache->dirtyHead; p; p = next) {
    // The successor is read first because pageCacheMakeClean clears the links and may release the
    // page.
    next = p->dirtyNext;
    if (p->pageNumber > limit) pageCacheMakeClean(p);
  }
  // Page 1 may still be in use, so a truncation to 0 blanks its content and keeps the page instead
  // of removing it.
  if (limit == 0 && cache->pageOne) {
    std::memset(cache->pageOne->data, 0, size_t(cache->pageSize));
    limit = 1;
  }
  // For this limit no page number is larger, and limit + 1 would wrap to 0.
  if (limit == 0xFFFFFFFFu) return;
  store()->xTruncate(cache->store, limit + 1);
}

// Sorts the dirty pages by number with a bottom-up merge sort; the dirty list itself keeps its
// order. Below the last slot, slot i holds a run of 2^i pages. For 5, 2, 9: 5 goes to slot 0, 2
// merges with it into slot 1 as 2, 5, then 9 takes slot 0, and the final pass gives 2, 5, 9.
PageHandle* pageCacheDirtyList(PageCache* cache) {
  PageHandle* slots[kSortSlots] = {};
  for (PageHandle* p = cache->dirtyHead; p; p = p->dirtyNext) {
    PageHandle* run = p;
    run->sortedNext = nullptr;
    int i = 0;
    for (; i < kSortSlots - 1; ++i) {
      if (!slots[i]) {
        slots[i] = run;
        break;
      }
      run = mergeSorted(slots[i], run);
      slots[i] = nullptr;
    }
    // The last slot has no successor, so it takes in every further run.
    if (i == kSortSlots - 1) slots[i] = mergeSorted(slots[i], run);
  }
  PageHandle* result = nullptr;
  for (int i = 0; i < kSortSlots; ++i) result = mergeSorted(result, slots[i]);
  return result;
}

namespace {

// The dirty, unreferenced page `pgno` when it may join a spilled run.
PageHandle* spillNeighbour(PageCache* cache, uint32_t pgno) {
  StorePage* sp = store()->xFetch(cache->store, pgno, StoreFetchLookup);
  if (!sp) return nullptr;
  auto* p = static_cast<PageHandle*>(sp->extra);
  const bool joins = p->storePage && (p->flags & PageDirty) && p->refCount == 0 &&
                     !(p->flags & (PageNeedSync | PageDontWrite));
  // Dirty pages stay pinned; a clean unreferenced one goes back to being
  // recyclable (the lookup pinned it).
  if (!p->storePage || (!(p->flags & PageDirty) && p->refCount == 0)) {
    store()->xUnpin(cache->store, sp, false);
  }
  return joins ? p : nullptr;
}

}  // namespace

// Builds a chain of consecutive pages around the victim, in ascending order, stopping on each side
// at the first page that may not join. With victim 7, limit 4 and pages 5, 6 and 8 eligible but 9
// not, 8 is appended, then 6 and 5 are put in front: 5, 6, 7, 8.
PageHandle* pageCacheSpillRun(PageCache* cache, PageHandle* victim, int limit, uint32_t lastPage) {
  victim->sortedNext = nullptr;
  PageHandle* first = victim;
  PageHandle* last = victim;
  int count = 1;
  for (uint32_t pg = victim->pageNumber + 1; count < limit && pg <= lastPage; pg++, count++) {
    PageHandle* p = spillNeighbour(cache, pg);
    if (!p) break;
    p->sortedNext = nullptr;
    last->sortedNext = p;
    last = p;
  }
  // For victim 1 this starts at 0 and the loop does not run.
  for (uint32_t pg = victim->pageNumber - 1; count < limit && pg >= 1; pg--, count++) {
    PageHandle* p = spillNeighbour(cache, pg);
    if (!p) break;
    p->sortedNext = first;
    first = p;
  }
  return first;
}

int pageCachePageCount(PageCache* cache) {
  return cache->store ? store()->xPageCount(cache->store) : 0;
}

void pageCacheSetSize(PageCache* cache, int64_t configured) {
  // The setting is kept as given, not as a page count, so that a later page size change can derive
  // the count anew.
  cache->configuredSize = configured;
  if (cache->store) {
    store()->xSetSize(cache->store,
                      pageCacheDerivedSize(configured, cache->pageSize, cache->extraSize));
  }
}

void pageCacheShrink(PageCache* cache) {
  if (cache->store) store()->xShrink(cache->store);
}

}  // namespace korvex
