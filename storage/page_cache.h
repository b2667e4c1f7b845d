// PageCache: the generic page cache of one PageManager.
//
// It hands out PageHandles for page numbers, counts references, keeps the
// dirty pages on a list in the order they should be synced and written, and
// asks its owner to write a dirty page out (spill) when the store cannot
// grow cheaply. Page memory belongs to the store below (page_store.h); the
// PageHandle itself lives at the start of the slot's extra area, followed
// by the caller's extra bytes.
//
// Invariants:
// - A handle with a positive reference count is pinned in the store.
// - Every dirty page is on the dirty list (head = most recently dirtied or
//   released) and stays pinned until it is made clean.
// - An unreferenced clean page of a purgeable cache is unpinned and may be
//   recycled at any time; in a non-purgeable cache (in-memory databases)
//   pages are never unpinned and never spilled: they leave only through
//   truncate, drop or close.
// - The synced cursor is null or a dirty page; the spill search for a page
//   that needs no journal sync starts there and walks towards the head.
//
// Not thread-safe: the owning connection's mutex protects a cache.
#pragma once

#include <cstdint>

#include "storage/page_store.h"

namespace korvex {

struct PageCache;
struct PageManager;

// Page flags.
constexpr uint16_t PageDirty = 0x02;
constexpr uint16_t PageNeedSync = 0x04;
constexpr uint16_t PageDontWrite = 0x20;
constexpr uint16_t PageMapped = 0x40;

struct PageHandle {
  StorePage* storePage;     // null while the handle is not initialised
  void* data;               // page content
  void* extra;              // the B-tree's per-page bytes (zeroed when new)
  PageHandle* sortedNext;   // link of the list handed out by dirtyList()
  PageManager* manager;     // set by the owner
  uint32_t pageNumber;
  uint16_t flags;
  // 32 bits rather than 16: many cursors on one page must not wrap it.
  uint32_t refCount;
  PageCache* cache;
  PageHandle* dirtyNext;    // towards the tail (older)
  PageHandle* dirtyPrev;    // towards the head (newer)
};

// The owner's routine that writes one dirty, unreferenced page so that its
// slot can be reused. KORVEX_OK or KORVEX_BUSY let the fetch go on; any other
// result fails the fetch.
using SpillCallback = int (*)(void* arg, PageHandle* page);

struct PageCache {
  PageHandle* dirtyHead;
  PageHandle* dirtyTail;
  PageHandle* synced;  // the first spill candidate (see the header)
  int referenceTotal;
  int64_t configuredSize;  // pages if >= 0, KiB if < 0
  int pageSize;
  int extraSize;  // caller bytes per page, a multiple of 8
  bool purgeable;
  int createMode;  // StoreFetchCheap or StoreFetchForce
  SpillCallback spill;
  void* spillArg;
  PageStoreInstance* store;
  PageHandle* pageOne;
};

// Pages a configured size stands for: n itself, or for n < 0 the pages that
// fit in -n KiB at pageSize + extraSize bytes each.
int64_t pageCacheDerivedSize(int64_t configured, int pageSize, int extraSize);

// Sets up the cache (configured size 100) and its store for pageSize.
// extraSize is rounded up to a multiple of 8. Fails with KORVEX_NOMEM.
int pageCacheOpen(PageCache* cache, int pageSize, int extraSize, bool purgeable,
                  SpillCallback spill, void* spillArg);
// Destroys the store. Every page must be unreferenced.
void pageCacheClose(PageCache* cache);

// Only while nothing is referenced or dirty: a new store for the size
// replaces the old one (whose pages are gone). KORVEX_NOMEM keeps the old.
int pageCacheSetPageSize(PageCache* cache, int pageSize);

// The referenced page for pgno (pgno > 0). With create false only a cached
// page is returned (*out may be null with KORVEX_OK). Otherwise a missing
// page is created; when the store refuses a cheap creation a dirty page is
// spilled first. A new page has zeroed extra bytes and undefined content.
// Fails with KORVEX_NOMEM or the spill routine's error.
int pageCacheFetch(PageCache* cache, uint32_t pgno, bool create, PageHandle** out);

void pageCacheRelease(PageHandle* page);
void pageCacheAddReference(PageHandle* page);
// Throws away a page whose only reference is the caller's.
void pageCacheDrop(PageHandle* page);

void pageCacheMakeDirty(PageHandle* page);
void pageCacheMakeClean(PageHandle* page);
void pageCacheCleanAll(PageCache* cache);
// Clears PageNeedSync on every dirty page (after the journal was synced).
void pageCacheClearSyncFlags(PageCache* cache);
// Renumbers a page. No other cached page may have newPgno.
void pageCacheMove(PageHandle* page, uint32_t newPgno);
// Forgets every page above limit (dirty ones are made clean first). With
// limit 0 a referenced page 1 is kept with zeroed content.
void pageCacheTruncate(PageCache* cache, uint32_t limit);
// Empties the cache (truncate to 0).
inline void pageCacheClear(PageCache* cache) { pageCacheTruncate(cache, 0); }

// Every dirty page, linked through sortedNext in ascending page order.
PageHandle* pageCacheDirtyList(PageCache* cache);

// The pages that may be written out together with `victim` when it is
// spilled: the longest run of consecutive page numbers around it, at most
// `limit` pages and none above `lastPage`, of dirty, unreferenced pages that
// need no journal sync and may be written. Linked through sortedNext in
// ascending order; the victim is always part of it. Looking the neighbours
// up changes no page's state; a clean neighbour it meets counts as just used.
PageHandle* pageCacheSpillRun(PageCache* cache, PageHandle* victim, int limit, uint32_t lastPage);

inline int pageCacheReferenceTotal(const PageCache* cache) { return cache->referenceTotal; }
inline uint32_t pageCacheReferences(const PageHandle* page) { return page->refCount; }
int pageCachePageCount(PageCache* cache);

void pageCacheSetSize(PageCache* cache, int64_t configured);
// Releases every unpinned page.
void pageCacheShrink(PageCache* cache);

}  // namespace korvex
